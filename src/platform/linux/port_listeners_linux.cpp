// Listening sockets are found in /proc/net/tcp and /proc/net/tcp6 (state, local address, owner
// and inode of each socket) and matched to processes through the links in /proc/<pid>/fd.
#include <arpa/inet.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "platform/linux/instance_lock_linux.h"
#include "platform/port_listeners.h"

namespace mervo::platform {
namespace {

constexpr std::string_view kListenState = "0A";

bool parse_hex32(std::string_view text, uint32_t& value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  return ec == std::errc() && end == text.data() + text.size();
}

// The kernel writes each 32-bit word of an address as the hexadecimal number of its in-memory
// (network order) value, so a word compares equal to htonl() of the host-order value.
bool is_loopback_or_any_v4(std::string_view hex) {
  uint32_t word = 0;
  if (hex.size() != 8 || !parse_hex32(hex, word)) return false;
  return word == htonl(INADDR_LOOPBACK) || word == htonl(INADDR_ANY);
}

bool is_loopback_or_any_v6(std::string_view hex) {
  if (hex.size() != 32) return false;
  std::array<uint32_t, 4> w{};
  for (size_t i = 0; i < 4; ++i)
    if (!parse_hex32(hex.substr(i * 8, 8), w[i])) return false;
  const bool any = w[0] == 0 && w[1] == 0 && w[2] == 0 && w[3] == 0;
  const bool mapped_loopback =
      w[0] == 0 && w[1] == 0 && w[2] == htonl(0xFFFF) && w[3] == htonl(INADDR_LOOPBACK);
  return any || mapped_loopback;
}

// Inodes of this user's sockets listening on `port` of the loopback or all addresses.
std::set<uint64_t> listening_inodes(uint16_t port) {
  std::set<uint64_t> inodes;
  const uid_t uid = ::getuid();
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    const bool v6 = std::string_view(table).ends_with('6');
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // column titles
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, owner, timeout, inode;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> owner >>
            timeout >> inode))
        continue;
      if (state != kListenState) continue;
      const size_t colon = local.find(':');
      if (colon == std::string::npos) continue;
      uint32_t local_port = 0;
      if (!parse_hex32(std::string_view(local).substr(colon + 1), local_port) || local_port != port)
        continue;
      const std::string_view address = std::string_view(local).substr(0, colon);
      if (!(v6 ? is_loopback_or_any_v6(address) : is_loopback_or_any_v4(address))) continue;
      uid_t socket_owner = 0;
      if (std::from_chars(owner.data(), owner.data() + owner.size(), socket_owner).ec !=
              std::errc() ||
          socket_owner != uid)
        continue;
      uint64_t number = 0;
      if (std::from_chars(inode.data(), inode.data() + inode.size(), number).ec == std::errc() &&
          number != 0)
        inodes.insert(number);
    }
  }
  return inodes;
}

bool process_belongs_to_user(const std::filesystem::path& proc_dir, uid_t uid) {
  std::ifstream status(proc_dir / "status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("Uid:")) continue;
    std::istringstream fields(line.substr(4));
    uid_t real = 0;
    return (fields >> real) && real == uid;
  }
  return false;
}

std::vector<int64_t> processes_holding(const std::set<uint64_t>& inodes) {
  std::vector<int64_t> pids;
  if (inodes.empty()) return pids;
  const pid_t self = ::getpid();
  const uid_t uid = ::getuid();
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    int64_t pid = 0;
    auto [end, parse_ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (parse_ec != std::errc() || end != name.data() + name.size()) continue;
    if (pid == self || !process_belongs_to_user(it->path(), uid)) continue;
    std::error_code fd_ec;
    for (auto fd = std::filesystem::directory_iterator(it->path() / "fd", fd_ec);
         !fd_ec && fd != std::filesystem::directory_iterator(); fd.increment(fd_ec)) {
      std::error_code link_ec;
      const std::string target = std::filesystem::read_symlink(fd->path(), link_ec).string();
      if (link_ec || !target.starts_with("socket:[") || !target.ends_with(']')) continue;
      uint64_t inode = 0;
      const char* first = target.data() + 8;
      const char* last = target.data() + target.size() - 1;
      if (std::from_chars(first, last, inode).ec == std::errc() && inodes.contains(inode)) {
        pids.push_back(pid);
        break;
      }
    }
  }
  return pids;
}

// The parent process id from /proc/<pid>/stat, 0 when it cannot be read.
int64_t parent_of(int64_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return 0;
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 1));
  std::string state;
  int64_t parent = 0;
  if (!(rest >> state >> parent)) return 0;
  return parent;
}

// Whether `pid` or one of its ancestors holds an instance lock: then it is a live Mervo Studio
// or a process it started (its app server, and whatever that server started).
bool belongs_to_live_studio(int64_t pid) {
  constexpr int kMaxGenerations = 64;
  for (int generation = 0; generation < kMaxGenerations && pid > 1; ++generation) {
    if (holds_instance_lock(pid)) return true;
    pid = parent_of(pid);
  }
  return false;
}

}  // namespace

std::vector<int64_t> loopback_port_listeners(uint16_t port) {
  return processes_holding(listening_inodes(port));
}

void end_loopback_port_listeners(uint16_t port, const std::filesystem::path&) {
  const auto inodes = listening_inodes(port);
  std::vector<int64_t> ended;
  for (int64_t pid : processes_holding(inodes)) {
    if (belongs_to_live_studio(pid)) continue;
    (void)::kill(static_cast<pid_t>(pid), SIGKILL);
    ended.push_back(pid);
  }
  if (ended.empty()) return;
  // The sockets close once the processes have died; wait for that, but not for long.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < give_up) {
    const auto still = processes_holding(listening_inodes(port));
    bool any = false;
    for (int64_t pid : ended)
      any = any || std::find(still.begin(), still.end(), pid) != still.end();
    if (!any) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace mervo::platform
