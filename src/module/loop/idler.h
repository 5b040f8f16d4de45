// How the event loop's thread (loop.h) spends the time between two turns:
// until its next timer is due, or until something is handed to it. The loop's
// own idler sleeps on a condition variable; an owner with work of its own to
// drive on the loop's thread gives the loop an idler that does that work
// while it waits, so that the work and the tasks share one thread (the task
// engine's drives the gRPC completion queue of its calls).
#ifndef MODULE_LOOP_IDLER_H_
#define MODULE_LOOP_IDLER_H_

#include <chrono>
#include <condition_variable>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

namespace loop {

class Idler {
 public:
  virtual ~Idler() = default;

  // On the loop's thread only. Returns once `wait` has passed
  // (nanoseconds::max(): no limit), once Wake has been called since the last
  // return (also before this call began), or once it has done work of its
  // own, which may have handed the loop something to run.
  virtual void Idle(std::chrono::nanoseconds wait) = 0;
  // From any thread: the current or next Idle returns soon.
  virtual void Wake() = 0;
};

// Sleeps on a condition variable, on the monotonic clock.
class Sleeper : public Idler {
 public:
  void Idle(std::chrono::nanoseconds wait) override;
  void Wake() override;

 private:
  absl::Mutex mu_;
  std::condition_variable_any woken_cv_;  // notified under mu_
  bool woken_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace loop

#endif  // MODULE_LOOP_IDLER_H_
