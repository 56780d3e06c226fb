// System facts and services of the Windows layer: error texts, threads with their stack size,
// environment variables, the executable, processors, known folders.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "platform/environment.h"
#include "platform/executable.h"
#include "platform/process.h"
#include "platform/single_instance.h"
#include "platform/system_error.h"
#include "platform/system_info.h"
#include "platform/thread.h"
#include "platform/windows/known_folders.h"
#include "platform/windows/windows_text.h"

namespace mervo::platform {
namespace {

namespace fs = std::filesystem;

// FormatMessageW's text of `code` as this test reads it, without the line break.
std::string system_message(DWORD code) {
  wchar_t buffer[512];
  // IGNORE_INSERTS leaves placeholders such as %1 in the text, which matters because no arguments
  // are passed for them. The size is counted in wchar_t, not bytes. On failure n is 0, so the
  // trimming loop stops at once and the result is an empty string.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           code, 0, buffer, 512, nullptr);
  while (n > 0 && (buffer[n - 1] == L'\n' || buffer[n - 1] == L'\r' || buffer[n - 1] == L' ')) --n;
  return windows::narrow(std::wstring_view(buffer, n));
}

TEST(WindowsSystemError, SystemMessageAndCode) {
  for (const DWORD code : std::initializer_list<DWORD>{ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED,
                                                       ERROR_FILE_EXISTS, WSAECONNREFUSED}) {
    const std::error_code ec(static_cast<int>(code), std::system_category());
    const std::string text = system_error_text(ec);
    // An empty reference text would reduce the comparison below to its " (os error N)" suffix, so
    // it is ruled out first.
    ASSERT_FALSE(system_message(code).empty()) << code;
    // ERROR_FILE_NOT_FOUND is 2, so its text has to end in " (os error 2)", with the code in
    // decimal after the trimmed system message.
    EXPECT_EQ(text, system_message(code) + " (os error " + std::to_string(code) + ")");
    EXPECT_EQ(text.find('\n'), std::string::npos);
    const Error error = os_error(ec);
    EXPECT_EQ(error.kind, ErrorKind::os);
    EXPECT_EQ(error.code, ec);
    EXPECT_EQ(error.message, text);
  }
  // An errno of the C run-time says its own message.
  EXPECT_TRUE(system_error_text(std::error_code(ENOENT, std::generic_category()))
                  .ends_with(" (os error 2)"));
}

// An errc value carries an errno number, which differs from the Win32 code of the same condition:
// file_exists is 17, while ERROR_FILE_EXISTS is 80. The table pins the translation.
TEST(WindowsSystemError, PortableConditionsAreWin32Codes) {
  const std::vector<std::pair<std::errc, DWORD>> table = {
      {std::errc::no_such_file_or_directory, ERROR_FILE_NOT_FOUND},
      {std::errc::file_exists, ERROR_FILE_EXISTS},
      {std::errc::invalid_argument, ERROR_INVALID_PARAMETER},
      {std::errc::bad_file_descriptor, ERROR_INVALID_HANDLE},
      {std::errc::file_too_large, ERROR_FILE_TOO_LARGE},
      {std::errc::illegal_byte_sequence, ERROR_NO_UNICODE_TRANSLATION},
      {std::errc::timed_out, ERROR_TIMEOUT},
  };
  for (const auto& [condition, code] : table) {
    EXPECT_EQ(os_error_code(condition).value(), static_cast<int>(code));
    EXPECT_EQ(os_error_code(condition).category(), std::system_category());
    EXPECT_EQ(os_error(condition).message, system_error_text(os_error_code(condition)));
  }
  // The last error belongs to the calling thread and other API calls may overwrite it, so it is
  // set immediately before it is read.
  SetLastError(ERROR_ACCESS_DENIED);
  EXPECT_EQ(last_os_error_code().value(), ERROR_ACCESS_DENIED);
}

TEST(WindowsThread, StackSizeIsAskedForExplicitly) {
  for (const size_t size : {size_t{8} * 1024 * 1024, size_t{16} * 1024 * 1024}) {
    // The thread writes these locals by reference, so it has to be joined before the loop body
    // ends.
    ULONG_PTR low = 0, high = 0;
    std::atomic<bool> ran{false};
    auto thread = start_thread("config", size, [&] {
      // Reports the stack of the calling thread, hence the call inside the new thread.
      GetCurrentThreadStackLimits(&low, &high);
      ran = true;
    });
    ASSERT_TRUE(thread) << thread.error().message;
    // low and high are plain variables; the join is what makes reading them below free of a data
    // race.
    ASSERT_TRUE(thread->join());
    EXPECT_TRUE(ran);
    // The limits span the whole reserved stack, which the system may round up, so the check is a
    // lower bound: at least 8388608 bytes in the first pass.
    EXPECT_GE(high - low, size);
  }
  // Joining twice, and detaching, are harmless.
  auto thread = start_thread("short", 0, [] {});
  ASSERT_TRUE(thread);
  EXPECT_TRUE(thread->join());
  EXPECT_TRUE(thread->join());
  auto detached = start_thread("detached", 0, [] {});
  ASSERT_TRUE(detached);
  // The thread's function captures nothing, so it may outlive this test.
  detached->detach();
  EXPECT_FALSE(detached->joinable());
}

TEST(WindowsEnvironment, ValuesAsPaths) {
  SetEnvironmentVariableW(L"MERVO_TEST_PATH", L"C:\\Users\\\u00e9l\u00e8ve\\Downloads");
  auto value = environment_path("MERVO_TEST_PATH");
  ASSERT_TRUE(value);
  EXPECT_EQ(value->wstring(), L"C:\\Users\\\u00e9l\u00e8ve\\Downloads");
  // Longer than a first guess of the buffer.
  const std::wstring long_value(1000, L'x');
  SetEnvironmentVariableW(L"MERVO_TEST_PATH", long_value.c_str());
  EXPECT_EQ(environment_path("MERVO_TEST_PATH")->wstring(), long_value);
  // An empty string and a null pointer are different requests: the first sets an empty value, the
  // second deletes the variable. Both have to read as no value. The deletion comes last, so the
  // variable doesn't stay behind in the process.
  SetEnvironmentVariableW(L"MERVO_TEST_PATH", L"");
  EXPECT_FALSE(environment_path("MERVO_TEST_PATH"));
  SetEnvironmentVariableW(L"MERVO_TEST_PATH", nullptr);
  EXPECT_FALSE(environment_path("MERVO_TEST_PATH"));
  EXPECT_EQ(kUserProfileVariable, "USERPROFILE");
  EXPECT_EQ(kExeSuffix, ".exe");
}

TEST(WindowsSystem, ExecutableAndProcessors) {
  auto exe = executable_path();
  ASSERT_TRUE(exe);
  EXPECT_TRUE(exe->is_absolute());
  // Ties the test to the name of its own binary; renaming the target means changing this string.
  EXPECT_EQ(exe->filename(), "test_windows_system.exe");
  EXPECT_TRUE(fs::is_regular_file(*exe));
  auto processors = available_processors();
  ASSERT_TRUE(processors);
  EXPECT_GE(*processors, 1u);
}

TEST(WindowsKnownFolders, ResolveToExistingFolders) {
  auto roaming = windows::roaming_app_data_folder();
  ASSERT_TRUE(roaming) << roaming.error().message;
  EXPECT_TRUE(roaming->is_absolute());
  EXPECT_TRUE(fs::is_directory(*roaming));
  auto downloads = windows::known_downloads_folder();
  ASSERT_TRUE(downloads) << downloads.error().message;
  EXPECT_TRUE(fs::is_directory(*downloads));
  auto app_data = app_data_dir_for("com.mervo.studio");
  ASSERT_TRUE(app_data);
  // Only the path is compared: the identifier sits directly below the roaming folder, and the
  // folder itself need not exist.
  EXPECT_EQ(*app_data, *roaming / "com.mervo.studio");
}

}  // namespace
}  // namespace mervo::platform
