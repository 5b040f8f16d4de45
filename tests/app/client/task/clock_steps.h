// Steps of the event loop's manual clock for the collector tests: a tick or
// retry of a collector is asserted to fall exactly at its setting, so that
// one 1 ms shorter or longer fails.
//
//   ManualLoopClock clock;
//   Engine engine({}, {}, web.request(), {}, std::nullopt, clock);
//   ... the collector has logged its failure: its retry timer is set ...
//   EXPECT_TRUE(task_testing::ComesExactlyAfter(clock, engine.peer().loop(), retry,
//                                                [&] { return Requests(web) == 2; }));
//
// Only the collector's own timers run on the manual clock; its calls go to
// the fakes over loopback in real time, waited for within kAnswerBound.
#ifndef TESTS_APP_CLIENT_TASK_CLOCK_STEPS_H_
#define TESTS_APP_CLIENT_TASK_CLOCK_STEPS_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <google/protobuf/timestamp.pb.h>
#include <gtest/gtest.h>

#include "absl/synchronization/notification.h"
#include "module/loop/loop.h"
#include "support/manual_loop_clock.h"
#include "support/process.h"
#include "support/run_on_loop.h"

namespace task_testing {

// How long a step watches for what must not happen yet (a call that a fired
// timer starts reaches a fake on loopback within milliseconds), and how long
// it waits for what must.
inline constexpr std::chrono::milliseconds kQuietWatch{200};
inline constexpr std::chrono::seconds kAnswerBound{10};

// Times as nanoseconds since the epoch, to compare a record's stamp with a
// time of the manual clock exactly.
inline int64_t NanosOf(const google::protobuf::Timestamp& t) { return t.seconds() * 1000000000 + t.nanos(); }
inline int64_t NanosOf(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Lets `loop` run a few turns: a task there that waits only for timers
// already due, or was woken before, has gone on by then. False when the loop
// took no task or did not turn within kAnswerBound.
inline bool LetTheLoopTurn(loop::Loop& loop) {
  auto turns = [](loop::Loop& loop) -> loop::Awaitable<void> {
    for (int i = 0; i < 10; ++i) co_await loop.SleepFor(std::chrono::nanoseconds::zero());
  };
  return testing_support::RunOnLoop(loop, turns(loop), kAnswerBound).ok();
}

// Starts `task` on `loop` and returns at once; the notification is notified
// as the task ends. Null when the loop refused the task.
inline std::shared_ptr<absl::Notification> StartOnLoop(loop::Loop& loop, loop::Awaitable<void> task) {
  auto ended = std::make_shared<absl::Notification>();
  auto run = [](loop::Awaitable<void> task, std::shared_ptr<absl::Notification> ended) -> loop::Awaitable<void> {
    co_await std::move(task);
    ended->Notify();
  };
  if (!loop.Spawn(run(std::move(task), ended)).ok()) return nullptr;
  return ended;
}

// Moves `clock` on by `wait` in two steps: to 1 ms short of it, where `came`
// must stay false for kQuietWatch, and by the last 1 ms, where it must turn
// true within kAnswerBound. The timer asserted must be set before the call:
// the loop is let turn first, so that a task woken by what the test saw
// (the entry written just before its timer is set, say) has set it.
inline testing::AssertionResult ComesExactlyAfter(testing_support::ManualLoopClock& clock, loop::Loop& loop,
                                                  std::chrono::milliseconds wait, const std::function<bool()>& came) {
  using std::chrono::milliseconds;
  if (!LetTheLoopTurn(loop)) return testing::AssertionFailure() << "the loop did not turn";
  if (came()) return testing::AssertionFailure() << "it came before the clock moved";
  clock.Advance(wait - milliseconds(1));
  if (!LetTheLoopTurn(loop)) return testing::AssertionFailure() << "the loop did not turn";
  if (testing_support::WaitUntil(came, kQuietWatch)) {
    return testing::AssertionFailure() << "it came 1 ms before " << wait.count() << " ms";
  }
  clock.Advance(milliseconds(1));
  if (!testing_support::WaitUntil(came, kAnswerBound)) {
    return testing::AssertionFailure() << "it did not come at " << wait.count() << " ms";
  }
  return testing::AssertionSuccess();
}

}  // namespace task_testing

#endif  // TESTS_APP_CLIENT_TASK_CLOCK_STEPS_H_
