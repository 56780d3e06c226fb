// Child processes through CreateProcessW. The command line is built by the Windows argument
// quoting rule; the child inherits exactly its three standard handles (a handle list), and no
// console window opens for it unless asked. Children that end with the shell run in a job
// object that kills what is in it when its last handle closes: the shell holds the only one
// for as long as it lives, so however the shell ends, they end.
#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <map>
#include <mutex>
#include <thread>

#include "platform/process.h"
#include "platform/system_error.h"
#include "platform/windows/command_line.h"
#include "platform/windows/windows_text.h"

namespace mervo::platform {
namespace {

using windows::last_win32_error;
using windows::OwnedHandle;

// The job of every child that ends with the shell; created once, never closed.
Result<HANDLE> lifetime_job() {
  static const Result<HANDLE> job = []() -> Result<HANDLE> {
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (job == nullptr) return std::unexpected(last_win32_error());
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
      Error error = last_win32_error();
      CloseHandle(job);
      return std::unexpected(std::move(error));
    }
    return job;
  }();
  return job;
}

// A handle the child inherits; closed here once the child has its copy.
Result<OwnedHandle> inheritable_copy(HANDLE source) {
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), source, GetCurrentProcess(), &copy, 0, TRUE,
                       DUPLICATE_SAME_ACCESS))
    return std::unexpected(last_win32_error());
  return OwnedHandle(copy);
}

Result<OwnedHandle> null_device(bool for_input) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  OwnedHandle h(CreateFileW(L"NUL", for_input ? GENERIC_READ : GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                            nullptr));
  if (!h.valid()) return std::unexpected(last_win32_error());
  return h;
}

struct ChildStdio {
  OwnedHandle child_end;   // inheritable, for the child
  OwnedHandle parent_end;  // the shell's end of a pipe
};

Result<ChildStdio> child_stdio(const StdioSpec& spec, DWORD std_handle) {
  const bool input = std_handle == STD_INPUT_HANDLE;
  ChildStdio out;
  switch (spec.mode) {
    case StdioMode::null: {
      auto h = null_device(input);
      if (!h) return std::unexpected(h.error());
      out.child_end = std::move(*h);
      return out;
    }
    case StdioMode::inherit: {
      // A GUI program has no standard handles: the child then gets the null device.
      const HANDLE own = GetStdHandle(std_handle);
      if (own == nullptr || own == INVALID_HANDLE_VALUE)
        return child_stdio(StdioSpec::null(), std_handle);
      auto h = inheritable_copy(own);
      if (!h) return child_stdio(StdioSpec::null(), std_handle);
      out.child_end = std::move(*h);
      return out;
    }
    case StdioMode::pipe: {
      SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
      HANDLE read_end = nullptr;
      HANDLE write_end = nullptr;
      if (!CreatePipe(&read_end, &write_end, &inherit, 0))
        return std::unexpected(last_win32_error());
      OwnedHandle r(read_end), w(write_end);
      // The shell's end is not inherited by anyone.
      SetHandleInformation(input ? w.get() : r.get(), HANDLE_FLAG_INHERIT, 0);
      if (input) {
        // Nothing is ever written to a child's input: it reads the end of the stream.
        out.child_end = std::move(r);
      } else {
        out.child_end = std::move(w);
        out.parent_end = std::move(r);
      }
      return out;
    }
    case StdioMode::file: {
      if (!spec.file) return std::unexpected(windows::win32_error(ERROR_INVALID_HANDLE));
      auto h = inheritable_copy(reinterpret_cast<HANDLE>(spec.file->native()));
      if (!h) return std::unexpected(h.error());
      out.child_end = std::move(*h);
      return out;
    }
  }
  return std::unexpected(windows::win32_error(ERROR_INVALID_PARAMETER));
}

// Environment names are compared without regard to case, as Windows does.
struct Caseless {
  bool operator()(const std::wstring& a, const std::wstring& b) const {
    return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                static_cast<int>(b.size()), TRUE) == CSTR_LESS_THAN;
  }
};

