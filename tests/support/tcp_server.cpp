#include "support/tcp_server.h"

#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/write.hpp>

#include "net/token.h"

namespace corvale::testing {

using asio::ip::tcp;
using asio::ip::udp;

// Each setup step runs only if the one before succeeded; on any failure ok_ stays false, no thread
// starts and Port returns 0.
LocalTcpServer::LocalTcpServer(Handler h, ServerOptions o) : acc_(ioc_), handler_(std::move(h)) {
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), o.port);
  asio::error_code ec;
  acc_.open(ep.protocol(), ec);
  // A fixed port may be taken again right after an earlier service on it ended.
  if (!ec) acc_.set_option(tcp::acceptor::reuse_address(true), ec);
  // Set on the listener before listen so that accepted connections inherit it.
  if (!ec && o.rcvbuf > 0) acc_.set_option(asio::socket_base::receive_buffer_size(o.rcvbuf), ec);
  if (!ec) acc_.bind(ep, ec);
  if (!ec) acc_.listen(asio::socket_base::max_listen_connections, ec);
  ok_ = !ec;
  if (!ok_) return;
  asio::co_spawn(
      ioc_,
      [this]() -> asio::awaitable<void> {
        for (;;) {
          auto [ec, s] = co_await acc_.async_accept(net::use_tuple);
          // An accept error, such as the one after the listener closes, ends the loop.
          if (ec) co_return;
          // Atomic because Accepted reads it from the test's thread while the io thread increments
          // it.
          ++accepted_;
          s.set_option(tcp::no_delay(true), ec);
          asio::co_spawn(ioc_, handler_(std::move(s)), asio::detached);
        }
      },
      asio::detached);
  // Started after the accept coroutine is queued, so run has work and does not return at once.
  thread_ = std::thread([this] { ioc_.run(); });
}

LocalTcpServer::~LocalTcpServer() {
  ioc_.stop();
  if (thread_.joinable()) thread_.join();
}

std::uint16_t LocalTcpServer::Port() const {
  asio::error_code ec;
  const auto ep = acc_.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

LocalTcpServer::Handler LocalTcpServer::Echo() {
  return [](tcp::socket s) -> asio::awaitable<void> {
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), net::use_tuple);
      // Bytes that came with the read are sent back before its error is looked at, so nothing that
      // arrived before end of stream is lost.
      if (n > 0) {
        auto [wec, wn] = co_await asio::async_write(s, asio::buffer(buf.data(), n), net::use_tuple);
        if (wec) co_return;
      }
      if (ec) break;
    }
    asio::error_code ignored;
    // Ends only the sending side once the client has ended its own, so the client sees end of
    // stream after the last echoed byte.
    s.shutdown(tcp::socket::shutdown_send, ignored);
  };
}

UdpEcho::UdpEcho() : sock_(ioc_) {
  const udp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  asio::error_code ec;
  sock_.open(ep.protocol(), ec);
  if (!ec) sock_.bind(ep, ec);
  ok_ = !ec;
  if (!ok_) return;
  asio::co_spawn(
      ioc_,
      [this]() -> asio::awaitable<void> {
        std::vector<std::uint8_t> buf(65536);
        udp::endpoint from;
        for (;;) {
          auto [ec, n] = co_await sock_.async_receive_from(asio::buffer(buf), from, net::use_tuple);
          if (ec == asio::error::operation_aborted) co_return;
          // Other receive errors are skipped and the loop keeps receiving.
          if (ec) continue;
          // The send is awaited before the next receive, so buf is not overwritten while it is
          // still being sent; its result is not checked.
          co_await sock_.async_send_to(asio::buffer(buf.data(), n), from, net::use_tuple);
        }
      },
      asio::detached);
  thread_ = std::thread([this] { ioc_.run(); });
}

UdpEcho::~UdpEcho() {
  ioc_.stop();
  if (thread_.joinable()) thread_.join();
}

std::uint16_t UdpEcho::Port() const {
  asio::error_code ec;
  const auto ep = sock_.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

}  // namespace corvale::testing
