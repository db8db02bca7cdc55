// Load generator for bench/relay-load: light scripted agents speaking the
// plaintext protocol (each one echoes what its public clients send), many
// public TCP clients and UDP peers, and a direct echo path measured in the same
// run. Prints one JSON object per measurement on standard output; progress
// goes to standard error.
//
//   relay_load load RELAY_PORT SECRET RELAY_PID [key=value...]
//     agents=200 tunnels=5 conns=20000 active=500 rate=20 udp=100 udp_rate=60
//     idle=10 seconds=30
//   relay_load bulk RELAY_PORT SECRET RELAY_PID [streams=8 seconds=10]
//
// Every agent's last tunnel is UDP, the others TCP. All traffic stays on 127.0.0.1.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <asio.hpp>

#include "net/doorbell.h"
#include "net/token.h"
#include "proto/proto.h"

using namespace corvale;
using asio::ip::tcp;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kMsg = 64;  // one game message, TCP and UDP alike
// The bulk case's zero-copy sources and sinks.
constexpr std::size_t kPatternSize = 1 << 20;
constexpr std::size_t kSpliceChunk = 1 << 20;

const asio::ip::address kLoopback = asio::ip::make_address("127.0.0.1");

// ---- the relay process as /proc shows it ----

struct ProcStat {
  double cpuSeconds = 0;
  long rssKib = 0;
};

ProcStat readProc(int pid) {
  ProcStat s;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command name, which may hold spaces: state is field 3.
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) stime = std::stoull(f);
  }
  s.cpuSeconds = double(utime + stime) / double(sysconf(_SC_CLK_TCK));
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) s.rssKib = std::stol(line.substr(6));
  }
  return s;
}

// As the relay's public UDP sockets: a stall of this process on a busy
// machine must not show up as loss on the direct path alone.
void bigBuffers(udp::socket& s) {
  asio::error_code ec;
  s.set_option(asio::socket_base::receive_buffer_size(4 << 20), ec);
  s.set_option(asio::socket_base::send_buffer_size(4 << 20), ec);
}

// ---- measurements ----

struct Rtts {
  std::vector<double> us;
  void Add(Clock::duration d) {
    us.push_back(std::chrono::duration<double, std::micro>(d).count());
  }
  double Pct(double p) {
    if (us.empty()) return NAN;
    std::sort(us.begin(), us.end());
    return us[std::min(us.size() - 1, std::size_t(p / 100.0 * double(us.size())))];
  }
};

struct Counts {
  std::uint64_t sent = 0, received = 0, corrupt = 0, lost = 0;
  Rtts rtt;
};

// A message: sequence number, send time, then bytes that follow from both,
// so a reply that differs anywhere is counted as corrupted.
void fillMsg(std::uint8_t* p, std::uint64_t tag, std::uint64_t seq) {
  const std::uint64_t now = Clock::now().time_since_epoch().count();
  std::memcpy(p, &seq, 8);
  std::memcpy(p + 8, &now, 8);
  for (std::size_t i = 16; i < kMsg; ++i) p[i] = std::uint8_t(tag * 31 + seq * 7 + i);
}

// Bytes that differ from what was sent; rtt set from the echoed send time.
std::size_t checkMsg(const std::uint8_t* sent, const std::uint8_t* got) {
  std::size_t bad = 0;
  for (std::size_t i = 0; i < kMsg; ++i) bad += sent[i] != got[i];
  return bad;
}

Clock::duration sinceStamp(const std::uint8_t* msg) {
  std::int64_t t = 0;
  std::memcpy(&t, msg + 8, 8);
  return Clock::now() - Clock::time_point(Clock::duration(t));
}

std::string jsonNum(double v) {
  if (std::isnan(v)) return "null";
  char b[64];
  std::snprintf(b, sizeof b, "%.6g", v);
  return b;
}

// ---- a scripted agent: echoes every byte its public clients send ----

class Agent {
 public:
  Agent(asio::io_context& io, std::string name)
      : sock_(io), bell_(io.get_executor()), name_(name) {}

