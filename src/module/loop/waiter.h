// Lets a task of the event loop wait for a change that another task, or a
// completion run on the loop, makes: the waiting task checks its condition
// and, while it does not hold, waits; whoever changes the state wakes it.
//
//   while (queue.empty() && !closed) co_await waiter.Wait();
//   ...
//   queue.push_back(id);
//   waiter.Wake();
//
// Used on the loop's thread only, with one task waiting at a time. A wake
// with no task waiting is lost, which the condition loop above makes
// harmless. The loop's Stop does not wake a plain Wait.
#ifndef MODULE_LOOP_WAITER_H_
#define MODULE_LOOP_WAITER_H_

#include <optional>

#include "module/loop/loop.h"

namespace loop {

class Waiter {
 public:
  // `loop` must outlive the waiter.
  explicit Waiter(Loop& loop) : loop_(loop) {}
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Suspends the calling task until the next Wake.
  Awaitable<void> Wait();
  // The same, but at most until `due` on the loop's clock: true when woken,
  // false when the time came, or the loop stopped, first.
  Awaitable<bool> WaitUntil(Loop::Steady::time_point due);
  // Resumes the waiting task, if any, at the loop's next turn.
  void Wake();

 private:
  Loop& loop_;
  std::optional<Loop::Completion<bool>> waiting_;
};

}  // namespace loop

#endif  // MODULE_LOOP_WAITER_H_
