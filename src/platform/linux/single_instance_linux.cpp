// The instance lock on Linux: flock() on <app data>/instance.lock, and the raise requests over the
// Unix socket <app data>/instance.sock. A request is the line "raise\n"; the holder answers
// "ok\n" once it has taken it.
#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/linux/instance_lock_linux.h"
#include "platform/single_instance.h"
#include "platform/system_error.h"
#include "platform/thread.h"

namespace mervo::platform {
namespace {

// Both ends compare whole lines, newline included, so these texts have to stay within the 16 bytes
// that read_line accepts.
constexpr std::string_view kRaiseRequest = "raise\n";
constexpr std::string_view kRaiseAnswer = "ok\n";
// How long the holder waits for a request line from a client that has connected.
constexpr int kRequestReadMillis = 1000;

// Reads errno, so it has to run right after the failed call, before another call can overwrite it.
Error errno_error() {
  return os_error(last_os_error_code());
}

// Sole owner of a descriptor, closed on destruction. A move leaves -1 in the source, so one
// descriptor is never closed twice. 0 is a valid descriptor, hence the tests against >= 0.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// The socket's address. A path too long for sockaddr_un is reached through an open descriptor
// of its folder (/proc/self/fd/<n>/instance.sock), which `folder` keeps open.
struct SocketAddress {
  sockaddr_un address{};
  socklen_t length = 0;
  Fd folder;
};

// The caller has to keep the result alive until it has finished with the path: in the long form
// the path names the number of the `folder` descriptor. Moving the result is fine, as a move keeps
// that number.
Result<SocketAddress> socket_address(const std::filesystem::path& dir) {
  SocketAddress result;
  result.address.sun_family = AF_UNIX;
  std::string path = (dir / kInstanceSocketName).string();
  // One byte is needed for the terminating zero. With the 108 bytes that Linux gives sun_path, a
  // path of 107 characters is used directly and one of 108 goes through the folder.
  if (path.size() >= sizeof(result.address.sun_path)) {
    result.folder = Fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!result.folder) return std::unexpected(errno_error());
    path = "/proc/self/fd/" + std::to_string(result.folder.get()) + "/" +
           std::string(kInstanceSocketName);
  }
  std::memcpy(result.address.sun_path, path.data(), path.size());
  // The + 1 counts the terminating zero, which is there because `address` starts zeroed and memcpy
  // leaves the byte after the path alone.
  result.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return result;
}

// Sends everything, continuing after partial sends. MSG_NOSIGNAL turns a write to a closed peer
// into an EPIPE error; without it SIGPIPE would by default end the process.
bool write_text(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads one line of at most 16 bytes, waiting at most `millis` in all.
std::optional<std::string> read_line(int fd, int millis) {
  // A fixed deadline, so a peer that sends its bytes slowly can't restart the wait with each one.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
  std::string line;
  while (line.size() < 16) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        give_up - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char c = 0;
    // One byte at a time, so nothing after the newline is consumed. End of stream, an error and 16
    // bytes without a newline all give nullopt.
    const ssize_t n = ::recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    line.push_back(c);
    if (c == '\n') return line;
  }
  return std::nullopt;
}

// Members are destroyed in reverse order, so the listener closes before the lock is released. A
// successor that gets the lock therefore never finds this object's socket still listening.
class LinuxInstanceLock final : public InstanceLock {
 public:
  LinuxInstanceLock(Fd lock, Fd listener, std::string listen_error)
      : lock_(std::move(lock)),
        listener_(std::move(listener)),
        listen_error_(std::move(listen_error)) {}

  ~LinuxInstanceLock() override {
    // Wakes the accept() of the answering thread.
    if (listener_) ::shutdown(listener_.get(), SHUT_RDWR);
    // The thread uses `this` and listener_, so it has to end before the members are destroyed.
    if (thread_.joinable()) (void)thread_.join();
  }

  // Can succeed once per lock object. The socket has been listening since the lock was acquired,
  // so earlier requests wait in its queue until the thread accepts them.
  Result<void> answer_raise_requests(std::function<void()> on_raise) override {
    if (!listener_) return std::unexpected(listen_error_);
    if (thread_.joinable()) return std::unexpected("raise requests are already answered");
    auto started = start_thread("instance-raise", 0,
                                [this, on_raise = std::move(on_raise)] { answer_loop(on_raise); });
    if (!started) return std::unexpected(started.error());
    thread_ = std::move(*started);
    return {};
  }

 private:
  // Serves one client at a time: a silent one delays the next by up to kRequestReadMillis.
  // `on_raise` runs on this thread, and the client gets its answer only after it returns.
  void answer_loop(const std::function<void()>& on_raise) {
    for (;;) {
      Fd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // shut down
      }
      ucred peer{};
      socklen_t size = sizeof(peer);
      // The kernel supplies the peer's credentials, so a client can't forge them. Processes of
      // other users are dropped without an answer.
      if (::getsockopt(client.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
          peer.uid != ::getuid())
        continue;
      if (read_line(client.get(), kRequestReadMillis) != kRaiseRequest) continue;
      on_raise();
      (void)write_text(client.get(), kRaiseAnswer);
    }
  }

