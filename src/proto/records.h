// Internal: the keys of every message record, in declaration order. The one
// table drives both writing (key order) and reading (key matching, array
// positions), so the two can never disagree.
#pragma once

#include <concepts>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "proto/proto.h"

namespace corvale::proto::detail {

template <class T>
struct Field {
  std::string_view key;
  T& ref;
};
template <class T>
Field(std::string_view, T&) -> Field<T>;

// R is the record type, const or not.
template <class R, class Rec>
concept RecordOf = std::same_as<std::remove_const_t<R>, Rec>;

template <RecordOf<Hello> R>
auto fields(R& r) {
  return std::tuple{Field{"version", r.Version}, Field{"secret", r.Secret}, Field{"name", r.Name}};
}
template <RecordOf<HelloOk> R>
auto fields(R& r) {
  return std::tuple{Field{"version", r.Version}};
}
template <RecordOf<HelloDeny> R>
auto fields(R& r) {
  return std::tuple{Field{"reason", r.Reason}};
}
template <RecordOf<OpenTunnel> R>
auto fields(R& r) {
  return std::tuple{Field{"tid", r.Tid}, Field{"proto", r.Proto},
                    Field{"public_port", r.PublicPort}};
}
template <RecordOf<TunnelOk> R>
auto fields(R& r) {
  return std::tuple{Field{"tid", r.Tid}, Field{"bound", r.Bound}, Field{"slug", r.Slug}};
}
template <RecordOf<TunnelDeny> R>
auto fields(R& r) {
  return std::tuple{Field{"tid", r.Tid}, Field{"reason", r.Reason}};
}
template <RecordOf<CloseTunnel> R>
auto fields(R& r) {
  return std::tuple{Field{"tid", r.Tid}};
}
template <RecordOf<NewTcpConn> R>
auto fields(R& r) {
  return std::tuple{Field{"conn", r.Conn}, Field{"tid", r.Tid}, Field{"peer", r.Peer}};
}
template <RecordOf<TcpData> R>
auto fields(R& r) {
  return std::tuple{Field{"conn", r.Conn}, Field{"data", r.Data}};
}
template <RecordOf<TcpClose> R>
auto fields(R& r) {
  return std::tuple{Field{"conn", r.Conn}};
}
template <RecordOf<UdpData> R>
auto fields(R& r) {
  return std::tuple{Field{"tid", r.Tid}, Field{"peer", r.Peer}, Field{"data", r.Data}};
}

template <RecordOf<Flow> R>
auto fields(R& r) {
  return std::tuple{Field{"window", r.Window}};
}
template <RecordOf<TcpAck> R>
auto fields(R& r) {
  return std::tuple{Field{"conn", r.Conn}, Field{"bytes", r.Bytes}};
}

// Keys that extensions add to a record: optional, written only when present
// and read only from the map form (an array keeps its fixed length), so a
// peer that never opted in sees exactly the bytes it always did.
template <class R>
auto extFields(R&) {
  return std::tuple{};
}
template <RecordOf<HelloOk> R>
auto extFields(R& r) {
  return std::tuple{Field{"flow_window", r.FlowWindow}};
}

}  // namespace corvale::proto::detail
