// The agent's side of the wire, scripted frame by frame.
#pragma once

#include <optional>
#include <string>

#include "proto/proto.h"
#include "support/messages.h"
#include "support/net.h"

namespace corvale::testing {

// An agent written by hand: frames go out and come in exactly as the test says.
class ScriptedAgent {
 public:
  explicit ScriptedAgent(std::uint16_t relayPort) : s_(Stream::Connect(relayPort)) {}
  explicit ScriptedAgent(Stream s) : s_(std::move(s)) {}
  bool ok() const { return s_.ok(); }
  Stream& stream() { return s_; }

  bool Send(const proto::ClientMsg& m) {
    proto::Bytes frame;
    if (!proto::AppendFrame(frame, m)) return false;
    return s_.WriteAll(frame.data(), frame.size());
  }
  bool SendRaw(const proto::Bytes& bytes) { return s_.WriteAll(bytes.data(), bytes.size()); }

  // The next frame's body as it came; an error when the stream ends, breaks or stays silent.
  Result<proto::Bytes> NextFrame(Ms limit = 5000ms) {
    for (;;) {
      auto scan = proto::ScanFrame(std::span<const std::uint8_t>(buf_));
      if (!scan) return scan.error();
      if (scan->kind == proto::FrameScan::Ready) {
        proto::Bytes body(scan->body.begin(), scan->body.end());
        buf_.erase(buf_.begin(), buf_.begin() + 4 + static_cast<long>(body.size()));
        return body;
      }
      std::uint8_t chunk[65536];
      long n = s_.ReadSome(chunk, sizeof chunk, limit);
      if (n == 0) return Error("EOF", proto::kEOF);
      if (n < 0) return Error("no message in time");
      buf_.insert(buf_.end(), chunk, chunk + n);
    }
  }
  // The next message; an error when the stream ends, breaks or stays silent.
  Result<proto::ServerMsg> Next(Ms limit = 5000ms) {
    auto body = NextFrame(limit);
    if (!body) return body.error();
    proto::ServerMsg m;
    if (auto st = proto::unmarshal(*body, m); !st) return st.error();
    return m;
  }
  // The next message other than Ping.
  Result<proto::ServerMsg> NextNonPing(Ms limit = 5000ms) {
    for (;;) {
      auto m = Next(limit);
      if (!m || !m->Ping) return m;
    }
  }
  // True when the relay ends the connection within limit (messages before it are skipped).
  bool SeesClose(Ms limit = 5000ms) {
    for (;;) {
      auto m = Next(limit);
      if (!m) return m.error().Is(proto::kEOF) || m.error().text() != "no message in time";
    }
  }

  Result<proto::ServerMsg> Hello(const std::optional<std::string>& secret,
                                 const std::string& name) {
    if (!Send(agent::Hello(secret, name))) return Error("write failed");
    return Next();
  }
  Result<proto::ServerMsg> Open(std::uint32_t tid, const std::string& proto, std::uint16_t port) {
    if (!Send(agent::Open(tid, proto, port))) return Error("write failed");
    return NextNonPing();
  }
  bool Data(std::uint64_t conn, const std::string& data) {
    return Send(agent::TcpData(conn, data));
  }
  bool CloseConn(std::uint64_t conn) { return Send(agent::TcpClose(conn)); }

 private:
  Stream s_;
  proto::Bytes buf_;
};

}  // namespace corvale::testing
