// Facts about the machine the shell runs on.
#pragma once

#include <optional>

namespace mervo::platform {

// The number of processors this process may run on (its affinity), or nothing when the system
// does not say.
std::optional<unsigned> available_processors();

}  // namespace mervo::platform
