// A local TCP service on 127.0.0.1 whose connections are coroutines, and
// echo services built on it. They run on an io thread of their own, which
// their destructor stops.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

namespace corvale::testing {

struct ServerOptions {
  std::uint16_t port = 0;  // 0: any free port
  int rcvbuf = 0;  // the listener's receive buffer, inherited by each connection; 0: the system's
};

class LocalTcpServer {
 public:
  using Handler = std::function<asio::awaitable<void>(asio::ip::tcp::socket)>;
  explicit LocalTcpServer(Handler h, ServerOptions o = {});
  ~LocalTcpServer();
  bool ok() const { return ok_; }
  std::uint16_t Port() const;
  std::string Addr() const { return "127.0.0.1:" + std::to_string(Port()); }
  int Accepted() const { return accepted_.load(); }

  // Sends every byte back and ends its side after the client ended its own.
  static Handler Echo();

 private:
  asio::io_context ioc_;
  asio::ip::tcp::acceptor acc_;
  Handler handler_;
  bool ok_ = false;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

class TcpEcho : public LocalTcpServer {
 public:
  explicit TcpEcho(std::uint16_t port = 0) : LocalTcpServer(Echo(), {.port = port}) {}
};

// Sends every datagram back to its sender.
class UdpEcho {
 public:
  UdpEcho();
  ~UdpEcho();
  bool ok() const { return ok_; }
  std::uint16_t Port() const;
  std::string Addr() const { return "127.0.0.1:" + std::to_string(Port()); }

 private:
  asio::io_context ioc_;
  asio::ip::udp::socket sock_;
  bool ok_ = false;
  std::thread thread_;
};

struct EchoServices {
  std::string TcpAddr() const { return tcp.Addr(); }
  std::string UdpAddr() const { return udp.Addr(); }
  TcpEcho tcp;
  UdpEcho udp;
};

}  // namespace corvale::testing
