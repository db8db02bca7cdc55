// Internal: one agent's control connection, which owns the agent's tunnels
// and the public connections that arrived on them.
#pragma once

#include <optional>
#include <unordered_map>
#include <vector>

#include "common/watermark.h"
#include "net/doorbell.h"
#include "proto/link.h"
#include "proto/proto.h"
#include "relay/shared_state.h"

namespace corvale::relay {

class PublicConn;
class TcpTunnel;
class UdpTunnel;

class AgentSession : public std::enable_shared_from_this<AgentSession> {
 public:
  // ticket: the connection's place among the unauthenticated ones, given
  // back once it authenticates or closes.
  AgentSession(SharedState& st, tcp::socket sock, Admission::Ticket ticket, std::string source);
  void Start();
  // Frees the session's ports and connections at once; idempotent.
  void Close(const std::string& reason);
  // The relay is stopping: the ports close, the agent hears TcpClose for
  // each open connection (whose public client is reset: its stream is cut
  // short), and once everything queued is written our side of the connection
  // ends; the session closes when the agent ends its side. The protocol has
  // no message for a relay going away: the orderly end of the stream is the
  // word. A session without a Hello yet simply closes.
  void Shutdown();
  bool Closed() const { return closed_; }

  SharedState& state() { return st_; }
  // Where the session's work runs.
  asio::any_io_executor Executor() { return sock_.get_executor(); }
  const std::string& Name() const { return name_; }
  const std::string& Label() const { return label_; }
  // The agent's instance id: set by the encrypted handshake, empty for a
  // plaintext agent. A live session is replaced only by the same name and id.
  std::string instanceId;
  AgentKey key() const { return {name_, instanceId}; }

  // Appends one frame for the agent without waiting.
  void Send(const proto::ServerMsg& m);
  // Appends a TcpData frame with the first n bytes of data. A large read is
  // queued in its buffer, not copied, and data comes back as another buffer
  // for the next read (its size and bytes unspecified); a small one is copied
  // and data is left as it was, so the next read needs no zero-filling.
  void SendData(std::uint64_t conn, proto::Bytes& data, std::size_t n);
  // Waits until the outbound queue has room; false once the session is closed.
  asio::awaitable<bool> WaitForRoom();
  bool Full() const { return queued_.AboveHigh(); }
  // The buffer the next chunk from a public socket is read into, handed to
  // SendData.
  proto::Bytes& Scratch() { return scratch_; }
  // The agent's own window once it has turned flow control on (Flow).
  std::optional<std::uint32_t> AgentWindow() const { return agentWindow_; }

  // Where the events of the agent's tunnel (proto "tcp"/"udp", public port) count.
  TunnelSeries SeriesFor(std::string_view proto, std::uint16_t port);

  void AddConn(const std::shared_ptr<PublicConn>& c);
  void RemoveConn(std::uint64_t id);

 private:
  asio::awaitable<void> readLoop();
  // The first byte decides: 0x00 starts a plaintext frame, anything else the
  // encrypted link's handshake. false: the connection was closed.
  asio::awaitable<bool> openLink(proto::Bytes& buf, std::size_t& end);
  // Reads more into buf[end..], opened first on an encrypted link. The
  // error is the reason to close.
  asio::awaitable<Status> readMore(proto::Bytes& buf, std::size_t& end);
  asio::awaitable<void> writeLoop();
  asio::awaitable<void> watchdog();
  asio::awaitable<void> helloDeadline();
  // Answers a failed Hello once the source's delay has passed.
  asio::awaitable<void> denyLater();
  void handle(proto::ClientMsg& m);
  std::shared_ptr<PublicConn> find(std::uint64_t id) const;
  void handleHello(const proto::Hello& h);
  // Closes the session this one replaces (replacing_), then welcomes the
  // agent; false once this session is closed meanwhile.
  asio::awaitable<bool> replace();
  // The agent is in: HelloOk, and the watchdog starts.
  void welcome();
  void deny(const std::string& reason);
  void openTunnel(const proto::OpenTunnel& o);
  void closeTunnel(std::uint32_t tid);
  // Sends what is queued, then closes.
  void closeAfterFlush(const std::string& reason);
  // The buffer of out_ that the next frame is appended to.
  proto::Bytes& gatherBuffer();
  void queuedMore(std::size_t n, bool wasEmpty);

  SharedState& st_;
  tcp::socket sock_;
  std::string peer_;
  std::string source_;  // whom the connection counts against: SourceOf its address
  Admission::Ticket ticket_;
  std::string name_;
  std::string label_;  // name and address, printable, for log lines
  bool authed_ = false;
  bool helloSeen_ = false;
  std::string pendingDeny_;  // a failed Hello's reason, sent after a delay
  std::chrono::milliseconds denyDelay_{0};
  bool registered_ = false;
  std::shared_ptr<AgentSession> replacing_;  // registered over, not yet closed
  bool closed_ = false;
  bool draining_ = false;
  bool stopping_ = false;  // draining for Shutdown: end our side, then wait for the agent's
  std::size_t stoppedTunnels_ = 0;  // closed by Shutdown, counted in the farewell line
  std::string drainReason_;
  Clock::time_point lastHeard_;

  std::optional<proto::link::Transport> link_;  // set once the handshake is done
  proto::Bytes raw_;                            // bytes read, before opening
  // Frames waiting for the writer, in order: frames gathered in a buffer,
  // and the data of a large TcpData in the buffer it was read into, which
  // goes out from there.
  std::vector<proto::Bytes> out_;
  bool outEndsInData_ = false;            // the next frame starts a new buffer
  std::vector<proto::Bytes> writing_;     // out_ being written
  std::vector<asio::const_buffer> wire_;  // writing_ (or sealed_) as one write
  std::vector<proto::Bytes> spare_;       // data buffers written, for reuse by readers
  proto::Bytes sealed_;                   // writing_ sealed on an encrypted link
  net::Doorbell outReady_;
  net::Doorbell room_;
  asio::steady_timer helloTimer_;
  asio::steady_timer pingTimer_;
  Watermark queued_;        // out_: public sockets pause above it, the agent is dropped far above
  GaugeShare queuedShare_;  // out_ in the relay-wide gauge
  std::shared_ptr<SeriesStats> stats_;  // the agent name's series, once authenticated
  std::optional<std::uint32_t> agentWindow_;
  proto::Bytes scratch_;

  std::map<std::uint32_t, std::shared_ptr<TcpTunnel>> tcp_;
  std::map<std::uint32_t, std::shared_ptr<UdpTunnel>> udp_;
  std::unordered_map<std::uint64_t, std::shared_ptr<PublicConn>> conns_;
};

}  // namespace corvale::relay
