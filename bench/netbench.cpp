// Traffic tool of the comparison harness (bench/run): echo services and the
// measuring clients. Plain POSIX sockets and epoll on one thread, so the tool
// itself costs the same whichever path (tunnel, direct, socat chain) it drives.
// Every measuring command prints one JSON object on standard output.
//
//   netbench tcp-echo PORT              TCP echo on 127.0.0.1:PORT
//   netbench udp-echo PORT              UDP echo on 127.0.0.1:PORT
//   netbench pingpong COUNT SIZE ADDR...  round trips, the paths taking turns
//   netbench udp-game ADDR PEERS RATE SECONDS SIZE
//   netbench udp-flood ADDR STEP_MS MAX_PPS
//   netbench many ADDR CONNS BYTES LIMIT_S
//   netbench stall-service PORT PAUSE_S  TCP service for the stall case
//   netbench stall TCP_ADDR UDP_ADDR BYTES PAUSE_S PEERS RATE
//
// ADDR is HOST:PORT (IPv4 literal).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Reads errno, so it has to be called right after the failing call, before anything else can
// change errno.
[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "netbench: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

// Steady-clock nanoseconds from an arbitrary epoch: only differences between readings, and the
// absolute timerfd deadlines in runUdp, are meaningful.
std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

sockaddr_in parseAddr(const std::string& s) {
  auto colon = s.rfind(':');
  if (colon == std::string::npos) {
    std::fprintf(stderr, "netbench: bad address %s\n", s.c_str());
    std::exit(2);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(s.substr(colon + 1))));
  if (inet_pton(AF_INET, s.substr(0, colon).c_str(), &a.sin_addr) != 1) {
    std::fprintf(stderr, "netbench: bad address %s\n", s.c_str());
    std::exit(2);
  }
  return a;
}

sockaddr_in loopback(int port) {
  return parseAddr("127.0.0.1:" + std::to_string(port));
}

void setNonBlocking(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}
void setNoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void raiseFdLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// Nearest-rank percentile; it sorts v in place. With 200 samples, p99 takes index ceil(198) - 1 =
// 197, and p50 of 5 samples takes index ceil(2.5) - 1 = 2, the middle one.
double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t i =
      static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size()))) - 1;
  return v[std::min(i, v.size() - 1)];
}

// The byte at offset i of connection c's stream: differs per connection, so
// bytes delivered to the wrong connection are caught too.
inline std::uint8_t patternByte(std::uint32_t c, std::size_t i) {
  // Eight consecutive offsets share one mixed 64-bit word and each takes one byte of it: offset 13
  // uses word 13 / 8 = 1 and bits 40 to 47 (13 % 8 = 5).
  std::uint64_t x = (static_cast<std::uint64_t>(c) << 32) ^ (i / 8);
  x *= 0x9E3779B97F4A7C15ull;
  x ^= x >> 29;
  return static_cast<std::uint8_t>(x >> (8 * (i % 8)));
}

// ---- echo services ----

