#include "platform/socket_diag.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

namespace th::platform {

namespace {

// The kernel answers a dump in parts of a page or two; a larger part is refused below.
constexpr size_t kReceiveBuffer = 32 * 1024;
// Parts of one answer: listeners on one port fill one; this only bounds a kernel that
// would not filter by port.
constexpr int kMaxParts = 256;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Appends the inodes of the listeners of `family` on `port`; false when the kernel could
// not be asked or its answer did not end as a dump ends.
bool AskFamily(int fd, uint8_t family, int port, uint32_t seq, std::vector<char>& buf,
               std::vector<unsigned long>* out) {
  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } msg{};
  msg.head.nlmsg_len = sizeof msg;
  msg.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.head.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  msg.head.nlmsg_seq = seq;
  msg.req.sdiag_family = family;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = 1U << TCP_LISTEN;
  msg.req.id.idiag_sport = htons(static_cast<uint16_t>(port));
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<const sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof msg)) {
    return false;
  }
  for (int part = 0; part < kMaxParts; ++part) {
    // With MSG_TRUNC the length is the part's own, also when it did not fit.
    ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_TRUNC);
    if (n < 0 && errno == EINTR) {
      --part;
      continue;
    }
    if (n <= 0 || static_cast<size_t>(n) > buf.size()) return false;
    const size_t got = static_cast<size_t>(n);
    for (size_t at = 0; at + sizeof(nlmsghdr) <= got;) {
      const char* message = buf.data() + at;
      const auto* h = reinterpret_cast<const nlmsghdr*>(message);
      if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > got - at) break;
      at += NLMSG_ALIGN(h->nlmsg_len);
      if (h->nlmsg_seq != seq) continue;
      if (h->nlmsg_type == NLMSG_DONE) return true;
      if (h->nlmsg_type == NLMSG_ERROR) return false;
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        continue;
      }
      const auto* d = reinterpret_cast<const inet_diag_msg*>(message + NLMSG_HDRLEN);
      // The kernel filters by port and state already; the answer is checked all the same.
      if (d->idiag_family != family || d->idiag_state != TCP_LISTEN ||
          ntohs(d->id.idiag_sport) != port || d->idiag_inode == 0) {
        continue;
      }
      out->push_back(d->idiag_inode);
    }
  }
  return false;
}

}  // namespace

std::optional<std::vector<unsigned long>> TcpListenerInodes(int port) {
  if (port < 1 || port > 65535) return std::nullopt;
  Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (fd.get() < 0) return std::nullopt;
  // The kernel answers at once; the limit only keeps a caller from hanging on a broken one.
  timeval limit{.tv_sec = 2, .tv_usec = 0};
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::vector<char> buf(kReceiveBuffer);  // new[] aligns it for the message heads
  std::vector<unsigned long> inodes;
  if (!AskFamily(fd.get(), AF_INET, port, 1, buf, &inodes) ||
      !AskFamily(fd.get(), AF_INET6, port, 2, buf, &inodes)) {
    return std::nullopt;
  }
  return inodes;
}

}  // namespace th::platform
