// Starts the worker's long-lived tasks: each runs on a thread of its own,
// named for what it runs, which is released as soon as the task returns. A
// thread is for work that lives long (the event loop, a scheduler job, an
// I/O loop); short pieces of work run on a thread that already runs. Every
// thread of the worker is started here, directly or through an
// `OnDemandThread` (on_demand_thread.h) for work that comes and goes.
//
// The task engine owns one `Spawner` for the scheduler's threads and its
// event loop's; tests make their own, wait for what they started with
// `WaitIdle`, and make the system's refusals with a `refuse` rule.
#ifndef MODULE_CONCURRENCY_SPAWNER_H_
#define MODULE_CONCURRENCY_SPAWNER_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "absl/status/status.h"

namespace concurrency {

// The longest thread name the system keeps, in bytes (the kernel's 16 with
// its terminating NUL). `top -H`, `perf`, `gdb` and /proc/PID/task/*/comm
// show it.
inline constexpr size_t kMaxThreadNameBytes = 15;

class Spawner {
 public:
  // Asked before each thread is made, on the thread that calls Spawn (so
  // possibly on several at once): 0 lets the thread be made, an errno value
  // refuses it as the system would with that error. The worker's spawners
  // have none; tests refuse threads with one.
  using Refuse = std::function<int()>;

  explicit Spawner(Refuse refuse = nullptr);
  ~Spawner();

  Spawner(const Spawner&) = delete;
  Spawner& operator=(const Spawner&) = delete;

  // Runs `task` on a new thread and returns at once. The thread names itself
  // `name` before it runs `task`; a name longer than kMaxThreadNameBytes is
  // cut to that length. The thread is not joined; it ends when `task`
  // returns. When the system refuses a thread, `task` is destroyed without
  // running and the error (ResourceExhausted, "cannot start a task: ...") is
  // returned: the caller drops that piece of work and may try it again
  // later.
  [[nodiscard]] absl::Status Spawn(std::string_view name, std::function<void()> task);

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
  const Refuse refuse_;
  // Shared with every running task, so a task may outlive its spawner.
  std::shared_ptr<State> state_;
};

}  // namespace concurrency

#endif  // MODULE_CONCURRENCY_SPAWNER_H_
