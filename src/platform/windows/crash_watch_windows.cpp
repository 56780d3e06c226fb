// The Windows crash watch: an unhandled-exception filter (and a SIGABRT
// handler, for abort and std::terminate) that tells the watcher through an
// event and waits for it, and the watcher, which writes a minidump of the shell
// with MiniDumpWriteDump (every thread with its stack, the exception's record
// and context) and the text report beside it.
//
// What the filter shares with the watcher lives in one record of the shell's
// memory, which the watcher reads with ReadProcessMemory: the filter allocates
// nothing and calls only SetEvent and WaitForSingleObject.
#include <windows.h>
// These need windows.h first.
#include <dbghelp.h>
#include <shellapi.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config/version.h"
#include "platform/crash_report.h"
#include "platform/crash_watch.h"
#include "platform/executable.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/read_file.h"
#include "platform/windows/command_line.h"
#include "platform/windows/windows_text.h"

namespace mervo::platform {
namespace {

using windows::last_win32_error;
using windows::OwnedHandle;

// The code a report gives for abort() (std::terminate, a failed check,
// SIGABRT), which raises no exception: the one Windows itself uses for a
// program that ends itself this way.
constexpr DWORD kAbortCode = 0x40000015;  // STATUS_FATAL_APP_EXIT
constexpr DWORD kWatcherWait = 120 * 1000;

// Filled by the filter, read by the watcher.
struct CrashRecord {
  DWORD thread = 0;
  DWORD code = 0;
  uint64_t address = 0;
  uint64_t pointers = 0;  // the EXCEPTION_POINTERS in the shell, 0 for abort
};

CrashRecord g_record;
HANDLE g_crashed = nullptr;  // set by the shell when it crashed
HANDLE g_done = nullptr;     // set by the watcher once the report is written
std::atomic<bool> g_crashing{false};

void tell_the_watcher(DWORD code, uint64_t address, EXCEPTION_POINTERS* pointers) {
  if (g_crashing.exchange(true)) {
    // Another thread is being reported; the process ends when it is done.
    Sleep(INFINITE);
  }
  g_record.thread = GetCurrentThreadId();
  g_record.code = code;
  g_record.address = address;
  g_record.pointers = reinterpret_cast<uint64_t>(pointers);
  SetEvent(g_crashed);
  WaitForSingleObject(g_done, kWatcherWait);
}

LONG WINAPI on_unhandled_exception(EXCEPTION_POINTERS* pointers) {
  tell_the_watcher(pointers->ExceptionRecord->ExceptionCode,
                   reinterpret_cast<uint64_t>(pointers->ExceptionRecord->ExceptionAddress),
                   pointers);
  // The end the exception would have had: the system's, with its code.
  return EXCEPTION_CONTINUE_SEARCH;
}

void on_abort(int) {
  tell_the_watcher(kAbortCode, 0, nullptr);
  TerminateProcess(GetCurrentProcess(), 3);
}

std::string exception_name(DWORD code) {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
      return "EXCEPTION_ACCESS_VIOLATION";
    case EXCEPTION_STACK_OVERFLOW:
      return "EXCEPTION_STACK_OVERFLOW";
    case EXCEPTION_ILLEGAL_INSTRUCTION:
      return "EXCEPTION_ILLEGAL_INSTRUCTION";
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
      return "EXCEPTION_INT_DIVIDE_BY_ZERO";
    case EXCEPTION_IN_PAGE_ERROR:
      return "EXCEPTION_IN_PAGE_ERROR";
    case EXCEPTION_BREAKPOINT:
      return "EXCEPTION_BREAKPOINT";
    case 0xC0000409:
      return "STATUS_STACK_BUFFER_OVERRUN";
    case 0xC0000374:
      return "STATUS_HEAP_CORRUPTION";
    case kAbortCode:
      return "abort (STATUS_FATAL_APP_EXIT)";
    default:
      return "exception";
  }
}

// --- The watcher
// -------------------------------------------------------------------------------

Result<uint64_t> number(const std::wstring& text) {
  try {
    size_t used = 0;
    const uint64_t value = std::stoull(text, &used, 16);
    if (used != text.size()) return std::unexpected(Error("not a number"));
    return value;
  } catch (...) {
    return std::unexpected(Error("not a number"));
  }
}

void write_report(HANDLE shell, const std::filesystem::path& app_data_dir, uint64_t record_at) {
  CrashRecord record;
  SIZE_T read = 0;
  if (!ReadProcessMemory(shell, reinterpret_cast<const void*>(record_at), &record, sizeof record,
                         &read) ||
      read != sizeof record)
    return;
  const DWORD pid = GetProcessId(shell);
  CrashFacts facts;
  facts.time = std::time(nullptr);
  facts.version = MERVO_VERSION_TEXT;
  facts.pid = pid;
  facts.cause = fmt::format("{} (0x{:08X})", exception_name(record.code), record.code);
  facts.address = record.address;
  facts.thread = record.thread;
  const auto folder = app_data_dir / kCrashFolder;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  const std::string stem = crash_report_stem(facts.time, pid);

  OwnedHandle dump(CreateFileW((folder / (stem + ".dmp")).c_str(), GENERIC_WRITE, 0, nullptr,
                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (dump.valid()) {
    MINIDUMP_EXCEPTION_INFORMATION exception{};
    exception.ThreadId = record.thread;
    exception.ExceptionPointers = reinterpret_cast<EXCEPTION_POINTERS*>(record.pointers);
    exception.ClientPointers = TRUE;  // the pointers are the shell's
    const auto kind =
        static_cast<MINIDUMP_TYPE>(MiniDumpWithThreadInfo | MiniDumpWithIndirectlyReferencedMemory);
    if (!MiniDumpWriteDump(shell, pid, dump.get(), kind, record.pointers ? &exception : nullptr,
                           nullptr, nullptr))
      facts.stacks_error =
          fmt::format("the minidump could not be written: {}", last_win32_error().message);
  } else {
    facts.stacks_error =
        fmt::format("the minidump could not be made: {}", last_win32_error().message);
  }
  dump.reset();
  if (facts.stacks_error.empty())
    facts.stacks_error = fmt::format("they are in {}.dmp (every thread)", stem);
  if (auto log = read_whole_file(app_data_dir / kShellLogName))
    facts.log_tail = last_lines(*log, kCrashLogLines);
  const std::string text = crash_report_text(facts);
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  if (!write_file_atomically(folder / (stem + ".txt"), std::span(bytes, text.size()))) return;
  keep_crash_reports(folder, stem + ".txt");
}

}  // namespace

CrashSignalStack::CrashSignalStack() = default;
CrashSignalStack::~CrashSignalStack() = default;

Result<void> start_crash_watch(const std::filesystem::path& app_data_dir) {
  if (g_crashed != nullptr) return {};
  auto exe = executable_path();
  if (!exe) return std::unexpected(Error("the crash watcher cannot start: no executable path"));
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  OwnedHandle crashed(CreateEventW(&inherit, FALSE, FALSE, nullptr));
  OwnedHandle done(CreateEventW(&inherit, FALSE, FALSE, nullptr));
  if (!crashed.valid() || !done.valid()) return std::unexpected(last_win32_error());
  HANDLE self = nullptr;
  if (!DuplicateHandle(
          GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &self,
          PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | PROCESS_DUP_HANDLE | SYNCHRONIZE, TRUE, 0))
    return std::unexpected(last_win32_error());
  OwnedHandle shell(self);
  auto hex = [](auto value) { return fmt::format("{:x}", reinterpret_cast<uintptr_t>(value)); };
  const std::wstring command_line = windows::wide(windows_command_line(
      windows::narrow(exe->wstring()),
      {std::string(kCrashWatcherArgument), hex(shell.get()), hex(crashed.get()), hex(done.get()),
       hex(&g_record), windows::narrow(app_data_dir.wstring())}));

  HANDLE inherited[] = {shell.get(), crashed.get(), done.get()};
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size))
    return std::unexpected(last_win32_error());
  struct ListGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~ListGuard() { DeleteProcThreadAttributeList(list); }
  } guard{attributes};
  if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                 sizeof inherited, nullptr, nullptr))
    return std::unexpected(last_win32_error());
  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof info;
  info.lpAttributeList = attributes;
  std::wstring line = command_line;
  PROCESS_INFORMATION started{};
  if (!CreateProcessW(exe->c_str(), line.data(), nullptr, nullptr, TRUE,
                      EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT,
                      nullptr, nullptr, &info.StartupInfo, &started))
    return std::unexpected(last_win32_error());
  CloseHandle(started.hThread);
  CloseHandle(started.hProcess);
  g_crashed = crashed.release();
  g_done = done.release();
  // Room on an overflowed stack for the filter.
  ULONG guarantee = 64 * 1024;
  SetThreadStackGuarantee(&guarantee);
  SetUnhandledExceptionFilter(on_unhandled_exception);
  // abort() raises SIGABRT first: the report is taken before the C run-time says anything.
  std::signal(SIGABRT, on_abort);
  return {};
}

std::optional<int> run_crash_watcher(int, char**) {
  int count = 0;
  LPWSTR* args = CommandLineToArgvW(GetCommandLineW(), &count);
  if (args == nullptr) return std::nullopt;
  std::vector<std::wstring> words(args, args + count);
  LocalFree(args);
  if (count != 7 || words[1] != windows::wide(kCrashWatcherArgument)) return std::nullopt;
  auto shell = number(words[2]), crashed = number(words[3]), done = number(words[4]),
       record = number(words[5]);
  if (!shell || !crashed || !done || !record) return 2;
  const std::filesystem::path app_data_dir(words[6]);
  HANDLE shell_handle = reinterpret_cast<HANDLE>(*shell);
  HANDLE waits[] = {reinterpret_cast<HANDLE>(*crashed), shell_handle};
  // The shell's normal end ends the watcher without a report.
  if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) return 0;
  write_report(shell_handle, app_data_dir, *record);
  SetEvent(reinterpret_cast<HANDLE>(*done));
  return 0;
}

}  // namespace mervo::platform