int tcpEcho(int port) {
  // One process serves every connection on a single epoll loop, level-triggered, so a socket that
  // still has data or room is reported again on the next wait.
  raiseFdLimit();
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = loopback(port);
  if (bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("bind");
  // "ready" is printed only after bind and listen, so a harness that waits for it can connect at
  // once.
  if (listen(lfd, 4096) != 0) die("listen");
  setNonBlocking(lfd);
  int ep = epoll_create1(0);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = lfd;
  epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
  std::printf("ready\n");
  std::fflush(stdout);

  // Unsent bytes per connection; reading pauses while some wait.
  struct Conn {
    std::vector<char> pending;
    std::size_t off = 0;
    bool eof = false;
  };
  std::unordered_map<int, Conn> conns;
  std::vector<char> buf(64 * 1024);
  std::vector<epoll_event> evs(256);
  auto closeConn = [&](int fd) {
    epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
    close(fd);
    conns.erase(fd);
  };
  auto watch = [&](int fd, bool wantWrite) {
    epoll_event e{};
    e.events = wantWrite ? EPOLLOUT : EPOLLIN;
    e.data.fd = fd;
    epoll_ctl(ep, EPOLL_CTL_MOD, fd, &e);
  };
  for (;;) {
    int n = epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), -1);
    if (n < 0 && errno == EINTR) continue;
    for (int i = 0; i < n; ++i) {
      int fd = evs[i].data.fd;
      if (fd == lfd) {
        // The listener is non-blocking, so this loop takes every queued connection and stops at
        // the first failing accept4 once the backlog is empty.
        for (;;) {
          int c = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK);
          if (c < 0) break;
          setNoDelay(c);
          // Default-constructs the connection's state: nothing pending, offset 0.
          conns[c];
          epoll_event e{};
          e.events = EPOLLIN;
          e.data.fd = c;
          epoll_ctl(ep, EPOLL_CTL_ADD, c, &e);
        }
        continue;
      }
      auto it = conns.find(fd);
      if (it == conns.end()) continue;
      Conn& c = it->second;
      // A connection with pending bytes is here because of EPOLLOUT: it sends the rest, stays in
      // write mode while anything remains, and goes back to reading once it has flushed.
      if (c.off < c.pending.size()) {
        ssize_t w = write(fd, c.pending.data() + c.off, c.pending.size() - c.off);
        if (w < 0 && errno != EAGAIN) {
          closeConn(fd);
          continue;
        }
        if (w > 0) c.off += static_cast<std::size_t>(w);
        if (c.off < c.pending.size()) continue;
        c.pending.clear();
        c.off = 0;
        if (c.eof) {
          closeConn(fd);  // everything echoed and the peer ended: done
          continue;
        }
        watch(fd, false);
        continue;
      }
      ssize_t r = read(fd, buf.data(), buf.size());
      // End of stream while nothing is pending: everything read has already been echoed, so the
      // connection can close.
      if (r == 0) {
        closeConn(fd);
        continue;
      }
      if (r < 0) {
        if (errno != EAGAIN) closeConn(fd);
        continue;
      }
      ssize_t w = write(fd, buf.data(), static_cast<std::size_t>(r));
      if (w < 0 && errno != EAGAIN) {
        closeConn(fd);
        continue;
      }
      if (w < 0) w = 0;
      // A partial echo keeps the unsent tail. Reading 64 KiB and writing 40 KiB keeps 24 KiB and
      // switches the socket to EPOLLOUT.
      if (w < r) {
        c.pending.assign(buf.data() + w, buf.data() + r);
        c.off = 0;
        watch(fd, true);
      }
    }
  }
}

