/*
 * Starts child processes through GLib's GSubprocess and wraps each in a Process that can be
 * killed, waited for and read. spawn() turns a ProcessSpec into launcher flags, descriptors,
 * environment and arguments, then launches either on the calling thread or, for children that must
 * end with the shell, on one permanent thread. The resulting object owns the GSubprocess
 * reference, and communicate() combines reading and waiting into one call. GLib failures pass
 * through a single conversion that also frees the GError.
 */
#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/error.h"
#include "platform/process.h"
#include "platform/system_error.h"

namespace mervo::platform {
namespace {

// Takes ownership of `error` and frees it before returning, so a caller must not touch the pointer
// afterwards. Null is accepted and gives a generic error.
Error gerror_to_error(GError* error) {
  if (error == nullptr) return Error("unknown error");
  Error result;
  // Spawn failures carry errno in the G_SPAWN_ERROR domain only as text; keep GLib's message
  // and add the code the way the rest of the shell writes system errors.
  if (error->domain == G_IO_ERROR || error->domain == G_SPAWN_ERROR) {
    int code = error->code;
    if (error->domain == G_SPAWN_ERROR) {
      switch (error->code) {
        case G_SPAWN_ERROR_NOENT:
          code = ENOENT;
          break;
        case G_SPAWN_ERROR_ACCES:
          code = EACCES;
          break;
        case G_SPAWN_ERROR_PERM:
          code = EPERM;
          break;
        case G_SPAWN_ERROR_NOEXEC:
          code = ENOEXEC;
          break;
        case G_SPAWN_ERROR_ISDIR:
          code = EISDIR;
          break;
        case G_SPAWN_ERROR_CHDIR:
          code = ENOENT;
          break;
        case G_SPAWN_ERROR_NOMEM:
          code = ENOMEM;
          break;
        case G_SPAWN_ERROR_TOO_BIG:
          code = E2BIG;
          break;
        // With no errno to match, 0 selects the branch below that keeps GLib's own message instead
        // of a system one.
        default:
          code = 0;
          break;
      }
      result = code ? os_error(std::error_code(code, std::system_category()))
                    : Error(ErrorKind::os, fmt::format("{} (os error {})", error->message, 0));
    } else {
      int os = 0;
      switch (code) {
        case G_IO_ERROR_NOT_FOUND:
          os = ENOENT;
          break;
        case G_IO_ERROR_PERMISSION_DENIED:
          os = EACCES;
          break;
        case G_IO_ERROR_BROKEN_PIPE:
          os = EPIPE;
          break;
        case G_IO_ERROR_CLOSED:
          os = EBADF;
          break;
        case G_IO_ERROR_NO_SPACE:
          os = ENOSPC;
          break;
        case G_IO_ERROR_INVALID_ARGUMENT:
          os = EINVAL;
          break;
        default:
          os = EIO;
          break;
      }
      result = Error(ErrorKind::os, std::error_code(os, std::system_category()),
                     fmt::format("{} (os error {})", error->message, os));
    }
  } else {
    // Other domains have no errno equivalent here, so only the text survives.
    result = Error(error->message);
  }
  g_error_free(error);
  return result;
}

void end_with_parent_setup(gpointer parent_pid) {
  // Runs in the child between fork and exec. When the parent already died before the request
  // took effect, end at once.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // A parent that died before the prctl call sends no signal any more. The child has then been
  // handed to another process: if the shell was 4000 and getppid() now gives 1, the numbers differ
  // and the child leaves. _exit skips the exit handlers copied from the parent.
  if (::getppid() != static_cast<pid_t>(reinterpret_cast<intptr_t>(parent_pid))) ::_exit(127);
}

// PR_SET_PDEATHSIG fires when the thread that started the child ends, not only when the process
// does. Children that end with the shell are therefore all started from this one thread, which
// lives as long as the process: a tool started from a short-lived thread runs to its end, and
// every such child ends when the shell ends, however it ends.
class LifetimeSpawner {
 public:
  static Result<LifetimeSpawner*> instance() {
    // Initialised once even when several threads arrive together. A failed start is kept as well,
    // so later calls return the same error.
    static Result<LifetimeSpawner*> spawner = start();
    return spawner;
  }

  // Runs `job` on the spawner thread and waits for it.
  void run(std::function<void()> job) {
    // The future has to be taken before the task is moved into the queue. Waiting on it lets `job`
    // capture the caller's locals by reference, and it rethrows whatever the job threw. A job must
    // not call run() itself: the only thread that could serve it would be waiting.
    std::packaged_task<void()> task(std::move(job));
    auto done = task.get_future();
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(task));
    }
    wake_.notify_one();
    done.get();
  }

