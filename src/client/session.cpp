// The established relay session: reader and writer tasks, the event loop,
// inbound dispatch and the commands.
#include <random>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>

#include "client/session.h"
#include "common/text.h"
#include "net/socket.h"

namespace corvale::client::detail {
namespace {

// ---- relay connection tasks ----

awaitable<void> readerTask(std::shared_ptr<Session> s, std::shared_ptr<TcpSocket> sock,
                           std::shared_ptr<FrameReader> reader) {
  for (;;) {
    auto m = co_await reader->Next(*sock);
    if (!m.ok()) {
      s->errs.TryPut(Error(m.error()));
      s->in.Close();
      co_return;
    }
    const std::size_t n = reader->lastFrame;
    while (!s->inBytes.Fits(n) && !s->in.closed()) co_await s->inBytes.room.Wait();
    s->inBytes.Hold(n);
    // A named object, not a braced temporary inside the co_await: g++ 12
    // destroys such a temporary twice.
    Session::Inbound item{std::move(*m), n};
    if (!co_await s->in.Put(std::move(item))) co_return;  // the session is over
  }
}

awaitable<void> writerTask(std::shared_ptr<Session> s, std::shared_ptr<TcpSocket> sock,
                           std::shared_ptr<proto::link::Transport> link) {
  std::shared_ptr<OutQueue> out = s->out;
  // Frames are encoded into batch, except the data of a large TcpData, which
  // goes out from the message's own buffer (held until written).
  constexpr std::size_t kDataAsIs = 16 * 1024;
  proto::Bytes batch, sealed;
  std::vector<proto::ClientMsg> held;
  std::vector<std::size_t> cuts;  // where in batch each held message's data goes
  std::vector<proto::link::ByteView> pieces;
  for (;;) {
    auto m = co_await out->Take();
    if (!m) co_return;
    // Everything already queued goes out in one write; frames keep their order.
    batch.clear();
    held.clear();
    cuts.clear();
    std::size_t total = 0;
    Status bad;
    do {
      const bool asIs = m->TcpData && m->TcpData->Data && m->TcpData->Data->size() >= kDataAsIs;
      const std::size_t before = batch.size();
      if (Status st = asIs ? proto::AppendFrameHead(batch, *m) : proto::AppendFrame(batch, *m);
          !st.ok()) {
        bad = st;
        break;
      }
      total += batch.size() - before;
      if (asIs) {
        total += m->TcpData->Data->size();
        cuts.push_back(batch.size());
        held.push_back(std::move(*m));
      }
    } while (total < 512 * 1024 && (m = out->TryTake()));
    pieces.clear();
    std::size_t from = 0;
    for (std::size_t i = 0; i < held.size(); ++i) {
      pieces.emplace_back(batch.data() + from, cuts[i] - from);
      pieces.emplace_back(*held[i].TcpData->Data);
      from = cuts[i];
    }
    pieces.emplace_back(batch.data() + from, batch.size() - from);
    if (total > 0) {
      if (auto ec = co_await writeToRelay(*sock, link.get(), pieces, sealed))
        bad = Error(net::ErrorText(ec));
    }
    if (!bad.ok()) {
      s->errs.TryPut(Error(bad.error()));
      // Nobody takes from out any more: producers must not wait on it for ever.
      out->Close();
      co_return;
    }
    if (batch.capacity() > 4 * 1024 * 1024) proto::Bytes().swap(batch);
    if (sealed.capacity() > 4 * 1024 * 1024) proto::Bytes().swap(sealed);
  }
}

// ---- inbound dispatch ----

awaitable<void> handleIn(Core& c, Session& s, proto::ServerMsg& m) {
  if (m.TunnelOk) {
    const auto& ok = *m.TunnelOk;
    auto port = portFromBound(ok.Bound);
    {
      std::lock_guard lock(c.mu);
      for (auto& t : c.tunnels) {
        if (t.Tid == ok.Tid) {
          t.State = TunnelOpen;
          t.Bound = Sanitize(ok.Bound);
          t.Slug = Sanitize(ok.Slug);
          if (port) t.PublicPort = *port;
          break;
        }
      }
    }
    c.log("tunnel " + num(ok.Tid) + " open on " + ok.Bound + " (" + ok.Slug + ")");
  } else if (m.TunnelDeny) {
    const auto& deny = *m.TunnelDeny;
    {
      std::lock_guard lock(c.mu);
      for (auto& t : c.tunnels) {
        if (t.Tid == deny.Tid) {
          t.State = TunnelFailed;
          t.Error = Sanitize(deny.Reason);
          break;
        }
      }
    }
    c.log("tunnel " + num(deny.Tid) + " denied: " + deny.Reason);
  } else if (m.NewTcpConn) {
    co_await handleNewTcp(c, s, *m.NewTcpConn);
  } else if (m.TcpData) {
    co_await handleTcpData(c, s, *m.TcpData);
  } else if (m.TcpClose) {
    handleTcpClose(s, *m.TcpClose);
  } else if (m.TcpAck) {
    co_await handleTcpAck(c, s, *m.TcpAck);
  } else if (m.UdpData) {
    handleUdpData(c, s, *m.UdpData);
  } else if (m.Ping) {
    proto::ClientMsg pong;
    pong.Pong = true;
    co_await s.out->Put(std::move(pong));
  }
}

// ---- commands ----

awaitable<void> runCommand(Core& c, Session& s, Command& cmd) {
  if (auto* add = std::get_if<CmdAddTunnel>(&cmd)) {
    std::uint32_t tid;
    {
      std::lock_guard lock(c.mu);
      tid = c.nextTid++;
      Tunnel t;
      t.Tid = tid;
      t.Proto = add->Proto;
      t.PublicPort = add->PublicPort;
      t.LocalAddr = add->LocalAddr;
      t.Label = add->Label;
      t.Proxy = add->Proxy;
      c.tunnels.push_back(std::move(t));
      c.counters[tid] = std::make_shared<TunnelCounters>();
    }
    c.log("requesting " + add->Proto + " :" + num(add->PublicPort) + " \xE2\x86\x92 " +
          formatLocalAddr(add->LocalAddr));
    proto::ClientMsg m;
    m.OpenTunnel.emplace();
    m.OpenTunnel->Tid = tid;
    m.OpenTunnel->Proto = add->Proto;
    m.OpenTunnel->PublicPort = add->PublicPort;
    co_await s.out->Put(std::move(m));
  } else if (auto* rm = std::get_if<CmdRemoveTunnel>(&cmd)) {
    bool removed = false;
    {
      std::lock_guard lock(c.mu);
      for (auto it = c.tunnels.begin(); it != c.tunnels.end(); ++it) {
        if (it->Tid == rm->Tid) {
          c.tunnels.erase(it);
          c.counters.erase(rm->Tid);
          removed = true;
          break;
        }
      }
    }
    if (!removed) co_return;
    c.log("removed tunnel " + num(rm->Tid));
    proto::ClientMsg m;
    m.CloseTunnel.emplace();
    m.CloseTunnel->Tid = rm->Tid;
    co_await s.out->Put(std::move(m));
  }
}

// ---- the event loop ----

// Waits on in, the command queue, errs and the cancellation together. Each
// round tries the sources without waiting, in a random order (no source may
// starve another), and sleeps on the shared doorbell only when none is ready:
// nothing taken is ever thrown away.
awaitable<Status> eventLoop(Core& c, Session& s) {
  auto ex = co_await asio::this_coro::executor;
  std::minstd_rand rng(std::random_device{}());
  enum Source { srcIn, srcCmd, srcErr, srcCancel };
  std::array<Source, 4> order{srcIn, srcCmd, srcErr, srcCancel};
  for (;;) {
    std::shuffle(order.begin(), order.end(), rng);
    bool acted = false;
    for (Source src : order) {
      switch (src) {
        case srcIn:
          if (auto m = s.in.TryTake()) {
            s.inBytes.Free(m->bytes);
            co_await handleIn(c, s, m->msg);
            // Give local writers their turn: a burst of small frames for one
            // connection must not outrun a healthy local service.
            co_await asio::post(ex, asio::use_awaitable);
            acted = true;
          } else if (s.in.drained()) {
            // The reader queues its error before closing in: report the cause.
            s.out->Close();
            if (auto e = s.errs.TryTake()) co_return *e;
            co_return Error(std::string(kRelayClosed), proto::kEOF);
          }
          break;
        case srcCmd:
          if (auto cmd = c.takeCommand()) {
            co_await runCommand(c, s, *cmd);
            acted = true;
          }
          break;
        case srcErr:
          if (auto e = s.errs.TryTake()) {
            s.out->Close();
            co_return *e;
          }
          break;
        case srcCancel:
          if (c.cancelled) {
            s.out->Close();
            co_return Status();
          }
          break;
      }
      if (acted) break;
    }
    if (!acted) co_await s.bell.Wait();
  }
}

}  // namespace

awaitable<Status> runEstablished(Core& c, std::shared_ptr<TcpSocket> sock,
                                 std::shared_ptr<FrameReader> reader,
                                 std::optional<std::uint32_t> relayWindow) {
  auto ex = co_await asio::this_coro::executor;
  auto s = std::make_shared<Session>(ex, relayWindow);

  std::vector<proto::ClientMsg> announce;
  if (relayWindow) {
    // Flow goes first, so every connection of the session is covered.
    proto::ClientMsg flow;
    flow.Flow.emplace();
    flow.Flow->Window = kFlowWindow;
    announce.push_back(std::move(flow));
    c.log("flow control on");
  }
  {
    std::lock_guard lock(c.mu);
    for (auto& t : c.tunnels) {
      t.State = TunnelPending;
      t.Bound.clear();
      t.Slug.clear();
      t.Error.clear();
      t.Conns = 0;
      proto::ClientMsg m;
      m.OpenTunnel.emplace();
      m.OpenTunnel->Tid = t.Tid;
      m.OpenTunnel->Proto = t.Proto;
      m.OpenTunnel->PublicPort = t.PublicPort;
      announce.push_back(std::move(m));
    }
  }
  // A cancel must reach the event loop even while it waits on a full out.
  auto stop = c.onCancel([&s = *s] {
    s.out->Close();
    s.bell.Ring();
  });
  auto commands = c.commandHooks.Add([&s = *s] { s.bell.Ring(); });

  // The writer runs from the start so a table larger than out cannot stall;
  // the announce is still the first thing on the wire.
  asio::co_spawn(ex, writerTask(s, sock, reader->link), asio::detached);
  for (auto& m : announce) {
    if (!co_await s->out->Put(std::move(m))) break;
  }
  asio::co_spawn(ex, readerTask(s, sock, std::move(reader)), asio::detached);
  asio::co_spawn(ex, sweepUdpPeers(s), asio::detached);

  Status result = co_await eventLoop(c, *s);
  stop.Release();
  commands.Release();

  // Tear-down: the connections still open are reset, not closed, since the
  // relay's side of them is cut short too; UDP readers end, the reader stops.
  for (auto& [id, link] : s->tcpLocal) abortLink(*link);
  s->tcpLocal.clear();
  for (auto& [key, peer] : s->udpSessions) {
    asio::error_code ignored;
    peer->sock->close(ignored);
  }
  s->udpSessions.clear();
  s->udpSweep.cancel();
  s->in.Close();
  s->inBytes.room.Ring();  // a reader waiting for room sees the close
  co_return result;
}

}  // namespace corvale::client::detail
