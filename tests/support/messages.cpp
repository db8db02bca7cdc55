/*
 * Builds protocol messages for tests, one function for each server and agent message. Each leaves
 * a single message slot set and the rest at their defaults. Frame encodes a server message as it
 * would cross the wire, and Str reads an optional payload back as text.
 */
#include "support/messages.h"

namespace corvale::testing {
namespace {

// A message with the one slot set.
template <class Msg, class T>
Msg with(std::optional<T> Msg::*slot, T value) {
  // Every other slot stays as Msg's default constructor leaves it, so only the chosen slot is set.
  Msg m;
  m.*slot = std::move(value);
  return m;
}

// Copies the characters byte for byte into a new Bytes.
proto::Bytes asBytes(std::string_view s) {
  return proto::Bytes(s.begin(), s.end());
}

}  // namespace

proto::ServerMsg HelloOk() {
  // Version is fixed at 1 here, unlike agent::Hello, which defaults to proto::ProtoVersion.
  return with(&proto::ServerMsg::HelloOk, proto::HelloOk{.Version = 1});
}

proto::ServerMsg HelloDeny(std::string reason) {
  return with(&proto::ServerMsg::HelloDeny, proto::HelloDeny{std::move(reason)});
}

proto::ServerMsg TunnelOk(std::uint32_t tid, std::string bound, std::string slug) {
  // The braces fill the fields in declaration order, so the arguments must follow the order of
  // proto::TunnelOk's fields. The same holds for every builder here.
  return with(&proto::ServerMsg::TunnelOk, proto::TunnelOk{tid, std::move(bound), std::move(slug)});
}

proto::ServerMsg TunnelDeny(std::uint32_t tid, std::string reason) {
  return with(&proto::ServerMsg::TunnelDeny, proto::TunnelDeny{tid, std::move(reason)});
}

proto::ServerMsg NewTcp(std::uint64_t conn, std::uint32_t tid, std::string peer) {
  return with(&proto::ServerMsg::NewTcpConn, proto::NewTcpConn{conn, tid, std::move(peer)});
}

proto::ServerMsg TcpData(std::uint64_t conn, proto::Bytes data) {
  return with(&proto::ServerMsg::TcpData, proto::TcpData{conn, std::move(data)});
}

proto::ServerMsg TcpData(std::uint64_t conn, std::string_view data) {
  return TcpData(conn, asBytes(data));
}

proto::ServerMsg TcpClose(std::uint64_t conn) {
  return with(&proto::ServerMsg::TcpClose, proto::TcpClose{conn});
}

proto::ServerMsg UdpData(std::uint32_t tid, std::string peer, proto::Bytes data) {
  return with(&proto::ServerMsg::UdpData, proto::UdpData{tid, std::move(peer), std::move(data)});
}

proto::ServerMsg UdpData(std::uint32_t tid, std::string peer, std::string_view data) {
  return UdpData(tid, std::move(peer), asBytes(data));
}

proto::ServerMsg TcpAck(std::uint64_t conn, std::uint32_t bytes) {
  return with(&proto::ServerMsg::TcpAck, proto::TcpAck{conn, bytes});
}

proto::ServerMsg Ping() {
  proto::ServerMsg m;
  // Ping is a flag, not an optional slot, so it cannot be built with `with`.
  m.Ping = true;
  return m;
}

namespace agent {

proto::ClientMsg Hello(std::optional<std::string> secret, std::string name, std::uint32_t version) {
  // The parameters come as secret, name, version, but proto::Hello is filled with version first,
  // following its field order.
  return with(&proto::ClientMsg::Hello, proto::Hello{version, std::move(secret), std::move(name)});
}

proto::ClientMsg Open(std::uint32_t tid, std::string proto, std::uint16_t port) {
  return with(&proto::ClientMsg::OpenTunnel, proto::OpenTunnel{tid, std::move(proto), port});
}

proto::ClientMsg CloseTunnel(std::uint32_t tid) {
  return with(&proto::ClientMsg::CloseTunnel, proto::CloseTunnel{tid});
}

proto::ClientMsg TcpData(std::uint64_t conn, std::string_view data) {
  // Only a string_view overload is given on the agent side; the server side also takes Bytes.
  return with(&proto::ClientMsg::TcpData, proto::TcpData{conn, asBytes(data)});
}

proto::ClientMsg TcpClose(std::uint64_t conn) {
  return with(&proto::ClientMsg::TcpClose, proto::TcpClose{conn});
}

proto::ClientMsg UdpData(std::uint32_t tid, std::string peer, std::string_view data) {
  return with(&proto::ClientMsg::UdpData, proto::UdpData{tid, std::move(peer), asBytes(data)});
}

proto::ClientMsg Flow(std::uint32_t window) {
  return with(&proto::ClientMsg::Flow, proto::Flow{window});
}

proto::ClientMsg TcpAck(std::uint64_t conn, std::uint32_t bytes) {
  return with(&proto::ClientMsg::TcpAck, proto::TcpAck{conn, bytes});
}

proto::ClientMsg Pong() {
  proto::ClientMsg m;
  m.Pong = true;
  return m;
}

}  // namespace agent

std::string Frame(const proto::ServerMsg& m) {
  proto::Bytes out;
  // An encoding failure gives an empty string.
  if (!proto::AppendFrame(out, m).ok()) return {};
  return std::string(out.begin(), out.end());
}

std::string Str(const std::optional<proto::Bytes>& b) {
  // An absent payload and an empty one both give "".
  return b ? std::string(b->begin(), b->end()) : std::string();
}

}  // namespace corvale::testing
