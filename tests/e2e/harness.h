// Pieces for driving the real binaries: child processes, a tmux server of
// the test's own, and echo services on loopback. Everything a test starts
// is ended by the destructor of the object that started it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvale::e2e {

using Clock = std::chrono::steady_clock;

// Wakes a service thread for its end.
struct Wake;

// Runs a program to its end and returns its standard output (nullopt when
// it could not be started or ended with a non-zero status).
std::optional<std::string> RunCapture(const std::vector<std::string>& argv);
// Runs a program to its end with its output thrown away; true on status 0.
bool Run(const std::vector<std::string>& argv);

// A relay process on 127.0.0.1 with its public ports bound to loopback too.
class Relay {
 public:
  explicit Relay(const std::string& secret);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  bool ok() const { return !join_.empty(); }
  const std::string& join() const { return join_; }
  // "127.0.0.1:PORT" of the control listener.
  std::string addr() const;

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string join_;
};

// A tmux server on a private socket with one session running `command`.
// The pane stays after the command ends so its exit can be inspected.
class Tmux {
 public:
  Tmux(const std::string& command, int width, int height);
  ~Tmux();
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  bool ok() const { return ok_; }
  // The pane's text, one line per row, without attributes.
  std::string Capture() const;
  // tmux key names ("Enter", "Right", "C-c") or literal text with `literal`.
  void Keys(const std::vector<std::string>& keys) const;
  void Type(const std::string& text) const;
  // Pastes text as the terminal would: bracketed when the program asked.
  void Paste(const std::string& text) const;
  // A pane format such as "#{pane_dead}".
  std::string Query(const std::string& format) const;

  // Polls the pane until `pred` holds or `limit` passes; returns the last
  // capture and whether `pred` held.
  bool WaitFor(const std::function<bool(const std::string&)>& pred, std::string& screen,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  bool WaitForText(const std::string& needle, std::string& screen,
                   std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  std::vector<std::string> Cmd(std::vector<std::string> args) const;
  std::string socket_;
  bool ok_ = false;
};

// A TCP echo service on 127.0.0.1:port (0 picks a free port).
class TcpEcho {
 public:
  explicit TcpEcho(std::uint16_t port);
  ~TcpEcho();
  bool ok() const { return fd_ >= 0; }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::shared_ptr<Wake> wake_;
  std::thread thread_;
};

// A UDP echo service on 127.0.0.1, on a free port.
class UdpEcho {
 public:
  UdpEcho();
  ~UdpEcho();
  bool ok() const { return fd_ >= 0; }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::shared_ptr<Wake> wake_;
  std::thread thread_;
};

// Sends `msg` over TCP to 127.0.0.1:port and returns what comes back
// (as many bytes as were sent), or "" on failure or after `limit`.
std::string TcpRoundTrip(std::uint16_t port, const std::string& msg,
                         std::chrono::milliseconds limit = std::chrono::seconds(5));
// The same for one UDP datagram; retried a few times within `limit`, since
// the first datagram may arrive before the relay's side is ready.
std::string UdpRoundTrip(std::uint16_t port, const std::string& msg,
                         std::chrono::milliseconds limit = std::chrono::seconds(5));

// A fresh empty folder under the temporary directory, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Shell-quotes one argument.
std::string Quote(const std::string& s);

}  // namespace corvale::e2e
