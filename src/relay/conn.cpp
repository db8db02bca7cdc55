#include "relay/conn.h"

#include "relay/session.h"

#include <tuple>

#include "net/socket.h"

namespace corvale::relay {
namespace {

// Bytes read from a public socket at once, one TcpData frame each. Larger
// reads mean fewer system calls and frames per byte on both ends.
constexpr std::size_t kChunk = 65536;
// Frames queued for the public client that go out in one system call.
constexpr std::size_t kGather = 16;

}  // namespace

PublicConn::PublicConn(std::shared_ptr<AgentSession> s, std::uint64_t id, std::uint32_t tid,
                       tcp::socket sock, TunnelSeries series)
    : s_(std::move(s)),
      id_(id),
      tid_(tid),
      sock_(std::move(sock)),
      series_(std::move(series)),
      open_(series_.OpenConn()),
      // Without flow control the agent cannot be told to wait for this one
      // client, and stopping to read the agent would stall every other
      // connection: past the bound, this connection alone is reset. With it
      // the agent keeps to the window, and sending beyond it is caught there.
      buffered_({.overflow = s_->AgentWindow() ? 0 : s_->state().opts.ConnBufferLimit},
                {.overflow =
                     [this] {
                       s_->state().metrics.ResetBy(Metrics::Reset::ClientNotReading);
                       Finish(true, "reset: public client not reading", true);
                     }}),
      bufferedShare_(s_->state().metrics.queuedToPublic),
      wake_(sock_.get_executor()),
      creditBack_(sock_.get_executor()),
      linger_(sock_.get_executor()) {
  if (auto w = s_->AgentWindow()) credit_.emplace(*w);
  if (s_->AgentWindow()) acks_.emplace(s_->state().opts.FlowWindow);
}

void PublicConn::Start() {
  asio::error_code ec;
  sock_.set_option(tcp::no_delay(true), ec);
  // Reads and first write attempts are made directly once the socket is
  // ready, so no per-connection buffer sits idle while waiting.
  sock_.non_blocking(true, ec);
  auto self = shared_from_this();
  auto ex = sock_.get_executor();
  asio::co_spawn(
      ex, [self] { return self->readLoop(); }, asio::detached);
  asio::co_spawn(
      ex, [self] { return self->writeLoop(); }, asio::detached);
}

void PublicConn::sendCloseOnce() {
  if (closeSent_ || s_->Closed()) return;
  closeSent_ = true;
  // The agent stops counting credit once it hears our close (our end may be
  // gone): what it still sends is bounded here, as without flow control.
  buffered_.SetLevels({.overflow = s_->state().opts.ConnBufferLimit});
  proto::ServerMsg m;
  m.TcpClose = proto::TcpClose{id_};
  s_->Send(m);
}

void PublicConn::Finish(bool tellAgent, const std::string& why, bool reset) {
  if (finished_) return;
  finished_ = true;
  if (tellAgent) sendCloseOnce();
  asio::error_code ec;
  if (reset) sock_.set_option(asio::socket_base::linger(true, 0), ec);
  linger_.cancel();
  sock_.close(ec);
  wake_.Ring();
  creditBack_.Ring();
  // The bytes of a write in progress stay until it completes.
  pending_.resize(writing_);
  if (writing_ == 0) pending_.shrink_to_fit();
  bufferedShare_.Reset();
  open_.Release();
  s_->RemoveConn(id_);
  if (auto f = std::move(onFinish_)) f();
  if (!why.empty()) {
    s_->state().log("conn " + std::to_string(id_) + " " + why + " (" +
                    std::to_string(s_->state().conns) + " open)");
  }
}

bool PublicConn::SessionEnded() {
  if (finished_ || agentClosed_) return false;
  Finish(false, "", true);
  return true;
}

void PublicConn::Acked(std::uint64_t n) {
  if (finished_ || !credit_) return;
  if (!credit_->Ack(n)) {
    s_->state().metrics.ResetBy(Metrics::Reset::AgentFlow);
    Finish(true, "reset: agent acknowledged more than was sent", true);
    return;
  }
  creditBack_.Ring();
}

void PublicConn::written(std::size_t n) {
  // After our close the agent counts no credit, so nothing is acknowledged.
  if (!acks_ || finished_ || closeSent_) return;
  const bool empty = pending_.empty();
  if (std::size_t ack = acks_->Written(n, empty); ack > 0) {
    proto::ServerMsg m;
    m.TcpAck = proto::TcpAck{id_, static_cast<std::uint32_t>(ack)};
    s_->Send(m);
  }
}

void PublicConn::FromAgent(proto::Bytes data) {
  if (finished_ || agentClosed_) return;
  if (acks_ && !closeSent_ && !acks_->Receive(data.size())) {
    s_->state().metrics.ResetBy(Metrics::Reset::AgentFlow);
    Finish(true, "reset: agent sent beyond its window", true);
    return;
  }
  series_.ToPublic(data.size());
  std::size_t direct = 0;
  if (pending_.empty()) {
    // Nothing queued: hand the bytes to the socket at once.
    asio::error_code ec;
    direct = sock_.write_some(asio::buffer(data), ec);
    if (ec && !net::WouldBlock(ec)) {
      Finish(true, "closed: " + net::ErrorText(ec));
      return;
    }
    if (ec) direct = 0;
    data.erase(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(direct));
  }
  if (!data.empty()) {
    const std::size_t n = data.size();
    pending_.push_back(std::move(data));
    if (pending_.size() == 1) wake_.Ring();
    bufferedShare_.Add(n);
    buffered_.Add(n);  // may reset the connection
  }
  written(direct);
}

void PublicConn::AgentClosed() {
  if (finished_) return;
  agentClosed_ = true;
  // The agent's side is gone for good: let it forget the id now rather than
  // when the public client gets round to closing.
  sendCloseOnce();
  wake_.Ring();
}

asio::awaitable<void> PublicConn::readLoop() {
  auto self = shared_from_this();
  // After a read that filled the chunk more is most likely waiting: read
  // again at once instead of asking the reactor, which costs a system call
  // of its own for every wait.
  bool more = false;
  for (;;) {
    if (!agentClosed_ && !co_await s_->WaitForRoom()) co_return;
    // The agent's window for this connection is spent: the bytes stay in the
    // kernel, so TCP slows this one client and nothing else.
    while (!agentClosed_ && !finished_ && credit_ && credit_->Available() == 0) {
      co_await creditBack_.Wait();
    }
    if (finished_ || s_->Closed()) co_return;
    asio::error_code ec;
    if (!more) {
      std::tie(ec) = co_await sock_.async_wait(tcp::socket::wait_read, net::use_tuple);
      if (finished_ || s_->Closed()) co_return;
      if (ec) {
        Finish(true, "closed: " + net::ErrorText(ec));
        co_return;
      }
      // Another connection may have filled the queue meanwhile; leave the
      // bytes in the kernel until there is room.
      if (!agentClosed_ && s_->Full()) continue;
    }
    more = false;
    proto::Bytes& buf = s_->Scratch();
    const std::size_t want =
        credit_ && !agentClosed_ ? std::min(kChunk, credit_->Available()) : kChunk;
    // Zero-filled once per buffer, not once per read: small reads keep it.
    if (buf.size() < kChunk) buf.resize(kChunk);
    std::size_t n = sock_.read_some(asio::buffer(buf.data(), want), ec);
    if (net::WouldBlock(ec)) continue;
    if (n > 0 && !agentClosed_) {
      if (credit_) credit_->Spend(n);
      series_.ToAgent(n);
      s_->SendData(id_, buf, n);
    }
    if (ec == asio::error::eof) {
      publicEnded_ = true;
      sendCloseOnce();
      if (sentDone_) Finish(false, "closed");
      co_return;
    }
    if (ec) {
      Finish(true, "closed: " + net::ErrorText(ec));
      co_return;
    }
    if (n == want && (!credit_ || credit_->Available() > 0)) {
      more = true;
      // The other connections get their turn first.
      co_await asio::post(sock_.get_executor(), asio::use_awaitable);
      if (finished_ || s_->Closed()) co_return;
    }
  }
}

asio::awaitable<void> PublicConn::writeLoop() {
  auto self = shared_from_this();
  std::vector<asio::const_buffer> bufs;
  for (;;) {
    while (pending_.empty() && !agentClosed_ && !finished_) co_await wake_.Wait();
    if (finished_) co_return;
    if (!pending_.empty()) {
      // Several frames in one gathered write.
      writing_ = std::min(pending_.size(), kGather);
      bufs.clear();
      std::size_t done = 0;
      for (std::size_t i = 0; i < writing_; ++i) {
        bufs.push_back(asio::buffer(pending_[i]));
        done += pending_[i].size();
      }
      auto [ec, n] = co_await asio::async_write(sock_, bufs, net::use_tuple);
      (void)n;
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(writing_));
      writing_ = 0;
      bufferedShare_.Drain(done);
      buffered_.Drain(done);
      if (!ec) written(done);
      if (finished_) co_return;
      if (ec) {
        Finish(true, "closed: " + net::ErrorText(ec));
        co_return;
      }
      continue;
    }
    // The agent's side has ended and everything it sent was delivered.
    asio::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    sentDone_ = true;
    if (publicEnded_) {
      Finish(false, "closed");
      co_return;
    }
    // Wait a little for the client's own end, so unread bytes do not turn the
    // close into a reset that could destroy what was just sent.
    linger_.expires_after(s_->state().opts.Linger);
    co_await linger_.async_wait(net::use_tuple);
    if (!finished_) Finish(false, "closed");
    co_return;
  }
}

}  // namespace corvale::relay
