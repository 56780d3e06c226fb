#include <fmt/format.h>

#include <cerrno>

#include "platform/system_error.h"

namespace mervo::platform {

std::string system_error_text(std::error_code ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

Error os_error(std::error_code ec) {
  // The standard library reports some failures in the generic category; on Linux its values are
  // the errno values of the system category, which is the one the shell's errors carry.
  if (ec.category() == std::generic_category())
    ec = std::error_code(ec.value(), std::system_category());
  return Error(ErrorKind::os, ec, system_error_text(ec));
}

std::error_code os_error_code(std::errc condition) {
  return std::error_code(static_cast<int>(condition), std::system_category());
}

Error os_error(std::errc condition) {
  return os_error(os_error_code(condition));
}

std::error_code last_os_error_code() {
  return std::error_code(errno, std::system_category());
}

}  // namespace mervo::platform
