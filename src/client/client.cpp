// Client object, status and activity log, and the connection loop with the
// Hello exchange.
#include "client/client.h"

#include <ctime>
#include <optional>
#include <tuple>

#include <asio/co_spawn.hpp>
#include <asio/ip/host_name.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>

#include "client/core.h"
#include "common/base64.h"
#include "common/text.h"
#include "net/address.h"
#include "net/deadline.h"
#include "net/socket.h"

namespace corvale::client {

using detail::Core;

// Holds the Core that the connection loop, Send, Snapshot and Log share. ran makes Run usable
// once.
struct Client::Impl {
  explicit Impl(Config c) : core(std::move(c)) {}
  Core core;
  bool ran = false;
};

// The kDenied code lets callers test for a refusal without matching text.
Error deniedErr(std::string_view reason) {
  return Error("relay denied: " + std::string(reason), kDenied);
}

std::string String(ConnStatus s) {
  switch (s) {
    case StatusConnecting:
      return "connecting";
    case StatusConnected:
      return "connected";
    case StatusDenied:
      return "denied";
    default:
      return "disconnected";
  }
}

std::string formatLocalAddr(std::string_view addr) {
  for (std::string_view prefix : {"127.0.0.1:", "[::1]:", "localhost:"}) {
    if (addr.substr(0, prefix.size()) == prefix) {
      return ":" + std::string(addr.substr(prefix.size()));
    }
  }
  return std::string(addr);
}

// ---- Client ----

Client::Client(Config cfg) : impl_(std::make_unique<Impl>(std::move(cfg))) {}
Client::~Client() = default;

// An empty Name is filled from the machine's host name. If that lookup fails, the name stays empty
// and is sent as such in Hello.
std::shared_ptr<Client> Client::New(Config cfg) {
  if (cfg.Name.empty()) {
    asio::error_code ec;
    std::string name = asio::ip::host_name(ec);
    if (!ec) cfg.Name = name;
  }
  return std::shared_ptr<Client>(new Client(std::move(cfg)));
}

void Client::Send(Command cmd) {
  Core& c = impl_->core;
  {
    std::lock_guard lock(c.cmdMu);
    // Once kCmdCapacity commands are waiting, a new one is dropped and the caller gets no sign of
    // it.
    if (c.cmds.size() >= detail::kCmdCapacity) return;
    c.cmds.push_back(std::move(cmd));
  }
  // Wake the event loop; harmless when no session runs.
  asio::post(c.ioc, [&c] { c.commandHooks.Run(); });
}

// Copies relay, tunnels, logs, status and byte counts into a value the caller can keep. RelayHost
// is empty when cfg.Relay does not split into host and port. Each tunnel's live counters are laid
// over its copy under mu; a tunnel with no counters entry keeps its own values.
client::Snapshot Client::Snapshot() const {
  const Core& c = impl_->core;
  client::Snapshot s;
  s.RelayAddr = c.cfg.Relay;
  std::string port;
  if (!net::SplitHostPort(c.cfg.Relay, s.RelayHost, port)) s.RelayHost.clear();
  std::lock_guard lock(c.mu);
  s.Tunnels = c.tunnels;
  for (Tunnel& t : s.Tunnels) {
    auto it = c.counters.find(t.Tid);
    if (it == c.counters.end()) continue;
    // The loads are relaxed and each count is read on its own, so the figures need not agree at a
    // single instant.
    t.OpenConns = it->second->open.load(std::memory_order_relaxed);
    t.BytesUp = it->second->up.load(std::memory_order_relaxed);
    t.BytesDown = it->second->down.load(std::memory_order_relaxed);
  }
  s.Logs.assign(c.logs.begin(), c.logs.end());
  s.Status = c.status;
  s.StatusMsg = c.statusMsg;
  s.BytesUp = c.bytesUp.load(std::memory_order_relaxed);
  s.BytesDown = c.bytesDown.load(std::memory_order_relaxed);
  return s;
}

void Client::Log(std::string line) {
  impl_->core.log(std::move(line));
}

namespace detail {

namespace {

constexpr std::size_t kMaxLogLine = 1024;  // a hostile relay's texts stay bounded

// Gives the local time as HH:MM:SS for log prefixes, using each platform's reentrant localtime.
std::string clockNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace

// Clips the message to kMaxLogLine bytes and adds "...", prefixes the time, and keeps at most
// logLimit lines by dropping the oldest. It then wakes any waitLog callers.
void Core::log(std::string msg) {
  if (msg.size() > kMaxLogLine) {
    msg.resize(kMaxLogLine);
    msg += "...";
  }
  std::string line = clockNow() + " " + Sanitize(msg);
  std::lock_guard lock(mu);
  logs.push_back(std::move(line));
  while (logs.size() > logLimit) logs.pop_front();
  logged.notify_all();
}

// Blocks until pred holds for the log lines or limit passes, and returns pred's final result. pred
// runs under mu each time log notifies.
bool Core::waitLog(const std::function<bool(const std::deque<std::string>&)>& pred,
                   std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(mu);
  return logged.wait_for(lock, limit, [&] { return pred(logs); });
}

Core& Access::core(Client& c) {
  return c.impl_->core;
}

void Core::setStatus(ConnStatus s, std::string msg) {
  std::lock_guard lock(mu);
  status = s;
  statusMsg = Sanitize(msg);
}

// Records a dial error for tunnel tid, or clears it when err is empty, and copies it into that
// tunnel's DialError. Returns true only when tid newly enters dialFailed, so a run of failures is
// reported once. Clearing a tid that was never marked returns false and leaves tunnels untouched.
bool Core::setDialError(std::uint32_t tid, std::string err) {
  bool marked = false;
  if (err.empty()) {
    if (dialFailed.erase(tid) == 0) return false;
  } else {
    marked = dialFailed.insert(tid).second;
  }
  std::lock_guard lock(mu);
  for (auto& t : tunnels) {
    if (t.Tid == tid) {
      t.DialError = Sanitize(err);
      break;
    }
  }
  return marked;
}

std::optional<Command> Core::takeCommand() {
  std::lock_guard lock(cmdMu);
  if (cmds.empty()) return std::nullopt;
  std::optional<Command> cmd(std::move(cmds.front()));
  cmds.pop_front();
  return cmd;
}

// cancelled is set before the hooks run, so any coroutine a hook wakes already sees it.
void Core::cancel() {
  cancelled = true;
  cancelHooks.Run();
}

// Reads the port of a bound address. Returns nothing when the address cannot be split or has no
// port, and 0 when the port does not start with a digit or exceeds 65535. Otherwise it returns the
// leading digits: "h:99999" gives 0, and "h:80x" gives 80.
std::optional<std::uint16_t> portFromBound(std::string_view bound) {
  std::string host;
  std::string port;
  if (!net::SplitHostPort(bound, host, port) || port.empty()) return std::nullopt;
  std::uint32_t n = 0;
  std::size_t i = 0;
  for (; i < port.size() && port[i] >= '0' && port[i] <= '9'; ++i) {
    n = n * 10 + static_cast<std::uint32_t>(port[i] - '0');
    if (n > 65535) return 0;
  }
  if (i == 0) return 0;
  return static_cast<std::uint16_t>(n);
}

// Loops until the read-ahead buffer holds a whole frame. ScanFrame reports either Ready or how
// many bytes are still needed; in the latter case more is read from the socket, through link->Open
// on an encrypted link. Each successful read updates heard for SilenceWatch.
awaitable<Result<proto::ServerMsg>> FrameReader::Next(TcpSocket& sock) {
  for (;;) {
    auto scan = proto::ScanFrame(bytes.Data());
    if (!scan.ok()) co_return scan.error();
    if (scan->kind == proto::FrameScan::Ready) {
      proto::ServerMsg m;
      Status st = proto::unmarshal(scan->body, m);
      // The whole frame, its 4 bytes before the body included, is consumed before the unmarshal
      // result is checked, so a bad message is never scanned again.
      lastFrame = 4 + scan->body.size();
      bytes.Consume(lastFrame);
      if (!st.ok()) co_return st.error();
      // A Ping turns on the silence check: SilenceWatch does not close anything before the relay
      // has pinged.
      if (m.Ping) pinged = true;
      co_return m;
    }
    asio::error_code ec;
    if (link) {
      wire.resize(kReadAhead / 2);
      std::size_t n = 0;
      std::tie(ec, n) = co_await sock.async_read_some(asio::buffer(wire));
      // Decrypted straight into the read-ahead buffer. A message that fails
      // authentication ends the session here: nothing of it is committed.
      Result<std::size_t> opened =
          link->Open(std::span(wire.data(), n), bytes.Room(link->OpenBound(n)));
      if (!opened) co_return opened.error();
      bytes.Commit(*opened);
      // Bytes that arrived along with an error are still committed. The error is dropped so that
      // the loop scans those bytes before reading again.
      if (n > 0) ec = {};
    } else {
      ec = co_await bytes.Fill(sock, scan->needed);
    }
    if (ec) {
      if (ec == asio::error::eof) {
        // An EOF counts as clean only at a frame boundary with nothing held back by the link; a
        // partial frame turns it into kUnexpectedEOF.
        if (bytes.Data().empty() && (!link || link->Buffered() == 0))
          co_return Error(std::string(kRelayClosed), proto::kEOF);
        co_return Error(std::string(kRelayClosed) + " inside a frame", proto::kUnexpectedEOF);
      }
      co_return Error(net::ErrorText(ec));
    }
    heard = std::chrono::steady_clock::now();
  }
}

// Sends the pieces in one gather write, either as they are or sealed together into sealed, which
// the caller owns. A sealing failure is reported as asio::error::fault, so callers only ever see
// an error_code.
awaitable<asio::error_code> writeToRelay(TcpSocket& sock, proto::link::Transport* link,
                                         std::span<const proto::link::ByteView> pieces,
                                         proto::Bytes& sealed) {
  std::vector<asio::const_buffer> out;
  out.reserve(pieces.size());
  if (link) {
    Result<std::size_t> used = link->SealAll(pieces, sealed);
    if (!used) co_return asio::error::fault;
    out.push_back(asio::buffer(sealed.data(), *used));
  } else {
    for (auto p : pieces) out.push_back(asio::buffer(p.data(), p.size()));
  }
  auto [ec, n] = co_await asio::async_write(sock, out);
  (void)n;
  co_return ec;
}

namespace {

// Waits for d or the cancellation; false when cancelled.
awaitable<bool> sleepCtx(Core& c, std::chrono::steady_clock::duration d) {
  // A cancel that has already happened returns at once, without a timer.
  if (c.cancelled) co_return false;
  net::Timer t(co_await asio::this_coro::executor, d);
  auto stop = c.onCancel([&t] { t.cancel(); });
  co_await t.async_wait();
  co_return !c.cancelled;
}

// "45 s", or "1500 ms" for a limit that is not whole seconds.
std::string limitText(std::chrono::milliseconds d) {
  // Example: 45000 gives "45 s" and 1500 gives "1500 ms".
  const auto n = d.count();
  return n % 1000 == 0 ? std::to_string(n / 1000) + " s" : std::to_string(n) + " ms";
}

// Ends a session whose relay has gone quiet: once the relay has pinged, a
// stretch of `limit` with no byte from it closes the socket, which ends the
// reader and so the session. Bytes waiting in the socket count as heard, so
// an agent busy elsewhere never blames the relay for its own backlog.
class SilenceWatch {
 public:
  SilenceWatch(const asio::any_io_executor& ex, std::chrono::milliseconds limit,
               std::shared_ptr<FrameReader> reader, std::shared_ptr<TcpSocket> sock)
      : state_(std::make_shared<State>(ex, limit, std::move(reader), std::move(sock))) {
    Arm(state_, std::chrono::steady_clock::now() + limit);
  }
  ~SilenceWatch() {
    // over stops a callback that is already queued from closing the socket after the session has
    // ended. State is shared with the pending wait, so it outlives this object.
    state_->over = true;
    state_->timer.cancel();
  }
  SilenceWatch(const SilenceWatch&) = delete;
  SilenceWatch& operator=(const SilenceWatch&) = delete;
  bool fired() const { return state_->fired; }

