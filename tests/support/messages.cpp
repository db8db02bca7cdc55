#include "support/messages.h"

namespace corvale::testing {

proto::ServerMsg HelloOk() {
  proto::ServerMsg m;
  m.HelloOk.emplace();
  m.HelloOk->Version = 1;
  return m;
}

proto::ServerMsg TunnelOk(std::uint32_t tid, std::string bound, std::string slug) {
  proto::ServerMsg m;
  m.TunnelOk = proto::TunnelOk{tid, std::move(bound), std::move(slug)};
  return m;
}

proto::ServerMsg TunnelDeny(std::uint32_t tid, std::string reason) {
  proto::ServerMsg m;
  m.TunnelDeny = proto::TunnelDeny{tid, std::move(reason)};
  return m;
}

proto::ServerMsg NewTcp(std::uint64_t conn, std::uint32_t tid, std::string peer) {
  proto::ServerMsg m;
  m.NewTcpConn = proto::NewTcpConn{conn, tid, std::move(peer)};
  return m;
}

proto::ServerMsg TcpData(std::uint64_t conn, proto::Bytes data) {
  proto::ServerMsg m;
  m.TcpData = proto::TcpData{conn, std::move(data)};
  return m;
}

proto::ServerMsg TcpData(std::uint64_t conn, std::string_view data) {
  return TcpData(conn, proto::Bytes(data.begin(), data.end()));
}

proto::ServerMsg TcpClose(std::uint64_t conn) {
  proto::ServerMsg m;
  m.TcpClose = proto::TcpClose{conn};
  return m;
}

proto::ServerMsg UdpData(std::uint32_t tid, std::string peer, proto::Bytes data) {
  proto::ServerMsg m;
  m.UdpData = proto::UdpData{tid, std::move(peer), std::move(data)};
  return m;
}

proto::ServerMsg UdpData(std::uint32_t tid, std::string peer, std::string_view data) {
  return UdpData(tid, std::move(peer), proto::Bytes(data.begin(), data.end()));
}

proto::ServerMsg Ping() {
  proto::ServerMsg m;
  m.Ping = true;
  return m;
}

std::string Frame(const proto::ServerMsg& m) {
  proto::Bytes out;
  if (!proto::AppendFrame(out, m).ok()) return {};
  return std::string(out.begin(), out.end());
}

std::string Str(const std::optional<proto::Bytes>& b) {
  return b ? std::string(b->begin(), b->end()) : std::string();
}

}  // namespace corvale::testing
