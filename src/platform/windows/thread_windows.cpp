// Threads of the C run-time (_beginthreadex, so that the run-time's per-thread state is set up),
// with the stack size reserved as asked.
#include <windows.h>

#include <process.h>

#include <memory>

#include "platform/system_error.h"
#include "platform/thread.h"
#include "platform/windows/windows_text.h"

namespace mervo::platform {
namespace {

struct Start {
  std::string name;
  std::function<void()> body;
};

// SetThreadDescription exists from Windows 10 1607 on: looked up, not linked.
void name_this_thread(const std::string& name) {
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set_description = reinterpret_cast<SetDescription>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set_description != nullptr) set_description(GetCurrentThread(), windows::wide(name).c_str());
}

unsigned __stdcall thread_main(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  name_this_thread(start->name);
  start->body();
  return 0;
}

HANDLE handle_of(uintptr_t value) {
  return reinterpret_cast<HANDLE>(value);
}

}  // namespace

Result<void> JoinableThread::join() {
  if (!started_) return {};
  started_ = false;
  const HANDLE thread = handle_of(handle_);
  const DWORD waited = WaitForSingleObject(thread, INFINITE);
  const DWORD error = GetLastError();
  CloseHandle(thread);
  if (waited != WAIT_OBJECT_0) return std::unexpected(windows::win32_error(error));
  return {};
}

void JoinableThread::detach() {
  if (!started_) return;
  started_ = false;
  CloseHandle(handle_of(handle_));
}

Result<JoinableThread> start_thread(std::string name, size_t stack_size,
                                    std::function<void()> body) {
  if (stack_size > UINT_MAX) return std::unexpected(windows::win32_error(ERROR_INVALID_PARAMETER));
  auto* start = new Start{std::move(name), std::move(body)};
  // The size is the stack's reserved size, not the first commit, so that 8 MiB is really there.
  const uintptr_t thread =
      _beginthreadex(nullptr, static_cast<unsigned>(stack_size), thread_main, start,
                     stack_size > 0 ? STACK_SIZE_PARAM_IS_A_RESERVATION : 0, nullptr);
  if (thread == 0) {
    const DWORD code = GetLastError();
    const int error = errno;
    delete start;
    // The system's own code where it set one, else the C run-time's errno.
    if (code != ERROR_SUCCESS) return std::unexpected(windows::win32_error(code));
    return std::unexpected(os_error(std::error_code(error, std::generic_category())));
  }
  JoinableThread t;
  t.handle_ = thread;
  t.started_ = true;
  return t;
}

}  // namespace mervo::platform
