/*
 * Gives error kinds their fixed names and puts text before an error's message, leaving its kind
 * and code alone.
 */
#include "base/error.h"

namespace mervo {

std::string_view error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::failed:
      return "failed";
    case ErrorKind::os:
      return "os";
    case ErrorKind::not_found:
      return "not_found";
    case ErrorKind::invalid_argument:
      return "invalid_argument";
    case ErrorKind::refused:
      return "refused";
    case ErrorKind::timeout:
      return "timeout";
    case ErrorKind::cancelled:
      return "cancelled";
  }
  // Reached only by a value that is no enumerator.
  return "failed";
}

Error Error::prefixed(std::string_view prefix) const& {
  // The caller's error stays untouched; the rvalue overload then edits this copy in place.
  Error copy = *this;
  return std::move(copy).prefixed(prefix);
}

Error Error::prefixed(std::string_view prefix) && {
  message.insert(0, prefix);
  return std::move(*this);
}

}  // namespace mervo
