#include "common/watermark.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace corvale {
namespace {

// Each crossing appends one letter: H above high, L below low, O overflow.
struct Recorder {
  std::string events;
  Watermark w;
  explicit Recorder(Watermark::Levels levels)
      : w(levels,
          {[this] { events += 'H'; }, [this] { events += 'L'; }, [this] { events += 'O'; }}) {}
  // The crossings caused since the last call.
  std::string Take() { return std::exchange(events, ""); }
};

struct Step {
  long delta;  // > 0 adds, < 0 drains
  const char* events;
};

void play(Recorder& r, const std::vector<Step>& steps) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const long d = steps[i].delta;
    if (d >= 0) {
      r.w.Add(static_cast<std::size_t>(d));
    } else {
      r.w.Drain(static_cast<std::size_t>(-d));
    }
    EXPECT_EQ(r.Take(), steps[i].events) << "step " << i << " (" << d << ")";
  }
}

TEST(Watermark, ReportsEachCrossingOnceWithHysteresis) {
  Recorder r({.high = 10, .low = 5, .overflow = 20});
  play(r, {
              {10, ""},   // at high is not above it
              {1, "H"},   // 11
              {5, ""},    // still above: no repeat
              {-6, ""},   // 10: below high but above low
              {-5, "L"},  // 5: at low counts as back
              {-5, ""},   // 0
              {11, "H"},  // 11
              {10, "O"},  // 21
              {-21, "L"},
              {30, "H"},  // overflow is reported once for good
          });
  EXPECT_TRUE(r.w.Overflowed());
  EXPECT_EQ(r.w.Size(), 30u);
}

TEST(Watermark, LowEqualToHighResumesAtTheLimit) {
  Recorder r({.high = 10, .low = 10});
  play(r, {{11, "H"}, {-1, "L"}, {1, "H"}, {0, ""}, {-11, "L"}});
}

TEST(Watermark, OneAddCanCrossHighAndOverflowInOrder) {
  Recorder r({.high = 10, .low = 0, .overflow = 15});
  play(r, {{16, "HO"}, {-16, "L"}});
}

TEST(Watermark, NewLevelsReportTheCrossingTheyCause) {
  Recorder r({.high = 10, .low = 5});
  r.w.Add(8);
  r.w.SetLevels({.high = 7, .low = 3});
  EXPECT_EQ(r.Take(), "H");
  r.w.SetLevels({.high = 20, .low = 8});  // the count now sits at the new low
  EXPECT_EQ(r.Take(), "L");
  r.w.SetLevels({.high = 7, .low = 3});
  EXPECT_EQ(r.Take(), "H");
  r.w.SetLevels({});  // bounds off: whoever paused may go on
  EXPECT_EQ(r.Take(), "L");
  r.w.Add(1000);
  EXPECT_EQ(r.Take(), "");
  EXPECT_FALSE(r.w.AboveHigh());
}

TEST(Watermark, CallbackMayDrainAndSeesItsOwnState) {
  // A writer that hands everything on as soon as it is told to stop reading.
  std::string events;
  bool aboveInCallback = false;
  Watermark* self = nullptr;
  Watermark w({.high = 4, .low = 2}, {[&] {
                                        events += 'H';
                                        aboveInCallback = self->AboveHigh();
                                        self->Drain(self->Size());
                                      },
                                      [&] { events += 'L'; },
                                      {}});
  self = &w;
  w.Add(5);
  EXPECT_EQ(events, "HL");
  EXPECT_TRUE(aboveInCallback);
  EXPECT_FALSE(w.AboveHigh());
  EXPECT_EQ(w.Size(), 0u);
}

}  // namespace
}  // namespace corvale