 private:
  struct State {
    State(const asio::any_io_executor& ex, std::chrono::milliseconds l,
          std::shared_ptr<FrameReader> r, std::shared_ptr<TcpSocket> s)
        : timer(ex), limit(l), reader(std::move(r)), sock(std::move(s)) {}
    net::Timer timer;
    std::chrono::milliseconds limit;
    std::shared_ptr<FrameReader> reader;
    std::shared_ptr<TcpSocket> sock;
    bool over = false;
    bool fired = false;
  };

  // Each wakeup first counts unread socket bytes as heard, then arms again: for limit from now
  // while no Ping has come, or for heard + limit after one. Example: with a 45 s limit and the
  // last byte at t=10 s, a wakeup at t=40 s re-arms for t=55 s. If nothing arrives by then, the
  // socket is closed and fired is set.
  static void Arm(const std::shared_ptr<State>& st, std::chrono::steady_clock::time_point at) {
    st->timer.expires_at(at);
    st->timer.async_wait([st](asio::error_code ec) {
      if (ec || st->over) return;
      const auto now = std::chrono::steady_clock::now();
      asio::error_code ignored;
      if (st->sock->available(ignored) > 0) st->reader->heard = now;
      const auto due = st->reader->heard + st->limit;
      if (!st->reader->pinged || now < due) {
        Arm(st, st->reader->pinged ? due : now + st->limit);
        return;
      }
      st->fired = true;
      // Closing the socket makes the pending read in Next fail, which ends runEstablished;
      // runSession then reports the silence instead of that read error.
      st->sock->close(ignored);
    });
  }

