// Internal: what the relay counts, and the small HTTP server that shows it in
// the Prometheus text format (version 0.0.4) on GET /metrics.
//
// Counters live where the events happen: plain relaxed atomics, so a session
// on any event-loop thread adds to them without a lock. Per-agent and
// per-tunnel series are objects the session and tunnel hold; the registry
// that hands them out and the scrape that reads them share one mutex, taken
// only when a series is made and when the page is written.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <asio.hpp>

namespace corvale::relay {

class Counter {
 public:
  void Add(std::uint64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
  void Sub(std::uint64_t n = 1) { v_.fetch_sub(n, std::memory_order_relaxed); }
  std::uint64_t Get() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> v_{0};
};

// Bytes carried by one agent or one tunnel, and its live parts.
struct SeriesStats {
  std::string label;  // an agent's: the name as the page shows it, or "_other"
  Counter toAgent;    // read from public clients, sent towards the agent
  Counter toPublic;   // from the agent, for public clients
  Counter accepted;   // public TCP connections
  Counter connsOpen;
  Counter tunnelsOpen;  // per agent only
};

// A share of a gauge that one object owns: what it added and has not drained
// is taken back when it goes, however it ends.
class GaugeShare {
 public:
  explicit GaugeShare(Counter& g) : g_(&g) {}
  ~GaugeShare() { Reset(); }
  GaugeShare(const GaugeShare&) = delete;
  GaugeShare& operator=(const GaugeShare&) = delete;
  void Add(std::size_t n) {
    mine_ += n;
    g_->Add(n);
  }
  void Drain(std::size_t n) {
    n = std::min(n, mine_);
    mine_ -= n;
    g_->Sub(n);
  }
  void Reset() { Drain(mine_); }

 private:
  Counter* g_;
  std::size_t mine_ = 0;
};

// One live thing counted in up to three gauges until Release or destruction.
// The owner keeps the series the gauges belong to alive for as long.
class Held {
 public:
  Held() = default;
  explicit Held(std::initializer_list<Counter*> gauges) {
    std::size_t i = 0;
    for (Counter* g : gauges) {
      if (i < g_.size()) g_[i++] = g;
      if (g) g->Add();
    }
  }
  ~Held() { Release(); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  Held& operator=(Held&& o) noexcept {
    if (this != &o) {
      Release();
      g_ = std::exchange(o.g_, {});
    }
    return *this;
  }
  void Release() {
    for (Counter*& g : g_) {
      if (g) g->Sub();
      g = nullptr;
    }
  }

 private:
  std::array<Counter*, 3> g_{};
};

class Metrics {
 public:
  // Why a connection was turned away before it was served.
  enum class Refusal : std::size_t {
    Unauthenticated,        // too many connections without a Hello, relay-wide
    UnauthenticatedSource,  // ... from one source
    ConnsPerAddress,        // a public client over its per-address limit on a tunnel
    Tunnel,                 // a tunnel request denied
    kCount
  };
  // Why a public connection was reset instead of closed in order.
  enum class Reset : std::size_t {
    ClientNotReading,  // its buffer overflowed
    AgentFlow,         // the agent broke the flow-control window
    AgentGone,         // the agent's session ended with the connection open
    kCount
  };

  // Past this many agent names (and tunnel series) the rest share one
  // "_other" series, so strangers' names cannot grow the page without bound.
  explicit Metrics(std::size_t maxAgents = 100, std::size_t maxTunnels = 1000)
      : maxAgents_(maxAgents), maxTunnels_(maxTunnels) {}

  Counter agents;
  Counter tunnels;
  Counter connsOpen;
  Counter connsAccepted;
  Counter bytesToAgent;
  Counter bytesToPublic;
  Counter handshakesOk;
  Counter handshakesFailed;
  Counter queuedToAgent;   // encoded frames waiting for agents
  Counter queuedToPublic;  // bytes from agents waiting for public clients

  void Refused(Refusal r) { refusals_[static_cast<std::size_t>(r)].Add(); }
  void ResetBy(Reset r) { resets_[static_cast<std::size_t>(r)].Add(); }

  // The series of an agent's name, shared by its sessions; "_other" once
  // the names are used up. A name no live session holds gives up its place
  // when a new one needs it.
  std::shared_ptr<SeriesStats> Agent(std::string_view name);
  // The series of a tunnel ("tcp"/"udp", public port) of an agent's series.
  std::shared_ptr<SeriesStats> Tunnel(const SeriesStats& agent, std::string_view proto,
                                      std::uint16_t port);

  // The whole page.
  std::string Render() const;

 private:
  using TunnelKey = std::tuple<std::string, std::string, std::string>;  // agent, proto, port
  std::size_t maxAgents_;
  std::size_t maxTunnels_;
  std::array<Counter, static_cast<std::size_t>(Refusal::kCount)> refusals_;
  std::array<Counter, static_cast<std::size_t>(Reset::kCount)> resets_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<SeriesStats>> agents_;
  std::map<TunnelKey, std::shared_ptr<SeriesStats>> tunnels_;
};

// Where the events of one tunnel count: relay-wide, in its agent's series
// and in its own.
struct TunnelSeries {
  Metrics* relay = nullptr;
  std::shared_ptr<SeriesStats> agent;
  std::shared_ptr<SeriesStats> tunnel;

  void ToAgent(std::uint64_t n) const {
    relay->bytesToAgent.Add(n);
    agent->toAgent.Add(n);
    tunnel->toAgent.Add(n);
  }
  void ToPublic(std::uint64_t n) const {
    relay->bytesToPublic.Add(n);
    agent->toPublic.Add(n);
    tunnel->toPublic.Add(n);
  }
  void Accepted() const {
    relay->connsAccepted.Add();
    agent->accepted.Add();
    tunnel->accepted.Add();
  }
  // A public connection open until the result goes.
  Held OpenConn() const { return Held{&relay->connsOpen, &agent->connsOpen, &tunnel->connsOpen}; }
  // The tunnel itself open until the result goes.
  Held OpenTunnel() const { return Held{&relay->tunnels, &agent->tunnelsOpen}; }
};

// A label value as the text format wants it: valid UTF-8 (other bytes become
// U+FFFD), at most 64 bytes, with \ " and line feed escaped.
std::string LabelValue(std::string_view s);

// Resident memory in bytes and open descriptors of this process; 0 where
// the system does not say.
std::uint64_t ResidentBytes();
std::uint64_t OpenDescriptors();

// Answers GET /metrics on acc until it is closed: one request per
// connection, its head at most 4 KiB, the whole exchange within 5 s, at most
// 32 connections at once; other paths get 404.
asio::awaitable<void> ServeMetrics(asio::ip::tcp::acceptor& acc, const Metrics& m);

}  // namespace corvale::relay
