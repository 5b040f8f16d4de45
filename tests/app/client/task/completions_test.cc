// The completion queue that a task engine's loop idles in: work handed to the
// loop from another thread is never lost, a loop whose tasks all wait sleeps
// until its next timer, and a call's end resumes its task on the loop's
// thread.
#include "app/client/task/completions.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <grpc/support/time.h>
#include <grpcpp/alarm.h>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "absl/time/time.h"
#include "gtest/gtest.h"
#include "module/concurrency/spawner.h"
#include "module/loop/loop.h"
#include "module/memory/sanitizer.h"
#include "proto/support/call.h"
#include "support/process.h"

namespace task {
namespace {

using namespace std::chrono_literals;

constexpr char kFakeTimeLibrary[] = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

// Counts the loop's sleeps in its queue: each ends in one wake-up of its
// thread. (An idle of no wait only looks at the queue.)
class CountedCompletions : public Completions {
 public:
  void Idle(std::chrono::nanoseconds wait) override {
    if (wait > std::chrono::nanoseconds::zero()) ++sleeps;
    Completions::Idle(wait);
  }
  std::atomic<int> sleeps{0};
};

// Whether `done` holds within five seconds of the monotonic clock, looked at
// every 100 microseconds.
template <class Done>
bool WithinFiveSeconds(Done done) {
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(100us);
  }
  return true;
}

// Keeps the loop's thread with a task that waits for an hour, ended by Stop.
loop::Awaitable<void> Keep(loop::Loop& loop) { co_await loop.SleepFor(1h); }

TEST(Completions, AHandOverFromAnotherThreadIsNeverLost) {
  Completions completions;
  concurrency::Spawner spawner;
  loop::Loop loop(spawner, "loop 1", loop::SystemClock(), &completions);
  ASSERT_TRUE(loop.Spawn(Keep(loop)).ok());

  // Each round hands the idle loop a task from this thread, and then the
  // value that task waits for: two hand-overs, each to a loop that may be
  // idle in its queue with nothing due for an hour. One lost wake-up leaves
  // the round waiting.
  constexpr int kRounds = 1000;
  // Shared with the round's task, which may still be ending as the round's
  // checks pass. The waits here read the monotonic clock alone, so that they
  // hold under a faked wall clock too.
  struct Round {
    absl::Mutex mu;
    std::optional<loop::Loop::Completion<int>> handed ABSL_GUARDED_BY(mu);
    std::atomic<bool> ran{false};
    std::atomic<bool> resumed{false};
    std::atomic<int> got{-1};
  };
  auto task = [](loop::Loop& loop, std::shared_ptr<Round> r) -> loop::Awaitable<void> {
    r->got = co_await loop.Await<int>([&](loop::Loop::Completion<int> done) {
      absl::MutexLock lock(&r->mu);
      r->handed.emplace(std::move(done));
      r->ran = true;
    });
    r->resumed = true;
  };
  for (int round = 0; round < kRounds; ++round) {
    auto r = std::make_shared<Round>();
    ASSERT_TRUE(loop.Spawn(task(loop, r)).ok());
    ASSERT_TRUE(WithinFiveSeconds([&] { return r->ran.load(); }))
        << "round " << round << ": the spawned task never ran";
    std::optional<loop::Loop::Completion<int>> done;
    {
      absl::MutexLock lock(&r->mu);
      done = std::move(r->handed);
    }
    std::move (*done)(round);
    ASSERT_TRUE(WithinFiveSeconds([&] { return r->resumed.load(); }))
        << "round " << round << ": the handed value never resumed its task";
    EXPECT_EQ(r->got, round);
  }
  loop.Stop();
  EXPECT_TRUE(WithinFiveSeconds([&] { return loop.Tasks() == 0; }));
}

// gRPC's timers wait on the wall clock in places: a wake-up that depends on
// them can go astray when the wall clock is faked, as in the tests of the
// hourly jobs. The same rounds, under libfaketime.
TEST(Completions, AHandOverIsNeverLostUnderAFakedWallClock) {
  if (memory::kUnderSanitizer) GTEST_SKIP() << "a sanitizer's runtime cannot run after a preload library";
  if (access(kFakeTimeLibrary, R_OK) != 0) GTEST_SKIP() << kFakeTimeLibrary << " is missing (libfaketime)";
  testing_support::TempDir dir;
  testing_support::Process child({
      .program = "/proc/self/exe",
      .args = {"--gtest_filter=Completions.AHandOverFromAnotherThreadIsNeverLost"},
      .working_dir = dir.path(),
      .input = "",
      .env = {std::string("LD_PRELOAD=") + kFakeTimeLibrary, "FAKETIME=@2026-01-01 13:59:52",
              "FAKETIME_DONT_FAKE_MONOTONIC=1", "TZ=UTC"},
      .unset = {},
      .die_with_parent = true,
  });
  const std::optional<int> status = child.Wait(60s);
  ASSERT_TRUE(status.has_value()) << "still running after a minute:\n" << child.Stdout();
  EXPECT_EQ(*status, 0) << child.Stdout() << child.Stderr();
  EXPECT_NE(child.Stdout().find("[  PASSED  ] 1 test"), std::string::npos) << child.Stdout();
}

TEST(Completions, ALoopWhoseTasksAllWaitSleepsUntilItsNextTimer) {
  CountedCompletions completions;
  concurrency::Spawner spawner;
  loop::Loop loop(spawner, "loop 1", loop::SystemClock(), &completions);
  constexpr auto kSleep = 500ms;
  absl::Notification woke;
  std::atomic<int> sleeps{-1};
  // The spawn hands the task over with a wake-up of its own, which may reach
  // the loop after the task began; the count starts once Spawn has returned
  // and the loop has turned, when that wake-up has been taken.
  std::atomic<bool> spawned{false};
  auto task = [&]() -> loop::Awaitable<void> {
    while (!spawned) co_await loop.SleepFor(1ms);
    co_await loop.SleepFor(0ms);
    const int before = completions.sleeps;
    co_await loop.SleepFor(kSleep);
    sleeps = completions.sleeps - before;
    woke.Notify();
  };
  ASSERT_TRUE(loop.Spawn(task()).ok());
  spawned = true;
  ASSERT_TRUE(woke.WaitForNotificationWithTimeout(absl::Seconds(10)));
  // One sleep until the timer is due. A loop that wakes every 100 ms would
  // count five.
  EXPECT_EQ(sleeps, 1) << "sleeps while the only task waited " << kSleep.count() << " ms";
  EXPECT_TRUE(loop.WaitIdle(5s));
}

// A call's end: an alarm on the queue stands for a gRPC call whose tag hands
// its outcome to the waiting task.
class AlarmCall : public rpc::AsyncTag {
 public:
  AlarmCall(grpc::CompletionQueue& queue, std::chrono::milliseconds after, loop::Loop& loop,
            loop::Loop::Completion<bool> done)
      : loop_(loop), done_(std::move(done)) {
    alarm_.Set(&queue, gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC), gpr_time_from_millis(after.count(), GPR_TIMESPAN)),
               this);
  }
  void Complete(bool ok) override {
    completed_on_loop = loop_.OnItsThread();
    std::move(done_)(ok);
    delete this;
  }
  static inline std::atomic<bool> completed_on_loop{false};

 private:
  loop::Loop& loop_;
  loop::Loop::Completion<bool> done_;
  grpc::Alarm alarm_;
};

TEST(Completions, ACallsEndResumesItsTaskOnTheLoopsThread) {
  Completions completions;
  concurrency::Spawner spawner;
  loop::Loop loop(spawner, "loop 1", loop::SystemClock(), &completions);
  absl::Notification resumed;
  std::atomic<bool> ok{false};
  std::atomic<bool> resumed_on_loop{false};
  auto task = [&]() -> loop::Awaitable<void> {
    ok = co_await loop.Await<bool>(
        [&](loop::Loop::Completion<bool> done) { new AlarmCall(completions.queue(), 20ms, loop, std::move(done)); });
    resumed_on_loop = loop.OnItsThread();
    resumed.Notify();
  };
  ASSERT_TRUE(loop.Spawn(task()).ok());
  ASSERT_TRUE(resumed.WaitForNotificationWithTimeout(absl::Seconds(10)));
  EXPECT_TRUE(ok);
  EXPECT_TRUE(AlarmCall::completed_on_loop) << "the queue is driven by the loop's thread";
  EXPECT_TRUE(resumed_on_loop);
  EXPECT_TRUE(loop.WaitIdle(5s));
}

}  // namespace
}  // namespace task
