// The Linux crash watch: a handler for the fatal signals that tells the watcher
// over a socket and waits for it, and the watcher, which attaches to every
// thread of the shell with ptrace and reads their stacks with elfutils' libdw.
//
// Why libdw and not gdb: gdb is a developer's tool that few users have, while
// libdw1 is on every machine with WebKitGTK (GStreamer needs it); the watcher
// unwinds through the signal frame with the call frame information the binaries
// carry and names functions, files and lines from the build's debugging
// information where it is there, with no other program.
//
// JavaScriptCore in the shell keeps a SIGSEGV handler of its own. Whichever comes first, the
// other sees the signal first: a handler installed after ours calls ours for what it does not
// take, and one installed before ours is called by ours first (taken_by_previous_handler). A
// fault it does not take, and a SIGSEGV that kill(1) sends, is reported.
#include <cxxabi.h>
#include <elfutils/libdwfl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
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
#include "platform/system_error.h"

extern char** environ;

namespace mervo::platform {
namespace {

// What the handler sends: fixed size, written with one write(2).
struct CrashMessage {
  int32_t signal;
  int32_t code;
  uint64_t address;
  int64_t thread;
};

constexpr int kWatcherChannel = 3;  // the watcher's end of the socket, in the watcher
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};
constexpr size_t kSignalStackSize = 64 * 1024;
constexpr size_t kMaxFrames = 64;

int g_channel = -1;
std::atomic<bool> g_crashing{false};

long current_thread() {
  return ::syscall(SYS_gettid);
}

// Only what is safe in a signal handler: write, read, sigaction, sigprocmask,
// tgkill, _exit.
// The handlers that were in place before ours (JavaScriptCore's, when it came first), by signal.
struct sigaction g_previous[NSIG];

// Lets a handler that was there before ours see the signal first, as JavaScriptCore expects of a
// handler installed after its own. It takes a fault of its own and returns with the signal's
// handler unchanged; a fault that is not its own it gives back by restoring the default action
// (SIG_DFL) before it returns. Whether the signal is still ours to report is read from that.
bool taken_by_previous_handler(int signal, siginfo_t* info, void* context) {
  const struct sigaction& previous = g_previous[signal];
  if (!(previous.sa_flags & SA_SIGINFO) || previous.sa_sigaction == nullptr) return false;
  previous.sa_sigaction(signal, info, context);
  struct sigaction now {};
  ::sigaction(signal, nullptr, &now);
  return now.sa_handler != SIG_DFL;
}

void on_fatal_signal(int signal, siginfo_t* info, void* context) {
  if (taken_by_previous_handler(signal, info, context)) return;
  // One report: a second thread that crashes meanwhile waits for the first to
  // end the process.
  if (g_crashing.exchange(true)) {
    for (;;) ::pause();
  }
  const CrashMessage message{signal, info->si_code, reinterpret_cast<uint64_t>(info->si_addr),
                             current_thread()};
  const char* bytes = reinterpret_cast<const char*>(&message);
  size_t sent = 0;
  while (sent < sizeof message) {
    const ssize_t n = ::write(g_channel, bytes + sent, sizeof message - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  // The watcher answers once the report is written (or its end closes).
  char done = 0;
  while (sent == sizeof message && ::read(g_channel, &done, 1) < 0 && errno == EINTR) {
  }
  // The end the signal would have given without us: its default action, now.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  ::sigaction(signal, &default_action, nullptr);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, signal);
  ::sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
  ::syscall(SYS_tgkill, ::getpid(), current_thread(), signal);
  ::_exit(128 + signal);
}

// The main thread's signal stack, made once.
void main_thread_signal_stack() {
  static CrashSignalStack stack;
}

Result<void> install_handlers() {
  main_thread_signal_stack();
  struct sigaction action {};
  action.sa_sigaction = on_fatal_signal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int signal : kFatalSignals)
    if (::sigaction(signal, &action, &g_previous[signal]) != 0)
      return std::unexpected(os_error(last_os_error_code()));
  return {};
}

// --- The watcher
// -------------------------------------------------------------------------------

std::string demangled(const char* name) {
  int status = 0;
  char* text = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || text == nullptr) return name;
  std::string result = text;
  std::free(text);
  return result;
}

std::string thread_name(pid_t pid, int64_t thread) {
  auto comm = read_whole_file(fmt::format("/proc/{}/task/{}/comm", pid, thread));
  if (!comm) return "";
  if (!comm->empty() && comm->back() == '\n') comm->pop_back();
  return *comm;
}

struct Unwinding {
  Dwfl* dwfl;
  pid_t pid;
  int64_t crashed;
  std::vector<CrashThread> threads;
};

int on_frame(Dwfl_Frame* frame, void* arg) {
  auto& unwinding = *static_cast<Unwinding*>(arg);
  CrashThread& thread = unwinding.threads.back();
  Dwarf_Addr pc = 0;
  bool activation = false;
  if (!dwfl_frame_pc(frame, &pc, &activation)) return DWARF_CB_ABORT;
  // A return address points after its call: look up the call itself.
  const Dwarf_Addr at = activation ? pc : pc - 1;
  CrashFrame out;
  out.address = pc;
  if (Dwfl_Module* module = dwfl_addrmodule(unwinding.dwfl, at)) {
    Dwarf_Addr start = 0;
    if (const char* name =
            dwfl_module_info(module, nullptr, &start, nullptr, nullptr, nullptr, nullptr, nullptr))
      out.module = fmt::format("{}+0x{:x}", name, pc - start);
    if (const char* symbol = dwfl_module_addrname(module, at)) out.function = demangled(symbol);
    if (Dwfl_Line* line = dwfl_module_getsrc(module, at)) {
      int number = 0;
      if (const char* file = dwfl_lineinfo(line, nullptr, &number, nullptr, nullptr, nullptr)) {
        out.file = file;
        out.line = number;
      }
    }
  }
  thread.frames.push_back(std::move(out));
  return thread.frames.size() >= kMaxFrames ? DWARF_CB_ABORT : DWARF_CB_OK;
}

int on_thread(Dwfl_Thread* dwfl_thread, void* arg) {
  auto& unwinding = *static_cast<Unwinding*>(arg);
  CrashThread thread;
  thread.id = dwfl_thread_tid(dwfl_thread);
  thread.name = thread_name(unwinding.pid, thread.id);
  thread.crashed = thread.id == unwinding.crashed;
  unwinding.threads.push_back(std::move(thread));
  if (dwfl_thread_getframes(dwfl_thread, on_frame, arg) == -1 &&
      unwinding.threads.back().frames.empty())
    unwinding.threads.back().error = dwfl_errmsg(-1);
  return DWARF_CB_OK;
}

// Every thread's stack; `error` says why none could be read.
std::vector<CrashThread> read_stacks(pid_t pid, int64_t crashed, std::string& error) {
  static char* debuginfo_path = nullptr;
  static const Dwfl_Callbacks callbacks{dwfl_linux_proc_find_elf, dwfl_standard_find_debuginfo,
                                        nullptr, &debuginfo_path};
  Dwfl* dwfl = dwfl_begin(&callbacks);
  if (dwfl == nullptr) {
    error = dwfl_errmsg(-1);
    return {};
  }
  struct End {
    Dwfl* dwfl;
    ~End() { dwfl_end(dwfl); }  // detaches from the threads
  } end{dwfl};
  dwfl_report_begin(dwfl);
  const int reported = dwfl_linux_proc_report(dwfl, pid);
  if (reported != 0 || dwfl_report_end(dwfl, nullptr, nullptr) != 0) {
    error = reported > 0 ? std::strerror(reported) : dwfl_errmsg(-1);
    return {};
  }
  if (const int attached = dwfl_linux_proc_attach(dwfl, pid, false); attached != 0) {
    error = attached > 0 ? std::strerror(attached) : dwfl_errmsg(-1);
    return {};
  }
  Unwinding unwinding{dwfl, pid, crashed, {}};
  if (dwfl_getthreads(dwfl, on_thread, &unwinding) == -1 && unwinding.threads.empty())
    error = dwfl_errmsg(-1);
  return std::move(unwinding.threads);
}

bool read_message(int fd, CrashMessage& message) {
  char* bytes = reinterpret_cast<char*>(&message);
  size_t got = 0;
  while (got < sizeof message) {
    const ssize_t n = ::read(fd, bytes + got, sizeof message - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

void write_report(pid_t shell, const std::filesystem::path& app_data_dir,
                  const CrashMessage& message) {
  CrashFacts facts;
  facts.time = std::time(nullptr);
  facts.version = MERVO_VERSION_TEXT;
  facts.pid = shell;
  facts.cause = describe_signal(message.signal, message.code);
  facts.address = message.address;
  facts.thread = message.thread;
  facts.threads = read_stacks(shell, message.thread, facts.stacks_error);
  if (auto log = read_whole_file(app_data_dir / kShellLogName))
    facts.log_tail = last_lines(*log, kCrashLogLines);
  const auto folder = app_data_dir / kCrashFolder;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  const std::string name = crash_report_stem(facts.time, shell) + ".txt";
  const std::string text = crash_report_text(facts);
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  if (!write_file_atomically(folder / name, std::span(bytes, text.size()))) return;
  keep_crash_reports(folder, name);
}

}  // namespace

CrashSignalStack::CrashSignalStack() {
  // Pages are taken only as the handler touches them.
  void* memory = ::mmap(nullptr, kSignalStackSize, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (memory == MAP_FAILED) return;
  stack_t stack{};
  stack.ss_sp = memory;
  stack.ss_size = kSignalStackSize;
  if (::sigaltstack(&stack, nullptr) != 0) {
    ::munmap(memory, kSignalStackSize);
    return;
  }
  memory_ = memory;
}

CrashSignalStack::~CrashSignalStack() {
  if (memory_ == nullptr) return;
  stack_t none{};
  none.ss_flags = SS_DISABLE;
  ::sigaltstack(&none, nullptr);
  ::munmap(memory_, kSignalStackSize);
}

Result<void> start_crash_watch(const std::filesystem::path& app_data_dir) {
  if (g_channel >= 0) return {};
  auto exe = executable_path();
  if (!exe) return std::unexpected(Error("the crash watcher cannot start: no executable path"));
  int ends[2];
  // Close-on-exec: no other child of the shell (node, ffmpeg) may hold the
  // shell's end, or the watcher would outlive a normal close.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
    return std::unexpected(os_error(last_os_error_code()));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], kWatcherChannel);
  const std::string exe_text = exe->string();
  const std::string channel = std::to_string(kWatcherChannel);
  const std::string shell = std::to_string(::getpid());
  const std::string folder = app_data_dir.string();
  const std::string argument(kCrashWatcherArgument);
  char* argv[] = {const_cast<char*>(exe_text.c_str()), const_cast<char*>(argument.c_str()),
                  const_cast<char*>(channel.c_str()),  const_cast<char*>(shell.c_str()),
                  const_cast<char*>(folder.c_str()),   nullptr};
  pid_t watcher = 0;
  const int spawned = ::posix_spawn(&watcher, exe_text.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(ends[1]);
  if (spawned != 0) {
    ::close(ends[0]);
    return std::unexpected(os_error(std::error_code(spawned, std::system_category())));
  }
  // Where Yama restricts ptrace to ancestors, the watcher (a child) is let in
  // by name.
  ::prctl(PR_SET_PTRACER, watcher, 0, 0, 0);
  g_channel = ends[0];
  return install_handlers();
}

std::optional<int> run_crash_watcher(int argc, char** argv) {
  if (argc != 5 || argv[1] != kCrashWatcherArgument) return std::nullopt;
  int channel = -1;
  pid_t shell = 0;
  const std::string_view channel_text = argv[2], shell_text = argv[3];
  if (std::from_chars(channel_text.data(), channel_text.data() + channel_text.size(), channel).ec !=
          std::errc() ||
      std::from_chars(shell_text.data(), shell_text.data() + shell_text.size(), shell).ec !=
          std::errc())
    return 2;
  const std::filesystem::path app_data_dir = argv[4];
  // Nothing else of the shell's: an inherited descriptor (a lock) must not
  // outlive it here.
  ::close_range(static_cast<unsigned>(channel) + 1, ~0U, 0);
  ::prctl(PR_SET_NAME, "crash-watcher", 0, 0, 0);
  CrashMessage message{};
  if (!read_message(channel, message)) return 0;  // the shell ended normally
  write_report(shell, app_data_dir, message);
  const char done = 1;
  (void)!::write(channel, &done, 1);
  return 0;
}

}  // namespace mervo::platform
