// Port owners from the kernel's socket tables and the processes' socket links.
#include "platform/port_owners.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <set>
#include <string_view>
#include <utility>

#include "platform/process_tree.h"
#include "platform/socket_diag.h"
#include "util/files.h"

namespace th::platform {

namespace fs = std::filesystem;

namespace {

// Socket states of the tables (include/net/tcp_states.h).
constexpr std::string_view kListen = "0A";

// Parses the whole of `s` as a number in `base`; false when anything is left over.
template <typename T>
bool ParseNumber(std::string_view s, int base, T* out) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out, base);
  return ec == std::errc() && end == s.data() + s.size();
}

// The socket inodes of the table rows on `port`, in table order. A row reads
// "sl local rem st tx:rx tr:when retrnsmt uid timeout inode ..." with the local
// address as "<hex address>:<hex port>".
void TableInodes(const fs::path& table, int port, bool listeners_only,
                 std::vector<unsigned long>* out) {
  auto text = util::ReadFile(table);
  if (!text) return;
  // A busy machine lists thousands of sockets, and the bridge checks this table before
  // its first answer: the rows are cut in place.
  std::string_view rest = *text;
  bool title = true;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (std::exchange(title, false)) continue;  // the column titles
    std::string_view f[10];
    size_t count = 0;
    for (size_t at = 0; count < 10;) {
      at = line.find_first_not_of(" \t", at);
      if (at == std::string_view::npos) break;
      const size_t end = std::min(line.find_first_of(" \t", at), line.size());
      f[count++] = line.substr(at, end - at);
      at = end;
    }
    if (count < 10) continue;
    const std::string_view local = f[1];
    auto colon = local.rfind(':');
    unsigned row_port = 0;
    if (colon == std::string_view::npos || !ParseNumber(local.substr(colon + 1), 16, &row_port)) {
      continue;
    }
    if (static_cast<int>(row_port) != port) continue;
    if (listeners_only && f[3] != kListen) continue;
    unsigned long inode = 0;
    if (!ParseNumber(f[9], 10, &inode) || inode == 0) continue;
    out->push_back(inode);
  }
}

// Every process number, ascending.
std::vector<int> AllPids(const fs::path& proc) {
  std::vector<int> pids;
  std::error_code ec;
  for (fs::directory_iterator it(proc, ec), end; !ec && it != end; it.increment(ec)) {
    int pid = 0;
    if (ParseNumber(it->path().filename().string(), 10, &pid) && pid > 0) pids.push_back(pid);
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

// The processes among `pids` (ascending) that have each of the wanted sockets open.
std::map<unsigned long, std::vector<int>> SocketHolders(const fs::path& proc,
                                                        const std::set<unsigned long>& wanted,
                                                        const std::vector<int>& pids) {
  std::map<unsigned long, std::vector<int>> out;
  for (int pid : pids) {
    std::error_code fec;
    for (fs::directory_iterator it(proc / std::to_string(pid) / "fd", fec), end; !fec && it != end;
         it.increment(fec)) {
      std::error_code lec;
      const std::string target = fs::read_symlink(it->path(), lec).string();
      if (lec || !target.starts_with("socket:[") || !target.ends_with("]")) continue;
      unsigned long inode = 0;
      if (!ParseNumber(std::string_view(target).substr(8, target.size() - 9), 10, &inode)) {
        continue;
      }
      if (!wanted.count(inode)) continue;
      auto& holders = out[inode];
      if (holders.empty() || holders.back() != pid) holders.push_back(pid);
    }
  }
  return out;
}

// The sockets holding `port`, in table order (see portOwners).
std::vector<unsigned long> PortInodes(int port, bool udp, const fs::path& proc) {
  // The kernel's own answer for the real system; the tables for a tree of a test, or
  // when the kernel cannot be asked.
  if (!udp && proc == fs::path(kProcRoot)) {
    if (auto listeners = TcpListenerInodes(port)) return std::move(*listeners);
  }
  std::vector<unsigned long> inodes;
  for (const char* table :
       udp ? std::vector<const char*>{"udp", "udp6"} : std::vector<const char*>{"tcp", "tcp6"}) {
    TableInodes(proc / "net" / table, port, !udp, &inodes);
  }
  return inodes;
}

}  // namespace

bool portHeldBy(int port, bool udp, int pid, const fs::path& proc) {
  const std::vector<unsigned long> inodes = PortInodes(port, udp, proc);
  return pid > 0 && !inodes.empty() &&
         !SocketHolders(proc, {inodes.begin(), inodes.end()}, {pid}).empty();
}

std::vector<int> portOwners(int port, bool udp, const fs::path& proc) {
  const std::vector<unsigned long> inodes = PortInodes(port, udp, proc);
  std::vector<int> out;
  if (inodes.empty()) return out;
  const auto holders = SocketHolders(proc, {inodes.begin(), inodes.end()}, AllPids(proc));
  std::set<int> seen;
  for (unsigned long inode : inodes) {
    auto it = holders.find(inode);
    if (it == holders.end()) continue;
    for (int pid : it->second) {
      if (seen.insert(pid).second) out.push_back(pid);
    }
  }
  return out;
}

std::string processName(int pid, const fs::path& proc) { return baseExe(processPath(pid, proc)); }

std::string baseExe(std::string_view path) {
  auto cut = path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

int SelfPid() { return static_cast<int>(::getpid()); }

bool portHeldBy(int port, int pid, const fs::path& proc) {
  if (pid <= 0) return false;
  const std::vector<int> owners = portOwners(port, false, proc);
  if (owners.empty()) return false;
  return std::all_of(owners.begin(), owners.end(),
                     [&](int owner) { return owner == pid || processGroup(owner, proc) == pid; });
}

Status tokenPortCheck(int port, int pid) {
  if (portHeldBy(port, pid)) return Ok();
  return Errorf("端口 {} 不是这台服务器开的，没有发令牌", port);
}

int OpenLoopbackListener(int port, int backlog) {
  if (port < 0 || port > 65535) return -1;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, backlog) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int ListenLoopbackPort(int port) {
  int fd = OpenLoopbackListener(port, 1);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  int got = 0;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) got = ntohs(addr.sin_port);
  ::close(fd);
  return got;
}

bool canBindPort(int port, bool udp) {
  if (port < 1 || port > 65535) return false;
  const int type = (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC;
  // All interfaces of both IP versions through one dual-stack socket; IPv4 alone on a
  // machine without IPv6.
  bool v6 = true;
  int fd = ::socket(AF_INET6, type, 0);
  if (fd >= 0) {
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  } else {
    v6 = false;
    fd = ::socket(AF_INET, type, 0);
    if (fd < 0) return false;
  }
  if (!udp) {
    // What a game server sets before it listens here, so that connections of an
    // earlier run still closing (TIME_WAIT) do not count as an owner.
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (v6) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
    a6->sin6_family = AF_INET6;
    a6->sin6_addr = in6addr_any;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a6;
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
    a4->sin_family = AF_INET;
    a4->sin_addr.s_addr = htonl(INADDR_ANY);
    a4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a4;
  }
  bool ok = false;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
    ok = udp || ::listen(fd, 1) == 0;
  }
  ::close(fd);
  return ok;
}

}  // namespace th::platform