int udpEcho(int port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  // 4 MiB socket buffers (4 << 20) let bursts queue instead of being dropped before the loop gets
  // to them.
  int big = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  sockaddr_in a = loopback(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("bind");
  std::printf("ready\n");
  std::fflush(stdout);
  std::vector<char> buf(65536);
  for (;;) {
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n < 0) continue;
    // Each datagram goes back to its own sender's address, so every client socket gets its own
    // echoes; failed receives and sends are ignored.
    sendto(fd, buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
  }
}

// ---- TCP request/response ----

// All n bytes through io (read or write); false when the stream ends or fails.
template <class Io, class Byte>
bool ioAll(Io io, int fd, Byte* p, std::size_t n) {
  // A return of 0 (end of stream for read) or -1 both stop the loop, so a short transfer is
  // reported as false and never retried.
  while (n > 0) {
    ssize_t k = io(fd, p, n);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}
bool writeAll(int fd, const char* p, std::size_t n) {
  return ioAll(::write, fd, p, n);
}
bool readAll(int fd, char* p, std::size_t n) {
  return ioAll(::read, fd, p, n);
}

// Round trips on one connection per address; the paths take turns, one
// round trip each, so load elsewhere on the machine touches them alike. One
// JSON line per address, in the order given.
int pingpong(const std::vector<std::string>& addrs, int count, int size) {
  std::vector<int> fds;
  for (const auto& addr : addrs) {
    sockaddr_in a = parseAddr(addr);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect");
    setNoDelay(fd);
    fds.push_back(fd);
  }
  std::vector<char> out(static_cast<std::size_t>(size)), in(out.size());
  std::vector<std::vector<double>> rtt(fds.size());
  for (auto& r : rtt) r.reserve(static_cast<std::size_t>(count));
  // Warm-up round trips are run but not recorded: count 1000 gives 1000 / 10 + 1 = 101, and any
  // count from 1990 up gives the cap of 200.
  const int warm = std::min(200, count / 10 + 1);
  for (int i = 0; i < warm + count; ++i) {
    for (std::size_t p = 0; p < fds.size(); ++p) {
      // The payload changes with the round and the path, so a stale reply, or a reply from another
      // path, fails the comparison below.
      for (std::size_t k = 0; k < out.size(); ++k)
        out[k] = static_cast<char>(i + static_cast<int>(k + p));
      auto t0 = nowNs();
      if (!writeAll(fds[p], out.data(), out.size()) || !readAll(fds[p], in.data(), in.size())) {
        std::fprintf(stderr, "netbench: pingpong: %s: connection lost after %d round trips\n",
                     addrs[p].c_str(), i);
        return 1;
      }
      auto t1 = nowNs();
      if (in != out) {
        std::fprintf(stderr, "netbench: pingpong: %s: reply differs at round trip %d\n",
                     addrs[p].c_str(), i);
        return 1;
      }
      // Round-trip time is stored in microseconds (ns / 1000).
      if (i >= warm) rtt[p].push_back(static_cast<double>(t1 - t0) / 1000.0);
    }
  }
  for (std::size_t p = 0; p < fds.size(); ++p) {
    close(fds[p]);
    double sum = 0;
    for (double v : rtt[p]) sum += v;
    // The mean is taken before percentile sorts the samples; the order does not matter to either.
    double mean = sum / static_cast<double>(rtt[p].size());
    double p50 = percentile(rtt[p], 50), p99 = percentile(rtt[p], 99);
    std::printf("{\"count\": %zu, \"p50_us\": %.2f, \"p99_us\": %.2f, \"mean_us\": %.2f}\n",
                rtt[p].size(), p50, p99, mean);
  }
  return 0;
}

// ---- UDP ----

// A datagram carries: peer index (4), sequence (4), send time in ns (8).
struct Stamp {
  // Copied raw with memcpy into the datagram's first bytes: 4 + 4 + 8 with no padding, so it takes
  // 16 bytes. The echo brings it back unchanged, and the receiver works out the round trip from
  // sentNs.
  std::uint32_t peer;
  std::uint32_t seq;
  std::int64_t sentNs;
};

struct UdpPeers {
  std::vector<int> fds;
  int ep = -1;
  std::unordered_map<int, std::uint32_t> index;

  // n UDP sockets, each connected to the same target but bound to its own local port, so the far
  // end sees n separate peers. All are watched by one epoll set; the index map records each
  // socket's position.
  UdpPeers(const sockaddr_in& to, int n) {
    ep = epoll_create1(0);
    for (int i = 0; i < n; ++i) {
      int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
      int big = 1 << 20;
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
      if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) die("connect");
      epoll_event e{};
      e.events = EPOLLIN;
      e.data.fd = fd;
      epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
      index[fd] = static_cast<std::uint32_t>(i);
      fds.push_back(fd);
    }
  }
  // The sockets and the epoll descriptor are closed together when the set goes out of scope.
  ~UdpPeers() {
    for (int fd : fds) close(fd);
    close(ep);
  }
};

// Sends datagrams on a schedule and collects the echoes. due(k) is the time of
// datagram k (ns from the start), sent by peer k % peers. Returns the round
// trips of the echoes received (µs) and counts sends.
struct UdpRun {
  std::uint64_t sent = 0;
  // sent counts every attempt, failed sends included, so loss derived from sent and received also
  // covers sendErrors.
  std::uint64_t received = 0;
  std::uint64_t sendErrors = 0;
  std::vector<double> rtt;
  double seconds = 0;
};

template <class Due>
UdpRun runUdp(UdpPeers& peers, std::uint64_t total, Due due, int size, int drainMs) {
  UdpRun run;
  run.rtt.reserve(total);
  // The timer shares the peers' epoll set, so one wait wakes for the next scheduled send, for an
  // echo, or for the end of the drain.
  int tfd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK);
  epoll_event te{};
  te.events = EPOLLIN;
  te.data.fd = tfd;
  epoll_ctl(peers.ep, EPOLL_CTL_ADD, tfd, &te);
  std::vector<char> buf(std::max<int>(size, static_cast<int>(sizeof(Stamp))));
  std::vector<char> in(65536);
  std::vector<epoll_event> evs(128);
  const std::int64_t start = nowNs();
  const std::size_t n = peers.fds.size();
  std::uint64_t next = 0;
  std::int64_t endNs = -1;
  auto arm = [&](std::int64_t atNs) {
    itimerspec its{};
    // Absolute CLOCK_MONOTONIC time, split into seconds and nanoseconds: 2500000000 ns becomes 2 s
    // and 500000000 ns.
    its.it_value.tv_sec = atNs / 1000000000;
    its.it_value.tv_nsec = atNs % 1000000000;
    timerfd_settime(tfd, TFD_TIMER_ABSTIME, &its, nullptr);
  };
  // CLOCK_MONOTONIC and steady_clock agree on Linux.
  for (;;) {
    std::int64_t now = nowNs();
    // Sends every datagram that is due by now, so a late wakeup makes up the lost time in a burst
    // rather than pushing the schedule back.
    while (next < total && start + due(next) <= now) {
      Stamp s{static_cast<std::uint32_t>(next % n), static_cast<std::uint32_t>(next), nowNs()};
      std::memcpy(buf.data(), &s, sizeof s);
      if (send(peers.fds[next % n], buf.data(), static_cast<std::size_t>(size), 0) < 0)
        ++run.sendErrors;
      ++run.sent;
      ++next;
    }
    // After the last send the run waits up to drainMs for echoes, and stops earlier once every
    // sent datagram has come back.
    if (next == total && endNs < 0) endNs = nowNs() + std::int64_t{drainMs} * 1000000;
    if (endNs >= 0 && (nowNs() >= endNs || run.received == run.sent)) break;
    // Wakes at the next datagram's due time or at the drain deadline; the 1000 ms epoll timeout is
    // only a backstop.
    arm(endNs >= 0 ? endNs : start + due(next));
    int k = epoll_wait(peers.ep, evs.data(), static_cast<int>(evs.size()), 1000);
    for (int i = 0; i < k; ++i) {
      int fd = evs[i].data.fd;
      if (fd == tfd) {
        // Empties the timer's expiry count so that the level-triggered descriptor stops reporting.
        std::uint64_t x;
        (void)!read(tfd, &x, sizeof x);
        continue;
      }
      for (;;) {
        // Drains the socket until recv returns less than a full Stamp, which includes -1 once the
        // non-blocking socket is empty.
        ssize_t r = recv(fd, in.data(), in.size(), 0);
        if (r < static_cast<ssize_t>(sizeof(Stamp))) break;
        Stamp s;
        std::memcpy(&s, in.data(), sizeof s);
        if (s.sentNs < start) continue;  // a late echo of an earlier run
        run.rtt.push_back(static_cast<double>(nowNs() - s.sentNs) / 1000.0);
        ++run.received;
      }
    }
  }
  run.seconds = static_cast<double>(nowNs() - start) / 1e9;
  close(tfd);
  return run;
}

