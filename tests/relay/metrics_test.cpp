// The metrics page: label values the text format accepts, bounded series,
// and the little HTTP server's answers.
#include <gtest/gtest.h>

#include "relay/metrics.h"
#include "support/http.h"
#include "support/in_process_relay.h"

namespace corvale::testing {
namespace {

using relay::LabelValue;
using relay::Metrics;

TEST(Metrics, LabelValuesAreEscapedValidAndShort) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"pc", "pc"},
      {R"(a"b\c)", R"(a\"b\\c)"},
      {"two\nlines", R"(two\nlines)"},
      {"bad\xff byte", "bad\xEF\xBF\xBD byte"},
      {std::string(70, 'x'), std::string(64, 'x')},
      // Cut between whole characters and whole escapes.
      {std::string(63, 'x') + "\xC3\xA9", std::string(63, 'x')},
      {std::string(63, 'x') + "\"", std::string(63, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(LabelValue(c.in), c.out) << c.in;
}

TEST(Metrics, NamesPastTheCapShareOneSeriesUntilAPlaceIsFree) {
  Metrics m(2, 2);
  auto a = m.Agent("a");
  auto b = m.Agent("b");
  auto c = m.Agent("c");
  EXPECT_EQ(m.Agent("a"), a);  // a name keeps its series
  EXPECT_EQ(m.Agent("d"), c);  // both past the cap: "_other"
  EXPECT_NE(c, a);
  c->toAgent.Add(5);

  a.reset();  // nobody holds "a" any more: its place goes to a new name
  auto e = m.Agent("e");
  EXPECT_NE(e, c);

  // Tunnels are named by their agent's series, so names past the cap add none.
  auto t1 = m.Tunnel(*c, "udp", 9);
  auto t2 = m.Tunnel(*b, "tcp", 1000);
  auto t3 = m.Tunnel(*b, "tcp", 1001);
  EXPECT_NE(t1, t2);
  EXPECT_NE(t2, t3);
  EXPECT_EQ(m.Tunnel(*b, "tcp", 1002), t3);  // the agent's overflow series

  const std::string page = m.Render();
  EXPECT_EQ(
      Sample(page,
             R"(corvale_relay_agent_bytes_total{agent="_other",direction="public_to_agent"})"),
      5u);
  EXPECT_TRUE(Sample(page, R"(corvale_relay_agent_tunnels_open{agent="e"})"));
  EXPECT_FALSE(Sample(page, R"(corvale_relay_agent_tunnels_open{agent="a"})"));
  EXPECT_TRUE(Sample(
      page, R"(corvale_relay_tunnel_connections_open{agent="b",proto="tcp",port="_other"})"));
  EXPECT_TRUE(Sample(
      page, R"(corvale_relay_tunnel_connections_open{agent="_other",proto="udp",port="9"})"));
}

TEST(MetricsServer, Answers) {
  auto opts = InProcessRelay::Defaults();
  opts.MetricsListen = "127.0.0.1:0";
  InProcessRelay r(opts);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_NE(r.MetricsPort(), 0);
  struct Case {
    std::string request, status;
  } cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
      {"GET /metrics?x=1 HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 404 "},
      {"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405 "},
      {"nonsense\r\n\r\n", "HTTP/1.1 400 "},
      {"GET /metrics HTTP/1.1\r\nX: " + std::string(5000, 'a') + "\r\n\r\n", "HTTP/1.1 431 "},
  };
  for (const auto& c : cases) {
    auto got = HttpExchange(r.MetricsPort(), c.request);
    ASSERT_TRUE(got) << c.request.substr(0, 40);
    EXPECT_EQ(got->rfind(c.status, 0), 0u) << c.request.substr(0, 40) << "\n" << *got;
    EXPECT_NE(got->find("\r\nConnection: close\r\n"), std::string::npos);
  }
  auto page = HttpExchange(r.MetricsPort(), cases[0].request);
  ASSERT_TRUE(page);
  EXPECT_NE(page->find("\r\nContent-Type: text/plain; version=0.0.4"), std::string::npos);
}

}  // namespace
}  // namespace corvale::testing
