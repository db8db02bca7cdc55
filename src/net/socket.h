// What the client and the relay both do with sockets: error texts, dialling,
// listening and paced reading.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include "common/error.h"
#include "net/token.h"

namespace corvale::net {

// The platform's text for a network error.
std::string ErrorText(const asio::error_code& ec);

// A non-blocking call found nothing to do.
inline bool WouldBlock(const asio::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// Opens acc, binds it to ep and listens. An unspecified IPv6 address also
// takes IPv4 (dual stack).
asio::error_code Listen(asio::ip::tcp::acceptor& acc, const asio::ip::tcp::endpoint& ep);

// Connects sock to addr ("host:port") within limit, trying each address the
// host resolves to. Closing sock from elsewhere aborts the attempt; so does
// *stop turning true.
asio::awaitable<Status> DialTcp(std::shared_ptr<TcpSocket> sock, std::string addr,
                                std::chrono::steady_clock::duration limit,
                                const bool* stop = nullptr);

// Paces a loop that reads a non-blocking socket while it has data: the
// reactor is asked only when a read would block (each wait is a system call
// of its own), and other work gets a turn every `burst` reads.
class ReadPacer {
 public:
  explicit ReadPacer(int burst) : burst_(burst) {}

  // After a read that would block: waits until the socket is readable.
  template <class Socket>
  asio::awaitable<asio::error_code> WaitReadable(Socket& sock) {
    count_ = 0;
    auto [ec] = co_await sock.async_wait(Socket::wait_read, use_tuple);
    co_return ec;
  }

  // After every other read: each burst-th time, lets the rest run first.
  asio::awaitable<void> Turn() {
    if (++count_ < burst_) co_return;
    count_ = 0;
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }

 private:
  int burst_;
  int count_ = 0;
};

}  // namespace corvale::net
