// Runs a coroutine on an event loop and waits for its end, for tests that
// drive a task from the test's own thread.
//
//   ASSERT_TRUE(testing_support::RunOnLoop(loop, engine.execDynamicTask(id, task)).ok());
#ifndef TESTS_SUPPORT_RUN_ON_LOOP_H_
#define TESTS_SUPPORT_RUN_ON_LOOP_H_

#include <chrono>
#include <memory>

#include "absl/status/status.h"
#include "absl/synchronization/notification.h"
#include "absl/time/time.h"
#include "module/loop/loop.h"

namespace testing_support {

// Spawns `task` on `loop` and blocks until it has ended, at most `timeout`:
// the spawn's error, DeadlineExceeded when the task runs on past the time
// limit, or OK.
inline absl::Status RunOnLoop(loop::Loop& loop, loop::Awaitable<void> task,
                              std::chrono::nanoseconds timeout = std::chrono::minutes(2)) {
  auto ended = std::make_shared<absl::Notification>();
  auto run = [](loop::Awaitable<void> task, std::shared_ptr<absl::Notification> ended) -> loop::Awaitable<void> {
    co_await std::move(task);
    ended->Notify();
  };
  if (absl::Status spawned = loop.Spawn(run(std::move(task), ended)); !spawned.ok()) return spawned;
  if (!ended->WaitForNotificationWithTimeout(absl::FromChrono(timeout))) {
    return absl::DeadlineExceededError("the task did not end in time");
  }
  return absl::OkStatus();
}

}  // namespace testing_support

#endif  // TESTS_SUPPORT_RUN_ON_LOOP_H_