int udpGame(const std::string& addr, int npeers, int rate, double seconds, int size) {
  UdpPeers peers(parseAddr(addr), npeers);
  // Datagrams are spread evenly over all peers: rate 50 with 4 peers for 10 seconds gives a 5 ms
  // interval and 2000 datagrams, datagram k going from peer k % 4 at k * 5 ms.
  const double interval = 1e9 / (static_cast<double>(rate) * npeers);
  const auto total = static_cast<std::uint64_t>(seconds * rate * npeers);
  // A first datagram per peer opens its path; not counted.
  UdpRun warm = runUdp(
      peers, static_cast<std::uint64_t>(npeers), [](std::uint64_t) { return 0; }, size, 1000);
  (void)warm;
  UdpRun run = runUdp(
      peers, total,
      [&](std::uint64_t k) { return static_cast<std::int64_t>(static_cast<double>(k) * interval); },
      size, 1000);
  const double loss = run.sent ? 100.0 * static_cast<double>(run.sent - run.received) /
                                     static_cast<double>(run.sent)
                               : 0;
  std::printf(
      "{\"sent\": %llu, \"received\": %llu, \"loss_pct\": %.3f, \"p50_us\": %.2f, \"p99_us\": "
      "%.2f, "
      "\"send_errors\": %llu}\n",
      static_cast<unsigned long long>(run.sent), static_cast<unsigned long long>(run.received),
      loss, percentile(run.rtt, 50), percentile(run.rtt, 99),
      static_cast<unsigned long long>(run.sendErrors));
  return 0;
}

