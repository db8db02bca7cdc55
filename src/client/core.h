// Internal state of the tunnel client, shared by its units. Everything not
// guarded by mu belongs to the io thread (the thread running Client::Run).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "client/client.h"
#include "net/read_ahead.h"
#include "net/token.h"
#include "proto/link.h"

namespace corvale::client::detail {

using asio::awaitable;
using tcp = asio::ip::tcp;
using net::TcpSocket;

// Why a session ended when the relay closed the connection.
inline constexpr std::string_view kRelayClosed = "relay closed the connection";

// The agent's own flow-control window: what a connection may have in flight
// from the relay before we acknowledge. With 1 MiB a single upload to a local
// service ran at 0.86x the build before flow control (bench/run, A/B): the
// relay ran out of credit whenever the agent waited for a CPU. 4 MiB, as the
// relay's own, gave 1.30x.
inline constexpr std::uint32_t kFlowWindow = 4u << 20;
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
// Without flow control: a local service that takes none of its queued bytes
// for this long has its connection reset (that connection alone).
inline constexpr auto kLocalStallLimit = std::chrono::seconds(3);
// One read from a local service, one TcpData frame: as large as the relay's
// own reads, so a bulk transfer costs a quarter of the system calls, frames
// and sealed messages that 16 KiB did.
inline constexpr std::size_t kTcpReadSize = 65536;
inline constexpr std::size_t kUdpReadSize = 65536;
// Relay bytes queued for or being written by local writers, per session.
// Without flow control, going beyond it resets the connection holding most.
inline constexpr std::size_t kMaxQueuedBytes = 16u << 20;
// Bounds against a relay that floods the agent; normal use never reaches them.
inline constexpr std::size_t kMaxTcpConns = 4096;  // forwarded TCP connections per session
inline constexpr std::size_t kMaxUdpPeers =
    256;  // UDP peers per tunnel; the least recently used goes first
// A tunnel's share of kMaxTcpConns: at most half, less when there are more
// tunnels, never below the floor.
inline constexpr std::size_t kMinTunnelShare = 256;
// A UDP peer with no datagram either way for this long gives its socket up.
inline constexpr auto kUdpIdle = std::chrono::seconds(120);

// Actions to run on the io thread when something happens, each registered
// for as long as the operation it interrupts or wakes may block. The handle
// ends the registration, so no hook outlives the state it points at.
class Hooks {
 public:
  class [[nodiscard]] Handle {
   public:
    Handle() = default;
    Handle(Hooks* hooks, std::uint64_t id) : hooks_(hooks), id_(id) {}
    Handle(Handle&& o) noexcept : hooks_(std::exchange(o.hooks_, nullptr)), id_(o.id_) {}
    Handle& operator=(Handle&& o) noexcept {
      Release();
      hooks_ = std::exchange(o.hooks_, nullptr);
      id_ = o.id_;
      return *this;
    }
    ~Handle() { Release(); }
    void Release() {
      if (hooks_ != nullptr) hooks_->fns_.erase(id_);
      hooks_ = nullptr;
    }

   private:
    Hooks* hooks_ = nullptr;
    std::uint64_t id_ = 0;
  };

  Handle Add(std::function<void()> f) {
    fns_.emplace(++lastId_, std::move(f));
    return Handle(this, lastId_);
  }
  void Run() {
    // An action may end registrations, its own included.
    auto fns = fns_;
    for (auto& [id, f] : fns) f();
  }

