// What strangers may cost: places for unauthenticated connections, the
// slowing of failed attempts, and the log lines repeated events produce.
#include <gtest/gtest.h>

#include "relay/admission.h"
#include "relay/log.h"
#include "relay/shared_state.h"

namespace corvale::relay {
namespace {

using namespace std::chrono_literals;

TEST(Admission, CapsTotalAndPerSourceAndGivesPlacesBack) {
  int quiet = 0;
  Admission a(
      {.total = 5, .perSource = 3}, [&] { ++quiet; }, /*wave=*/4);
  std::vector<Admission::Ticket> held;
  Admission::Refusal why{};
  for (int i = 0; i < 3; ++i) held.push_back(a.Admit("10.0.0.1"));
  EXPECT_FALSE(a.Admit("10.0.0.1", &why).Held());
  EXPECT_EQ(why, Admission::Refusal::PerSource);
  held.push_back(a.Admit("10.0.0.2"));
  held.push_back(a.Admit("10.0.0.3"));
  EXPECT_FALSE(a.Admit("10.0.0.4", &why).Held());
  EXPECT_EQ(why, Admission::Refusal::Total);
  EXPECT_EQ(a.Unauthenticated(), 5u);

  held[0].Release();
  // A second Release of the same ticket must not return a second place; otherwise the count
  // checked below would come out wrong.
  held[0].Release();  // once only
  auto again = a.Admit("10.0.0.1", &why);
  EXPECT_TRUE(again.Held());
  EXPECT_EQ(why, Admission::Refusal::None);
  EXPECT_EQ(quiet, 0);
  // Overwriting a held ticket with an empty one gives its place back, as clearing the vector does
  // for the rest.
  again = Admission::Ticket();
  held.clear();
  EXPECT_EQ(a.Unauthenticated(), 0u);
  // The count peaked at 5, at least the wave size of 4, and has now fallen to zero, so the
  // callback runs once.
  EXPECT_EQ(quiet, 1) << "the end of a wave is announced once";
  // A small burst is no wave.
  { auto t = a.Admit("10.0.0.1"); }
  // This admission peaks at 1, below the wave size, so no further announcement is made.
  EXPECT_EQ(quiet, 1);
}

TEST(Admission, FailuresAreAnsweredEverLaterAndSpacedPerSource) {
  // The first two failures are free. After that, delays start at 100ms and double, capped at
  // 400ms. A failure at the same instant also waits behind the previous one, so 100 + 200 gives
  // 300, and 400 + 400 gives 800. A source silent longer than the 60s memory starts over.
  Admission a({.freeFailures = 2, .firstDelay = 100ms, .maxDelay = 400ms, .memory = 60s});
  const auto t0 = Admission::Clock::now();
  struct Step {
    Admission::Clock::duration at;
    const char* source;
    std::chrono::milliseconds delay;
  } steps[] = {
      {0s, "a", 0ms},    {0s, "a", 0ms},     // free
      {0s, "a", 100ms},  {0s, "a", 300ms},   // parallel guesses wait their turn
      {10s, "a", 400ms}, {10s, "a", 800ms},  // capped, still spaced
      {10s, "b", 0ms},                       // another source is not slowed
      {100s, "a", 0ms},                      // a source quiet for a while starts afresh
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.source) + " at " +
                 std::to_string(std::chrono::duration_cast<std::chrono::seconds>(s.at).count()));
    EXPECT_EQ(a.Failed(s.source, t0 + s.at), s.delay);
  }
  a.Succeeded("a");
  EXPECT_EQ(a.Failed("a", t0 + 100s), 0ms);
}

TEST(Log, RepeatedEventsAreSummedUpPerKindAndSource) {
  std::vector<std::string> lines;
  // The sink receives each line; at most 3 lines per kind and source are written within each
  // one-minute window.
  Logger log([&](std::string_view l) { lines.emplace_back(l); }, 1min, 3);
  const auto t0 = Logger::Clock::now();
  for (int i = 0; i < 4815; ++i) {
    log.Repeated("failed Hellos", "203.0.113.9", "denied " + std::to_string(i), t0 + 1ms * i);
  }
  // A different kind from the same source has its own allowance, so this line is written.
  log.Repeated("refused tunnel requests", "203.0.113.9", "refused", t0);
  EXPECT_EQ(lines, (std::vector<std::string>{"denied 0", "denied 1", "denied 2", "refused"}));
  log.Flush(t0 + 59s);
  EXPECT_EQ(lines.size(), 4u);
  log.Flush(t0 + 60s);
  ASSERT_EQ(lines.size(), 5u);
  // Of 4,815 events, 3 were written, so 4,812 are summed up when the window closes at 60s, not at
  // 59s.
  EXPECT_EQ(lines[4], "...and 4,812 more failed Hellos from 203.0.113.9 in the last minute");
  // A new window shows lines again.
  log.Repeated("failed Hellos", "203.0.113.9", "denied again", t0 + 61s);
  EXPECT_EQ(lines.back(), "denied again");
}

TEST(Log, FloodFromManySourcesStaysBounded) {
  std::size_t written = 0;
  std::string last;
  Logger log(
      [&](std::string_view l) {
        ++written;
        last = l;
      },
      1min, 3);
  const auto t0 = Logger::Clock::now();
  for (int i = 0; i < 100000; ++i) {
    log.Repeated("failed Hellos", "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256),
                 "denied", t0);
  }
  // Only a bounded number of sources is tracked one by one. The expected summary, 100,000 - 256 =
  // 99,744, shows the first 256 sources each writing their line while all later sources are
  // pooled.
  EXPECT_LE(log.Tracked(), 257u);
  EXPECT_LE(written, 256u * 3);
  log.Flush(t0 + 1min);
  EXPECT_EQ(log.Tracked(), 0u);
  EXPECT_EQ(last, "...99,744 failed Hellos from other sources in the last minute");
}

TEST(Admission, SourceIsTheAddressOrTheIpv6Slash64) {
  struct Case {
    const char* addr;
    const char* source;
  } cases[] = {
      {"203.0.113.9", "203.0.113.9"},
      {"::ffff:203.0.113.9", "203.0.113.9"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"::1", "::/64"},
  };
  // An IPv4-mapped address reduces to plain IPv4, and an IPv6 address is cut to its /64, so ::1
  // becomes ::/64.
  for (const auto& c : cases) EXPECT_EQ(SourceOf(asio::ip::make_address(c.addr)), c.source);
}

}  // namespace
}  // namespace corvale::relay
