// Steps the relay's tests share: an agent past its handshake, a tunnel, a
// public client.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "support/in_process_relay.h"
#include "support/scripted_agent.h"

namespace corvale::testing {

// An agent that is past the handshake, from a loopback address of choice
// ("127.0.0.9": a stranger of its own) when from is given.
inline ScriptedAgent Authed(InProcessRelay& r, const std::string& name = "pc",
                            const char* from = nullptr) {
  ScriptedAgent a(Stream::ConnectFrom(from, r.Port()));
  EXPECT_TRUE(a.ok());
  auto m = a.Hello(std::string("test-secret"), name);
  EXPECT_TRUE(m.ok() && m->HelloOk)
      << (from ? from : "") << " " << name << ": " << (m.ok() ? "" : m.error().text());
  return a;
}

// Opens a TCP tunnel and returns its public port.
inline std::uint16_t OpenTcp(ScriptedAgent& a, std::uint32_t tid, std::uint16_t port = 0) {
  auto m = a.Open(tid, "Tcp", port);
  EXPECT_TRUE(m.ok() && m->TunnelOk) << (m.ok() && m->TunnelDeny ? m->TunnelDeny->Reason : "");
  return m.ok() && m->TunnelOk ? PortOf(m->TunnelOk->Bound) : 0;
}

// A public client connects; returns its stream and the relay's announcement.
inline std::pair<Stream, proto::NewTcpConn> Connect(ScriptedAgent& a, std::uint16_t port) {
  Stream s = Stream::Connect(port);
  EXPECT_TRUE(s.ok());
  auto m = a.NextNonPing();
  EXPECT_TRUE(m.ok() && m->NewTcpConn);
  return {std::move(s), m.ok() && m->NewTcpConn ? *m->NewTcpConn : proto::NewTcpConn{}};
}

}  // namespace corvale::testing
