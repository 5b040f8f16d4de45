/*
 * Checks WaitGroup, a counter that Add raises or lowers by any amount and Done lowers by one. Wait
 * blocks until the counter is zero, and WaitFor does the same within a time limit and reports
 * whether zero was reached. Driving the counter below zero ends the process.
 */
#include "module/concurrency/wait_group.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "module/concurrency/spawner.h"

namespace concurrency {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(WaitGroupTest, ZeroCounterDoesNotBlock) {
  WaitGroup group;
  // At zero, both Wait and a zero-length WaitFor return at once.
  group.Wait();
  EXPECT_TRUE(group.WaitFor(milliseconds(0)));
}

TEST(WaitGroupTest, WaitEndsWhenEveryPieceIsDone) {
  constexpr int kPieces = 16;
  Spawner spawner;
  WaitGroup group;
  std::atomic<int> finished{0};
  for (int i = 0; i < kPieces; ++i) {
    // Counting each piece before it is spawned keeps Wait from seeing zero before every piece has
    // been counted.
    group.Add(1);
    ASSERT_TRUE(spawner
                    .Spawn([&] {
                      ++finished;
                      group.Done();
                    })
                    .ok());
  }
  group.Wait();
  EXPECT_EQ(finished.load(), kPieces);
  ASSERT_TRUE(spawner.WaitIdle(seconds(10)));
}

TEST(WaitGroupTest, WaitForTimesOutWhilePiecesRemainAndTheGroupIsReusable) {
  WaitGroup group;
  group.Add(2);
  group.Done();
  // One of the two pieces is still counted, so the wait runs out.
  EXPECT_FALSE(group.WaitFor(milliseconds(20)));
  group.Done();
  EXPECT_TRUE(group.WaitFor(milliseconds(0)));

  group.Add(3);
  // A negative Add cancels the earlier one and brings the counter back to zero.
  group.Add(-3);
  EXPECT_TRUE(group.WaitFor(milliseconds(0)));
  group.Add(1);
  EXPECT_FALSE(group.WaitFor(milliseconds(1)));
  group.Done();
  EXPECT_TRUE(group.WaitFor(milliseconds(0)));
}

TEST(WaitGroupTest, BlockedWaiterWakesOnTheLastDone) {
  WaitGroup group;
  group.Add(1);
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    group.Wait();
    woke = true;
  });
  // The waiter must still be blocked, since the single piece is not done yet.
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_FALSE(woke);
  group.Done();
  waiter.join();
  EXPECT_TRUE(woke);
}

TEST(WaitGroupDeathTest, NegativeCounterEndsTheProcess) {
  // Done on a new group takes the counter from 0 to -1, which aborts with this message.
  EXPECT_DEATH(
      {
        WaitGroup group;
        group.Done();
      },
      "negative wait group counter");
}

}  // namespace
}  // namespace concurrency