  Fd lock_;
  Fd listener_;
  std::string listen_error_;
  JoinableThread thread_;
};

// Binds and listens on the socket of `dir`. Only the holder of the lock calls this, so a socket
// file that is there is a leftover of an ended holder and may be replaced.
Result<Fd> listen_for_requests(const std::filesystem::path& dir) {
  auto address = socket_address(dir);
  if (!address) return std::unexpected(address.error());
  Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return std::unexpected(errno_error());
  (void)::unlink(address->address.sun_path);
  // bind() fails with EADDRINUSE if the path exists, which is why the unlink comes first.
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address->address), address->length) !=
      0)
    return std::unexpected(errno_error());
  (void)::chmod(address->address.sun_path, 0600);
  // Connections are refused until this call, so the file mode is already set when the first client
  // can connect.
  if (::listen(socket.get(), 16) != 0) return std::unexpected(errno_error());
  return socket;
}

Result<void> try_raise_once(const std::filesystem::path& dir, std::chrono::milliseconds timeout) {
  auto address = socket_address(dir);
  if (!address) return std::unexpected(address.error());
  Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return std::unexpected(errno_error());
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address->address),
                address->length) != 0)
    return std::unexpected(errno_error());
  if (!write_text(socket.get(), kRaiseRequest)) return std::unexpected(errno_error());
  const auto answer = read_line(socket.get(), static_cast<int>(timeout.count()));
  // A timeout, a closed connection and a different line all end here, since nullopt equals no
  // text.
  if (answer != kRaiseAnswer)
    return std::unexpected("the running instance did not answer the request");
  return {};
}

}  // namespace

// The string belongs to GLib and must not be freed. `identifier` has to be relative, as an
// absolute path would replace `base` in the join.
Result<std::filesystem::path> app_data_dir_for(std::string_view identifier) {
  const char* base = g_get_user_data_dir();
  if (base == nullptr || *base == '\0')
    return std::unexpected("Could not determine the user's application data folder");
  return std::filesystem::path(base) / identifier;
}

Result<std::filesystem::path> web_view_data_dir_for(std::string_view identifier) {
  return app_data_dir_for(identifier);
}

// Returns a null pointer, not an error, when another holder has the lock. The file's existence
// means nothing; only the flock() counts, and the kernel drops it when the holder ends.
Result<std::unique_ptr<InstanceLock>> acquire_instance_lock(
    const std::filesystem::path& app_data_dir) {
  std::error_code ec;
  std::filesystem::create_directories(app_data_dir, ec);
  if (ec) return std::unexpected(os_error(ec));
  // A flock() belongs to the open file, so a descriptor inherited across exec would keep the lock
  // held after this process ended; O_CLOEXEC prevents that.
  Fd lock(::open((app_data_dir / kInstanceLockName).c_str(),
                 O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return std::unexpected(errno_error());
  while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return nullptr;
    return std::unexpected(errno_error());
  }
  // A failure here doesn't give up the lock. The object keeps the message, and
  // answer_raise_requests reports it.
  auto listener = listen_for_requests(app_data_dir);
  if (!listener)
    return std::make_unique<LinuxInstanceLock>(std::move(lock), Fd(), listener.error().message);
  return std::make_unique<LinuxInstanceLock>(std::move(lock), std::move(*listener), "");
}

// Retries because the holder takes the lock before it listens, so an early connect can fail. With
// a timeout of 200 ms and immediate failures, attempts start at about 0, 50, 100, 150 and 200 ms,
// and the last error is returned.
Result<void> request_raise(const std::filesystem::path& app_data_dir,
                           std::chrono::milliseconds timeout) {
  const auto give_up = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        give_up - std::chrono::steady_clock::now());
    // At least 1 ms, so even a zero timeout gets one real attempt.
    auto raised = try_raise_once(app_data_dir, std::max(left, std::chrono::milliseconds(1)));
    if (raised || std::chrono::steady_clock::now() >= give_up) return raised;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Unreadable /proc entries or an ended process give false.
bool holds_instance_lock(int64_t pid) {
  // The inodes that `pid` holds a flock() on: "1: FLOCK  ADVISORY  WRITE <pid> <maj>:<min>:<ino>
  // 0 EOF". Waiting requests ("1: -> FLOCK ...") hold nothing.
  std::ifstream locks("/proc/locks");
  std::vector<uint64_t> inodes;
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string slot, kind, mode, access, owner, file;
    // In a waiting entry the second field is "->", so the comparison with "FLOCK" drops it.
    if (!(fields >> slot >> kind >> mode >> access >> owner >> file) || kind != "FLOCK") continue;
    if (owner != std::to_string(pid)) continue;
    // The inode follows the last colon: "08:02:1311" gives 1311.
    const size_t colon = file.rfind(':');
    uint64_t inode = 0;
    if (colon == std::string::npos ||
        std::from_chars(file.data() + colon + 1, file.data() + file.size(), inode).ec !=
            std::errc())
      continue;
    inodes.push_back(inode);
  }
  if (inodes.empty()) return false;
  // One of them must be an instance lock file that the process has open.
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (auto fd = std::filesystem::directory_iterator(fds, ec);
       !ec && fd != std::filesystem::directory_iterator(); fd.increment(ec)) {
    std::error_code link_ec;
    const auto target = std::filesystem::read_symlink(fd->path(), link_ec);
    if (link_ec || target.filename() != kInstanceLockName) continue;
    struct stat st {};
    // stat() follows the descriptor's link to the open file itself, so the inode is right even if
    // the path now names another file.
    if (::stat(fd->path().c_str(), &st) != 0) continue;
    for (uint64_t inode : inodes)
      if (inode == st.st_ino) return true;
  }
  return false;
}

}  // namespace mervo::platform