  // Connects, says Hello and opens the tunnels; ports in order.
  asio::awaitable<bool> Setup(std::uint16_t relayPort, const std::string& secret, int tcpTunnels,
                              bool udpTunnel, bool sink) {
    sink_ = sink;
    auto [ec] = co_await sock_.async_connect(tcp::endpoint(kLoopback, relayPort), net::use_tuple);
    if (ec) co_return fail("connect: " + ec.message());
    sock_.set_option(tcp::no_delay(true));
    proto::ClientMsg hello;
    hello.Hello = proto::Hello{proto::ProtoVersion, secret, name_};
    queue(hello);
    const int n = tcpTunnels + (udpTunnel ? 1 : 0);
    for (int t = 1; t <= n; ++t) {
      proto::ClientMsg open;
      open.OpenTunnel = proto::OpenTunnel{std::uint32_t(t), t > tcpTunnels ? "Udp" : "Tcp", 0};
      queue(open);
    }
    auto self = this;
    asio::co_spawn(
        sock_.get_executor(), [self] { return self->writeLoop(); }, asio::detached);
    bool ok = false;
    while (int(tcpPorts.size()) + (udpPort ? 1 : 0) < n) {
      auto m = co_await next();
      if (!m) co_return false;
      if (m->HelloOk) ok = true;
      if (m->HelloDeny) co_return fail("denied: " + m->HelloDeny->Reason);
      if (m->TunnelDeny) co_return fail("tunnel denied: " + m->TunnelDeny->Reason);
      if (m->TunnelOk) {
        const std::string& b = m->TunnelOk->Bound;
        const auto port = std::uint16_t(std::stoi(b.substr(b.rfind(':') + 1)));
        if (m->TunnelOk->Tid > std::uint32_t(tcpTunnels)) {
          udpPort = port;
        } else {
          tcpPorts.push_back(port);
        }
      }
    }
    co_return ok;
  }

  // Echoes until the socket closes; in sink mode counts the bytes instead.
  asio::awaitable<void> Serve() {
    if (sink_) {
      // Spliced to /dev/null through a pipe: the bytes never reach this
      // process, so the relay and not the driver is what the bulk case times.
      int pipe[2];
      if (::pipe2(pipe, O_NONBLOCK | O_CLOEXEC) != 0) co_return;
      ::fcntl(pipe[1], F_SETPIPE_SZ, kSpliceChunk);
      const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      sock_.non_blocking(true);
      for (;;) {
        const ssize_t n = ::splice(sock_.native_handle(), nullptr, pipe[1], nullptr, kSpliceChunk,
                                   SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n > 0) {
          wireBytes.fetch_add(std::size_t(n), std::memory_order_relaxed);
          for (ssize_t left = n; left > 0;) {
            const ssize_t m = ::splice(pipe[0], nullptr, null, nullptr, std::size_t(left), 0);
            if (m <= 0) break;
            left -= m;
          }
          continue;
        }
        if (n < 0 && errno == EAGAIN) {
          auto [ec] = co_await sock_.async_wait(tcp::socket::wait_read, net::use_tuple);
          if (!ec) continue;
        }
        break;
      }
      ::close(null);
      ::close(pipe[0]);
      ::close(pipe[1]);
      co_return;
    }
    for (;;) {
      auto m = co_await next();
      if (!m) co_return;
      proto::ClientMsg r;
      if (m->TcpData && m->TcpData->Data) {
        r.TcpData = proto::TcpData{m->TcpData->Conn, std::move(m->TcpData->Data)};
      } else if (m->UdpData) {
        r.UdpData = std::move(m->UdpData);
      } else if (m->Ping) {
        r.Pong = true;
      } else {
        continue;
      }
      queue(r);
    }
  }

  void Close() {
    asio::error_code ec;
    sock_.close(ec);
    bell_.Ring();
  }

  std::vector<std::uint16_t> tcpPorts;
  std::uint16_t udpPort = 0;
  std::atomic<std::uint64_t> wireBytes{0};
  std::string error;

