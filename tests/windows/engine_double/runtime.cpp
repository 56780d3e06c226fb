// The double's record file, its window-thread queue, the results the test reads back, and text.
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>

#include "engine_double.h"

namespace engine_double {
namespace {

// Keeps the process-wide state of the double: the log file, the queue into the window thread, and
// the table of results. Work reaches the window thread as a heap-allocated function whose pointer
// travels in a window message, and queue_proc runs and frees it there. attach_window_thread has to
// run first, on the thread that is to execute the tasks; until then post records an error and
// run_on_window_thread returns false. Results pass between threads by id, under their own mutex.
// The text helpers at the end hold no state.
constexpr UINT kRunTask = WM_APP + 1;
constexpr wchar_t kQueueClass[] = L"MervoEngineDoubleQueue";

std::mutex g_record_mutex;
std::FILE* g_record = nullptr;
std::atomic<DWORD> g_window_thread{0};
HWND g_queue = nullptr;

LRESULT CALLBACK queue_proc(HWND hwnd, UINT message, WPARAM w, LPARAM l) {
  if (message == kRunTask) {
    // Takes ownership of the function, so it is freed after running whether it was posted or sent.
    std::unique_ptr<std::function<void()>> task(reinterpret_cast<std::function<void()>*>(l));
    if (*task) (*task)();
    return 0;
  }
  return DefWindowProcW(hwnd, message, w, l);
}

// Call with g_record_mutex held. The file is opened on first use, and a failed attempt is repeated
// at the next line.
std::FILE* record_file() {
  if (g_record != nullptr) return g_record;
  wchar_t path[32768];
  const DWORD n = GetEnvironmentVariableW(L"MERVO_ENGINE_DOUBLE_LOG", path, 32768);
  // A value too long for the buffer gives the size it needs instead of a length, hence the upper
  // bound.
  if (n == 0 || n >= 32768) return nullptr;
  g_record = _wfopen(path, L"ab");
  return g_record;
}

struct Results {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<int, nlohmann::json> done;
  int next = 1;
};
Results& results() {
  static Results r;
  return r;
}

}  // namespace

void record_line(const std::string& line) {
  std::lock_guard lock(g_record_mutex);
  std::FILE* file = record_file();
  if (file == nullptr) return;
  std::fwrite(line.data(), 1, line.size(), file);
  std::fputc('\n', file);
  // Flushed per line, because buffered lines would be lost if the process were terminated.
  std::fflush(file);
}

void note_call(const std::string& what) {
  record_line("call " + std::to_string(GetCurrentThreadId()) + " " + what);
}

void note_release(const std::string& kind) {
  record_line("release " + std::to_string(GetCurrentThreadId()) + " " + kind);
}

void attach_window_thread() {
  if (g_queue != nullptr) return;
  g_window_thread = GetCurrentThreadId();
  record_line("window-thread " + std::to_string(g_window_thread.load()));
  WNDCLASSW wc{};
  wc.lpfnWndProc = queue_proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = kQueueClass;
  RegisterClassW(&wc);
  // A window's messages are handled by the thread that created it, which is what ties the queue to
  // the caller's thread.
  g_queue = CreateWindowExW(0, kQueueClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance,
                            nullptr);
}

DWORD window_thread_id() {
  return g_window_thread.load();
}

void post(std::function<void()> task) {
  auto* held = new std::function<void()>(std::move(task));
  // Once posted, the function belongs to queue_proc; it is deleted here only when no message was
  // queued.
  if (g_queue == nullptr || !PostMessageW(g_queue, kRunTask, 0, reinterpret_cast<LPARAM>(held))) {
    record_line("error the engine's queue refused a task");
    delete held;
  }
}

bool run_on_window_thread(const std::function<void()>& task, DWORD timeout_ms) {
  if (g_queue == nullptr) return false;
  // Sent, not posted: it runs when the window thread next looks at its messages, even inside a
  // modal loop, and this thread waits for it.
  auto* held = new std::function<void()>(task);
  DWORD_PTR answer = 0;
  if (SendMessageTimeoutW(g_queue, kRunTask, 0, reinterpret_cast<LPARAM>(held), SMTO_NORMAL,
                          timeout_ms, &answer) == 0) {
    // Not run yet: the window thread runs (and frees) it if it ever gets to it, so a task must
    // own everything it touches.
    return false;
  }
  return true;
}

int new_result_id() {
  std::lock_guard lock(results().mutex);
  return results().next++;
}

void set_result(int id, nlohmann::json result) {
  {
    std::lock_guard lock(results().mutex);
    results().done[id] = std::move(result);
  }
  // Waiters for different ids share this condition, so all are woken and each checks for its own.
  results().changed.notify_all();
}

nlohmann::json wait_result(int id, DWORD timeout_ms) {
  std::unique_lock lock(results().mutex);
  // The condition is tested before sleeping, so a result set earlier returns at once. It is copied
  // out and stays in the table.
  results().changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [id] { return results().done.contains(id); });
  auto it = results().done.find(id);
  return it == results().done.end() ? nlohmann::json() : it->second;
}

std::string narrow(const wchar_t* text) {
  if (text == nullptr || *text == 0) return {};
  // Length -1 makes the count include the terminator: "ab" gives 3, and the string gets 2.
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring wide(const std::string& text) {
  if (text.empty()) return {};
  // With an explicit length no terminator is counted, and embedded nulls are kept.
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(n, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// The copy comes from the COM task allocator, so its receiver frees it with CoTaskMemFree. Null
// when allocation fails.
LPWSTR co_copy(const std::wstring& text) {
  const size_t bytes = (text.size() + 1) * sizeof(wchar_t);
  auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
  if (copy != nullptr) std::memcpy(copy, text.c_str(), bytes);
  return copy;
}

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string base64_encode(const std::string& bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Three bytes make 24 bits, read as four 6-bit indexes: "Man" becomes "TWFu".
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t v =
        (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes remain, padded with zero bits: "M" becomes "TQ==" and "Ma" becomes "TWE=".
  if (i < bytes.size()) {
    uint32_t v = uint8_t(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= uint8_t(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string base64_decode(const std::string& text) {
  std::string out;
  uint32_t v = 0;
  int bits = 0;
  for (char c : text) {
    const char* at = std::strchr(kAlphabet, c);
    // strchr also matches the alphabet's own terminator, so a null character is excluded
    // explicitly. Padding and line breaks are skipped.
    if (c == '=' || c == 0 || at == nullptr) continue;
    v = (v << 6) | static_cast<uint32_t>(at - kAlphabet);
    bits += 6;
    // For "TQ==", 19 and 16 give v = 1232 with 12 bits; shifting by 4 yields 77, "M", and the 4
    // left over are dropped. Older bits running off the top of v have already been written.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((v >> bits) & 0xff);
    }
  }
  return out;
}

}  // namespace engine_double
