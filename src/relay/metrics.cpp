/*
 * Builds the relay's metrics page in the Prometheus text format and serves it over a small
 * HTTP/1.1 listener. Agent and Tunnel hand out shared series from two maps whose size is bounded:
 * when a map is full, a series held by nothing but the map is evicted, otherwise the new name
 * shares an overflow series labelled kOther. Render writes the relay-wide families first, then the
 * per-agent and per-tunnel ones under mu_. ServeMetrics accepts connections and hands each to
 * serveOne, which reads one request head, answers once and then drains until the client closes or
 * the deadline passes.
 */
#include "relay/metrics.h"

#include <algorithm>
#include <fstream>

#include "common/text.h"
#include "net/deadline.h"
#include "net/socket.h"

#ifdef _WIN32
#include <windows.h>
// psapi.h needs windows.h first.
#include <psapi.h>
#else
#include <dirent.h>
#include <unistd.h>
#endif

namespace corvale::relay {
namespace {

// The label value of the overflow series that names past the limits share.
constexpr std::string_view kOther = "_other";
// Bytes of one escaped label value; LabelValue stops before the piece that would cross it.
constexpr std::size_t kLabelMax = 64;
// A request head longer than this is answered with 431.
constexpr std::size_t kRequestMax = 4096;
constexpr auto kDeadline = std::chrono::seconds(5);  // for the whole exchange
constexpr std::size_t kConnectionsMax = 32;

// Render pairs refusals_[i] and resets_[i] with these names by index, so each list must follow its
// enum's order; the static_asserts below check only the counts.
constexpr const char* kRefusalCauses[] = {"unauthenticated", "unauthenticated_source",
                                          "conns_per_address", "tunnel_request"};
constexpr const char* kResetCauses[] = {"client_not_reading", "agent_flow", "agent_gone"};
static_assert(std::size(kRefusalCauses) == static_cast<std::size_t>(Metrics::Refusal::kCount));
static_assert(std::size(kResetCauses) == static_cast<std::size_t>(Metrics::Reset::kCount));

// Lines of one metric family: its HELP and TYPE once, then its samples.
class Page {
 public:
  // Sets the name that the following Sample calls print, so every Sample belongs to the last
  // Family written.
  void Family(std::string_view name, std::string_view type, std::string_view help) {
    name_ = name;
    out_ += "# HELP ";
    out_ += name;
    out_ += ' ';
    out_ += help;
    out_ += "\n# TYPE ";
    out_ += name;
    out_ += ' ';
    out_ += type;
    out_ += '\n';
  }
  // labels: already in the form k="v",k="v" (values escaped), or empty.
  void Sample(std::uint64_t v, std::string_view labels = {}) {
    out_ += name_;
    if (!labels.empty()) {
      out_ += '{';
      out_ += labels;
      out_ += '}';
    }
    out_ += ' ';
    out_ += std::to_string(v);
    out_ += '\n';
  }
  // Moves the page out; called once, when the page is complete.
  std::string Take() { return std::move(out_); }

 private:
  std::string name_;
  std::string out_;
};

// label("cause", "agent_flow") gives cause="agent_flow"; the value is inserted as it is, so it
// must already be escaped.
std::string label(std::string_view key, std::string_view escapedValue) {
  std::string s(key);
  s += "=\"";
  s += escapedValue;
  s += '"';
  return s;
}

// Takes the place of one series nobody holds any more; false when every
// series is still in use.
template <typename Map>
bool evictUnused(Map& m) {
  for (auto it = m.begin(); it != m.end(); ++it) {
    // A use count of one means only the map holds the series, so no session or tunnel will add to
    // it again; the first such entry in map order is dropped with its counts.
    if (it->second.use_count() == 1) {
      m.erase(it);
      return true;
    }
  }
  return false;
}

}  // namespace

// Escapes backslash, double quote and newline as the text format requires and replaces invalid
// UTF-8 with the replacement character. Pieces are added whole, so an escape is never cut: 63
// bytes followed by a quote would need 65, so the result stops at 63.
std::string LabelValue(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const DecodedRune d = DecodeRune(s, i);
    std::string piece;
    if (!d.valid) {
      AppendRune(piece, kReplacementChar);
    } else if (d.rune == '\\') {
      piece = "\\\\";
    } else if (d.rune == '"') {
      piece = "\\\"";
    } else if (d.rune == '\n') {
      piece = "\\n";
    } else {
      piece = s.substr(i, d.size);
    }
    if (out.size() + piece.size() > kLabelMax) break;
    out += piece;
    i += d.size;
  }
  return out;
}