  std::shared_ptr<State> state_;
};

// How one relay connection ended; denied holds the relay's reason when it
// refused the agent.
struct SessionEnd {
  // A default SessionEnd has an ok status and no denial, meaning a clean end or a cancel.
  SessionEnd() = default;
  SessionEnd(Status st, std::optional<std::string> deniedBy = std::nullopt)
      : status(std::move(st)), denied(std::move(deniedBy)) {}
  Status status;
  std::optional<std::string> denied;
};

// Hello exchange, then the established session. No error when cancelled.
// abortHello closes the socket on a cancel until the relay has answered.
// The encrypted link's handshake: the relay proves it holds the pinned key
// and that it knows the secret, which never travels. Bytes the relay sent
// after its reply are opened into the reader. A key mismatch, a wrong secret
// and an unknown version are final, as a HelloDeny is.
awaitable<SessionEnd> linkHandshake(Core& c, TcpSocket& sock, FrameReader& reader) {
  namespace link = proto::link;
  // A key that does not decode is reported as a denial, so connectionLoop stops instead of
  // retrying.
  auto key = DecodeKey32(c.cfg.RelayKey);
  if (!key) co_return SessionEnd{Error("bad relay key"), "bad relay key"};
  const std::string& id = c.cfg.InstanceId;
  auto init = link::Initiator::Start(
      *key, c.cfg.Secret, std::span(reinterpret_cast<const std::uint8_t*>(id.data()), id.size()));
  if (!init) co_return SessionEnd{init.error()};
  auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(init->Hello()));
  (void)wn;
  // Cancellation is checked before the write error, because a cancel closes the socket and the
  // write then fails.
  if (c.cancelled) co_return SessionEnd{};
  if (wec) co_return SessionEnd{Error(net::ErrorText(wec))};

