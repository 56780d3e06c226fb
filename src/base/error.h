// The error of every fallible operation of the shell, and Result<T>.
//
// An Error says what went wrong as data: its kind, the operating system's code where one
// exists (with the category of the platform that produced it, so that Win32 codes and errno
// values are never confused), and the message. The message is the exact text the page and the
// logs receive; the kind and the code are for the program, which decides on them instead of
// matching texts.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace mervo {

enum class ErrorKind {
  failed,            // none of the kinds below
  os,                // an operating system call failed; `code` says which error
  not_found,         // a command, file or record that does not exist
  invalid_argument,  // the caller's input was not acceptable
  refused,           // the caller may not do this
  timeout,           // something did not happen in time
  cancelled,         // the user or the shell gave up on the operation
};

// The stable name of a kind, as pages may see it: "failed", "os", "not_found", ...
std::string_view error_kind_name(ErrorKind kind);

struct Error {
  ErrorKind kind = ErrorKind::failed;
  std::error_code code;
  std::string message;

  Error() = default;
  // A failure that is only its text. Implicit, so that a handler may return
  // std::unexpected("text") as it reads.
  Error(std::string text) : message(std::move(text)) {}
  Error(const char* text) : message(text) {}
  Error(ErrorKind k, std::string text) : kind(k), message(std::move(text)) {}
  Error(ErrorKind k, std::error_code c, std::string text)
      : kind(k), code(c), message(std::move(text)) {}

  // The same error with "{prefix}{message}" as its message.
  Error prefixed(std::string_view prefix) const&;
  Error prefixed(std::string_view prefix) &&;

  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace mervo

// An Error formats as its message, the text people read.
template <>
struct fmt::formatter<mervo::Error> : fmt::formatter<std::string_view> {
  auto format(const mervo::Error& error, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.message, ctx);
  }
};
