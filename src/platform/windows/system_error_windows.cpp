// Win32 error codes (GetLastError, and Winsock's, which share the system category) are written
// with the system's own message, from FormatMessageW, as UTF-8.
#include <windows.h>

#include <fmt/format.h>

#include "platform/system_error.h"
#include "platform/windows/windows_text.h"

namespace mervo::platform {
namespace {

std::string system_message(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (length == 0 || buffer == nullptr) return "Unknown error";
  std::wstring_view text(buffer, length);
  // The system's messages end with a line break.
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
    text.remove_suffix(1);
  std::string message = windows::narrow(text);
  LocalFree(buffer);
  return message;
}

}  // namespace

std::string system_error_text(std::error_code ec) {
  // The system category holds Win32 codes here; any other category (errno values of the C
  // library) says its own message.
  const std::string message = ec.category() == std::system_category()
                                  ? system_message(static_cast<DWORD>(ec.value()))
                                  : ec.message();
  return fmt::format("{} (os error {})", message, ec.value());
}

Error os_error(std::error_code ec) {
  // std::filesystem of MinGW's library reports errno values (the generic category): a condition
  // that has a Win32 code is said with that code and the system's own text, as the rest of the
  // shell says it.
  if (ec.category() == std::generic_category()) {
    const std::error_code own = os_error_code(static_cast<std::errc>(ec.value()));
    if (own.value() != ERROR_INVALID_FUNCTION) ec = own;
  }
  return Error(ErrorKind::os, ec, system_error_text(ec));
}

std::error_code os_error_code(std::errc condition) {
  DWORD code = ERROR_INVALID_FUNCTION;
  switch (condition) {
    case std::errc::no_such_file_or_directory:
      code = ERROR_FILE_NOT_FOUND;
      break;
    case std::errc::permission_denied:
    case std::errc::operation_not_permitted:
      code = ERROR_ACCESS_DENIED;
      break;
    case std::errc::file_exists:
      code = ERROR_FILE_EXISTS;
      break;
    case std::errc::invalid_argument:
      code = ERROR_INVALID_PARAMETER;
      break;
    case std::errc::bad_file_descriptor:
      code = ERROR_INVALID_HANDLE;
      break;
    case std::errc::file_too_large:
      code = ERROR_FILE_TOO_LARGE;
      break;
    case std::errc::illegal_byte_sequence:
      code = ERROR_NO_UNICODE_TRANSLATION;
      break;
    case std::errc::timed_out:
      code = ERROR_TIMEOUT;
      break;
    case std::errc::not_enough_memory:
      code = ERROR_NOT_ENOUGH_MEMORY;
      break;
    case std::errc::no_space_on_device:
      code = ERROR_DISK_FULL;
      break;
    case std::errc::broken_pipe:
      code = ERROR_BROKEN_PIPE;
      break;
    case std::errc::filename_too_long:
      code = ERROR_FILENAME_EXCED_RANGE;
      break;
    case std::errc::not_a_directory:
      code = ERROR_DIRECTORY;
      break;
    default:
      break;
  }
  return std::error_code(static_cast<int>(code), std::system_category());
}

Error os_error(std::errc condition) {
  return os_error(os_error_code(condition));
}

std::error_code last_os_error_code() {
  return std::error_code(static_cast<int>(GetLastError()), std::system_category());
}

}  // namespace mervo::platform
