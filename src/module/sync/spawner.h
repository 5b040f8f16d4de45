// Starts every "task of its own" of the worker: each task runs on a thread of
// its own, which is released as soon as the task returns.
//
// Start-up makes one process-wide `Spawner` and hands it down to the task
// engine, the scheduler and the collectors; tests make their own and wait for
// what they started with `WaitIdle`.
#ifndef MODULE_SYNC_SPAWNER_H_
#define MODULE_SYNC_SPAWNER_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace concurrency {

class Spawner {
 public:
  Spawner();
  ~Spawner();

  Spawner(const Spawner&) = delete;
  Spawner& operator=(const Spawner&) = delete;

  // Runs `task` on a new thread and returns at once. The thread is not
  // joined; it ends when `task` returns. A thread that the system refuses to
  // start ends the process (status 1), as nothing could go on without it.
  void Spawn(std::function<void()> task);

  // The number of tasks started here that have not yet returned.
  size_t Running() const;

  // Blocks until every task started here has returned (and its function
  // object has been destroyed), or until `timeout` has passed. Returns true
  // when nothing is running any more.
  bool WaitIdle(std::chrono::nanoseconds timeout) const;

 private:
  struct State;
  // Shared with every running task, so a task may outlive its spawner.
  std::shared_ptr<State> state_;
};

}  // namespace concurrency

#endif  // MODULE_SYNC_SPAWNER_H_