// Raises the rate step by step (each step lasts stepMs) until a step loses
// datagrams, then narrows between the last clean and the first lossy rate.
int udpFlood(const std::string& addr, int stepMs, int maxPps) {
  // Fixed for every step: 16 peers, each sending 100-byte datagrams.
  const int npeers = 16, size = 100;
  UdpPeers peers(parseAddr(addr), npeers);
  runUdp(
      peers, npeers, [](std::uint64_t) { return 0; }, size, 1000);
  auto tryRate = [&](int pps, UdpRun& out) {
    const double interval = 1e9 / pps;
    // One step is pps datagrams per second for stepMs: 4000 pps for 2000 ms sends 8000 datagrams
    // 250 µs apart, then drains for 500 ms.
    const auto total = static_cast<std::uint64_t>(static_cast<double>(pps) * stepMs / 1000.0);
    out = runUdp(
        peers, total,
        [&](std::uint64_t k) {
          return static_cast<std::int64_t>(static_cast<double>(k) * interval);
        },
        size, 500);
    // A step is clean only when every datagram sent, failed sends included, came back.
    return out.received == out.sent;
  };
  int good = 0, bad = 0;
  UdpRun run;
  std::string steps;
  // Doubles from 2000 pps (2000, 4000, 8000, ...) up to maxPps. If no step loses anything, bad
  // stays 0 and is printed as first_lossy_pps 0.
  for (int pps = 2000; pps <= maxPps; pps *= 2) {
    bool clean = tryRate(pps, run);
    char line[96];
    std::snprintf(line, sizeof line, "%s[%d, %llu]", steps.empty() ? "" : ", ", pps,
                  static_cast<unsigned long long>(run.sent - run.received));
    steps += line;
    if (!clean) {
      bad = pps;
      break;
    }
    good = pps;
  }
  if (bad != 0) {
    // At most three halvings, and only while the gap exceeds an eighth of the good rate. From
    // 16000 and 32000: the gap 16000 exceeds 2000, so 24000 is tried; if clean, the gap 8000
    // exceeds 3000, so 28000 is tried.
    for (int i = 0; i < 3 && bad - good > good / 8; ++i) {
      int mid = (good + bad) / 2;
      bool clean = tryRate(mid, run);
      char line[96];
      std::snprintf(line, sizeof line, ", [%d, %llu]", mid,
                    static_cast<unsigned long long>(run.sent - run.received));
      steps += line;
      (clean ? good : bad) = mid;
    }
  }
  std::printf("{\"max_lossless_pps\": %d, \"first_lossy_pps\": %d, \"steps\": [%s]}\n", good, bad,
              steps.c_str());
  return 0;
}

// ---- many connections ----

int many(const std::string& addr, int nconns, std::size_t bytes, double limitS) {
  raiseFdLimit();
  sockaddr_in a = parseAddr(addr);
  int ep = epoll_create1(0);
  struct Conn {
    int fd = -1;
    std::size_t sent = 0;
    std::size_t got = 0;
    bool done = false;
  };
  std::vector<Conn> conns(static_cast<std::size_t>(nconns));
  std::uint64_t corrupted = 0, failed = 0, finished = 0;
  auto t0 = Clock::now();
  // Every connection starts at once with a non-blocking connect; EINPROGRESS only means the
  // connect is still in progress.
  for (int i = 0; i < nconns; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0) die("socket");
    setNoDelay(fd);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS)
      die("connect");
    conns[static_cast<std::size_t>(i)].fd = fd;
    epoll_event e{};
    e.events = EPOLLIN | EPOLLOUT;
    // The event carries the connection's index rather than its descriptor, so conns is reached
    // without a map lookup.
    e.data.u32 = static_cast<std::uint32_t>(i);
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
  }
  std::vector<std::uint8_t> out(16384), in(65536);
  std::vector<epoll_event> evs(512);
  // The done flag makes finishing idempotent, so each connection is counted exactly once as
  // finished or as failed.
  auto finish = [&](Conn& c, bool ok) {
    if (c.done) return;
    c.done = true;
    ++(ok ? finished : failed);
    epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
    close(c.fd);
  };
  const auto deadline = t0 + std::chrono::duration<double>(limitS);
  while (finished + failed < static_cast<std::uint64_t>(nconns) && Clock::now() < deadline) {
    int k = epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 100);
    for (int j = 0; j < k; ++j) {
      std::uint32_t id = evs[j].data.u32;
      Conn& c = conns[id];
      if (c.done) continue;
      // While its bytes are not all sent, a connection writes at most 16 KiB of its own pattern on
      // each writable event, starting at the offset it has reached.
      if ((evs[j].events & EPOLLOUT) && c.sent < bytes) {
        std::size_t n = std::min(out.size(), bytes - c.sent);
        for (std::size_t i = 0; i < n; ++i) out[i] = patternByte(id, c.sent + i);
        ssize_t w = write(c.fd, out.data(), n);
        if (w < 0 && errno != EAGAIN) {
          finish(c, false);
          continue;
        }
        if (w > 0) c.sent += static_cast<std::size_t>(w);
        // Once everything is sent, EPOLLOUT is dropped, so level-triggered writability stops
        // waking the loop.
        if (c.sent == bytes) {
          epoll_event e{};
          e.events = EPOLLIN;
          e.data.u32 = id;
          epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &e);
        }
      }
      if (evs[j].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
        ssize_t r = read(c.fd, in.data(), in.size());
        if (r < 0 && errno == EAGAIN) continue;
        if (r <= 0) {
          // An early end: whatever did not come back counts as lost.
          corrupted += bytes - c.got;
          finish(c, false);
          continue;
        }
        for (ssize_t i = 0; i < r; ++i) {
          // Each received byte is checked against the pattern at its stream offset; a byte past
          // the expected total also counts as corrupted.
          if (c.got + static_cast<std::size_t>(i) >= bytes ||
              in[static_cast<std::size_t>(i)] !=
                  patternByte(id, c.got + static_cast<std::size_t>(i))) {
            ++corrupted;
          }
        }
        c.got += static_cast<std::size_t>(r);
        // A connection ends once it has received at least bytes, and succeeds only when the count
        // is exact.
        if (c.got >= bytes) finish(c, c.got == bytes);
      }
    }
  }
  // Connections still open at the deadline fail, and whatever they had not received counts as
  // corrupted.
  for (auto& c : conns) {
    if (!c.done) {
      corrupted += bytes - std::min(bytes, c.got);
      finish(c, false);
    }
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf(
      "{\"conns\": %d, \"finished\": %llu, \"failed\": %llu, \"corrupted_bytes\": %llu, "
      "\"seconds\": %.3f}\n",
      nconns, static_cast<unsigned long long>(finished), static_cast<unsigned long long>(failed),
      static_cast<unsigned long long>(corrupted), secs);
  // Exit status 0 only when every connection finished with intact data.
  return failed == 0 && corrupted == 0 ? 0 : 1;
}