 private:
  static Result<LifetimeSpawner*> start() {
    // Never destroyed: the thread must outlive every child it starts.
    auto* spawner = new LifetimeSpawner();
    try {
      std::thread([spawner] { spawner->loop(); }).detach();
    } catch (const std::system_error& e) {
      // Deleting is possible here because no thread started that could use the object.
      delete spawner;
      return std::unexpected(os_error(e.code()));
    }
    return spawner;
  }

  [[noreturn]] void loop() {
    for (;;) {
      std::packaged_task<void()> task;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return !jobs_.empty(); });
        task = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // Runs with the mutex released, so other threads can queue jobs while a launch is in
      // progress.
      task();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<void()>> jobs_;
};

// Valid only after the child has been waited for. Either the code or the signal is set: a child
// ended by SIGKILL gives signal 9 and the name "KILL". A number without a known abbreviation gets
// an empty name.
ExitStatus status_of(GSubprocess* sub) {
  ExitStatus s;
  if (g_subprocess_get_if_exited(sub)) {
    s.code = g_subprocess_get_exit_status(sub);
  } else if (g_subprocess_get_if_signaled(sub)) {
    s.signal = g_subprocess_get_term_sig(sub);
    const char* name = ::sigabbrev_np(*s.signal);
    s.signal_name = name ? name : "";
  }
  return s;
}

class LinuxProcess final : public Process {
 public:
  // Takes over the caller's reference. A child that was already reaped has no identifier, which
  // leaves the id at -1.
  explicit LinuxProcess(GSubprocess* sub) : sub_(sub) {
    const char* ident = g_subprocess_get_identifier(sub_);
    pid_ = ident ? std::stoll(ident) : -1;
  }
  // Dropping the reference does not end the child; it goes on running unless kill() was called.
  ~LinuxProcess() override { g_object_unref(sub_); }

  int64_t id() const override { return pid_; }

  Result<void> kill() override {
    g_subprocess_force_exit(sub_);
    return {};
  }

  Result<ExitStatus> wait() override {
    GError* error = nullptr;
    if (!g_subprocess_wait(sub_, nullptr, &error)) return std::unexpected(gerror_to_error(error));
    return status_of(sub_);
  }

  Result<std::optional<ExitStatus>> try_wait() override {
    // GLib drops the identifier once it has reaped the child.
    if (g_subprocess_get_identifier(sub_) != nullptr) return std::optional<ExitStatus>();
    // The child is already reaped, so this returns its status without blocking.
    auto s = wait();
    if (!s) return std::unexpected(s.error());
    return std::optional<ExitStatus>(*s);
  }

  // Blocks until data arrives; 0 means end of stream. A stream that was not set up as a pipe gives
  // a bad descriptor error.
  Result<size_t> read(Pipe which, std::span<char> buffer) override {
    GInputStream* stream = which == Pipe::out ? g_subprocess_get_stdout_pipe(sub_)
                                              : g_subprocess_get_stderr_pipe(sub_);
    if (stream == nullptr) return std::unexpected(os_error(std::errc::bad_file_descriptor));
    GError* error = nullptr;
    gssize n = g_input_stream_read(stream, buffer.data(), buffer.size(), nullptr, &error);
    if (n < 0) return std::unexpected(gerror_to_error(error));
    return static_cast<size_t>(n);
  }

  Result<Output> communicate() override {
    Output result;
    std::string read_error;
    auto drain = [this](Pipe p, std::string& into, std::string& err) {
      std::vector<char> buffer(64 * 1024);
      for (;;) {
        auto n = read(p, buffer);
        if (!n) {
          err = n.error().message;
          return;
        }
        if (*n == 0) return;
        into.append(buffer.data(), *n);
      }
    };
    const bool has_out = g_subprocess_get_stdout_pipe(sub_) != nullptr;
    const bool has_err = g_subprocess_get_stderr_pipe(sub_) != nullptr;
    std::string err_error;
    std::thread err_reader;
    // Both pipes are drained at the same time. Read one after the other, a child that fills the
    // second pipe would block on it while this side still waits for the first to end.
    if (has_err) err_reader = std::thread([&] { drain(Pipe::err, result.err, err_error); });
    if (has_out) drain(Pipe::out, result.out, read_error);
    // The reader writes to locals of this call, so it must finish before any return below.
    if (err_reader.joinable()) err_reader.join();
    auto status = wait();
    if (!status) return std::unexpected(status.error());
    // Read errors are reported only after the wait, so the child's end is awaited even when its
    // output could not be read.
    if (!read_error.empty()) return std::unexpected(read_error);
    if (!err_error.empty()) return std::unexpected(err_error);
    result.status = *status;
    return result;
  }

