/*
 * Turns an exit status into text for messages; an exit code is reported ahead of a signal, and
 * ExitStatus(unknown) means neither is set.
 */
#include <fmt/format.h>

#include "platform/process.h"

namespace mervo::platform {

std::string describe(const ExitStatus& status) {
  if (status.code) return fmt::format("ExitStatus(ExitStatus({}))", *status.code);
  if (status.signal)
    return fmt::format("ExitStatus(signal: {} (SIG{}))", *status.signal,
                       status.signal_name.empty() ? "?" : status.signal_name);
  return "ExitStatus(unknown)";
}

}  // namespace mervo::platform