// ---- stall isolation ----
//
// Two transfers that stall on purpose while UDP game traffic goes on beside
// them: the service stops reading an upload for PAUSE_S, and the client stops
// reading a download for PAUSE_S. A connection starts with one command byte
// ('U' upload into the service, 'D' download from it) and the size (u64).

constexpr std::uint32_t kUpStream = 1, kDownStream = 2;

// 64-bit hash of a byte sequence: xor each byte in, then multiply. It depends only on the bytes in
// order, so data hashed in chunks of any size gives the same value as the whole stream hashed at
// once.
struct Fnv {
  std::uint64_t h = 1469598103934665603ull;
  void add(const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  }
};

// Bounds every blocking call, so a transfer that never ends fails instead.
void setTimeouts(int fd, int seconds) {
  // With these timeouts a stalled read or write returns -1, which makes readAll, writeAll and
  // drainToEof report failure.
  timeval tv{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Reads until the peer's end of stream; false on an error (a reset).
bool drainToEof(int fd) {
  char b[4096];
  for (;;) {
    ssize_t r = read(fd, b, sizeof b);
    // Only a clean end of stream is true; a timeout from setTimeouts counts as an error as well.
    if (r == 0) return true;
    if (r < 0) return false;
  }
}

void fillPattern(std::vector<std::uint8_t>& buf, std::uint32_t stream, std::size_t at,
                 std::size_t n) {
  // Chunks filled from successive offsets join into exactly the stream that one fill from offset 0
  // would give.
  buf.resize(n);
  for (std::size_t i = 0; i < n; ++i) buf[i] = patternByte(stream, at + i);
}

void stallServe(int fd, int pauseS) {
  setTimeouts(fd, 120);
  std::uint8_t head[9];
  if (!readAll(fd, reinterpret_cast<char*>(head), sizeof head)) return (void)close(fd);
  std::uint64_t size = 0;
  // The size follows the command byte in the sender's own byte order, so client and service must
  // share one.
  std::memcpy(&size, head + 1, sizeof size);
  std::vector<std::uint8_t> buf(256 * 1024);
  if (head[0] == 'U') {
    // The stall: this service takes nothing for a while.
    std::this_thread::sleep_for(std::chrono::seconds(pauseS));
    Fnv h;
    for (std::uint64_t got = 0; got < size;) {
      ssize_t r = read(fd, buf.data(), std::min<std::uint64_t>(buf.size(), size - got));
      if (r <= 0) return (void)close(fd);
      h.add(buf.data(), static_cast<std::size_t>(r));
      got += static_cast<std::uint64_t>(r);
    }
    // The 8-byte hash goes back as the upload's acknowledgement, and the client compares it with
    // its own.
    writeAll(fd, reinterpret_cast<const char*>(&h.h), sizeof h.h);
  } else if (head[0] == 'D') {
    // The download streams the pattern for kDownStream, the one the client checks against.
    for (std::uint64_t sent = 0; sent < size;) {
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - sent));
      fillPattern(buf, kDownStream, sent, n);
      if (!writeAll(fd, reinterpret_cast<const char*>(buf.data()), n)) return (void)close(fd);
      sent += n;
    }
  }
  // An orderly end: wait for the client's, so unread bytes never turn it into a reset.
  shutdown(fd, SHUT_WR);
  drainToEof(fd);
  close(fd);
}

