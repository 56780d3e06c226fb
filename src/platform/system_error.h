// Operating system errors as the shell reports them: the system's own message followed by the
// system's own code, e.g. "No such file or directory (os error 2)" on Linux and "The system
// cannot find the file specified. (os error 2)" on Windows.
#pragma once

#include <string>
#include <system_error>

#include "base/error.h"

namespace mervo::platform {

// "{message} (os error {code})" for a code of this platform's system category.
std::string system_error_text(std::error_code ec);

// An Error of kind os carrying `ec` and its system error text.
Error os_error(std::error_code ec);

// This platform's own code for a portable condition (an errno value on Linux, a Win32 error on
// Windows), for failures the shell itself detects, such as a name that is not valid text.
std::error_code os_error_code(std::errc condition);

// os_error(os_error_code(condition)).
Error os_error(std::errc condition);

// The code of the last failed system call on this thread.
std::error_code last_os_error_code();

}  // namespace mervo::platform
