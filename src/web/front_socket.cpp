#include "web/front_socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace th::web {

namespace {

boost::system::error_code SystemError(int err) { return {err, boost::system::system_category()}; }

}  // namespace

void OpenNoInherit(boost::asio::ip::tcp::acceptor& acceptor, const boost::asio::ip::tcp& protocol,
                   boost::system::error_code& ec) {
  const int fd =
      ::socket(protocol.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) {
    ec = SystemError(errno);
    return;
  }
  acceptor.assign(protocol, fd, ec);
  if (ec) ::close(fd);
}

void AcceptNoInherit(boost::asio::ip::tcp::acceptor& acceptor, boost::asio::ip::tcp::socket& sock,
                     boost::system::error_code& ec) {
  const boost::asio::ip::tcp protocol = acceptor.local_endpoint(ec).protocol();
  if (ec) return;
  int fd;
  do {
    // Blocking like a socket Asio accepts: the request threads read and write it so.
    fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // A connection reset before it was taken is no failure of the listener.
    const int err = errno == ECONNABORTED ? EAGAIN : errno;
    ec = err == EAGAIN || err == EWOULDBLOCK ? boost::asio::error::would_block : SystemError(err);
    return;
  }
  sock.assign(protocol, fd, ec);
  if (ec) ::close(fd);
}

}  // namespace th::web