int stallService(int port, int pauseS) {
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = loopback(port);
  if (bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("bind");
  if (listen(lfd, 64) != 0) die("listen");
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    int c = accept(lfd, nullptr, nullptr);
    if (c < 0) continue;
    setNoDelay(c);
    // One detached thread per connection, so one paused transfer never holds up another.
    std::thread(stallServe, c, pauseS).detach();
  }
}

struct Transfer {
  bool hashEqual = false;
  // reset records whether the stream failed to end in an orderly way; error holds the reason for
  // the JSON output.
  bool reset = false;  // an error or an early end instead of an orderly close
  double seconds = 0;
  std::string error;
};

// Connects and sends the 9-byte header: the command byte, then the size. It returns the
// descriptor, or -1 with t.error set.
int dialStall(const sockaddr_in& to, char cmd, std::uint64_t size, Transfer& t) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    t.error = std::string("connect: ") + std::strerror(errno);
    close(fd);
    return -1;
  }
  setNoDelay(fd);
  setTimeouts(fd, 60);
  std::uint8_t head[9] = {static_cast<std::uint8_t>(cmd)};
  std::memcpy(head + 1, &size, sizeof size);
  if (!writeAll(fd, reinterpret_cast<const char*>(head), sizeof head)) {
    t.error = "the command did not go out";
    close(fd);
    return -1;
  }
  return fd;
}

void stallUpload(sockaddr_in to, std::uint64_t size, std::int64_t t0, Transfer& t) {
  int fd = dialStall(to, 'U', size, t);
  if (fd < 0) return;
  std::vector<std::uint8_t> buf;
  Fnv h;
  // Hashes every chunk as it is written, so the sender's hash covers exactly the bytes the service
  // should read.
  for (std::uint64_t sent = 0; sent < size;) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(256 * 1024, size - sent));
    fillPattern(buf, kUpStream, sent, n);
    h.add(buf.data(), n);
    if (!writeAll(fd, reinterpret_cast<const char*>(buf.data()), n)) {
      t.reset = true;
      t.error = std::string("upload: ") + std::strerror(errno);
      close(fd);
      return;
    }
    sent += n;
  }
  std::uint64_t theirs = 0;
  if (!readAll(fd, reinterpret_cast<char*>(&theirs), sizeof theirs)) {
    t.reset = true;
    t.error = "upload: no hash from the service";
    close(fd);
    return;
  }
  t.hashEqual = theirs == h.h;
  // The upload's time runs from the shared start t0 to the moment the service's hash arrives.
  t.seconds = static_cast<double>(nowNs() - t0) / 1e9;
  shutdown(fd, SHUT_WR);
  // Sends its own end, then waits for the service's, so that no unread bytes turn the close into a
  // reset.
  t.reset = !drainToEof(fd);
  close(fd);
}

void stallDownload(sockaddr_in to, std::uint64_t size, int pauseS, std::int64_t t0, Transfer& t) {
  int fd = dialStall(to, 'D', size, t);
  if (fd < 0) return;
  // The stall: this client takes nothing for a while.
  std::this_thread::sleep_for(std::chrono::seconds(pauseS));
  std::vector<std::uint8_t> buf(256 * 1024), want;
  Fnv got, expect;
  std::uint64_t n = 0;
  for (;;) {
    ssize_t r = read(fd, buf.data(), buf.size());
    if (r < 0) {
      t.reset = true;
      t.error = std::string("download: ") + std::strerror(errno);
      break;
    }
    if (r == 0) break;
    // Hashes the expected pattern for the same offsets alongside what arrives, whatever sizes the
    // reads return.
    fillPattern(want, kDownStream, n, static_cast<std::size_t>(r));
    got.add(buf.data(), static_cast<std::size_t>(r));
    expect.add(want.data(), want.size());
    n += static_cast<std::uint64_t>(r);
  }
  t.seconds = static_cast<double>(nowNs() - t0) / 1e9;
  // Matching needs both the full size and equal hashes; a stream that ended short fails even if
  // its prefix was right.
  t.hashEqual = n == size && got.h == expect.h;
  if (!t.reset && n != size) t.error = "download: ended after " + std::to_string(n) + " bytes";
  close(fd);
}

