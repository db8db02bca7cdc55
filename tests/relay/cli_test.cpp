/*
 * Checks the relay's command-line parsing against its defaults, its accepted flag spellings, the
 * grace duration syntax and the error texts for bad values. Also checks the usage text and the
 * helpers that join host and port, format the join string and compare secrets. Each test calls the
 * free functions directly with an argument list, without a program name.
 */
#include <gtest/gtest.h>

#include "relay/cli.h"
#include "relay/relay.h"

namespace corvale::relay {
namespace {

TEST(CommandLine, DefaultsWithoutFlags) {
  auto cl = ParseCommandLine({});
  ASSERT_TRUE(cl.ok());
  EXPECT_EQ(cl->Opts.Listen, "0.0.0.0:7777");
  EXPECT_EQ(cl->Opts.PortLow, 1024);
  EXPECT_EQ(cl->Opts.PortHigh, 65535);
  EXPECT_EQ(cl->Opts.MaxTunnels, 64u);
  EXPECT_EQ(cl->Opts.Grace, std::chrono::minutes(10));
  // Zero is the default only; passing -threads 0 is an error, as the Errors cases show.
  EXPECT_EQ(cl->Opts.Threads, 0u);  // one per core
  EXPECT_TRUE(cl->Opts.PublicHost.empty());
  EXPECT_TRUE(cl->Opts.Bind.empty());
  EXPECT_FALSE(cl->SecretGiven);
  EXPECT_FALSE(cl->Help);
}

// Flags take one or two dashes and a value either after = or as the next argument. Parsing stops
// at the first non-flag ("positional"), so the later "-secret ignored" never replaces "s".
TEST(CommandLine, FlagForms) {
  auto cl =
      ParseCommandLine({"-listen", "127.0.0.1:9000", "--public-host=relay.example", "-secret=s",
                        "--ports", "20000-20010", "-bind", "::1", "-max-tunnels=3", "-metrics",
                        "127.0.0.1:9100", "-threads", "3", "positional", "-secret", "ignored"});
  ASSERT_TRUE(cl.ok()) << cl.error().text();
  EXPECT_EQ(cl->Opts.Listen, "127.0.0.1:9000");
  EXPECT_EQ(cl->Opts.PublicHost, "relay.example");
  EXPECT_EQ(cl->Opts.Secret, "s");
  EXPECT_TRUE(cl->SecretGiven);
  EXPECT_EQ(cl->Opts.PortLow, 20000);
  EXPECT_EQ(cl->Opts.PortHigh, 20010);
  EXPECT_EQ(cl->Opts.Bind, "::1");
  EXPECT_EQ(cl->Opts.MaxTunnels, 3u);
  EXPECT_EQ(cl->Opts.Threads, 3u);
  EXPECT_EQ(cl->Opts.MetricsListen, "127.0.0.1:9100");
}

// A bare number is read as seconds ("90" gives 90,000 ms), and the suffixes ms, s, m and h are
// accepted.
TEST(CommandLine, GraceDurations) {
  using std::chrono::milliseconds;
  const std::pair<const char*, milliseconds> cases[] = {
      {"0", milliseconds(0)},       {"90", milliseconds(90000)},   {"250ms", milliseconds(250)},
      {"30s", milliseconds(30000)}, {"10m", milliseconds(600000)}, {"24h", milliseconds(86400000)},
  };
  for (auto [text, want] : cases) {
    auto cl = ParseCommandLine({std::string("-grace=") + text});
    ASSERT_TRUE(cl.ok()) << text << ": " << cl.error().text();
    EXPECT_EQ(cl->Opts.Grace, want) << text;
  }
}

// Help is reported as success, and parsing stops before the unknown flag that follows.
TEST(CommandLine, HelpStopsParsing) {
  for (const char* h : {"-h", "--help", "-help"}) {
    auto cl = ParseCommandLine({h, "-nonsense"});
    ASSERT_TRUE(cl.ok()) << h;
    EXPECT_TRUE(cl->Help) << h;
  }
}

// Ports need LOW-HIGH with LOW no greater than HIGH, within 1..65535. Grace must be a single
// non-negative number with at most one known suffix, and no more than 24h. Threads must be above 0
// and below 5000.
TEST(CommandLine, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-listen"}, "flag needs an argument: -listen"},
      {{"-listen", "7777"}, "invalid value \"7777\" for flag -listen: want HOST:PORT"},
      {{"-listen=[::1]:99999"}, "invalid value \"[::1]:99999\" for flag -listen: want HOST:PORT"},
      {{"-ports", "2000"}, "invalid value \"2000\" for flag -ports"},
      {{"-ports", "3000-2000"}, "invalid value \"3000-2000\" for flag -ports"},
      {{"-ports", "0-10"}, "invalid value \"0-10\" for flag -ports"},
      {{"-ports", "1-70000"}, "invalid value \"1-70000\" for flag -ports"},
      {{"-max-tunnels", "0"}, "invalid value \"0\" for flag -max-tunnels"},
      {{"-max-tunnels", "x"}, "invalid value \"x\" for flag -max-tunnels"},
      {{"-max-conns-per-address", "0"}, "invalid value \"0\" for flag -max-conns-per-address"},
      {{"-grace", "m"}, "invalid value \"m\" for flag -grace"},
      {{"-grace", "-1s"}, "invalid value \"-1s\" for flag -grace"},
      {{"-grace", "10 m"}, "invalid value \"10 m\" for flag -grace"},
      {{"-grace", "1d"}, "invalid value \"1d\" for flag -grace"},
      {{"-grace", "25h"}, "invalid value \"25h\" for flag -grace"},
      {{"-grace", "10ms5"}, "invalid value \"10ms5\" for flag -grace"},
      {{"-metrics", "9100"}, "invalid value \"9100\" for flag -metrics: want HOST:PORT"},
      {{"-threads", "0"}, "invalid value \"0\" for flag -threads"},
      {{"-threads=5000"}, "invalid value \"5000\" for flag -threads"},
  };
  for (const auto& c : cases) {
    auto cl = ParseCommandLine(c.args);
    ASSERT_FALSE(cl.ok()) << c.args[0];
    // rfind(…, 0) == 0 checks only a prefix, so the actual message may carry more text after the
    // expected part.
    EXPECT_EQ(cl.error().text().rfind(c.error, 0), 0u) << cl.error().text();
  }
}

TEST(CommandLine, UsageListsEveryFlag) {
  std::string u = Usage("corvale-relay");
  // The usage text must start with the given program name.
  EXPECT_EQ(u.rfind("Usage of corvale-relay:\n", 0), 0u);
  for (const char* f : {"-bind", "-grace", "-listen", "-max-conns-per-address", "-max-tunnels",
                        "-metrics", "-ports", "-public-host", "-secret", "-threads"}) {
    // Each flag must appear indented by two spaces and followed by a space, which rules out
    // matching one flag name inside another.
    EXPECT_NE(u.find(std::string("  ") + f + " "), std::string::npos) << f;
  }
}

TEST(Addresses, JoinHostPort) {
  // An IPv6 host is bracketed so its colons stay apart from the port.
  EXPECT_EQ(JoinHostPort("::1", 7), "[::1]:7");
  EXPECT_EQ(JoinHostPort("10.0.0.1", 7), "10.0.0.1:7");
}

TEST(Addresses, JoinStringEncodesTheSecret) {
  EXPECT_EQ(FormatJoin("abc123", "relay.example:7777"), "cv1://abc123@relay.example:7777");
  // The secret is percent-encoded (@ becomes %40, : becomes %3A, / becomes %2F and % becomes %25),
  // while host and port are kept as given.
  EXPECT_EQ(FormatJoin("a@b:c/d%", "[::1]:1"), "cv1://a%40b%3Ac%2Fd%25@[::1]:1");
}

// Length counts as well as content: a prefix never matches, and the embedded-NUL case below shows
// the comparison is not cut short at a zero byte.
TEST(Secrets, EqualOnlyWhenIdentical) {
  EXPECT_TRUE(SecretsEqual("same", "same"));
  EXPECT_TRUE(SecretsEqual("", ""));
  EXPECT_FALSE(SecretsEqual("same", "samE"));
  EXPECT_FALSE(SecretsEqual("same", "sam"));
  EXPECT_FALSE(SecretsEqual("sam", "same"));
  EXPECT_FALSE(SecretsEqual("", "x"));
  // A longer text whose extra bytes are zero must still differ.
  EXPECT_FALSE(SecretsEqual("ab", std::string("ab\0", 3)));
}

}  // namespace
}  // namespace corvale::relay