// Series are keyed by the escaped, shortened name, so two names that agree in their first 64
// escaped bytes share one series.
std::shared_ptr<SeriesStats> Metrics::Agent(std::string_view name) {
  const std::string key = LabelValue(name);
  std::lock_guard lock(mu_);
  if (auto it = agents_.find(key); it != agents_.end()) return it->second;
  std::string_view use = key;
  // An existing _other entry is not counted against maxAgents_: with a limit of 100 and _other
  // present, the map holds 101 entries before it counts as full. A name that escapes to _other
  // always lands in the overflow series.
  if (key != kOther && agents_.size() >= maxAgents_ + agents_.count(std::string(kOther)) &&
      !evictUnused(agents_)) {
    use = kOther;
  }
  // For the overflow label the slot may already exist, and every caller that lands here then
  // shares that one series.
  auto& slot = agents_[std::string(use)];
  if (!slot) {
    slot = std::make_shared<SeriesStats>();
    slot->label = use;
  }
  return slot;
}

std::shared_ptr<SeriesStats> Metrics::Tunnel(const SeriesStats& agent, std::string_view proto,
                                             std::uint16_t port) {
  // The key uses the agent series' label, so tunnels of agents pooled under _other are listed
  // under that agent label too.
  TunnelKey key{agent.label, std::string(proto), std::to_string(port)};
  std::lock_guard lock(mu_);
  if (auto it = tunnels_.find(key); it != tunnels_.end()) return it->second;
  // Only the port is replaced, so the overflow entries can take the map past maxTunnels_, by at
  // most one per agent series and protocol.
  if (tunnels_.size() >= maxTunnels_ && !evictUnused(tunnels_)) {
    // The agent's own overflow series: at most one per agent series and
    // protocol, and agent series are bounded.
    std::get<2>(key) = kOther;
  }
  auto& slot = tunnels_[key];
  if (!slot) slot = std::make_shared<SeriesStats>();
  return slot;
}