  proto::Bytes in(4096);
  for (;;) {
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(in));
    if (c.cancelled) co_return SessionEnd{};
    // Feed runs before ec is checked, so bytes that came with an EOF are still used. Its result
    // tells how many of the n bytes belonged to the handshake.
    Result<std::size_t> used = init->Feed(std::span(in.data(), n));
    if (!used) {
      const Error& e = used.error();
      if (e.Is(link::kKeyMismatch))
        co_return SessionEnd{deniedErr("relay key mismatch"), "relay key mismatch"};
      if (e.Is(link::kWrongSecret)) co_return SessionEnd{deniedErr("wrong secret"), "wrong secret"};
      if (e.Is(link::kBadVersion)) co_return SessionEnd{deniedErr(e.text()), e.text()};
      co_return SessionEnd{e};
    }
    if (init->Done()) {
      reader.link = std::make_shared<link::Transport>(init->TakeTransport());
      // Bytes after the relay's reply already belong to the encrypted session. They are opened
      // into the reader here, or the first frame would be lost.
      const auto rest = std::span(in.data() + *used, n - *used);
      Result<std::size_t> opened =
          reader.link->Open(rest, reader.bytes.Room(reader.link->OpenBound(rest.size())));
      if (!opened) co_return SessionEnd{opened.error()};
      reader.bytes.Commit(*opened);
      c.log("encrypted link to the relay (key " + c.cfg.RelayKey.substr(0, 8) + "\xE2\x80\xA6)");
      co_return SessionEnd{};
    }
    if (ec) {
      co_return SessionEnd{Error(
          ec == asio::error::eof ? std::string("relay closed the connection during the handshake")
                                 : net::ErrorText(ec))};
    }
  }
}

// Hello exchange, then the established session. No error when cancelled.
// abortHello closes the socket on a cancel until the relay has answered.
awaitable<SessionEnd> runSession(Core& c, std::shared_ptr<TcpSocket> sock,
                                 Hooks::Handle abortHello) {
  asio::error_code ec;
  // Small frames go out at once; a failure to set the option is ignored.
  sock->set_option(tcp::no_delay(true), ec);

  auto ex = co_await asio::this_coro::executor;
  // A listener that never answers (handshake or Hello) is a failed attempt,
  // not a long "connecting".
  net::Deadline helloLimit(ex, c.cfg.HelloLimit, [sock] {
    asio::error_code ignored;
    sock->close(ignored);
  });
  const Error noReply("no reply to Hello in " + limitText(c.cfg.HelloLimit));

  auto reader = std::make_shared<FrameReader>();
  if (!c.cfg.RelayKey.empty()) {
    SessionEnd linked = co_await linkHandshake(c, *sock, *reader);
    // The deadline is checked first, so a timeout reports noReply rather than the socket error it
    // caused.
    if (!c.cancelled && helloLimit.passed()) co_return SessionEnd{noReply};
    if (c.cancelled || !linked.status.ok() || linked.denied) co_return linked;
  }

  proto::ClientMsg hello;
  hello.Hello.emplace();
  hello.Hello->Version = proto::ProtoVersion;
  if (!c.cfg.Secret.empty()) hello.Hello->Secret = c.cfg.Secret;
  hello.Hello->Name = c.cfg.Name;
  proto::Bytes frame, sealed;
  if (Status st = proto::AppendFrame(frame, hello); !st.ok()) co_return SessionEnd{st};
  const proto::link::ByteView piece = frame;
  // Without an encrypted link, reader->link is null and the frame goes out in plaintext.
  asio::error_code wec =
      co_await writeToRelay(*sock, reader->link.get(), std::span(&piece, 1), sealed);
  if (c.cancelled) co_return SessionEnd{};
  if (helloLimit.passed()) co_return SessionEnd{noReply};
  if (wec) co_return SessionEnd{Error(net::ErrorText(wec))};

  auto reply = co_await reader->Next(*sock);
  // Disarmed right after the reply, so the Hello limit never cuts the established session.
  helloLimit.Disarm();
  if (c.cancelled) co_return SessionEnd{};
  if (helloLimit.passed()) co_return SessionEnd{noReply};
  if (!reply.ok()) co_return SessionEnd{reply.error()};
  if (reply->HelloOk) {
    abortHello.Release();
    c.setStatus(StatusConnected, "");
    c.log("connected");
    std::optional<std::uint32_t> window = reply->HelloOk->FlowWindow;
    // An absent FlowWindow and a FlowWindow of 0 both reach runEstablished as nullopt.
    if (window == 0u) window.reset();  // not a valid offer: stay with the base protocol
    SilenceWatch silence(ex, c.cfg.SilenceLimit, reader, sock);
    Status ended = co_await runEstablished(c, std::move(sock), std::move(reader), window);
    // Once the watch has fired it has closed the socket, so the session's own error is replaced by
    // the silence message unless the agent is cancelling.
    if (silence.fired() && !c.cancelled)
      ended = Error("relay silent for " + limitText(c.cfg.SilenceLimit));
    co_return SessionEnd{std::move(ended)};
  }
  if (reply->HelloDeny)
    co_return SessionEnd{deniedErr(reply->HelloDeny->Reason), reply->HelloDeny->Reason};
  co_return SessionEnd{Error("unexpected reply to Hello")};
}

awaitable<Status> connectionLoop(Core& c) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    c.setStatus(StatusConnecting, "connecting to " + c.cfg.Relay);
    c.log("connecting to " + c.cfg.Relay);