 private:
  bool fail(const std::string& why) {
    error = name_ + ": " + why;
    return false;
  }

  void queue(const proto::ClientMsg& m) {
    if (out_.empty()) bell_.Ring();
    (void)proto::AppendFrame(out_, m);
  }

  asio::awaitable<void> writeLoop() {
    std::vector<std::uint8_t> writing;
    for (;;) {
      while (out_.empty() && sock_.is_open()) co_await bell_.Wait();
      if (!sock_.is_open()) co_return;
      std::swap(out_, writing);
      auto [ec, n] = co_await asio::async_write(sock_, asio::buffer(writing), net::use_tuple);
      writing.clear();
      if (ec) co_return;
    }
  }

  // The next message from the relay; nullopt when the connection ends.
  asio::awaitable<std::optional<proto::ServerMsg>> next() {
    for (;;) {
      auto scan = proto::ScanFrame(std::span(in_.data() + start_, end_ - start_));
      if (!scan) co_return std::nullopt;
      if (scan->kind != proto::FrameScan::NeedMore) {
        proto::ServerMsg m;
        auto st = proto::unmarshal(scan->body, m);
        start_ += 4 + scan->body.size();
        if (!st) co_return std::nullopt;
        co_return m;
      }
      if (start_ == end_) start_ = end_ = 0;
      if (in_.size() - end_ < 16384) {
        std::memmove(in_.data(), in_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
        in_.resize(std::max({in_.size(), end_ + 65536, scan->needed * 2}));
      }
      auto [ec, n] = co_await sock_.async_read_some(
          asio::buffer(in_.data() + end_, in_.size() - end_), net::use_tuple);
      end_ += n;
      if (ec) co_return std::nullopt;
    }
  }

  tcp::socket sock_;
  net::Doorbell bell_;
  std::string name_;
  bool sink_ = false;
  std::vector<std::uint8_t> out_;
  std::vector<std::uint8_t> in_ = std::vector<std::uint8_t>(65536);
  std::size_t start_ = 0, end_ = 0;
};

// ---- the load case ----

struct LoadArgs {
  int agents = 200, tunnels = 5, conns = 20000, active = 500, udp = 100;
  double rate = 20, udpRate = 60, idle = 10, seconds = 30;
};

struct Load {
  asio::io_context io{1};
  // The scripted agents run on a thread of their own, as an agent is a
  // process of its own: the clients' turn does not delay their echo.
  asio::io_context agentIo{1};
  LoadArgs a;
  std::uint16_t relayPort = 0;
  std::string secret;
  int relayPid = 0;
  std::vector<std::unique_ptr<Agent>> agents;
  std::vector<std::uint16_t> tcpPorts, udpPorts;
  Clock::time_point windowStart = Clock::time_point::max(), windowEnd = Clock::time_point::max();
  bool stop = false;
  int established = 0, connectFailed = 0, firstEchoBad = 0;
  Counts tunnelTcp, directTcp, tunnelUdp, directUdp;
  std::vector<tcp::socket> held;  // idle connections, kept open until the end

  bool inWindow(Clock::time_point t) const { return t >= windowStart && t < windowEnd; }

  asio::awaitable<void> wait(Clock::duration d) {
    asio::steady_timer t(io, d);
    co_await t.async_wait(net::use_tuple);
  }