 private:
  std::uint64_t lastId_ = 0;
  std::map<std::uint64_t, std::function<void()>> fns_;
};

// A tunnel's traffic, counted on the forwarding path without the lock: each
// connection holds its tunnel's counters, and Snapshot reads them.
struct TunnelCounters {
  std::atomic<std::uint32_t> open{0};  // connections (UDP peers) open now
  std::atomic<std::uint64_t> up{0};
  std::atomic<std::uint64_t> down{0};
};

// One open connection (or UDP peer) of a tunnel, counted from its
// construction until End or its destruction, whichever comes first.
class OpenMark {
 public:
  OpenMark() = default;
  explicit OpenMark(std::shared_ptr<TunnelCounters> c) : c_(std::move(c)) {
    if (c_) c_->open.fetch_add(1, std::memory_order_relaxed);
  }
  OpenMark(OpenMark&& o) noexcept : c_(std::move(o.c_)) {}
  OpenMark& operator=(OpenMark&& o) noexcept {
    End();
    c_ = std::move(o.c_);
    return *this;
  }
  ~OpenMark() { End(); }
  void End() {
    if (c_) c_->open.fetch_sub(1, std::memory_order_relaxed);
    c_.reset();
  }

 private:
  std::shared_ptr<TunnelCounters> c_;
};

struct Core {
  explicit Core(Config c) : cfg(std::move(c)) {}

  const Config cfg;

  // Guarded by mu.
  mutable std::mutex mu;
  ConnStatus status = StatusConnecting;
  std::string statusMsg;
  std::vector<Tunnel> tunnels;
  // Per tunnel id; a connection keeps its counters after its tunnel is gone.
  std::map<std::uint32_t, std::shared_ptr<TunnelCounters>> counters;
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

  // io thread only. The stop request is one flag, and what it must
  // interrupt registers with onCancel (run at once when it came earlier).
  bool cancelled = false;
  Hooks::Handle onCancel(std::function<void()> f) {
    if (cancelled) f();
    return cancelHooks.Add(std::move(f));
  }
  Hooks cancelHooks;
  Hooks commandHooks;  // run when a command arrives

  // Both clean their text for the terminal: it may carry the relay's words.
  void log(std::string msg);
  void setStatus(ConnStatus s, std::string msg);
  // Marks the tunnel's local service as failing (err) or reachable again
  // (empty); true when the tunnel was not marked before. Io thread; a
  // tunnel left as it was costs no lock.
  bool setDialError(std::uint32_t tid, std::string err);
  std::set<std::uint32_t> dialFailed;  // io thread: tunnels marked now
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

// Reads relay frames through a read-ahead buffer.
struct FrameReader {
  // Room for several of the relay's largest data frames (64 KiB of data
  // each), so one read from the socket usually brings more than one.
  static constexpr std::size_t kReadAhead = 256 * 1024;
  net::ReadAhead bytes{kReadAhead};
  std::size_t lastFrame = 0;  // bytes of the frame Next gave last, header included
  // For the silence rule: when bytes last arrived, and whether the relay has
  // sent a Ping on this connection.
  std::chrono::steady_clock::time_point heard = std::chrono::steady_clock::now();
  bool pinged = false;
  // Set on an encrypted link: socket bytes are opened into `bytes`, and the
  // writer seals with the same object (both run on the io thread).
  std::shared_ptr<proto::link::Transport> link;
  proto::Bytes wire;  // scratch for an encrypted read

  // The next message, or the stream's / decoder's error.
  awaitable<Result<proto::ServerMsg>> Next(TcpSocket& sock);
};

// Writes frames to the relay in one write, sealed first on an encrypted link
// (link not null); the frames' bytes are the pieces in order, and `sealed`
// is the caller's scratch buffer.
awaitable<asio::error_code> writeToRelay(TcpSocket& sock, proto::link::Transport* link,
                                         std::span<const proto::link::ByteView> pieces,
                                         proto::Bytes& sealed);

// The established session on a relay connection after HelloOk; reader holds
// bytes already read past the Hello reply; relayWindow is the HelloOk's
// flow_window (flow control is on when it is set). No error when cancelled.
awaitable<Status> runEstablished(Core& c, std::shared_ptr<TcpSocket> sock,
                                 std::shared_ptr<FrameReader> reader,
                                 std::optional<std::uint32_t> relayWindow);

// New public port from a TunnelOk's Bound text; nullopt leaves it unchanged.
std::optional<std::uint16_t> portFromBound(std::string_view bound);

}  // namespace corvale::client::detail
