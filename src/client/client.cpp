// Client object, status and activity log, and the connection loop with the
// Hello exchange.
#include "client/client.h"

#include <ctime>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/host_name.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "client/core.h"

namespace corvale::client {

using detail::Core;
using asio::use_awaitable;
using asio::experimental::as_tuple;

struct Client::Impl {
  explicit Impl(Config c) : core(std::move(c)) {}
  Core core;
  bool ran = false;
};

Error deniedErr(std::string_view reason) {
  return Error("relay denied: " + std::string(reason), kDenied);
}

std::string String(ConnStatus s) {
  switch (s) {
    case StatusConnecting: return "connecting";
    case StatusConnected: return "connected";
    case StatusDenied: return "denied";
    default: return "disconnected";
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

bool splitHostPort(std::string_view s, std::string& host, std::string& port) {
  std::string_view h;
  std::string_view p;
  if (!s.empty() && s.front() == '[') {
    std::size_t close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') return false;
    h = s.substr(1, close - 1);
    p = s.substr(close + 2);
  } else {
    std::size_t colon = s.rfind(':');
    if (colon == std::string_view::npos) return false;
    h = s.substr(0, colon);
    p = s.substr(colon + 1);
    if (h.find(':') != std::string_view::npos) return false;  // unbracketed IPv6
  }
  if (h.find_first_of("[]") != std::string_view::npos || p.find_first_of("[]") != std::string_view::npos) {
    return false;
  }
  host = h;
  port = p;
  return true;
}

// ---- Client ----

Client::Client(Config cfg) : impl_(std::make_unique<Impl>(std::move(cfg))) {}
Client::~Client() = default;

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
    if (c.cmds.size() >= detail::kCmdCapacity) return;
    c.cmds.push_back(std::move(cmd));
  }
  // Wake the event loop; harmless when no session runs.
  asio::post(c.ioc, [&c] {
    if (c.bell != nullptr) c.bell->Ring();
  });
}

client::Snapshot Client::Snapshot() const {
  const Core& c = impl_->core;
  client::Snapshot s;
  s.RelayAddr = c.cfg.Relay;
  std::string port;
  if (!splitHostPort(c.cfg.Relay, s.RelayHost, port)) s.RelayHost.clear();
  std::lock_guard lock(c.mu);
  s.Tunnels = c.tunnels;
  s.Logs.assign(c.logs.begin(), c.logs.end());
  s.Status = c.status;
  s.StatusMsg = c.statusMsg;
  s.BytesUp = c.bytesUp.load(std::memory_order_relaxed);
  s.BytesDown = c.bytesDown.load(std::memory_order_relaxed);
  return s;
}

namespace detail {

namespace {

constexpr std::size_t kMaxLogLine = 1024;  // a hostile relay's texts stay bounded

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

void Core::log(std::string msg) {
  if (msg.size() > kMaxLogLine) {
    msg.resize(kMaxLogLine);
    msg += "...";
  }
  std::string line = clockNow() + " " + msg;
  std::lock_guard lock(mu);
  logs.push_back(std::move(line));
  while (logs.size() > logLimit) logs.pop_front();
  logged.notify_all();
}

bool Core::waitLog(const std::function<bool(const std::deque<std::string>&)>& pred,
                   std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(mu);
  return logged.wait_for(lock, limit, [&] { return pred(logs); });
}

Core& Access::core(Client& c) { return c.impl_->core; }

void Core::setStatus(ConnStatus s, std::string msg) {
  std::lock_guard lock(mu);
  status = s;
  statusMsg = std::move(msg);
}

std::optional<Command> Core::takeCommand() {
  std::lock_guard lock(cmdMu);
  if (cmds.empty()) return std::nullopt;
  std::optional<Command> cmd(std::move(cmds.front()));
  cmds.pop_front();
  return cmd;
}

void Core::cancel() {
  cancelled = true;
  if (bell != nullptr) bell->Ring();
  if (pauseTimer != nullptr) pauseTimer->cancel();
  if (abortSession) abortSession();
  if (abortOnCancel) {
    asio::error_code ignored;
    abortOnCancel->close(ignored);
  }
}

std::string errText(const asio::error_code& ec) { return ec.message(); }

std::optional<std::uint16_t> portFromBound(std::string_view bound) {
  std::string host;
  std::string port;
  if (!splitHostPort(bound, host, port) || port.empty()) return std::nullopt;
  std::uint32_t n = 0;
  std::size_t i = 0;
  for (; i < port.size() && port[i] >= '0' && port[i] <= '9'; ++i) {
    n = n * 10 + static_cast<std::uint32_t>(port[i] - '0');
    if (n > 65535) return 0;
  }
  if (i == 0) return 0;
  return static_cast<std::uint16_t>(n);
}

awaitable<Status> dialTcp(std::shared_ptr<tcp::socket> sock, std::string addr,
                          std::chrono::steady_clock::duration limit, const bool* stop) {
  std::string host;
  std::string port;
  if (!splitHostPort(addr, host, port)) co_return Error("dial " + addr + ": missing port in address");

  auto ex = co_await asio::this_coro::executor;
  // The socket is closed when the limit passes.
  Deadline deadline(ex, limit, [sock] {
    asio::error_code ignored;
    sock->close(ignored);
  });
  auto finish = [&](Status st) -> Status {
    deadline.Disarm();
    if (deadline.passed()) return Error("dial " + addr + ": i/o timeout");
    return st;
  };

  asio::error_code ec;
  std::vector<tcp::endpoint> endpoints;
  asio::ip::address ip = asio::ip::make_address(host, ec);
  std::uint16_t portNum = 0;
  bool numericPort = !port.empty() && port.size() <= 5 &&
                     port.find_first_not_of("0123456789") == std::string::npos &&
                     std::stoul(port) <= 65535;
  if (numericPort) portNum = static_cast<std::uint16_t>(std::stoul(port));
  if (!ec && numericPort) {
    endpoints.emplace_back(ip, portNum);
  } else {
    tcp::resolver resolver(ex);
    auto [rec, results] = co_await resolver.async_resolve(host, port, as_tuple(use_awaitable));
    if (deadline.passed()) co_return finish(Status());
    if (rec) co_return finish(Error("dial " + addr + ": " + errText(rec)));
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }
  if (!sock->is_open() && deadline.passed()) co_return finish(Status());

  asio::error_code last = asio::error::host_not_found;
  for (const auto& ep : endpoints) {
    if (deadline.passed() || (stop != nullptr && *stop)) break;
    asio::error_code ignored;
    sock->close(ignored);
    sock->open(ep.protocol(), ec);
    if (ec) {
      last = ec;
      continue;
    }
    auto [cec] = co_await sock->async_connect(ep, as_tuple(use_awaitable));
    if (!cec) co_return finish(Status());
    last = cec;
  }
  asio::error_code ignored;
  sock->close(ignored);
  co_return finish(Error("dial " + addr + ": " + errText(last)));
}

awaitable<Result<proto::ServerMsg>> FrameReader::Next(tcp::socket& sock) {
  for (;;) {
    auto scan = proto::ScanFrame(std::span<const std::uint8_t>(buf.data() + begin, end - begin));
    if (!scan.ok()) co_return scan.error();
    if (scan->kind == proto::FrameScan::Ready) {
      proto::ServerMsg m;
      Status st = proto::unmarshal(scan->body, m);
      lastFrame = 4 + scan->body.size();
      begin += lastFrame;
      if (begin == end) {
        begin = end = 0;
        // Give back the room a rare huge frame took.
        if (buf.size() > kReadAhead) {
          buf.resize(kReadAhead);
          buf.shrink_to_fit();
        }
      }
      if (!st.ok()) co_return st.error();
      co_return m;
    }
    std::size_t need = scan->needed;
    if (begin + need > buf.size() || end == buf.size()) {
      std::copy(buf.begin() + static_cast<std::ptrdiff_t>(begin), buf.begin() + static_cast<std::ptrdiff_t>(end),
                buf.begin());
      end -= begin;
      begin = 0;
      if (need > buf.size()) buf.resize(need);
    }
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf.data() + end, buf.size() - end),
                                                 as_tuple(use_awaitable));
    end += n;
    if (ec && n == 0) {
      if (ec == asio::error::eof) {
        if (end == begin) co_return Error("EOF", proto::kEOF);
        co_return Error("unexpected EOF", proto::kUnexpectedEOF);
      }
      co_return Error(errText(ec));
    }
  }
}

namespace {

// Waits for d or the cancellation; false when cancelled.
awaitable<bool> sleepCtx(Core& c, std::chrono::steady_clock::duration d) {
  if (c.cancelled) co_return false;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex, d);
  c.pauseTimer = &t;
  co_await t.async_wait(as_tuple(use_awaitable));
  c.pauseTimer = nullptr;
  co_return !c.cancelled;
}

// Hello exchange, then the established session. No error when cancelled.
awaitable<Status> runSession(Core& c, std::shared_ptr<tcp::socket> sock) {
  asio::error_code ec;
  sock->set_option(tcp::no_delay(true), ec);

  proto::ClientMsg hello;
  hello.Hello.emplace();
  hello.Hello->Version = proto::ProtoVersion;
  if (!c.cfg.Secret.empty()) hello.Hello->Secret = c.cfg.Secret;
  hello.Hello->Name = c.cfg.Name;
  proto::Bytes frame;
  if (Status st = proto::AppendFrame(frame, hello); !st.ok()) co_return st;
  auto [wec, wn] = co_await asio::async_write(*sock, asio::buffer(frame), as_tuple(use_awaitable));
  (void)wn;
  if (c.cancelled) co_return Status();
  if (wec) co_return Error(errText(wec));

  auto reader = std::make_shared<FrameReader>();
  auto reply = co_await reader->Next(*sock);
  if (c.cancelled) co_return Status();
  if (!reply.ok()) co_return reply.error();
  if (reply->HelloOk) {
    c.abortOnCancel.reset();
    c.setStatus(StatusConnected, "");
    c.log("connected");
    co_return co_await runEstablished(c, std::move(sock), std::move(reader));
  }
  if (reply->HelloDeny) co_return deniedErr(reply->HelloDeny->Reason);
  co_return Error("unexpected reply to Hello");
}

awaitable<Status> connectionLoop(Core& c) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    c.setStatus(StatusConnecting, "connecting to " + c.cfg.Relay);
    c.log("connecting to " + c.cfg.Relay);