  // One connection: a first echo proves the path; an active one then sends a
  // message at rate until the end and waits for each reply.
  asio::awaitable<void> tcpClient(std::uint16_t port, std::uint64_t tag, bool active, Counts& c,
                                  int* slots) {
    tcp::socket s(io);
    auto [ec] = co_await s.async_connect(tcp::endpoint(kLoopback, port), net::use_tuple);
    std::uint8_t msg[kMsg], got[kMsg];
    bool good = !ec;
    if (good) {
      s.set_option(tcp::no_delay(true));
      fillMsg(msg, tag, 0);
      auto [we, wn] = co_await asio::async_write(s, asio::buffer(msg), net::use_tuple);
      auto [re, rn] = co_await asio::async_read(s, asio::buffer(got), net::use_tuple);
      good = !we && !re;
      if (good && checkMsg(msg, got) != 0) ++firstEchoBad;
    }
    if (&c == &tunnelTcp) good ? ++established : ++connectFailed;
    if (slots != nullptr) ++*slots;
    if (!good) co_return;
    if (!active) {
      held.push_back(std::move(s));
      co_return;
    }
    const auto period =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / a.rate));
    // Spread the first sends over one period, so ticks do not come in waves.
    auto next = Clock::now() + Clock::duration(Clock::duration::rep(tag * 7919 % period.count()));
    asio::steady_timer t(io);
    for (std::uint64_t seq = 1; !stop; ++seq) {
      t.expires_at(next);
      co_await t.async_wait(net::use_tuple);
      if (stop) break;
      // A tick missed while this process waited for a CPU is skipped, not
      // made up in a burst, as a game would.
      next = std::max(next + period, Clock::now());
      fillMsg(msg, tag, seq);
      const bool counted = inWindow(Clock::now());
      auto [we, wn] = co_await asio::async_write(s, asio::buffer(msg), net::use_tuple);
      // A reply that does not come within 2 s is lost (TCP cannot drop it
      // quietly: the relay would have reset the connection).
      asio::steady_timer limit(io, std::chrono::seconds(2));
      limit.async_wait([&s](const asio::error_code& e) {
        if (!e) s.cancel();
      });
      auto [re, rn] = co_await asio::async_read(s, asio::buffer(got), net::use_tuple);
      limit.cancel();
      if (!counted) {
        if (we || re) break;
        continue;
      }
      ++c.sent;
      if (we || re) {
        ++c.lost;
        break;
      }
      ++c.received;
      c.corrupt += checkMsg(msg, got);
      c.rtt.Add(sinceStamp(got));
    }
  }

  // One UDP peer at udpRate; replies are matched by sequence number.
  asio::awaitable<void> udpPeer(std::uint16_t port, std::uint64_t tag, Counts& c) {
    udp::socket s(io, udp::endpoint(kLoopback, 0));
    bigBuffers(s);
    s.connect(udp::endpoint(kLoopback, port));
    auto self = this;
    auto recv = [self, &s, &c, tag]() -> asio::awaitable<void> {
      std::uint8_t got[kMsg + 1], want[kMsg];
      for (;;) {
        auto [ec, n] = co_await s.async_receive(asio::buffer(got), net::use_tuple);
        if (ec) co_return;
        std::uint64_t seq = 0;
        std::memcpy(&seq, got, 8);
        // Only replies to messages sent inside the window count (sent was
        // counted then); the send time is in the message.
        std::int64_t t = 0;
        std::memcpy(&t, got + 8, 8);
        if (!self->inWindow(Clock::time_point(Clock::duration(t)))) continue;
        ++c.received;
        std::memcpy(want, got, 16);
        for (std::size_t i = 16; i < kMsg; ++i) want[i] = std::uint8_t(tag * 31 + seq * 7 + i);
        c.corrupt += n == kMsg ? checkMsg(want, got) : kMsg;
        c.rtt.Add(sinceStamp(got));
      }
    };
    asio::co_spawn(io, recv, asio::detached);
    const auto period =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / a.udpRate));
    auto next = Clock::now() + Clock::duration(Clock::duration::rep(tag * 7919 % period.count()));
    asio::steady_timer t(io);
    std::uint8_t msg[kMsg];
    for (std::uint64_t seq = 1; !stop; ++seq) {
      t.expires_at(next);
      co_await t.async_wait(net::use_tuple);
      // A tick missed while this process waited for a CPU is skipped, not
      // made up in a burst, as a game would.
      next = std::max(next + period, Clock::now());
      fillMsg(msg, tag, seq);
      if (inWindow(Clock::now())) ++c.sent;
      auto [ec, n] = co_await s.async_send(asio::buffer(msg), net::use_tuple);
      (void)ec;
      (void)n;
    }
    co_await wait(std::chrono::seconds(1));  // the last replies
    asio::error_code ec;
    s.close(ec);
  }

  asio::awaitable<void> tcpEcho(tcp::acceptor& acc) {
    for (;;) {
      auto [ec, s] = co_await acc.async_accept(net::use_tuple);
      if (ec) co_return;
      asio::co_spawn(
          acc.get_executor(),
          [s = std::move(s)]() mutable -> asio::awaitable<void> {
            s.set_option(tcp::no_delay(true));
            std::uint8_t buf[4096];
            for (;;) {
              auto [re, n] = co_await s.async_read_some(asio::buffer(buf), net::use_tuple);
              if (re) co_return;
              auto [we, wn] = co_await asio::async_write(s, asio::buffer(buf, n), net::use_tuple);
              if (we) co_return;
            }
          },
          asio::detached);
    }
  }

  // Drains every datagram waiting at each wake-up: one receive per turn of
  // a busy loop would let a queue build that the tunnel path does not have.
  asio::awaitable<void> udpEcho(udp::socket& s) {
    std::uint8_t buf[2048];
    s.non_blocking(true);
    for (;;) {
      auto [ec] = co_await s.async_wait(udp::socket::wait_read, net::use_tuple);
      if (ec) co_return;
      for (;;) {
        udp::endpoint from;
        asio::error_code re, we;
        const std::size_t n = s.receive_from(asio::buffer(buf), from, 0, re);
        if (re) break;
        s.send_to(asio::buffer(buf, n), from, 0, we);
      }
    }
  }

  static void print(const std::string& kind, const std::string& fields) {
    std::printf("{\"case\": \"%s\", %s}\n", kind.c_str(), fields.c_str());
    std::fflush(stdout);
  }

  static std::string counts(Counts& c) {
    return "\"sent\": " + std::to_string(c.sent) + ", \"received\": " + std::to_string(c.received) +
           ", \"lost\": " + std::to_string(c.lost + (c.sent - std::min(c.sent, c.received))) +
           ", \"corrupt_bytes\": " + std::to_string(c.corrupt) +
           ", \"p50_us\": " + jsonNum(c.rtt.Pct(50)) + ", \"p99_us\": " + jsonNum(c.rtt.Pct(99));
  }

  asio::awaitable<void> run() {
    // Direct paths: echo services measured beside the tunnel. They run on the
    // agents' thread, where the tunnel's echo runs, so that both paths wake
    // the same threads but for the relay: the difference is the relay's.
    tcp::acceptor echoAcc(agentIo, tcp::endpoint(kLoopback, 0));
    udp::socket echoUdp(agentIo, udp::endpoint(kLoopback, 0));
    bigBuffers(echoUdp);
    asio::co_spawn(agentIo, tcpEcho(echoAcc), asio::detached);
    asio::co_spawn(agentIo, udpEcho(echoUdp), asio::detached);

    // 1. Agents, one at a time: the relay holds strangers from one address
    // to a few dozen at once.
    auto t0 = Clock::now();
    const ProcStat bare = readProc(relayPid);
    auto agentWork = asio::make_work_guard(agentIo);
    std::thread agentThread([this] { agentIo.run(); });
    for (int i = 0; i < a.agents; ++i) {
      agents.push_back(std::make_unique<Agent>(agentIo, "load-" + std::to_string(i)));
      Agent& ag = *agents.back();
      if (!co_await asio::co_spawn(agentIo, ag.Setup(relayPort, secret, a.tunnels - 1, true, false),
                                   asio::use_awaitable)) {
        agentWork.reset();
        agentIo.stop();
        agentThread.join();
        std::fprintf(stderr, "relay_load: agent %d: %s\n", i, ag.error.c_str());
        co_return;
      }
      for (auto p : ag.tcpPorts) tcpPorts.push_back(p);
      udpPorts.push_back(ag.udpPort);
      asio::co_spawn(
          agentIo, [&ag] { return ag.Serve(); }, asio::detached);
    }
    const double agentsSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
    std::fprintf(stderr, "relay_load: %d agents with %d tunnels each in %.1f s\n", a.agents,
                 a.tunnels, agentsSeconds);

    // 2. Idle: every agent connected, no traffic.
    co_await wait(std::chrono::seconds(1));
    const ProcStat idle0 = readProc(relayPid);
    co_await wait(
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(a.idle)));
    const ProcStat idle1 = readProc(relayPid);
    print("idle", "\"agents\": " + std::to_string(a.agents) + ", \"seconds\": " + jsonNum(a.idle) +
                      ", \"relay_cpu_pct\": " +
                      jsonNum(100.0 * (idle1.cpuSeconds - idle0.cpuSeconds) / a.idle) +
                      ", \"relay_rss_kib\": " + std::to_string(idle1.rssKib) +
                      ", \"relay_bare_rss_kib\": " + std::to_string(bare.rssKib));

    // 3. Public connections, a bounded number connecting at once.
    t0 = Clock::now();
    const int direct = std::min(a.active, 200);
    const auto echoPort = echoAcc.local_endpoint().port();
    int slots = 512;
    for (int i = 0; i < a.conns; ++i) {
      while (slots == 0) co_await wait(std::chrono::milliseconds(1));
      --slots;
      const auto port = tcpPorts[std::size_t(i) % tcpPorts.size()];
      asio::co_spawn(io, tcpClient(port, std::uint64_t(i), i < a.active, tunnelTcp, &slots),
                     asio::detached);
    }
    while (established + connectFailed < a.conns) co_await wait(std::chrono::milliseconds(5));
    const double connectSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
    for (int i = 0; i < direct; ++i) {
      asio::co_spawn(io, tcpClient(echoPort, std::uint64_t(i), true, directTcp, nullptr),
                     asio::detached);
    }
    for (int i = 0; i < a.udp; ++i) {
      asio::co_spawn(io, udpPeer(udpPorts[std::size_t(i) % udpPorts.size()], i, tunnelUdp),
                     asio::detached);
    }
    for (int i = 0; i < std::min(a.udp, 50); ++i) {
      asio::co_spawn(io, udpPeer(echoUdp.local_endpoint().port(), i, directUdp), asio::detached);
    }
    co_await wait(std::chrono::seconds(2));  // every sender ticking
    const ProcStat loaded = readProc(relayPid);
    print("connections",
          "\"conns\": " + std::to_string(a.conns) + ", \"established\": " +
              std::to_string(established) + ", \"failed\": " + std::to_string(connectFailed) +
              ", \"first_echo_corrupt\": " + std::to_string(firstEchoBad) + ", \"seconds\": " +
              jsonNum(connectSeconds) + ", \"per_s\": " + jsonNum(a.conns / connectSeconds) +
              ", \"relay_rss_kib\": " + std::to_string(loaded.rssKib) +
              ", \"relay_idle_rss_kib\": " + std::to_string(idle1.rssKib) +
              ", \"rss_per_conn_kib\": " +
              jsonNum(double(loaded.rssKib - idle1.rssKib) / std::max(1, established)));

    // 4. The measured window: game traffic on every path at once.
    windowStart = Clock::now();
    const ProcStat w0 = readProc(relayPid), self0 = readProc(getpid());
    co_await wait(
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(a.seconds)));
    windowEnd = Clock::now();
    const ProcStat w1 = readProc(relayPid), self1 = readProc(getpid());
    co_await wait(std::chrono::seconds(2));  // replies to the last messages
    stop = true;
    co_await wait(std::chrono::milliseconds(1200));
    const double cpu = 100.0 * (w1.cpuSeconds - w0.cpuSeconds) / a.seconds;
    print("game", "\"active\": " + std::to_string(a.active) + ", \"rate\": " + jsonNum(a.rate) +
                      ", \"udp_peers\": " + std::to_string(a.udp) + ", \"udp_rate\": " +
                      jsonNum(a.udpRate) + ", \"seconds\": " + jsonNum(a.seconds) +
                      ", \"relay_cpu_pct\": " + jsonNum(cpu) + ", \"driver_cpu_pct\": " +
                      jsonNum(100.0 * (self1.cpuSeconds - self0.cpuSeconds) / a.seconds) +
                      ", \"relay_rss_kib\": " + std::to_string(w1.rssKib));
    print("tcp-rtt\", \"path\": \"tunnel", counts(tunnelTcp));
    print("tcp-rtt\", \"path\": \"direct", counts(directTcp));
    print("udp-rtt\", \"path\": \"tunnel", counts(tunnelUdp));
    print("udp-rtt\", \"path\": \"direct", counts(directUdp));

    for (auto& s : held) s.close();
    asio::post(agentIo, [this] {
      for (auto& ag : agents) ag->Close();
      agentIo.stop();
    });
    agentWork.reset();
    agentThread.join();
    echoAcc.close();
    echoUdp.close();
    io.stop();
  }
};

