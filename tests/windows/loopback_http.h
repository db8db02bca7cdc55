// A small HTTP/1.1 server on 127.0.0.1 for fetch tests, on asio so that it
// runs wherever the tests run (natively or under wine). Each connection reads
// one request, asks the handler for a reply and writes it, optionally in
// paced pieces, then closes.
#pragma once

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvale::testing {

using asio::experimental::as_tuple;

struct HttpReply {
  std::string head;                  // status line and headers, or the whole response
  std::vector<std::string> pieces;   // written one by one after `head`
  std::chrono::milliseconds gap{0};  // pause before each piece
  bool hang = false;                 // keep the connection open without answering
};

class LoopbackHttp {
 public:
  using Handler = std::function<HttpReply(const std::string& target)>;

  explicit LoopbackHttp(Handler handler)
      : handler_(std::move(handler)),
        acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, Accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }

  ~LoopbackHttp() {
    io_.stop();
    thread_.join();
  }

  unsigned short port() const { return port_; }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  // The request targets seen so far, in order.
  std::vector<std::string> Targets() const {
    std::lock_guard lock(mu_);
    return targets_;
  }

  static HttpReply Status(int status, const std::string& body, const std::string& headers = "") {
    return HttpReply{"HTTP/1.1 " + std::to_string(status) +
                         " Reason\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\nConnection: close\r\n" + headers + "\r\n" + body,
                     {},
                     std::chrono::milliseconds(0),
                     false};
  }
  static HttpReply Redirect(int status, const std::string& location) {
    return Status(status, "", "Location: " + location + "\r\n");
  }

 private:
  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io_, Serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> Serve(asio::ip::tcp::socket socket) {
    auto token = as_tuple(asio::use_awaitable);
    std::string request;
    auto [ec, n] =
        co_await asio::async_read_until(socket, asio::dynamic_buffer(request), "\r\n\r\n", token);
    if (ec) co_return;
    // "GET <target> HTTP/1.1"
    size_t sp1 = request.find(' ');
    size_t sp2 = request.find(' ', sp1 + 1);
    std::string target = sp1 == std::string::npos || sp2 == std::string::npos
                             ? std::string()
                             : request.substr(sp1 + 1, sp2 - sp1 - 1);
    {
      std::lock_guard lock(mu_);
      targets_.push_back(target);
    }
    HttpReply reply = handler_(target);
    asio::steady_timer timer(io_);
    if (reply.hang) {
      timer.expires_after(std::chrono::seconds(30));
      co_await timer.async_wait(token);
      co_return;
    }
    auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(reply.head), token);
    if (wec) co_return;
    for (const std::string& piece : reply.pieces) {
      timer.expires_after(reply.gap);
      co_await timer.async_wait(token);
      auto [pec, pn] = co_await asio::async_write(socket, asio::buffer(piece), token);
      if (pec) co_return;
    }
    std::error_code ignored;
    socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    // Let the client read everything before the socket goes away.
    char sink[256];
    for (;;) {
      auto [rec, rn] = co_await socket.async_read_some(asio::buffer(sink), token);
      if (rec) break;
    }
  }

  Handler handler_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> targets_;
};

}  // namespace corvale::testing