// The relay-wide values are read before mu_ is taken; only the two series maps need it.
std::string Metrics::Render() const {
  Page p;
  p.Family("corvale_relay_agents_connected", "gauge", "Agents connected and authenticated.");
  p.Sample(agents.Get());
  p.Family("corvale_relay_tunnels_open", "gauge", "Public TCP and UDP ports open for agents.");
  p.Sample(tunnels.Get());
  p.Family("corvale_relay_public_connections_open", "gauge", "Public TCP connections open.");
  p.Sample(connsOpen.Get());
  p.Family("corvale_relay_public_connections_accepted_total", "counter",
           "Public TCP connections accepted and announced to an agent.");
  p.Sample(connsAccepted.Get());
  p.Family("corvale_relay_bytes_total", "counter",
           "Payload bytes carried, TCP and UDP, by direction.");
  p.Sample(bytesToAgent.Get(), R"(direction="public_to_agent")");
  p.Sample(bytesToPublic.Get(), R"(direction="agent_to_public")");
  p.Family("corvale_relay_handshakes_total", "counter",
           "Agents that proved the secret (ok) or were turned away at the handshake or Hello "
           "(failed).");
  p.Sample(handshakesOk.Get(), R"(result="ok")");
  p.Sample(handshakesFailed.Get(), R"(result="failed")");
  p.Family("corvale_relay_refusals_total", "counter",
           "Connections and requests refused, by cause.");
  for (std::size_t i = 0; i < refusals_.size(); ++i) {
    p.Sample(refusals_[i].Get(), label("cause", kRefusalCauses[i]));
  }
  p.Family("corvale_relay_resets_total", "counter", "Public TCP connections reset, by cause.");
  for (std::size_t i = 0; i < resets_.size(); ++i) {
    p.Sample(resets_[i].Get(), label("cause", kResetCauses[i]));
  }
  p.Family("corvale_relay_queued_bytes", "gauge",
           "Bytes waiting to be written towards agents and towards public clients.");
  p.Sample(queuedToAgent.Get(), R"(towards="agent")");
  p.Sample(queuedToPublic.Get(), R"(towards="public")");
  p.Family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
  p.Sample(ResidentBytes());
  p.Family("process_open_fds", "gauge", "Number of open file descriptors.");
  p.Sample(OpenDescriptors());

  // Held to the end, so Agent and Tunnel cannot add or evict series while the maps are walked.
  std::lock_guard lock(mu_);
  auto perAgent = [&](std::string_view name, std::string_view type, std::string_view help,
                      auto sample) {
    p.Family(name, type, help);
    for (const auto& [agent, s] : agents_) sample(label("agent", agent), *s);
  };
  perAgent("corvale_relay_agent_bytes_total", "counter", "Payload bytes carried per agent name.",
           [&](const std::string& l, const SeriesStats& s) {
             p.Sample(s.toAgent.Get(), l + R"(,direction="public_to_agent")");
             p.Sample(s.toPublic.Get(), l + R"(,direction="agent_to_public")");
           });
  perAgent("corvale_relay_agent_tunnels_open", "gauge", "Tunnels open per agent name.",
           [&](const std::string& l, const SeriesStats& s) { p.Sample(s.tunnelsOpen.Get(), l); });
  perAgent("corvale_relay_agent_connections_open", "gauge",
           "Public TCP connections open per agent name.",
           [&](const std::string& l, const SeriesStats& s) { p.Sample(s.connsOpen.Get(), l); });

  auto perTunnel = [&](std::string_view name, std::string_view type, std::string_view help,
                       auto sample) {
    p.Family(name, type, help);
    for (const auto& [key, s] : tunnels_) {
      const auto& [agent, proto, port] = key;
      sample(label("agent", agent) + "," + label("proto", proto) + "," + label("port", port), *s);
    }
  };
  perTunnel("corvale_relay_tunnel_bytes_total", "counter",
            "Payload bytes carried per tunnel (agent name, protocol, public port).",
            [&](const std::string& l, const SeriesStats& s) {
              p.Sample(s.toAgent.Get(), l + R"(,direction="public_to_agent")");
              p.Sample(s.toPublic.Get(), l + R"(,direction="agent_to_public")");
            });
  perTunnel("corvale_relay_tunnel_connections_accepted_total", "counter",
            "Public TCP connections accepted per tunnel.",
            [&](const std::string& l, const SeriesStats& s) { p.Sample(s.accepted.Get(), l); });
  perTunnel("corvale_relay_tunnel_connections_open", "gauge",
            "Public TCP connections open per tunnel.",
            [&](const std::string& l, const SeriesStats& s) { p.Sample(s.connsOpen.Get(), l); });
  return p.Take();
}

