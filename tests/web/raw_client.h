// A plain TCP client for the web tests: sends raw bytes to 127.0.0.1 and reads what
// comes back, so that a test can send what no HTTP client library would.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

namespace th::web::testing {

// A plain TCP client that sends raw bytes and reads what comes back.
class RawClient {
 public:
  // Connects to 127.0.0.1, or, given another IPv4 address of this computer, from that
  // address: to itself, so that the server sees a peer that is not loopback, or, for
  // another loopback address (127.0.0.x), to 127.0.0.1. A receive buffer size, when
  // given, makes a client that takes few bytes at a time.
  explicit RawClient(int port, const std::string& via = "", int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!via.empty()) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, via.c_str(), &local.sin_addr);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local));
      if (!via.starts_with("127.")) addr.sin_addr = local.sin_addr;
    }
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  ~RawClient() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool connected() const { return connected_; }

  // False when the server closed the connection on us.
  bool Send(std::string_view text) {
    return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  // Reads until `part` arrived, the server closed, or the bound passed.
  std::string ReadUntil(std::string_view part,
                        std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + bound;
    while (got_.find(part) == std::string::npos && ReadMore(end)) {
    }
    return got_;
  }
  // Reads one reply with a Content-Length: its head and its body; keeps what follows.
  std::pair<std::string, std::string> ReadResponse() {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got_.find("\r\n\r\n") == std::string::npos && ReadMore(end)) {
    }
    size_t head_end = got_.find("\r\n\r\n");
    if (head_end == std::string::npos) return {got_, ""};
    std::string head = got_.substr(0, head_end + 4);
    size_t at = head.find("Content-Length: ");
    size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
    while (got_.size() < head.size() + length && ReadMore(end)) {
    }
    std::string body = got_.substr(head.size(), length);
    got_.erase(0, std::min(got_.size(), head.size() + length));
    return {head, body};
  }
  // What arrives within the bound (at most one read), taken out of what was got.
  std::string ReadSome(std::chrono::milliseconds bound) {
    ReadMore(std::chrono::steady_clock::now() + bound);
    return std::exchange(got_, {});
  }
  // Whether the server sent a status line or closed the connection (within the bound):
  // it has done with the request what it will for now.
  bool HeardBack(std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    ReadUntil("HTTP/1.1 ", bound);
    return got_.find("HTTP/1.1 ") != std::string::npos || closed_;
  }
  // Whether a read found the connection closed by the server.
  bool closed() const { return closed_; }
  // Whether the server closed the connection (within the bound).
  bool ClosedByServer(std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + bound;
    while (ReadMore(end)) {
    }
    return closed_;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string got_;

  // Appends what arrives before `end`; false when nothing more will come by then.
  bool ReadMore(std::chrono::steady_clock::time_point end) {
    if (closed_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[8192];
    ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    got_.append(buf, static_cast<size_t>(n));
    return true;
  }
};

}  // namespace th::web::testing