// The inherited environment with `changes` set over it, as a sorted UTF-16 block.
std::wstring environment_block(const std::vector<std::pair<std::string, std::string>>& changes) {
  std::map<std::wstring, std::wstring, Caseless> vars;
  std::vector<std::wstring> drive_vars;  // "=C:=C:\..." entries keep their place at the front
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
      std::wstring_view text(entry);
      if (text.front() == L'=') {
        drive_vars.emplace_back(text);
        continue;
      }
      const size_t eq = text.find(L'=');
      if (eq == std::wstring_view::npos) continue;
      vars[std::wstring(text.substr(0, eq))] = std::wstring(text.substr(eq + 1));
    }
    FreeEnvironmentStringsW(block);
  }
  for (const auto& [name, value] : changes) {
    auto key = windows::wide(name);
    vars.erase(key);  // the new spelling of the name wins
    vars[std::move(key)] = windows::wide(value);
  }
  std::wstring out;
  for (const auto& d : drive_vars) out.append(d).push_back(L'\0');
  for (const auto& [name, value] : vars)
    out.append(name).append(L"=").append(value).push_back(L'\0');
  out.push_back(L'\0');
  return out;
}

class WindowsProcess final : public Process {
 public:
  WindowsProcess(OwnedHandle process, DWORD pid, OwnedHandle out, OwnedHandle err)
      : process_(std::move(process)), pid_(pid), out_(std::move(out)), err_(std::move(err)) {}

  int64_t id() const override { return pid_; }

  Result<void> kill() override {
    if (WaitForSingleObject(process_.get(), 0) == WAIT_OBJECT_0) return {};
    if (!TerminateProcess(process_.get(), 1)) {
      const DWORD error = GetLastError();
      // It ended by itself meanwhile.
      if (WaitForSingleObject(process_.get(), 0) == WAIT_OBJECT_0) return {};
      return std::unexpected(windows::win32_error(error));
    }
    return {};
  }

  Result<ExitStatus> wait() override {
    if (WaitForSingleObject(process_.get(), INFINITE) != WAIT_OBJECT_0)
      return std::unexpected(last_win32_error());
    return status();
  }

  Result<std::optional<ExitStatus>> try_wait() override {
    const DWORD waited = WaitForSingleObject(process_.get(), 0);
    if (waited == WAIT_TIMEOUT) return std::optional<ExitStatus>();
    if (waited != WAIT_OBJECT_0) return std::unexpected(last_win32_error());
    auto s = status();
    if (!s) return std::unexpected(s.error());
    return std::optional<ExitStatus>(*s);
  }

  Result<size_t> read(Pipe which, std::span<char> buffer) override {
    return read_pipe(which == Pipe::out ? out_.get() : err_.get(), buffer);
  }

  Result<Output> communicate() override {
    Output output;
    Result<void> err_read;
    std::thread err_reader([&] { err_read = drain(err_.get(), output.err); });
    Result<void> out_read = drain(out_.get(), output.out);
    err_reader.join();
    if (!out_read) return std::unexpected(out_read.error());
    if (!err_read) return std::unexpected(err_read.error());
    auto s = wait();
    if (!s) return std::unexpected(s.error());
    output.status = *s;
    return output;
  }

 private:
  static Result<size_t> read_pipe(HANDLE pipe, std::span<char> buffer) {
    if (pipe == nullptr) return std::unexpected(windows::win32_error(ERROR_INVALID_HANDLE));
    DWORD got = 0;
    const DWORD size = static_cast<DWORD>(std::min<size_t>(buffer.size(), 1u << 30));
    if (!ReadFile(pipe, buffer.data(), size, &got, nullptr)) {
      // The child closed its end: the end of the stream.
      if (GetLastError() == ERROR_BROKEN_PIPE) return size_t{0};
      return std::unexpected(last_win32_error());
    }
    return size_t{got};
  }

  static Result<void> drain(HANDLE pipe, std::string& into) {
    if (pipe == nullptr) return {};
    char buffer[16 * 1024];
    for (;;) {
      auto n = read_pipe(pipe, buffer);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return {};
      into.append(buffer, *n);
    }
  }

  Result<ExitStatus> status() {
    DWORD code = 0;
    if (!GetExitCodeProcess(process_.get(), &code)) return std::unexpected(last_win32_error());
    ExitStatus s;
    s.code = static_cast<int>(code);
    return s;
  }

  OwnedHandle process_;
  DWORD pid_;
  OwnedHandle out_;
  OwnedHandle err_;
};

// Handles made inheritable for one child must not reach a child that another thread starts at
// the same moment (where the handle list is not honoured): one start at a time.
std::mutex& spawn_mutex() {
  static std::mutex m;
  return m;
}

struct Started {
  OwnedHandle process;
  OwnedHandle thread;
  DWORD pid = 0;
};