int stall(const std::string& tcpAddr, const std::string& udpAddr, std::uint64_t size, int pauseS,
          int npeers, int rate) {
  const sockaddr_in tcpTo = parseAddr(tcpAddr);
  UdpPeers peers(parseAddr(udpAddr), npeers);
  // A first 100-byte datagram from each peer, as in udp-game, before the measured traffic starts.
  runUdp(
      peers, static_cast<std::uint64_t>(npeers), [](std::uint64_t) { return 0; }, 100, 1000);
  Transfer up, down;
  const std::int64_t t0 = nowNs();
  std::thread upT(stallUpload, tcpTo, size, t0, std::ref(up));
  std::thread downT(stallDownload, tcpTo, size, pauseS, t0, std::ref(down));
  // Game traffic for as long as both stalls last.
  const double interval = 1e9 / (static_cast<double>(rate) * npeers);
  // The UDP run lasts pauseS: pause 10 with rate 60 and 8 peers sends 4800 datagrams about 2.08 ms
  // apart, while both transfers are stalled.
  const auto total = static_cast<std::uint64_t>(static_cast<double>(pauseS) * rate * npeers);
  UdpRun run = runUdp(
      peers, total,
      [&](std::uint64_t k) { return static_cast<std::int64_t>(static_cast<double>(k) * interval); },
      100, 1000);
  // Both transfers may outlast the UDP run, so the results wait for both threads.
  upT.join();
  downT.join();
  const double loss = run.sent ? 100.0 * static_cast<double>(run.sent - run.received) /
                                     static_cast<double>(run.sent)
                               : 0;
  auto err = [](const Transfer& t) {
    // JSON null for no error, otherwise the message in quotes.
    return t.error.empty() ? std::string("null") : "\"" + t.error + "\"";
  };
  std::printf(
      "{\"bytes\": %llu, \"pause_s\": %d, \"udp_sent\": %llu, \"udp_loss_pct\": %.3f, "
      "\"udp_p50_us\": %.2f, "
      "\"udp_p99_us\": %.2f, \"up_s\": %.3f, \"down_s\": %.3f, \"up_hash_equal\": %s, "
      "\"down_hash_equal\": %s, "
      "\"resets\": %d, \"up_error\": %s, \"down_error\": %s}\n",
      static_cast<unsigned long long>(size), pauseS, static_cast<unsigned long long>(run.sent),
      loss, percentile(run.rtt, 50), percentile(run.rtt, 99), up.seconds, down.seconds,
      up.hashEqual ? "true" : "false", down.hashEqual ? "true" : "false",
      static_cast<int>(up.reset) + static_cast<int>(down.reset), err(up).c_str(),
      err(down).c_str());
  // Success needs both hashes to match and neither transfer to end in a reset.
  return up.hashEqual && down.hashEqual && !up.reset && !down.reset ? 0 : 1;
}

int usage() {
  std::fprintf(stderr,
               "usage: netbench tcp-echo PORT | udp-echo PORT | pingpong COUNT SIZE ADDR... |\n"
               "       udp-game ADDR PEERS RATE SECONDS SIZE | udp-flood ADDR STEP_MS MAX_PPS |\n"
               "       many ADDR CONNS BYTES LIMIT_S | stall-service PORT PAUSE_S |\n"
               "       stall TCP_ADDR UDP_ADDR BYTES PAUSE_S PEERS RATE\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.empty()) return usage();
  const std::string& cmd = a[0];
  // Each command needs exactly its own argument count; anything else falls through to usage and
  // exit status 2.
  if (cmd == "tcp-echo" && a.size() == 2) return tcpEcho(std::stoi(a[1]));
  if (cmd == "udp-echo" && a.size() == 2) return udpEcho(std::stoi(a[1]));
  if (cmd == "pingpong" && a.size() >= 4) {
    // Every argument from the fourth on is an address, one path each.
    return pingpong(std::vector<std::string>(a.begin() + 3, a.end()), std::stoi(a[1]),
                    std::stoi(a[2]));
  }
  if (cmd == "udp-game" && a.size() == 6) {
    return udpGame(a[1], std::stoi(a[2]), std::stoi(a[3]), std::stod(a[4]), std::stoi(a[5]));
  }
  if (cmd == "udp-flood" && a.size() == 4) return udpFlood(a[1], std::stoi(a[2]), std::stoi(a[3]));
  if (cmd == "many" && a.size() == 5)
    return many(a[1], std::stoi(a[2]), std::stoul(a[3]), std::stod(a[4]));
  if (cmd == "stall-service" && a.size() == 3)
    return stallService(std::stoi(a[1]), std::stoi(a[2]));
  if (cmd == "stall" && a.size() == 7) {
    return stall(a[1], a[2], std::stoull(a[3]), std::stoi(a[4]), std::stoi(a[5]), std::stoi(a[6]));
  }
  return usage();
}
