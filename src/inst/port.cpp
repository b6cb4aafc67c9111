#include "inst/port.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "inst/props.h"
#include "mcsrc/registry.h"
#include "platform/words.h"
#include "util/text.h"
#include "util/thread_start.h"

namespace th::inst {

namespace fs = std::filesystem;

namespace {

const Error& PortBusyCause() {
  static const Error kErr = Error::Fixed("端口被占用");
  return kErr;
}

// One socket address to test.
struct Addr {
  sockaddr_storage ss{};
  socklen_t len = 0;
  bool dual_stack = false;  // an IPv6 wildcard that also takes IPv4
};

// Tries to bind and listen; returns 0 when the port could be taken, else errno.
int TryBind(const Addr& a) {
  int fd = ::socket(a.ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  if (a.ss.ss_family == AF_INET6) {
    int v6only = a.dual_stack ? 0 : 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  // The game server's own socket sets SO_REUSEADDR (Java does by default), so the
  // connections of its previous run that wait out TIME_WAIT do not keep it from binding;
  // the test does the same. A socket that listens on the port still makes it busy.
  int reuse = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  int err = 0;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a.ss), a.len) != 0 || ::listen(fd, 1) != 0) {
    err = errno;
  }
  ::close(fd);
  return err;
}

Addr Wildcard4(int port) {
  Addr a;
  auto* in = reinterpret_cast<sockaddr_in*>(&a.ss);
  in->sin_family = AF_INET;
  in->sin_port = htons(static_cast<uint16_t>(port));
  in->sin_addr.s_addr = htonl(INADDR_ANY);
  a.len = sizeof(sockaddr_in);
  return a;
}

Addr Wildcard6(int port) {
  Addr a;
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.ss);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(static_cast<uint16_t>(port));
  in6->sin6_addr = in6addr_any;
  a.len = sizeof(sockaddr_in6);
  a.dual_stack = true;
  return a;
}

// The address getaddrinfo gives for `host` (with `flags` added), the first IPv4 one
// preferred, as a listener on a name would take it; nullopt when none is usable.
std::optional<Addr> LookUp(const std::string& host, int port, bool ipv4_only, int flags) {
  addrinfo hints{};
  hints.ai_family = ipv4_only ? AF_INET : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | flags;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) {
    return std::nullopt;
  }
  const addrinfo* pick = nullptr;
  for (const addrinfo* p = res; p != nullptr; p = p->ai_next) {
    if (p->ai_family == AF_INET) {
      pick = p;
      break;
    }
    if (pick == nullptr && p->ai_family == AF_INET6) pick = p;
  }
  std::optional<Addr> found;
  if (pick != nullptr && pick->ai_addrlen <= sizeof(sockaddr_storage)) {
    Addr a;
    std::memcpy(&a.ss, pick->ai_addr, pick->ai_addrlen);
    a.len = static_cast<socklen_t>(pick->ai_addrlen);
    found = a;
  }
  ::freeaddrinfo(res);
  return found;
}

// Resolves `host` within `limit`. nullopt when nothing usable came back in time. When
// the system gives no thread to ask on, only an address written as numbers is taken
// (it needs no name service, so it is read at once on this thread).
std::optional<Addr> Resolve(const std::string& host, int port, bool ipv4_only,
                            std::chrono::milliseconds limit) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::optional<Addr> result;
  };
  auto shared = std::make_shared<Shared>();
  // getaddrinfo has no time limit of its own: a late answer is dropped by a thread that
  // nobody waits for any more.
  Status asking = util::StartDetached([shared, host, port, ipv4_only] {
    std::optional<Addr> found = LookUp(host, port, ipv4_only, 0);
    std::lock_guard lock(shared->mu);
    shared->result = found;
    shared->done = true;
    shared->cv.notify_all();
  });
  if (!asking) return LookUp(host, port, ipv4_only, AI_NUMERICHOST);
  std::unique_lock lock(shared->mu);
  if (!shared->cv.wait_for(lock, limit, [&] { return shared->done; })) return std::nullopt;
  return shared->result;
}

}  // namespace

std::string portBusyError::Message() const {
  if (reserved) {
    return fmt::format("端口 {} 用不了：{}，换个端口试试", port,
                       platform::SystemWords().refused_port);
  }
  return fmt::format("端口 {} 被别的程序占着，换个端口或关掉占用它的程序", port);
}

Error portBusyError::ToError() const { return Error::Wrap(Message(), PortBusyCause()); }

bool IsPortBusy(const Error& e) { return e.Is(PortBusyCause()); }

int ServerPort(const fs::path& dir) {
  auto props = javaPropsOf(dir / "server.properties");
  return ServerPortOf(props ? *props : PropMap{});
}

int ServerPortOf(const PropMap& props) {
  constexpr int kDefault = 25565;
  auto it = props.find("server-port");
  if (it == props.end()) return kDefault;
  std::string_view v = util::TrimSpace(it->second);
  size_t i = 0;
  bool negative = false;
  if (i < v.size() && (v[i] == '+' || v[i] == '-')) negative = v[i++] == '-';
  long long n = 0;
  size_t digits = 0;
  for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i, ++digits) {
    n = n * 10 + (v[i] - '0');
    if (n > INT_MAX) return kDefault;
  }
  if (digits == 0 || negative || n <= 0) return kDefault;
  return static_cast<int>(n);
}

bool preferIPv4Stack(const std::vector<std::string>& args) {
  constexpr std::string_view kPrefix = "-Djava.net.preferIPv4Stack=";
  bool result = false;
  for (const auto& a : args) {
    if (a.starts_with(kPrefix)) {
      result = util::EqualFoldASCII(std::string_view(a).substr(kPrefix.size()), "true");
    }
  }
  return result;
}

PortTest startPort(const Settings& s, const fs::path& dir,
                   const std::vector<std::string>& extra_jvm) {
  PortTest t;
  if (mcsrc::KindOf(s.Core) == "proxy") return t;
  PropMap props = javaPropsOf(dir / "server.properties").value_or(PropMap{});
  if (auto it = props.find("server-port");
      it != props.end() && util::TrimSpace(it->second) == "0") {
    return t;
  }
  std::string host;
  if (auto it = props.find("server-ip"); it != props.end()) {
    host = std::string(util::TrimSpace(it->second));
  }
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  t.host = host;
  t.port = ServerPort(dir);
  t.network = preferIPv4Stack(extra_jvm) ? "tcp4" : "tcp";
  t.test = true;
  return t;
}

Status bindErrnoStatus(int port, int err) {
  if (err == EACCES) return portBusyError{.port = port, .reserved = true}.ToError();
  if (err == EADDRINUSE) return portBusyError{.port = port, .reserved = false}.ToError();
  return Ok();
}

Status checkBindPort(std::string_view network, std::string_view host, int port,
                     std::chrono::milliseconds limit) {
  if (port < 0 || port > 65535) return Ok();  // cannot be listened on at all: not "held"
  bool ipv4_only = network == "tcp4";
  Addr addr;
  if (host.empty()) {
    addr = ipv4_only ? Wildcard4(port) : Wildcard6(port);
    int err = TryBind(addr);
    if (!ipv4_only && (err == EAFNOSUPPORT || err == EADDRNOTAVAIL)) {
      err = TryBind(Wildcard4(port));  // a machine without IPv6
    }
    return bindErrnoStatus(port, err);
  }
  auto resolved = Resolve(std::string(host), port, ipv4_only, limit);
  if (!resolved) return Ok();
  return bindErrnoStatus(port, TryBind(*resolved));
}

}  // namespace th::inst
