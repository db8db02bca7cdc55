#include "net/queue.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <string>
#include <vector>

namespace corvale::net {
namespace {

using asio::awaitable;
using asio::use_awaitable;

// Runs the context until it has nothing left to do, bounded so a lost
// wake-up fails the test instead of hanging it.
void drive(asio::io_context& ioc) {
  ioc.restart();
  ioc.run_for(std::chrono::seconds(5));
}

awaitable<void> yieldOnce() {
  co_await asio::post(co_await asio::this_coro::executor, use_awaitable);
}

TEST(Queue, TryPutRespectsCapacityAndOrder) {
  asio::io_context ioc;
  Queue<int> q(ioc.get_executor(), 3);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(q.TryPut(i), Queue<int>::PutResult::Ok);
  int extra = 4;
  EXPECT_EQ(q.TryPut(extra), Queue<int>::PutResult::Full);
  EXPECT_EQ(extra, 4);  // a refused value is left to the caller
  EXPECT_EQ(q.size(), 3u);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(q.TryTake(), std::optional<int>(i));
  EXPECT_EQ(q.TryTake(), std::nullopt);
}

TEST(Queue, CloseDeliversQueuedItemsThenReportsEnd) {
  asio::io_context ioc;
  Queue<std::string> q(ioc.get_executor(), 4);
  q.TryPut(std::string("a"));
  q.TryPut(std::string("b"));
  q.Close();
  q.Close();  // idempotent
  EXPECT_EQ(q.TryPut(std::string("late")), Queue<std::string>::PutResult::Closed);
  EXPECT_FALSE(q.drained());

  std::vector<std::string> got;
  bool ended = false;
  bool latePut = true;
  asio::co_spawn(
      ioc,
      [&]() -> awaitable<void> {
        while (auto v = co_await q.Take()) got.push_back(*v);
        ended = true;
        latePut = co_await q.Put("after");
      },
      asio::detached);
  drive(ioc);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(ended);
  EXPECT_FALSE(latePut);
  EXPECT_TRUE(q.drained());
}

TEST(Queue, PutWaitsWhileFullAndKeepsOrder) {
  asio::io_context ioc;
  Queue<int> q(ioc.get_executor(), 2);
  std::vector<int> got;
  asio::co_spawn(
      ioc,
      [&]() -> awaitable<void> {
        for (int i = 0; i < 100; ++i) {
          EXPECT_LE(q.size(), 2u);
          EXPECT_TRUE(co_await q.Put(i));
        }
        q.Close();
      },
      asio::detached);
  asio::co_spawn(
      ioc,
      [&]() -> awaitable<void> {
        while (auto v = co_await q.Take()) {
          got.push_back(*v);
          co_await yieldOnce();  // let the producer run into the full queue
        }
      },
      asio::detached);
  drive(ioc);
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], i);
}

// Close must wake both a producer blocked on a full queue (its value is
// discarded) and a consumer blocked on an empty one.
TEST(Queue, CloseWakesBlockedPutAndTake) {
  asio::io_context ioc;
  Queue<int> full(ioc.get_executor(), 1);
  Queue<int> empty(ioc.get_executor(), 1);
  full.TryPut(1);
  int putResult = -1;
  int takeResult = -1;
  asio::co_spawn(
      ioc, [&]() -> awaitable<void> { putResult = (co_await full.Put(2)) ? 1 : 0; },
      asio::detached);
  asio::co_spawn(
      ioc, [&]() -> awaitable<void> { takeResult = (co_await empty.Take()).has_value() ? 1 : 0; },
      asio::detached);
  asio::co_spawn(
      ioc,
      [&]() -> awaitable<void> {
        co_await yieldOnce();
        co_await yieldOnce();
        EXPECT_EQ(putResult, -1);  // both really were waiting
        EXPECT_EQ(takeResult, -1);
        full.Close();
        empty.Close();
      },
      asio::detached);
  drive(ioc);
  EXPECT_EQ(putResult, 0);
  EXPECT_EQ(takeResult, 0);
  EXPECT_EQ(full.size(), 1u);  // the queued item survives, the blocked one did not
}

// A consumer of several queues waits on one doorbell: every put and every
// close rings it, and nothing is lost between the queues.
TEST(Queue, DoorbellMultiplexesWithoutLoss) {
  asio::io_context ioc;
  Doorbell bell(ioc.get_executor());
  Queue<int> a(ioc.get_executor(), 4);
  Queue<int> b(ioc.get_executor(), 4);
  a.SetBell(&bell);
  b.SetBell(&bell);
  std::vector<int> got;
  asio::co_spawn(
      ioc,
      [&]() -> awaitable<void> {
        for (;;) {
          bool any = false;
          if (auto v = a.TryTake()) got.push_back(*v), any = true;
          if (auto v = b.TryTake()) got.push_back(*v), any = true;
          if (a.drained() && b.drained()) break;
          if (!any) co_await bell.Wait();
        }
      },
      asio::detached);
  asio::co_spawn(
      ioc,
      [&]() -> awaitable<void> {
        for (int i = 0; i < 50; ++i) {
          co_await a.Put(i);
          co_await yieldOnce();
        }
        a.Close();
      },
      asio::detached);
  asio::co_spawn(
      ioc,
      [&]() -> awaitable<void> {
        for (int i = 100; i < 150; ++i) co_await b.Put(i);
        b.Close();
      },
      asio::detached);
  drive(ioc);
  ASSERT_EQ(got.size(), 100u);
  std::vector<int> fromA, fromB;
  for (int v : got) (v < 100 ? fromA : fromB).push_back(v);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(fromA[i], i);
    EXPECT_EQ(fromB[i], 100 + i);
  }
}

}  // namespace
}  // namespace corvale::net
