// The crash tests' stand-in for the shell: it starts the crash watch as the
// shell does (its reports go to <app data>/crashes), writes "crash child ready"
// to its shell.log, then crashes in the way it is told:
//   main       a write through a null pointer on the main thread
//   worker     the same on a thread started as the shell starts its own
//   overflow   endless recursion on the main thread (a stack overflow)
//   terminate  an exception that nothing catches (std::terminate)
//   check      a failed check (abort)
//   heap       a heap whose bookkeeping it overwrote, then a free (glibc
//   aborts) wait       nothing: it waits to be killed exit       nothing: it
//   ends normally
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/crash_watch.h"
#include "platform/log.h"
#include "platform/thread.h"

namespace {

int* volatile g_nowhere = nullptr;

[[gnu::noinline]] void crash_on_main_thread() {
  *g_nowhere = 1;
}

[[gnu::noinline]] void crash_on_worker_thread() {
  *g_nowhere = 2;
}

// Deeper than any stack: the recursion ends only when the stack does.
volatile int g_depth_limit = 1 << 30;

[[gnu::noinline]] int overflow_the_stack(int depth) {
  volatile char frame[4096];
  frame[0] = static_cast<char>(depth);
  if (depth >= g_depth_limit) return frame[0];
  return overflow_the_stack(depth + 1) + frame[0];
}

[[gnu::noinline]] void throw_what_nobody_catches() {
  throw std::runtime_error("nobody catches this");
}

[[gnu::noinline]] void fail_a_check() {
  std::fputs("check failed: the test asked for it\n", stderr);
  std::abort();
}

[[gnu::noinline]] void corrupt_the_heap() {
  char* block = static_cast<char*>(std::malloc(64));
  // Over the size field of the block's header (just before the block), then
  // free it.
  char* volatile header = block - 16;
  std::memset(header, 0x7f, 16);
  std::free(block);
}

}  // namespace

#ifdef __linux__
volatile sig_atomic_t g_taken = 0;

void engine_like_handler(int, siginfo_t* info, void*) {
  if (info->si_code <= 0) {  // sent, not a fault: taken
    g_taken = 1;
    return;
  }
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigaction(SIGSEGV, &default_action, nullptr);
}
#endif

int main(int argc, char** argv) {
  if (auto watcher = mervo::platform::run_crash_watcher(argc, argv)) return *watcher;
  if (argc != 3) {
    std::fputs("usage: crash_child <app data folder> <how>\n", stderr);
    return 2;
  }
  const std::filesystem::path app_data = argv[1];
  const std::string how = argv[2];
  if (!mervo::platform::open_shell_log(app_data)) return 3;
#ifdef __linux__
  if (how == "chained") {
    struct sigaction engine {};
    engine.sa_sigaction = engine_like_handler;
    engine.sa_flags = SA_SIGINFO;
    sigaction(SIGSEGV, &engine, nullptr);
  }
#endif
  if (auto watched = mervo::platform::start_crash_watch(app_data); !watched) {
    mervo::platform::log_format("crash watch: {}", watched.error());
    return 4;
  }
  mervo::platform::log_line("crash child ready");
  if (how == "main") crash_on_main_thread();
  if (how == "worker") {
    auto worker = mervo::platform::start_thread("worker", 0, [] { crash_on_worker_thread(); });
    if (worker) (void)worker->join();
  }
  if (how == "overflow") return overflow_the_stack(0);
  if (how == "terminate") throw_what_nobody_catches();
  if (how == "check") fail_a_check();
  if (how == "heap") corrupt_the_heap();
#ifdef __linux__
  if (how == "chained") {
    while (!g_taken) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    mervo::platform::log_line("taken");
    crash_on_main_thread();
  }
#endif
  if (how == "wait")
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  return 0;
}