    auto sock = std::make_shared<TcpSocket>(ex);
    // Closes the socket on a cancel during the dial and the Hello. The handle goes into runSession
    // as abortHello.
    auto abort = c.onCancel([sock] {
      asio::error_code ignored;
      sock->close(ignored);
    });
    Status dialed = co_await net::DialTcp(sock, c.cfg.Relay, kRelayDialLimit, &c.cancelled);
    SessionEnd end;
    bool dialFailed = false;
    if (!c.cancelled && !dialed.ok()) {
      dialFailed = true;
    } else if (!c.cancelled) {
      end = co_await runSession(c, sock, std::move(abort));
    }
    abort.Release();
    asio::error_code ignored;
    sock->close(ignored);

    if (dialFailed) {
      c.setStatus(StatusDisconnected, dialed.error().text());
      c.log("connect failed: " + dialed.error().text());
    } else if (end.denied) {
      c.setStatus(StatusDenied, *end.denied);
      c.log("relay denied: " + *end.denied);
      co_return end.status;
    } else if (!end.status.ok()) {
      c.setStatus(StatusDisconnected, end.status.error().text());
      c.log("session ended: " + end.status.error().text());
    } else {
      c.setStatus(StatusDisconnected, "closed");
      c.log("session ended");
    }

    // Every other outcome, a clean close included, waits reconnectPause and then dials again. A
    // cancel during that wait ends the loop with kCanceled.
    if (!co_await sleepCtx(c, c.reconnectPause)) co_return Error("canceled", kCanceled);
  }
}

}  // namespace
}  // namespace detail

// Runs the connection loop on the calling thread until the loop ends or token asks it to stop.
// Returns the loop's status, or kCanceled when the context stopped without one.
Status Client::Run(std::stop_token token) {
  Core& c = impl_->core;
  if (impl_->ran) return Error("Run called twice");
  impl_->ran = true;

  std::optional<Status> result;
  asio::co_spawn(c.ioc, detail::connectionLoop(c), [&](std::exception_ptr e, Status st) {
    // An exception escaping the loop becomes a plain error instead of propagating out of run().
    result = e ? Status(Error("client stopped by an internal error")) : std::move(st);
    // Forwarding tasks of the last session may still wait on local sockets;
    // they are dropped with the context.
    c.ioc.stop();
  });
  // The stop request is posted to ioc, so cancel runs on the loop's thread rather than on the
  // thread that asked to stop.
  std::stop_callback onStop(token, [&c] { asio::post(c.ioc, [&c] { c.cancel(); }); });
  c.ioc.run();
  return result ? *result : Status(Error("canceled", kCanceled));
}

}  // namespace corvale::client
