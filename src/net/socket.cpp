/*
 * Listen opens, configures, binds and listens an acceptor, stopping at the first error. DialTcp
 * splits host:port and uses a literal IP directly; otherwise it resolves the name. It then tries
 * each endpoint in turn on the one socket, under a Deadline that closes the socket when the limit
 * passes. Every exit of DialTcp goes through finish, which disarms the deadline and turns any
 * outcome into a timeout error once the deadline has passed.
 */
#include "net/socket.h"

#include <optional>
#include <vector>

#include <asio/ip/v6_only.hpp>

#include "net/address.h"
#include "net/deadline.h"

namespace corvale::net {

using asio::ip::tcp;

std::string ErrorText(const asio::error_code& ec) {
  return ec.message();
}

asio::error_code Listen(tcp::acceptor& acc, const tcp::endpoint& ep) {
  asio::error_code ec;
  acc.open(ep.protocol(), ec);
  if (ec) return ec;
  asio::error_code ignored;
  // Dual stack is best effort: if setting it fails, the listener still binds.
  if (ep.address().is_v6() && ep.address().is_unspecified())
    acc.set_option(asio::ip::v6_only(false), ignored);
#ifndef _WIN32
  // Lets a port be taken again while old connections on it sit in TIME_WAIT;
  // on Windows the same option would allow two listeners on one port.
  acc.set_option(tcp::acceptor::reuse_address(true), ignored);
#endif
  acc.bind(ep, ec);
  if (ec) return ec;
  acc.listen(asio::socket_base::max_listen_connections, ec);
  return ec;
}

asio::awaitable<Status> DialTcp(std::shared_ptr<TcpSocket> sock, std::string addr,
                                std::chrono::steady_clock::duration limit, const bool* stop) {
  std::string host;
  std::string port;
  if (!SplitHostPort(addr, host, port))
    co_return Error("dial " + addr + ": missing port in address");

  auto ex = co_await asio::this_coro::executor;
  // The socket is closed when the limit passes.
  Deadline deadline(ex, limit, [sock] {
    asio::error_code ignored;
    sock->close(ignored);
  });
  auto finish = [&](Status st) -> Status {
    deadline.Disarm();
    if (deadline.passed()) return Error("dial " + addr + ": i/o timeout");
    return st;
  };

  asio::error_code ec;
  std::vector<tcp::endpoint> endpoints;
  asio::ip::address ip = asio::ip::make_address(host, ec);
  std::optional<std::uint16_t> portNum = ParsePort(port);
  if (!ec && portNum) {
    endpoints.emplace_back(ip, *portNum);
  } else {
    Tupled<tcp::resolver> resolver(ex);
    auto [rec, results] = co_await resolver.async_resolve(host, port);
    if (deadline.passed()) co_return finish(Status());
    if (rec) co_return finish(Error("dial " + addr + ": " + ErrorText(rec)));
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }
  // If the deadline has already passed, finish reports the timeout before any connect is tried.
  if (!sock->is_open() && deadline.passed()) co_return finish(Status());

  // This is what gets reported when the list is empty, or when stop ends the loop before any
  // attempt.
  asio::error_code last = asio::error::host_not_found;
  for (const auto& ep : endpoints) {
    if (deadline.passed() || (stop != nullptr && *stop)) break;
    asio::error_code ignored;
    // Reopening for each endpoint gives every attempt a socket of that endpoint's protocol, and
    // drops whatever the previous failed connect left behind.
    sock->close(ignored);
    sock->open(ep.protocol(), ec);
    if (ec) {
      last = ec;
      continue;
    }
    auto [cec] = co_await sock->async_connect(ep);
    if (!cec) co_return finish(Status());
    last = cec;
  }
  asio::error_code ignored;
  sock->close(ignored);
  co_return finish(Error("dial " + addr + ": " + ErrorText(last)));
}

}  // namespace corvale::net