    auto sock = std::make_shared<tcp::socket>(ex);
    c.abortOnCancel = sock;
    Status dialed = co_await dialTcp(sock, c.cfg.Relay, kRelayDialLimit, &c.cancelled);
    Status result;
    bool dialFailed = false;
    if (!c.cancelled && !dialed.ok()) {
      dialFailed = true;
    } else if (!c.cancelled) {
      result = co_await runSession(c, sock);
    }
    c.abortOnCancel.reset();
    asio::error_code ignored;
    sock->close(ignored);

    if (dialFailed) {
      c.setStatus(StatusDisconnected, dialed.error().text());
      c.log("connect failed: " + dialed.error().text());
    } else if (!result.ok() && result.error().Is(kDenied)) {
      std::string reason = result.error().text().substr(std::string_view("relay denied: ").size());
      c.setStatus(StatusDenied, reason);
      c.log("relay denied: " + reason);
      co_return result;
    } else if (!result.ok()) {
      c.setStatus(StatusDisconnected, result.error().text());
      c.log("session ended: " + result.error().text());
    } else {
      c.setStatus(StatusDisconnected, "closed");
      c.log("session ended");
    }

    if (!co_await sleepCtx(c, c.reconnectPause)) co_return Error("canceled", kCanceled);
  }
}

}  // namespace
}  // namespace detail

Status Client::Run(std::stop_token token) {
  Core& c = impl_->core;
  if (impl_->ran) return Error("Run called twice");
  impl_->ran = true;

  std::optional<Status> result;
  asio::co_spawn(c.ioc, detail::connectionLoop(c), [&](std::exception_ptr e, Status st) {
    result = e ? Status(Error("client stopped by an internal error")) : std::move(st);
    // Forwarding tasks of the last session may still wait on local sockets;
    // they are dropped with the context.
    c.ioc.stop();
  });
  std::stop_callback onStop(token, [&c] { asio::post(c.ioc, [&c] { c.cancel(); }); });
  c.ioc.run();
  return result ? *result : Status(Error("canceled", kCanceled));
}

}  // namespace corvale::client
