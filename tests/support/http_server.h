// A tiny HTTP/1.1 server on 127.0.0.1 for sign-up fetches: one connection at a
// time, each answered by a handler that writes the raw response and closes.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace corvale::testing {

// Runs its own thread that accepts one connection at a time and calls the handler for it on that
// thread. The destructor stops that thread.
class HttpServer {
 public:
  // Called with the connected socket and the request path.
  using Handler = std::function<void(int fd, const std::string& path)>;

  explicit HttpServer(Handler handler) : handler_(std::move(handler)) {
    // sin_port is left zero by the value-initialised address, so the kernel picks a free loopback
    // port, which getsockname reads back.
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 16) != 0) {
      std::abort();
    }
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The destructor writes one byte into this pipe to wake Serve's poll, which blocks without a
    // time limit.
    if (::pipe2(stop_, O_CLOEXEC) != 0) std::abort();
    thread_ = std::thread([this] { Serve(); });
  }

  // Wake, join, then close: the listener and the pipe are closed only after Serve has returned and
  // stopped using them.
  ~HttpServer() {
    char b = 0;
    (void)::write(stop_[1], &b, 1);
    thread_.join();
    ::close(listener_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }

  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Url(const std::string& path) const { return "http://" + Addr() + path; }

  // MSG_NOSIGNAL turns a vanished peer into an error instead of SIGPIPE. On an error it stops
  // quietly, sending only part of the data.
  static void SendAll(int fd, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

  // Response(200, "ok") gives "HTTP/1.1 200 X\r\nContent-Length: 2\r\nConnection:
  // close\r\n\r\nok". Each extra header must end in "\r\n".
  static std::string Response(int status, const std::string& body,
                              const std::string& extra_headers = "") {
    return "HTTP/1.1 " + std::to_string(status) +
           " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" +
           extra_headers + "\r\n" + body;
  }

  // Waits up to `ms` for the peer to close; true when it did.
  static bool PeerClosedWithin(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    char buf[256];
    // Data also wakes poll, and then recv returns a positive count, which counts as not closed.
    return ::recv(fd, buf, sizeof buf, 0) <= 0;
  }

 private:
  void Serve() {
    for (;;) {
      pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string request;
      char buf[4096];
      // Only the headers are read, up to 64 KiB, with 5 s for each read. The body is not read.
      while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      // The path lies between the first two spaces: "GET /a?b HTTP/1.1" gives "/a?b". Without two
      // spaces the handler is skipped and the connection closes unanswered.
      size_t sp1 = request.find(' ');
      size_t sp2 = request.find(' ', sp1 + 1);
      if (sp1 != std::string::npos && sp2 != std::string::npos) {
        handler_(fd, request.substr(sp1 + 1, sp2 - sp1 - 1));
      }
      ::close(fd);
    }
  }

  Handler handler_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace corvale::testing
