// Plain loopback sockets with a time limit on every wait, ports that no
// other socket takes by chance, and deterministic test data. POSIX only.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "support/wait.h"

namespace corvale::testing {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Close();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { Close(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

inline sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

inline std::uint16_t LocalPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// The port of a "host:port" address.
inline std::uint16_t PortOf(const std::string& hostport) {
  return static_cast<std::uint16_t>(std::stoi(hostport.substr(hostport.rfind(':') + 1)));
}

// A TCP stream to 127.0.0.1 with bounded waits.
class Stream {
 public:
  Stream() = default;
  explicit Stream(Fd fd) : fd_(std::move(fd)) {}
  static Stream Connect(std::uint16_t port) { return ConnectFrom(nullptr, port); }
  // From a loopback address of choice ("127.0.0.9"): a stranger of its own.
  static Stream ConnectFrom(const char* source, std::uint16_t port) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (source != nullptr) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      ::inet_pton(AF_INET, source, &from.sin_addr);
      if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return Stream();
    }
    auto a = Loopback(port);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Stream();
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return Stream(std::move(fd));
  }
  bool ok() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }

  // False when the peer takes nothing for limit (a send never blocks past it).
  bool WriteAll(const void* p, std::size_t n, Ms limit = 10000ms) {
    auto* b = static_cast<const char*>(p);
    while (n > 0) {
      if (!waitFor(POLLOUT, limit)) return false;
      ssize_t w = ::send(fd_.get(), b, n, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return false;
      }
      b += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }
  bool WriteAll(const std::string& s, Ms limit = 10000ms) {
    return WriteAll(s.data(), s.size(), limit);
  }

  // >0 bytes read, 0 end of stream, -1 error or nothing within limit.
  long ReadSome(void* p, std::size_t n, Ms limit = 5000ms) {
    if (!waitFor(POLLIN, limit)) return -1;
    ssize_t r = ::recv(fd_.get(), p, n, 0);
    return r < 0 ? -1 : static_cast<long>(r);
  }
  bool ReadExact(void* p, std::size_t n, Ms limit = 5000ms) {
    auto* b = static_cast<char*>(p);
    while (n > 0) {
      long r = ReadSome(b, n, limit);
      if (r <= 0) return false;
      b += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }
  std::string ReadString(std::size_t n, Ms limit = 5000ms) {
    std::string s(n, '\0');
    if (!ReadExact(s.data(), n, limit)) return {};
    return s;
  }
  // Reads until the peer ends the stream; nullopt on error or time-out.
  std::optional<std::string> ReadToEnd(Ms limit = 10000ms) {
    std::string all;
    char buf[65536];
    for (;;) {
      long r = ReadSome(buf, sizeof buf, limit);
      if (r < 0) return std::nullopt;
      if (r == 0) return all;
      all.append(buf, static_cast<std::size_t>(r));
    }
  }
  // True when the peer ended the stream or reset it within limit.
  bool SeesEnd(Ms limit = 5000ms) {
    char buf[4096];
    for (;;) {
      if (!waitFor(POLLIN, limit)) return false;
      ssize_t r = ::recv(fd_.get(), buf, sizeof buf, 0);
      if (r <= 0) return true;
    }
  }
  void ShutdownWrite() { ::shutdown(fd_.get(), SHUT_WR); }
  // Ends both directions and wakes a write blocked on another thread, without
  // letting go of the descriptor that thread still uses.
  void Shutdown() { ::shutdown(fd_.get(), SHUT_RDWR); }
  void Close() { fd_.Close(); }

 private:
  bool waitFor(short ev, Ms limit) {
    pollfd p{fd_.get(), ev, 0};
    for (;;) {
      int r = ::poll(&p, 1, static_cast<int>(limit.count()));
      if (r < 0 && errno == EINTR) continue;
      return r > 0;
    }
  }
  Fd fd_;
};

// A TCP listener on 127.0.0.1 (port 0: any free port).
class Listener {
 public:
  explicit Listener(std::uint16_t port = 0)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    int one = 1;
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    auto a = Loopback(port);
    bound_ = ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
             ::listen(fd_.get(), 512) == 0;
  }
  bool ok() const { return bound_; }
  std::uint16_t Port() const { return LocalPort(fd_.get()); }
  Stream Accept(Ms limit = 5000ms) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return Stream();
    return Stream(Fd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC)));
  }
  void Close() { fd_.Close(); }

 private:
  Fd fd_;
  bool bound_ = false;
};

// A UDP socket on 127.0.0.1.
class Datagrams {
 public:
  explicit Datagrams(std::uint16_t port = 0)
      : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    auto a = Loopback(port);
    bound_ = ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  bool ok() const { return bound_; }
  std::uint16_t Port() const { return LocalPort(fd_.get()); }
  bool SendTo(std::uint16_t port, const std::string& data) {
    auto a = Loopback(port);
    return ::sendto(fd_.get(), data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a),
                    sizeof a) == static_cast<ssize_t>(data.size());
  }
  // One datagram and the sender's port; nullopt when nothing came within limit.
  std::optional<std::pair<std::string, std::uint16_t>> Recv(Ms limit = 5000ms) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    char buf[65536];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    return std::make_pair(std::string(buf, static_cast<std::size_t>(n)), ntohs(from.sin_port));
  }

 private:
  Fd fd_;
  bool bound_ = false;
};

// True when nothing listens on the TCP port of 127.0.0.1 and it can be bound.
inline bool TcpPortFree(std::uint16_t port) {
  Listener l(port);
  return l.ok();
}

// Ports the system never picks for a port-0 bind or an outgoing connection:
// those outside its ephemeral range. A relay restarted on the same ports would
// otherwise race every other test's sockets for them.
inline std::pair<std::uint16_t, std::uint16_t> StablePorts() {
  unsigned low = 32768, high = 60999;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%u %u", &low, &high) != 2) low = 32768, high = 60999;
    std::fclose(f);
  }
  if (low > 10000 + 1024) return {10000, static_cast<std::uint16_t>(low - 1)};
  if (high < 65535 - 1024) return {static_cast<std::uint16_t>(high + 1), 65535};
  return {static_cast<std::uint16_t>(low), static_cast<std::uint16_t>(high)};  // no such ports here
}

// "LOW-HIGH" of StablePorts, for the relay's -ports.
inline std::string StablePortRange() {
  auto [lo, hi] = StablePorts();
  return std::to_string(lo) + "-" + std::to_string(hi);
}

// A free TCP and UDP port of StablePorts, picked at random so that
// tests running side by side do not pick the same one.
inline std::uint16_t StablePort() {
  auto [lo, hi] = StablePorts();
  thread_local std::mt19937 rng{std::random_device{}()};
  for (int i = 0; i < 1000; ++i) {
    const auto p = static_cast<std::uint16_t>(lo + rng() % (hi - lo + 1u));
    Listener l(p);
    Datagrams d(p);
    if (l.ok() && d.ok()) return p;
  }
  return 0;
}

// Deterministic bytes for a seed, and a hash to compare streams cheaply.
inline std::string Pattern(std::size_t n, std::uint64_t seed) {
  std::string s(n, '\0');
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return s;
}

inline std::uint64_t Fnv(std::string_view s, std::uint64_t h = 1469598103934665603ull) {
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// Resident memory of a process in KiB, from /proc; -1 when unreadable.
inline long RssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace corvale::testing
