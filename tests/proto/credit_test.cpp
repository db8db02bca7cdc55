// The flow-control credit both ends use: the sender keeps to the window, the
// receiver acknowledges in batches as bytes are written, overruns are caught.
#include <gtest/gtest.h>

#include <iterator>

#include "proto/credit.h"

namespace corvale::proto {
namespace {

TEST(FlowCredit, SendCreditStopsAtTheWindowAndRefusesOverAcks) {
  SendCredit c(100);
  EXPECT_EQ(c.Available(), 100u);
  c.Spend(60);
  c.Spend(40);
  EXPECT_EQ(c.Available(), 0u);
  EXPECT_TRUE(c.Ack(30));
  EXPECT_EQ(c.Available(), 30u);
  EXPECT_FALSE(c.Ack(71)) << "more acknowledged than in flight";
  EXPECT_EQ(c.InFlight(), 70u) << "a refused ack changes nothing";
  EXPECT_TRUE(c.Ack(70));
  EXPECT_EQ(c.Available(), 100u);
}

TEST(FlowCredit, RecvCreditBatchesAcksAndCatchesOverruns) {
  struct Step {
    std::size_t received;  // before the write
    std::size_t written;
    bool queueEmpty;
    std::uint32_t ack;  // 0: nothing yet
  };
  // Window 400: acks gather to a quarter (100) unless the queue ran empty.
  const Step steps[] = {
      {60, 60, false, 0},   // 60 gathered
      {40, 39, false, 0},   // 99 gathered
      {0, 1, false, 100u},  // a quarter
      {300, 0, false, 0},   // nothing written, nothing to ack
      {0, 10, true, 10u},   // the queue ran empty: ack what there is
      {0, 0, true, 0},      // and nothing twice
  };
  RecvCredit c(400);
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const auto& s = steps[i];
    ASSERT_TRUE(c.Receive(s.received)) << "step " << i;
    EXPECT_EQ(c.Written(s.written, s.queueEmpty), s.ack) << "step " << i;
  }
  // 400 received, 110 acked: 290 outstanding, so 110 more fit and no more.
  EXPECT_FALSE(c.Receive(111));
  EXPECT_TRUE(c.Receive(110));
  EXPECT_FALSE(c.Receive(1));
}

TEST(Credit, ReceiverBatchesAcknowledgements) {
  RecvCredit b(1000);  // acknowledges per 250 bytes written, or when drained
  struct Step {
    std::size_t received, written;
    bool queueEmpty;
    std::uint32_t ack;
  } steps[] = {
      {600, 100, false, 0},                        // under a quarter, more queued: gather
      {0, 100, false, 0},   {0, 100, false, 300},  // a quarter reached
      {0, 0, true, 0},                             // nothing new written: nothing to say
      {0, 50, true, 50},                           // drained: acknowledge the rest at once
      {0, 250, false, 250},
  };
  for (const auto& s : steps) {
    if (s.received) {
      ASSERT_TRUE(b.Receive(s.received));
    }
    EXPECT_EQ(b.Written(s.written, s.queueEmpty), s.ack);
  }
  // 600 received and acknowledged: the full window is open again, no more.
  EXPECT_TRUE(b.Receive(1000));
  EXPECT_FALSE(b.Receive(1)) << "beyond the window";
  EXPECT_EQ(b.Written(1000, true), 1000u);
  EXPECT_TRUE(b.Receive(1));
}

}  // namespace
}  // namespace corvale::proto
