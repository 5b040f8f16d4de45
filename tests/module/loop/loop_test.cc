#include "module/loop/loop.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "gtest/gtest.h"
#include "module/loop/ticker.h"
#include "module/loop/waiter.h"
#include "support/manual_loop_clock.h"
#include "support/process.h"
#include "support/run_on_loop.h"
#include "support/thread_refusals.h"

namespace loop {
namespace {

using namespace std::chrono_literals;
using testing_support::ManualLoopClock;
using testing_support::RunOnLoop;
using Wall = Clock::Wall;

// Moves `clock` by `step` once `ready` holds, then waits for `done`; every
// wait bounded.
bool AdvanceWhen(ManualLoopClock& clock, const std::function<bool()>& ready, Clock::Steady::duration step) {
  if (!testing_support::WaitUntil(ready, 10s)) return false;
  clock.Advance(step);
  return true;
}

TEST(TickerTest, TicksOncePerPeriodOnItsSlotsAndDropsTheTicksItMissed) {
  concurrency::Spawner spawner;
  ManualLoopClock clock;
  Loop loop(spawner, "test loop", clock);
  const Wall::time_point start = clock.WallNow();
  std::atomic<int> step{0};
  std::vector<Wall::time_point> ticks;
  auto task = [](Loop& loop, std::atomic<int>& step, std::vector<Wall::time_point>& ticks) -> Awaitable<void> {
    Ticker ticker(loop, 100ms);
    for (int i = 0; i < 4; ++i) {
      step = 2 * i + 1;  // waiting for tick i
      std::optional<Wall::time_point> tick = co_await ticker.Next();
      if (!tick) co_return;
      ticks.push_back(*tick);
      step = 2 * i + 2;
    }
  };
  absl::Notification ended;
  ASSERT_TRUE(loop.Spawn([](Awaitable<void> t, absl::Notification& e) -> Awaitable<void> {
                    co_await std::move(t);
                    e.Notify();
                  }(task(loop, step, ticks), ended))
                  .ok());
  // The first tick one period after the start; then the caller comes 250 ms
  // late: the tick at 200 ms is given at once, the one at 300 ms dropped,
  // and the next falls at 400 ms.
  ASSERT_TRUE(AdvanceWhen(
      clock, [&] { return step == 1; }, 99ms));
  EXPECT_FALSE(testing_support::WaitUntil([&] { return step == 2; }, 50ms)) << "no tick before its slot";
  clock.Advance(1ms);
  ASSERT_TRUE(AdvanceWhen(
      clock, [&] { return step == 3; }, 250ms));  // now 350 ms
  ASSERT_TRUE(AdvanceWhen(
      clock, [&] { return step == 5; }, 50ms));  // now 400 ms
  ASSERT_TRUE(AdvanceWhen(
      clock, [&] { return step == 7; }, 100ms));  // now 500 ms
  ASSERT_TRUE(ended.WaitForNotificationWithTimeout(absl::Seconds(10)));
  ASSERT_EQ(ticks.size(), 4u);
  const std::vector<Clock::Steady::duration> want = {100ms, 200ms, 400ms, 500ms};
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(ticks[i] - start, want[i]) << "tick " << i;
}

TEST(LoopTest, StopEndsEveryWaitAtOnceAndRefusesNewTasks) {
  concurrency::Spawner spawner;
  Loop loop(spawner, "test loop");
  std::atomic<int> asleep{0};
  std::atomic<int> woke_stopped{0};
  auto sleeper = [](Loop& loop, std::atomic<int>& asleep, std::atomic<int>& woke_stopped) -> Awaitable<void> {
    ++asleep;
    Ticker ticker(loop, 1h);
    const bool slept = co_await loop.SleepFor(1h);
    const bool ticked = (co_await ticker.Next()).has_value();
    const bool again = co_await loop.SleepFor(1ms);
    if (!slept && !ticked && !again) ++woke_stopped;
  };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(loop.Spawn(sleeper(loop, asleep, woke_stopped)).ok());
  ASSERT_TRUE(testing_support::WaitUntil([&] { return asleep == 3; }, 10s));
  const auto stopped_at = std::chrono::steady_clock::now();
  loop.Stop();
  ASSERT_TRUE(loop.WaitIdle(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 5s) << "not the hour asked for";
  EXPECT_EQ(woke_stopped, 3) << "each wait, and each after the stop, says stopped";
  EXPECT_EQ(loop.Spawn(sleeper(loop, asleep, woke_stopped)).code(), absl::StatusCode::kFailedPrecondition);
}

TEST(LoopTest, AwaitResumesTheTaskOnTheLoopWithWhatAnotherThreadHandsBack) {
  concurrency::Spawner spawner;
  Loop loop(spawner, "test loop");
  std::thread::id loop_thread, resumed_on;
  std::string got, got_at_once;
  auto task = [&]() -> Awaitable<void> {
    loop_thread = std::this_thread::get_id();
    got = co_await loop.Await<std::string>([](Loop::Completion<std::string> done) {
      std::thread([done = std::move(done)]() mutable {
        std::this_thread::sleep_for(20ms);
        std::move(done)("from afar");
      }).detach();
    });
    resumed_on = std::this_thread::get_id();
    // A completion handed back before the start returns.
    got_at_once =
        co_await loop.Await<std::string>([](Loop::Completion<std::string> done) { std::move(done)("at once"); });
  };
  ASSERT_TRUE(RunOnLoop(loop, task()).ok());
  EXPECT_EQ(got, "from afar");
  EXPECT_EQ(resumed_on, loop_thread);
  EXPECT_EQ(got_at_once, "at once");
}

TEST(LoopTest, AwaitUntilGivesTheLateValueOnceItsTimeHasComeAndDropsALaterCompletion) {
  concurrency::Spawner spawner;
  ManualLoopClock clock;
  Loop loop(spawner, "test loop", clock);
  std::optional<Loop::Completion<int>> held;
  absl::Mutex mu;
  std::vector<int> got;
  std::atomic<bool> waiting{false};
  auto task = [&]() -> Awaitable<void> {
    // The completion wins.
    const int first =
        co_await loop.AwaitUntil<int>(clock.Now() + 1s, -1, [](Loop::Completion<int> done) { std::move(done)(7); });
    // The time wins; the completion, kept by the test, comes later.
    waiting = true;
    const int second = co_await loop.AwaitUntil<int>(
        clock.Now() + 1s, -1, [&](Loop::Completion<int> done) { held.emplace(std::move(done)); });
    absl::MutexLock lock(&mu);
    got = {first, second};
  };
  absl::Notification ended;
  std::thread driver([&] {
    if (AdvanceWhen(
            clock, [&] { return waiting.load(); }, 1s)) {
      testing_support::WaitUntil(
          [&] {
            absl::MutexLock lock(&mu);
            return !got.empty();
          },
          10s);
    }
    ended.Notify();
  });
  ASSERT_TRUE(RunOnLoop(loop, task(), 20s).ok());
  driver.join();
  ASSERT_TRUE(held.has_value());
  std::move (*held)(8);  // dropped: its task has moved on
  absl::MutexLock lock(&mu);
  EXPECT_EQ(got, (std::vector<int>{7, -1}));
}

TEST(LoopTest, WaiterResumesTheWaitingTaskWhenAnotherTaskWakesIt) {
  concurrency::Spawner spawner;
  Loop loop(spawner, "test loop");
  Waiter waiter(loop);
  std::vector<int> queue;
  std::vector<int> taken;
  bool timed_out = false;
  auto consumer = [&]() -> Awaitable<void> {
    while (taken.size() < 3) {
      while (queue.empty()) co_await waiter.Wait();
      taken.push_back(queue.front());
      queue.erase(queue.begin());
    }
    // Nobody wakes it now: the time ends the wait.
    timed_out = !co_await waiter.WaitUntil(loop.clock().Now() + 20ms);
  };
  auto producer = [&]() -> Awaitable<void> {
    for (int i = 1; i <= 3; ++i) {
      co_await loop.SleepFor(5ms);
      queue.push_back(i);
      waiter.Wake();
    }
  };
  ASSERT_TRUE(loop.Spawn(producer()).ok());
  ASSERT_TRUE(RunOnLoop(loop, consumer(), 20s).ok());
  EXPECT_EQ(taken, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(timed_out);
}

// Ten thousand tasks asleep at once cost the loop's one thread; it leaves
// once the last has ended, and a refused thread refuses only that task.
TEST(LoopTest, ManyTasksShareOneThreadWhichLeavesWithTheLastAndARefusalRefusesOnlyItsTask) {
  concurrency::Spawner spawner(testing_support::RefuseThreads({.first = 1}));
  Loop loop(spawner, "test loop");
  std::atomic<int> ran{0};
  auto task = [](Loop& loop, std::atomic<int>& ran) -> Awaitable<void> {
    co_await loop.SleepFor(300ms);
    ++ran;
  };
  EXPECT_EQ(loop.Spawn(task(loop, ran)).code(), absl::StatusCode::kResourceExhausted);
  EXPECT_EQ(loop.Tasks(), 0u);

  const int before = testing_support::ThreadCount();
  constexpr int kTasks = 10000;
  for (int i = 0; i < kTasks; ++i) ASSERT_TRUE(loop.Spawn(task(loop, ran)).ok());
  EXPECT_EQ(testing_support::ThreadCount(), before + 1);
  ASSERT_TRUE(loop.WaitIdle(60s));
  EXPECT_EQ(ran, kTasks) << "the refused task never ran";
  EXPECT_TRUE(testing_support::WaitUntil([&] { return testing_support::ThreadCount() == before; }, 10s))
      << "the thread leaves once no task is left";
}

// The end of a search that no task waits for keeps the search's state, which
// may keep a completion of the same loop (a waiter's). Handed to a loop whose
// thread has left, or one that has gone, it must not keep that state alive
// through the loop's own queue for ever.
TEST(LoopTest, WorkHandedToALoopThatGoesIsDestroyedUnrunWithWhatItHolds) {
  struct State {
    std::optional<Loop::Completion<bool>> kept;
    std::atomic<int>* destroyed;
    ~State() { ++*destroyed; }
  };
  for (const bool before_the_loop_goes : {true, false}) {
    SCOPED_TRACE(before_the_loop_goes ? "handed before the loop goes" : "handed after the loop has gone");
    std::atomic<int> destroyed{0};
    std::atomic<int> ran{0};
    std::optional<Loop::Completion<int>> search_end;
    {
      concurrency::Spawner spawner;
      Loop loop(spawner, "test loop");
      auto state = std::make_shared<State>();
      state->destroyed = &destroyed;
      state->kept.emplace(loop.OnLoop<bool>([](bool) {}));
      search_end.emplace(loop.OnLoop<int>([state, &ran](int) { ++ran; }));
      state.reset();
      if (before_the_loop_goes) std::move (*search_end)(1);
    }
    if (!before_the_loop_goes) std::move (*search_end)(1);
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(destroyed, 1);
  }
}

}  // namespace
}  // namespace loop
