#include "module/concurrency/ticker.h"

#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace concurrency {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using Steady = std::chrono::steady_clock;
using Wall = std::chrono::system_clock;

// Clock differences below this are read as equal (the ticker converts its
// steady deadlines to wall time).
constexpr milliseconds kSlack(5);

// A ticker together with the moment it was made, on both clocks.
struct Timed {
  explicit Timed(milliseconds p) : period(p), wall_start(Wall::now()), steady_start(Steady::now()), ticker(p) {}

  // Which slot (start + k * period) the tick at `tick` is; fails the test
  // when it is not on a slot.
  long SlotOf(Wall::time_point tick) const {
    const double periods = std::chrono::duration<double>(tick - wall_start) / period;
    const long slot = std::lround(periods);
    EXPECT_LT(std::chrono::abs(tick - wall_start - slot * period), kSlack) << "tick off its slot";
    return slot;
  }
  // The slot that follows the moment `t`.
  long SlotAfter(Steady::time_point t) const { return (t - steady_start) / period + 1; }

  milliseconds period;
  Wall::time_point wall_start;
  Steady::time_point steady_start;
  Ticker ticker;
};

TEST(TickerTest, TicksFallDueOnceAPeriodAndNeverEarly) {
  Timed timed(milliseconds(30));
  long previous = 0;
  for (int i = 0; i < 4; ++i) {
    std::optional<Wall::time_point> tick = timed.ticker.Wait();
    const Steady::time_point returned = Steady::now();
    ASSERT_TRUE(tick.has_value());
    const long slot = timed.SlotOf(*tick);
    EXPECT_GT(slot, previous);
    EXPECT_GE(returned - timed.steady_start, slot * timed.period - kSlack);
    previous = slot;
  }
  // On an idle machine no slot is skipped; a loaded one may skip some.
  EXPECT_GE(previous, 4);
}

TEST(TickerTest, LateCallerGetsTheOnePendingTickAtOnceAndMissedTicksAreDropped) {
  struct Case {
    std::string name;
    int ticks_taken_first;  // ticks taken on time before the late call
    double delay_periods;   // how long the caller is away afterwards
    long pending_slot;      // the tick that waits for it
  };
  for (const Case& c : std::vector<Case>{
           {"a call slower than one period", 1, 1.5, 2},
           {"three ticks missed in a row", 0, 3.5, 1},
       }) {
    SCOPED_TRACE(c.name);
    Timed timed(milliseconds(100));
    for (int i = 0; i < c.ticks_taken_first; ++i) ASSERT_TRUE(timed.ticker.Wait().has_value());
    std::this_thread::sleep_for(duration_cast<milliseconds>(c.delay_periods * timed.period));

    const Steady::time_point before = Steady::now();
    std::optional<Wall::time_point> pending = timed.ticker.Wait();
    const Steady::time_point after = Steady::now();
    ASSERT_TRUE(pending.has_value());
    EXPECT_LT(after - before, timed.period / 2) << "the pending tick should come at once";
    EXPECT_EQ(timed.SlotOf(*pending), c.pending_slot);

    // The next tick is the first slot after the late call, not a missed one.
    std::optional<Wall::time_point> next = timed.ticker.Wait();
    const Steady::time_point returned = Steady::now();
    ASSERT_TRUE(next.has_value());
    const long slot = timed.SlotOf(*next);
    EXPECT_GE(slot, timed.SlotAfter(before));
    EXPECT_LE(slot, timed.SlotAfter(after));
    EXPECT_GE(returned - timed.steady_start, slot * timed.period - kSlack);
  }
}

TEST(TickerTest, StopWakesABlockedWaitAndEndsTheTicking) {
  Ticker slow(std::chrono::seconds(30));
  std::optional<Wall::time_point> got = Wall::now();
  const Steady::time_point start = Steady::now();
  std::thread waiter([&] { got = slow.Wait(); });
  std::this_thread::sleep_for(milliseconds(20));
  slow.Stop();
  waiter.join();
  EXPECT_FALSE(got.has_value());
  EXPECT_LT(Steady::now() - start, std::chrono::seconds(10));
  EXPECT_FALSE(slow.Wait().has_value());

  // A tick that fell due before the stop is not delivered after it.
  Ticker fast(milliseconds(10));
  std::this_thread::sleep_for(milliseconds(30));
  fast.Stop();
  EXPECT_FALSE(fast.Wait().has_value());
}

}  // namespace
}  // namespace concurrency
