// The wall clock that the scheduler reads and sleeps on. The process uses
// `SystemClock()`; tests hand the scheduler a clock that they move by hand.
#ifndef MODULE_SCHEDULER_CLOCK_H_
#define MODULE_SCHEDULER_CLOCK_H_

#include <chrono>

#include "absl/synchronization/mutex.h"

namespace scheduler {

class Clock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;

  virtual TimePoint Now() = 0;

  // Called with `mu` held; releases it while waiting on `cv` and holds it
  // again on return. Returns once `cv` is signalled or `Now()` has reached
  // `deadline`, or earlier without cause: callers check their state again.
  virtual void WaitUntil(absl::Mutex& mu, absl::CondVar& cv, TimePoint deadline) = 0;
};

// The real wall clock, shared by the whole process.
Clock& SystemClock();

}  // namespace scheduler

#endif  // MODULE_SCHEDULER_CLOCK_H_
