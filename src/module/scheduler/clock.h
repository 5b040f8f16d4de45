// The wall clock that the scheduler reads and sleeps on. The process uses
// `SystemClock()`; tests hand the scheduler a clock that they move by hand.
#ifndef MODULE_SCHEDULER_CLOCK_H_
#define MODULE_SCHEDULER_CLOCK_H_

#include <chrono>
#include <condition_variable>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

namespace scheduler {

class Clock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;

  virtual TimePoint Now() = 0;

  // Called with `mu` held; releases it while waiting on `cv` and holds it
  // again on return. Returns once `cv` is notified or the time from `Now()`
  // to `deadline` has passed, or earlier without cause: callers check their
  // state and the clock again.
  //
  // The real clock reads the wall clock that the C library reports, a faked
  // one too (libfaketime in tests), and waits the time left on the monotonic
  // clock, so a step of the wall clock never stretches a wait; `cv` is a std
  // condition variable for that (see concurrency::StdLockable).
  virtual void WaitUntil(absl::Mutex& mu, std::condition_variable_any& cv, TimePoint deadline) = 0;
};

// The real wall clock, shared by the whole process.
Clock& SystemClock();

}  // namespace scheduler

#endif  // MODULE_SCHEDULER_CLOCK_H_