// ---- the bulk case: streams one way, public client -> relay -> agent ----

int bulk(std::uint16_t relayPort, const std::string& secret, int relayPid, int streams,
         double seconds) {
  // Two loops here, so the driver is no tighter a bottleneck than the relay.
  constexpr int kLoops = 2;
  std::vector<std::unique_ptr<asio::io_context>> ios;
  for (int i = 0; i < kLoops; ++i) ios.push_back(std::make_unique<asio::io_context>(1));
  std::vector<std::unique_ptr<Agent>> agents;
  std::atomic<bool> stop{false};
  std::atomic<int> ready{0}, failed{0};
  const int pattern = ::memfd_create("bulk-pattern", MFD_CLOEXEC);
  {
    const std::vector<std::uint8_t> bytes(kPatternSize, 0x5a);
    if (pattern < 0 || ::write(pattern, bytes.data(), bytes.size()) != ssize_t(bytes.size())) {
      std::fprintf(stderr, "relay_load: pattern file: %s\n", std::strerror(errno));
      return 1;
    }
  }
  for (int i = 0; i < streams; ++i) {
    asio::io_context& io = *ios[std::size_t(i) % kLoops];
    agents.push_back(std::make_unique<Agent>(io, "bulk-" + std::to_string(i)));
  }
  // Agents one after the other, so that the relay deals them to its loops in turn.
  for (int i = 0; i < streams; ++i) {
    asio::io_context& io = *ios[std::size_t(i) % kLoops];
    Agent& ag = *agents[std::size_t(i)];
    bool ok = false;
    asio::co_spawn(io, ag.Setup(relayPort, secret, 1, false, true),
                   [&](std::exception_ptr e, bool r) {
                     ok = !e && r;
                     io.stop();  // the agent's writer keeps the loop busy
                   });
    io.restart();
    io.run();
    if (!ok) {
      std::fprintf(stderr, "relay_load: %s\n", ag.error.c_str());
      return 1;
    }
  }
  for (int i = 0; i < streams; ++i) {
    asio::io_context& io = *ios[std::size_t(i) % kLoops];
    Agent& ag = *agents[std::size_t(i)];
    asio::co_spawn(
        io, [&ag] { return ag.Serve(); }, asio::detached);
    asio::co_spawn(
        io,
        [&io, &ag, &stop, &ready, &failed, pattern]() -> asio::awaitable<void> {
          tcp::socket s(io);
          auto [ec] =
              co_await s.async_connect(tcp::endpoint(kLoopback, ag.tcpPorts[0]), net::use_tuple);
          if (ec) {
            ++failed;
            co_return;
          }
          ++ready;
          // sendfile from the pattern file: the kernel hands its pages on
          // without a copy through this process.
          s.non_blocking(true);
          off_t off = 0;
          while (!stop) {
            const ssize_t n = ::sendfile(s.native_handle(), pattern, &off, kPatternSize - off);
            if (n > 0) {
              if (off == off_t(kPatternSize)) off = 0;
              continue;
            }
            if (n < 0 && errno == EAGAIN) {
              auto [we] = co_await s.async_wait(tcp::socket::wait_write, net::use_tuple);
              if (!we) continue;
            }
            co_return;
          }
        },
        asio::detached);
  }
  std::vector<std::thread> threads;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& io : ios) {
    io->restart();
    guards.push_back(asio::make_work_guard(*io));
    threads.emplace_back([p = io.get()] { p->run(); });
  }
  auto total = [&] {
    std::uint64_t b = 0;
    for (auto& ag : agents) b += ag->wireBytes.load(std::memory_order_relaxed);
    return b;
  };
  std::this_thread::sleep_for(std::chrono::seconds(1));  // windows and buffers filled
  const auto b0 = total();
  const ProcStat p0 = readProc(relayPid), d0 = readProc(getpid());
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const auto b1 = total();
  const ProcStat p1 = readProc(relayPid), d1 = readProc(getpid());
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  stop = true;
  for (int i = 0; i < streams; ++i) {
    Agent* ag = agents[std::size_t(i)].get();
    asio::post(*ios[std::size_t(i) % kLoops], [ag] { ag->Close(); });
  }
  guards.clear();
  for (auto& io : ios) io->stop();
  for (auto& t : threads) t.join();
  ::close(pattern);
  std::printf(
      "{\"case\": \"bulk\", \"streams\": %d, \"connected\": %d, \"seconds\": %s, \"bps\": %s, "
      "\"relay_cpu_pct\": %s, \"driver_cpu_pct\": %s}\n",
      streams, ready.load(), jsonNum(s).c_str(), jsonNum(double(b1 - b0) * 8 / s).c_str(),
      jsonNum(100.0 * (p1.cpuSeconds - p0.cpuSeconds) / s).c_str(),
      jsonNum(100.0 * (d1.cpuSeconds - d0.cpuSeconds) / s).c_str());
  return failed > 0 ? 1 : 0;
}