 private:
  GSubprocess* sub_;
  int64_t pid_;
};

}  // namespace

Result<std::unique_ptr<Process>> spawn(const ProcessSpec& spec) {
  int flags = G_SUBPROCESS_FLAGS_NONE;
  GSubprocessLauncher* launcher = nullptr;
  // GSubprocess by default gives the child an empty stdin but lets it inherit stdout and stderr.
  // Hence the zeros below: silence needs no flag for stdin, and inheritance none for the two
  // outputs.
  auto stdio_flags = [&](const StdioSpec& s, int pipe_flag, int silence_flag, int inherit_flag) {
    switch (s.mode) {
      case StdioMode::null:
        flags |= silence_flag;
        break;
      case StdioMode::inherit:
        flags |= inherit_flag;
        break;
      case StdioMode::pipe:
        flags |= pipe_flag;
        break;
      case StdioMode::file:
        break;
    }
  };
  stdio_flags(spec.stdin_spec, G_SUBPROCESS_FLAGS_STDIN_PIPE, 0, G_SUBPROCESS_FLAGS_STDIN_INHERIT);
  stdio_flags(spec.stdout_spec, G_SUBPROCESS_FLAGS_STDOUT_PIPE, G_SUBPROCESS_FLAGS_STDOUT_SILENCE,
              0);
  stdio_flags(spec.stderr_spec, G_SUBPROCESS_FLAGS_STDERR_PIPE, G_SUBPROCESS_FLAGS_STDERR_SILENCE,
              0);
  launcher = g_subprocess_launcher_new(static_cast<GSubprocessFlags>(flags));
  // Releases the launcher on every return path, including the early error returns.
  struct LauncherRef {
    GSubprocessLauncher* l;
    ~LauncherRef() { g_object_unref(l); }
  } launcher_ref{launcher};

  auto take_file = [&](const StdioSpec& s, bool out) -> Result<void> {
    if (s.mode != StdioMode::file) return {};
    if (!s.file) return std::unexpected(os_error(std::errc::bad_file_descriptor));
    // The launcher closes the descriptor it is given, so it gets a duplicate and the caller's file
    // stays open. Close-on-exec keeps the duplicate out of other children started meanwhile.
    int fd = ::fcntl(static_cast<int>(s.file->native()), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(os_error(last_os_error_code()));
    if (out)
      g_subprocess_launcher_take_stdout_fd(launcher, fd);
    else
      g_subprocess_launcher_take_stderr_fd(launcher, fd);
    return {};
  };
  if (auto r = take_file(spec.stdout_spec, true); !r) return std::unexpected(r.error());
  if (auto r = take_file(spec.stderr_spec, false); !r) return std::unexpected(r.error());

  if (spec.working_dir) g_subprocess_launcher_set_cwd(launcher, spec.working_dir->c_str());
  // Added to the inherited environment; TRUE replaces a variable that already exists.
  for (const auto& [name, value] : spec.env)
    g_subprocess_launcher_setenv(launcher, name.c_str(), value.c_str(), TRUE);
  if (spec.end_with_parent)
    g_subprocess_launcher_set_child_setup(
        launcher, end_with_parent_setup,
        reinterpret_cast<gpointer>(static_cast<intptr_t>(::getpid())), nullptr);

  // The array only borrows its strings from `program` and `spec.args`, and the final null ends it.
  // Both outlive the launch, since run() waits for it.
  std::vector<const gchar*> argv;
  std::string program = spec.program.string();
  argv.push_back(program.c_str());
  for (const auto& a : spec.args) argv.push_back(a.c_str());
  argv.push_back(nullptr);

  GError* error = nullptr;
  GSubprocess* sub = nullptr;
  auto start = [&] { sub = g_subprocess_launcher_spawnv(launcher, argv.data(), &error); };
  if (spec.end_with_parent) {
    auto spawner = LifetimeSpawner::instance();
    if (!spawner) return std::unexpected(spawner.error());
    (*spawner)->run(start);
  } else {
    start();
  }
  if (sub == nullptr) return std::unexpected(gerror_to_error(error));
  return std::make_unique<LinuxProcess>(sub);
}

Result<void> launch_detached(const std::filesystem::path& program,
                             const std::vector<std::string>& args) {
  ProcessSpec spec;
  spec.program = program;
  spec.args = args;
  spec.stdout_spec = StdioSpec::null();
  spec.stderr_spec = StdioSpec::null();
  auto p = spawn(spec);
  if (!p) return std::unexpected(p.error());
  // GLib reaps the child on its own once we drop our reference.
  return {};
}

}  // namespace mervo::platform
