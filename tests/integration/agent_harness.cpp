/*
 * Implements the harness helpers and CutProxy, a loopback TCP proxy. Its accept loop and both
 * pumps of every connection run as coroutines on one io_context thread. Cut and FlipAfter post
 * their work to that thread and block on a promise until it has run, so the socket lists, byte
 * counters and flip offsets are touched only there. The captured copy is the one piece read from
 * other threads, and it is guarded by mu.
 */
#include "agent_harness.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include <asio.hpp>

#include "net/token.h"

namespace corvale::testing {

using asio::ip::tcp;

// ---- CutProxy ----

struct CutProxy::Impl {
  // A concurrency hint of 1 matches the single thread that runs io.
  asio::io_context io{1};
  // Port 0 lets the system pick a free port; Addr reads it back.
  tcp::acceptor acc{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::uint16_t upstream;
  // down holds the sockets facing connecting parties and up holds those facing upstream; keeping
  // them here is how Cut reaches them.
  std::vector<std::shared_ptr<tcp::socket>> down, up;
  std::thread thread;
  // Proxy thread only: bytes passed on per direction ([1]: upstream), and
  // the offset of the byte to invert.
  std::uint64_t passed[2] = {0, 0};
  // An empty optional means no flip is pending in that direction.
  std::optional<std::uint64_t> flipAt[2];
  std::mutex mu;
  std::string captured;  // guarded by mu

  asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to,
                             int dir) {
    std::vector<char> buf(65536);
    for (;;) {
      auto [ec, n] = co_await from->async_read_some(asio::buffer(buf), net::use_tuple);
      if (ec) {
        // The far end's close (orderly or a reset) is passed on; a Cut is
        // not: it closed `from` on this side, which aborts the read.
        asio::error_code ignored;
        if (ec != asio::error::operation_aborted && ec != asio::error::bad_descriptor)
          to->shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
      }
      // Example: with passed 100, flipAt 150 and n 64, the chunk covers offsets 100 to 163, so
      // buf[50] is inverted. Clearing flipAt makes the flip happen only once.
      if (flipAt[dir] && *flipAt[dir] >= passed[dir] && *flipAt[dir] < passed[dir] + n) {
        buf[*flipAt[dir] - passed[dir]] ^= 0xff;
        flipAt[dir].reset();
      }
      // passed counts bytes as they are read, before the write to the other side has finished.
      passed[dir] += n;
      {
        std::lock_guard lk(mu);
        // Both directions append to one string, in the order the chunks were read.
        captured.append(buf.data(), n);
      }
      auto [wec, written] =
          co_await asio::async_write(*to, asio::buffer(buf.data(), n), net::use_tuple);
      if (wec) co_return;
    }
  }
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, accepted] = co_await acc.async_accept(net::use_tuple);
      if (ec) co_return;
      auto d = std::make_shared<tcp::socket>(std::move(accepted));
      auto u = std::make_shared<tcp::socket>(io);
      auto [cec] = co_await u->async_connect(
          tcp::endpoint(asio::ip::make_address("127.0.0.1"), upstream), net::use_tuple);
      // If the upstream connect fails, the accepted socket is dropped and the loop goes on
      // accepting.
      if (cec) continue;
      d->set_option(tcp::no_delay(true));
      u->set_option(tcp::no_delay(true));
      down.push_back(d);
      up.push_back(u);
      // Direction 1 carries the connecting party's bytes upstream, matching passed[1] and
      // flipAt[1].
      asio::co_spawn(io, pump(d, u, 1), asio::detached);
      asio::co_spawn(io, pump(u, d, 0), asio::detached);
    }
  }
};

CutProxy::CutProxy(std::uint16_t upstream) : impl_(std::make_unique<Impl>()) {
  impl_->upstream = upstream;
  asio::co_spawn(impl_->io, impl_->acceptLoop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

CutProxy::~CutProxy() {
  // Stopping io abandons any pending coroutines; the join then waits for run to return.
  impl_->io.stop();
  impl_->thread.join();
}

std::string CutProxy::Addr() const {
  return "127.0.0.1:" + std::to_string(impl_->acc.local_endpoint().port());
}

void CutProxy::Cut() {
  std::promise<void> done;
  // done lives on this stack frame; the wait below keeps it alive until the posted handler has set
  // it.
  asio::post(impl_->io, [&] {
    for (auto& d : impl_->down) {
      asio::error_code ec;
      d->close(ec);
    }
    // up is left alone, so the upstream peer still sees an open connection.
    impl_->down.clear();
    done.set_value();
  });
  done.get_future().wait();
}

std::string CutProxy::Captured() {
  std::lock_guard lk(impl_->mu);
  return impl_->captured;
}

void CutProxy::FlipAfter(bool toUpstream, std::uint64_t after) {
  std::promise<void> done;
  asio::post(impl_->io, [&] {
    const int dir = toUpstream ? 1 : 0;
    // The offset is relative to what has already passed; e.g. with passed 1000 and after 5, the
    // byte at offset 1005 is flipped.
    impl_->flipAt[dir] = impl_->passed[dir] + after;
    done.set_value();
  });
  done.get_future().wait();
}

bool Logged(const client::Snapshot& s, const std::string& text) {
  return CountHolding(s.Logs, text) > 0;
}

std::uint16_t AddOpen(Agent& a, std::uint32_t tid, const std::string& proto,
                      const std::string& local, std::uint16_t port) {
  a->Send(client::CmdAddTunnel{proto, port, local});
  auto t = a.WaitTunnel(tid, client::TunnelOpen);
  EXPECT_TRUE(t) << "tunnel " << tid << " did not open";
  // On a timeout the failure is recorded without stopping the test, and the caller gets 0.
  return t ? t->PublicPort : 0;
}

void EchoThrough(std::uint16_t port, const std::string& data) {
  Stream s = Stream::Connect(port);
  ASSERT_TRUE(s.ok());
  // Writing on its own thread means the echoed bytes are read while the write is still going, so a
  // large payload does not stall on full socket buffers.
  std::thread writer([&] {
    EXPECT_TRUE(s.WriteAll(data));
    // The half-close is the end that the echo must send back before ReadToEnd can finish.
    s.ShutdownWrite();
  });
  auto back = s.ReadToEnd(20000ms);
  writer.join();
  ASSERT_TRUE(back) << "no end of stream";
  ASSERT_EQ(back->size(), data.size());
  // The sizes are checked first, so the hash comparison only has to catch changed content.
  EXPECT_EQ(Fnv(*back), Fnv(data));
}

}  // namespace corvale::testing
