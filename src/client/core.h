// Internal state of the tunnel client, shared by its units. Everything not
// guarded by mu belongs to the io thread (the thread running Client::Run).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "client/client.h"
#include "common/queue.h"

namespace corvale::client::detail {

using asio::awaitable;
using tcp = asio::ip::tcp;

inline constexpr auto kRelayDialLimit = std::chrono::seconds(10);
inline constexpr auto kLocalDialLimit = std::chrono::seconds(5);
inline constexpr auto kReconnectPause = std::chrono::seconds(3);
inline constexpr std::size_t kCmdCapacity = 32;
inline constexpr std::size_t kOutCapacity = 256;
inline constexpr std::size_t kInCapacity = 256;
// Frames read from the relay and not yet dispatched, in bytes: the reader
// waits beyond it (one frame is always let in). 1 MiB halved the throughput
// of a single upload to a local service (bench, bulk to service).
inline constexpr std::size_t kInBytes = 8u << 20;
inline constexpr std::size_t kErrCapacity = 2;
inline constexpr std::size_t kConnCapacity = 64;
// How long the session waits for a local service that has fallen behind
// before it resets the connection (see waitForRoom).
inline constexpr auto kLocalStallLimit = std::chrono::seconds(3);
inline constexpr std::size_t kTcpReadSize = 16384;
inline constexpr std::size_t kUdpReadSize = 65536;
// Relay bytes queued for or being written by local writers, per session.
// Beyond it the relay connection waits; see waitForBudget.
inline constexpr std::size_t kMaxQueuedBytes = 16u << 20;
// Bounds against a relay that floods the agent; normal use never reaches them.
inline constexpr std::size_t kMaxTcpConns = 4096;  // forwarded TCP connections per session
inline constexpr std::size_t kMaxUdpPeers = 256;   // UDP sessions per tunnel; the oldest goes first

struct Core {
  explicit Core(Config c) : cfg(std::move(c)) {}

  const Config cfg;

  // Guarded by mu.
  mutable std::mutex mu;
  ConnStatus status = StatusConnecting;
  std::string statusMsg;
  std::vector<Tunnel> tunnels;
  std::deque<std::string> logs;
  std::uint32_t nextTid = 1;
  std::condition_variable logged;  // notified after every new log line

  // The pause between connection attempts (tests shorten it before Run).
  std::chrono::steady_clock::duration reconnectPause = kReconnectPause;

  std::atomic<std::uint64_t> bytesUp{0};
  std::atomic<std::uint64_t> bytesDown{0};

  // The command queue: filled from any thread, emptied on the io thread.
  std::mutex cmdMu;
  std::deque<Command> cmds;

  // io thread only.
  bool cancelled = false;
  Doorbell* bell = nullptr;                   // the running event loop's
  asio::steady_timer* pauseTimer = nullptr;   // the pause between attempts
  std::shared_ptr<tcp::socket> abortOnCancel;  // relay socket while dialling / in Hello
  std::function<void()> abortSession;          // unblocks the event loop's puts

  void log(std::string msg);
  void setStatus(ConnStatus s, std::string msg);
  // Waits until pred(logs) holds (checked under mu) or the limit passes.
  bool waitLog(const std::function<bool(const std::deque<std::string>&)>& pred,
               std::chrono::steady_clock::duration limit);
  std::optional<Command> takeCommand();
  // Posted into the io thread by the stop callback.
  void cancel();

  // Declared last so it goes first: pending coroutine frames die while the
  // state they point at still exists.
  asio::io_context ioc;
};

struct Access {
  static Core& core(Client& c);
};

// Runs onExpiry once when limit passes, unless disarmed first. A late expiry
// never acts: the handler checks a flag that outlives this object.
class Deadline {
 public:
  Deadline(const asio::any_io_executor& ex, std::chrono::steady_clock::duration limit,
           std::function<void()> onExpiry)
      : timer_(ex, limit) {
    timer_.async_wait([state = state_, f = std::move(onExpiry)](const asio::error_code& ec) {
      if (ec || state->disarmed) return;
      state->passed = true;
      f();
    });
  }
  ~Deadline() { Disarm(); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  void Disarm() {
    state_->disarmed = true;
    timer_.cancel();
  }
  bool passed() const { return state_->passed; }

 private:
  struct State {
    bool disarmed = false;
    bool passed = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  asio::steady_timer timer_;
};

// The platform's text for a network error.
std::string errText(const asio::error_code& ec);

// Connects sock to addr ("host:port") within limit. Closing sock from
// elsewhere aborts the attempt; so does *stop turning true.
awaitable<Status> dialTcp(std::shared_ptr<tcp::socket> sock, std::string addr,
                          std::chrono::steady_clock::duration limit, const bool* stop = nullptr);

// The established session on a relay connection after HelloOk; reader holds
// bytes already read past the Hello reply. No error when cancelled.
struct FrameReader;
awaitable<Status> runEstablished(Core& c, std::shared_ptr<tcp::socket> sock,
                                 std::shared_ptr<FrameReader> reader);

// Reads relay frames through a read-ahead buffer.
struct FrameReader {
  // Room for several of the relay's largest data frames (64 KiB of data
  // each), so one read from the socket usually brings more than one.
  static constexpr std::size_t kReadAhead = 256 * 1024;
  std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(kReadAhead);
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t lastFrame = 0;  // bytes of the frame Next gave last, header included

  // The next message, or the stream's / decoder's error.
  awaitable<Result<proto::ServerMsg>> Next(tcp::socket& sock);
};

// New public port from a TunnelOk's Bound text; nullopt leaves it unchanged.
std::optional<std::uint16_t> portFromBound(std::string_view bound);

}  // namespace corvale::client::detail
