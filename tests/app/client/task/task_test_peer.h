// The task engine's inner parts, for tests: the durations they shorten, the
// in-progress set, the first event loop, the collectors' counts and the
// scheduler run on a test's clock. The engine's own face stays what start-up
// uses.
//
//   task::TaskTestPeer peer(engine.task());
//   peer.timing().upload_retry = 10ms;
//   engine.Run(engine.task().uploadGrabListResult("t1", task, owners));
#ifndef TESTS_APP_CLIENT_TASK_TASK_TEST_PEER_H_
#define TESTS_APP_CLIENT_TASK_TASK_TEST_PEER_H_

#include <chrono>
#include <cstddef>

#include "absl/status/status.h"
#include "app/client/task/in_progress.h"
#include "app/client/task/task.h"
#include "app/client/task/timing.h"
#include "module/concurrency/spawner.h"
#include "module/loop/loop.h"
#include "module/scheduler/scheduler.h"

namespace task {

class TaskTestPeer {
 public:
  explicit TaskTestPeer(Task& task) : task_(task) {}

  Timing& timing() const { return task_.timing_; }
  InProgress& processingTask() const { return task_.processingTask_; }
  // The first event loop: where the poll puts every task until it holds
  // kLaneRoom, and where the collectors, look-ups and uploads that tests
  // start run.
  loop::Loop& loop() const { return *task_.lanes_.front()->loop; }

  // The collectors that the poll started on the first loop, and on all of
  // them, and that have not ended.
  size_t FirstLoopCollectors() const { return task_.lanes_.front()->collectors; }
  size_t Collectors() const {
    size_t collectors = 0;
    for (const auto& lane : task_.lanes_) collectors += lane->collectors;
    return collectors;
  }

  // Runs the scheduler's loop on a thread of its own and on `clock`, its
  // threads from `spawner` when given (Task::Start).
  [[nodiscard]] absl::Status Start(scheduler::Clock& clock = scheduler::SystemClock(),
                                   concurrency::Spawner* spawner = nullptr) const {
    return task_.Start(clock, spawner);
  }
  // Blocks until no job of the scheduler runs, at most `timeout`; true when
  // none runs.
  bool WaitForJobs(std::chrono::nanoseconds timeout) const {
    return task_.scheduler_ == nullptr || task_.scheduler_->WaitIdle(timeout);
  }
  // The firings of the scheduler's jobs running now.
  size_t RunningJobs() const { return task_.scheduler_ == nullptr ? 0 : task_.scheduler_->Running(); }

 private:
  Task& task_;
};

}  // namespace task

#endif  // TESTS_APP_CLIENT_TASK_TASK_TEST_PEER_H_