#ifdef _WIN32
// The working set and the handle count stand in for the two process values on Windows; either is 0
// when its call fails.
std::uint64_t ResidentBytes() {
  PROCESS_MEMORY_COUNTERS pmc{};
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc)) return 0;
  return pmc.WorkingSetSize;
}
std::uint64_t OpenDescriptors() {
  DWORD n = 0;
  if (!GetProcessHandleCount(GetCurrentProcess(), &n)) return 0;
  return n;
}
#else
std::uint64_t ResidentBytes() {
  // The second field of statm is the resident size in pages: 2000 pages of 4096 bytes give
  // 8192000.
  std::ifstream f("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  if (!(f >> size >> resident)) return 0;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}
std::uint64_t OpenDescriptors() {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return 0;
  std::uint64_t n = 0;
  while (const dirent* e = ::readdir(d)) {
    // Skips the "." and ".." entries.
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n > 0 ? n - 1 : 0;  // less the one opendir holds
}
#endif

namespace {

// Connection: close tells the client the answer ends with the stream.
std::string response(std::string_view status, std::string_view type, std::string_view body) {
  std::string r = "HTTP/1.1 ";
  r += status;
  r += "\r\nContent-Type: ";
  r += type;
  r += "\r\nContent-Length: " + std::to_string(body.size());
  r += "\r\nConnection: close\r\n\r\n";
  r += body;
  return r;
}

// The reply to a request head ("GET /metrics HTTP/1.1\r\n...").
std::string answer(std::string_view head, const Metrics& m) {
  // Without a CRLF the whole head is taken as the request line.
  const auto lineEnd = head.find("\r\n");
  const std::string_view line = head.substr(0, lineEnd);
  const auto sp1 = line.find(' ');
  // When there is no first space, npos is passed on and the search also returns npos, so the check
  // below catches both.
  const auto sp2 = line.find(' ', sp1 == std::string_view::npos ? sp1 : sp1 + 1);
  // "GET /metrics HTTP/1.1" has spaces at 3 and 12 and a version starting "HTTP/1.". The target is
  // checked before the method, so POST to another path gets 404 and POST to /metrics gets 405.
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos ||
      line.substr(sp2 + 1).rfind("HTTP/1.", 0) != 0) {
    return response("400 Bad Request", "text/plain; charset=utf-8", "bad request\n");
  }
  const std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  // A query string is ignored: "/metrics?x=1" is served as "/metrics".
  target = target.substr(0, target.find('?'));
  if (target != "/metrics") {
    return response("404 Not Found", "text/plain; charset=utf-8", "not found\n");
  }
  if (method != "GET") {
    return response("405 Method Not Allowed", "text/plain; charset=utf-8", "use GET\n");
  }
  return response("200 OK", "text/plain; version=0.0.4; charset=utf-8", m.Render());
}

asio::awaitable<void> serveOne(asio::ip::tcp::socket sock, const Metrics& m,
                               std::shared_ptr<std::size_t> live) {
  // A client that is slow to ask or to read the answer loses its connection.
  net::Deadline deadline(sock.get_executor(), kDeadline, [&sock] {
    asio::error_code ec;
    sock.close(ec);
  });
  std::string head;
  std::array<char, 1024> chunk;
  std::string reply;
  while (head.find("\r\n\r\n") == std::string::npos) {
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(chunk), net::use_tuple);
    // Bytes of a read are kept before its error is checked; a read error ends the connection with
    // no reply.
    head.append(chunk.data(), n);
    if (ec) {
      --*live;
      co_return;
    }
    // Checked after each read, so the head can grow past kRequestMax by up to one chunk before the
    // 431 is sent.
    if (head.size() > kRequestMax) {
      reply = response("431 Request Header Fields Too Large", "text/plain; charset=utf-8",
                       "request too large\n");
      break;
    }
  }
  if (reply.empty()) reply = answer(head, m);
  auto [ec, n] = co_await asio::async_write(sock, asio::buffer(reply), net::use_tuple);
  (void)n;
  // The client reads to our end of stream. Whatever it sent beyond the head
  // is read and dropped until it closes too (or the deadline passes): closing
  // with bytes unread would reset the connection and could cut the answer.
  if (!ec) sock.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  while (!ec) std::tie(ec, n) = co_await sock.async_read_some(asio::buffer(chunk), net::use_tuple);
  // Each path out of serveOne lowers the count exactly once: the read error above, or here.
  --*live;
}

}  // namespace

asio::awaitable<void> ServeMetrics(asio::ip::tcp::acceptor& acc, const Metrics& m) {
  // Shared with every serveOne coroutine, which lowers it when its connection ends.
  auto live = std::make_shared<std::size_t>(0);
  asio::steady_timer backoff(acc.get_executor());
  for (;;) {
    auto [ec, sock] = co_await acc.async_accept(net::use_tuple);
    // Closing the acceptor or cancelling the accept ends the loop.
    if (ec == asio::error::operation_aborted || !acc.is_open()) co_return;
    if (ec) {
      // Out of descriptors and the like: try again shortly instead of spinning.
      backoff.expires_after(std::chrono::milliseconds(100));
      co_await backoff.async_wait(net::use_tuple);
      continue;
    }
    if (*live >= kConnectionsMax) continue;  // the socket closes as it goes
    ++*live;
    asio::error_code ignored;
    sock.set_option(asio::ip::tcp::no_delay(true), ignored);
    // serveOne keeps a reference to m, so the metrics must outlive every connection still being
    // served.
    asio::co_spawn(acc.get_executor(), serveOne(std::move(sock), m, live), asio::detached);
  }
}

}  // namespace corvale::relay
