// The front's sockets made close-on-exec from the moment they exist. Asio opens its
// sockets with socket() and accepts with accept(), neither asking for close-on-exec, so a
// program that another thread starts in between (a browser the opener starts) would keep
// the listener or a connection for its whole life: after the application quits, the port
// would still accept and nobody would answer. Included only by front.cpp: it pulls in Asio.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace th::web {

// Opens `acceptor` for `protocol` on a new non-blocking, close-on-exec socket.
void OpenNoInherit(boost::asio::ip::tcp::acceptor& acceptor, const boost::asio::ip::tcp& protocol,
                   boost::system::error_code& ec);

// Takes one waiting connection from the non-blocking listener into `sock` (closed before),
// close-on-exec. ec is would_block when no connection waited after all (a client that
// left before it was taken), or the system's error.
void AcceptNoInherit(boost::asio::ip::tcp::acceptor& acceptor, boost::asio::ip::tcp::socket& sock,
                     boost::system::error_code& ec);

}  // namespace th::web