std::map<std::string, double> keyValues(int argc, char** argv, int first) {
  std::map<std::string, double> kv;
  for (int i = first; i < argc; ++i) {
    std::string s = argv[i];
    auto eq = s.find('=');
    if (eq == std::string::npos) continue;
    kv[s.substr(0, eq)] = std::stod(s.substr(eq + 1));
  }
  return kv;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s load|bulk RELAY_PORT SECRET RELAY_PID [key=value...]\n",
                 argv[0]);
    return 2;
  }
  // Every connection is a descriptor: take all the system allows.
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  const std::string mode = argv[1];
  const auto port = std::uint16_t(std::stoi(argv[2]));
  const std::string secret = argv[3];
  const int pid = std::stoi(argv[4]);
  auto kv = keyValues(argc, argv, 5);
  auto get = [&](const char* k, double d) { return kv.count(k) ? kv[k] : d; };
  if (mode == "bulk") return bulk(port, secret, pid, int(get("streams", 8)), get("seconds", 10));
  if (mode != "load") return 2;
  Load l;
  l.relayPort = port;
  l.secret = secret;
  l.relayPid = pid;
  l.a.agents = int(get("agents", l.a.agents));
  l.a.tunnels = std::max(2, int(get("tunnels", l.a.tunnels)));
  l.a.conns = int(get("conns", l.a.conns));
  l.a.active = std::min(l.a.conns, int(get("active", l.a.active)));
  l.a.rate = get("rate", l.a.rate);
  l.a.udp = int(get("udp", l.a.udp));
  l.a.udpRate = get("udp_rate", l.a.udpRate);
  l.a.idle = get("idle", l.a.idle);
  l.a.seconds = get("seconds", l.a.seconds);
  asio::co_spawn(l.io, l.run(), [](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        std::fprintf(stderr, "relay_load: %s\n", x.what());
      }
    }
  });
  l.io.run();
  return l.established == l.a.conns ? 0 : 1;
}
