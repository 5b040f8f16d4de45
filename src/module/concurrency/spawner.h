// Starts the worker's long-lived tasks: each runs on a thread of its own,
// which is released as soon as the task returns. A thread is for work that
// lives long (a collector, a worker of a collector); short pieces of work run
// on a thread that already runs.
//
// The task engine owns one `Spawner` and starts every collector through it;
// tests make their own and wait for what they started with `WaitIdle`.
#ifndef MODULE_CONCURRENCY_SPAWNER_H_
#define MODULE_CONCURRENCY_SPAWNER_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "absl/status/status.h"

namespace concurrency {

class Spawner {
 public:
  Spawner();
  ~Spawner();

  Spawner(const Spawner&) = delete;
  Spawner& operator=(const Spawner&) = delete;

  // Runs `task` on a new thread and returns at once. The thread is not
  // joined; it ends when `task` returns. When the system refuses a thread,
  // `task` is destroyed without running and the error (ResourceExhausted,
  // "cannot start a task: ...") is returned: the caller drops that piece of
  // work and may try it again later.
  [[nodiscard]] absl::Status Spawn(std::function<void()> task);

  // The number of tasks started here that have not yet returned.
  size_t Running() const;

  // Blocks until every task started here has returned (and its function
  // object has been destroyed), or until `timeout` has passed. Returns true
  // when nothing is running any more.
  bool WaitIdle(std::chrono::nanoseconds timeout) const;
  // The same without a time limit.
  void WaitIdle() const;

 private:
  struct State;
  struct Started;
  // Shared with every running task, so a task may outlive its spawner.
  std::shared_ptr<State> state_;
};

}  // namespace concurrency

#endif  // MODULE_CONCURRENCY_SPAWNER_H_