Result<Started> create_process(const std::filesystem::path& program,
                               const std::vector<std::string>& args,
                               const std::optional<std::filesystem::path>& working_dir,
                               std::wstring* environment, std::vector<HANDLE> inherited,
                               HANDLE std_in, HANDLE std_out, HANDLE std_err, DWORD flags) {
  std::wstring command_line =
      windows::wide(windows_command_line(windows::narrow(program.wstring()), args));
  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof info;
  if (std_in || std_out || std_err) info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  info.StartupInfo.hStdInput = std_in;
  info.StartupInfo.hStdOutput = std_out;
  info.StartupInfo.hStdError = std_err;

  // Only these handles are inherited.
  SIZE_T attribute_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attribute_size);
  std::vector<unsigned char> attribute_storage(attribute_size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_storage.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &attribute_size))
    return std::unexpected(last_win32_error());
  struct ListGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~ListGuard() { DeleteProcThreadAttributeList(list); }
  } guard{attributes};
  std::sort(inherited.begin(), inherited.end());
  inherited.erase(std::unique(inherited.begin(), inherited.end()), inherited.end());
  if (!inherited.empty()) {
    if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                   inherited.data(), inherited.size() * sizeof(HANDLE), nullptr,
                                   nullptr))
      return std::unexpected(last_win32_error());
    info.lpAttributeList = attributes;
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }

  // An absolute program is started as named; a bare name is looked up the system's way.
  const std::wstring application = program.is_absolute() ? program.wstring() : std::wstring();
  const std::wstring folder = working_dir ? working_dir->wstring() : std::wstring();
  PROCESS_INFORMATION started{};
  if (!CreateProcessW(application.empty() ? nullptr : application.c_str(), command_line.data(),
                      nullptr, nullptr, inherited.empty() ? FALSE : TRUE,
                      flags | CREATE_UNICODE_ENVIRONMENT,
                      environment ? environment->data() : nullptr,
                      folder.empty() ? nullptr : folder.c_str(), &info.StartupInfo, &started))
    return std::unexpected(last_win32_error());
  return Started{OwnedHandle(started.hProcess), OwnedHandle(started.hThread), started.dwProcessId};
}

}  // namespace

Result<std::unique_ptr<Process>> spawn(const ProcessSpec& spec) {
  HANDLE job = nullptr;
  if (spec.end_with_parent) {
    auto j = lifetime_job();
    if (!j) return std::unexpected(j.error());
    job = *j;
  }
  std::wstring environment;
  if (!spec.env.empty()) environment = environment_block(spec.env);

  std::lock_guard lock(spawn_mutex());
  auto in = child_stdio(spec.stdin_spec, STD_INPUT_HANDLE);
  if (!in) return std::unexpected(in.error());
  auto out = child_stdio(spec.stdout_spec, STD_OUTPUT_HANDLE);
  if (!out) return std::unexpected(out.error());
  auto err = child_stdio(spec.stderr_spec, STD_ERROR_HANDLE);
  if (!err) return std::unexpected(err.error());

  // A child of the job is put in it before it runs its first instruction.
  DWORD flags = job ? CREATE_SUSPENDED : 0;
  if (spec.no_console_window) flags |= CREATE_NO_WINDOW;
  auto started = create_process(
      spec.program, spec.args, spec.working_dir, spec.env.empty() ? nullptr : &environment,
      {in->child_end.get(), out->child_end.get(), err->child_end.get()}, in->child_end.get(),
      out->child_end.get(), err->child_end.get(), flags);
  if (!started) return std::unexpected(started.error());

  if (job) {
    const bool assigned = AssignProcessToJobObject(job, started->process.get());
    const DWORD error = GetLastError();
    if (!assigned) {
      TerminateProcess(started->process.get(), 1);
      return std::unexpected(windows::win32_error(error));
    }
    if (ResumeThread(started->thread.get()) == static_cast<DWORD>(-1)) {
      Error error = last_win32_error();
      TerminateProcess(started->process.get(), 1);
      return std::unexpected(std::move(error));
    }
  }
  return std::unique_ptr<Process>(new WindowsProcess(std::move(started->process), started->pid,
                                                     std::move(out->parent_end),
                                                     std::move(err->parent_end)));
}

Result<void> launch_detached(const std::filesystem::path& program,
                             const std::vector<std::string>& args) {
  std::lock_guard lock(spawn_mutex());
  auto started = create_process(program, args, std::nullopt, nullptr, {}, nullptr, nullptr, nullptr,
                                CREATE_NO_WINDOW);
  if (!started) return std::unexpected(started.error());
  return {};
}

}  // namespace mervo::platform
