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
  // again on return. Returns once `cv` is notified or `timeout` has passed,
  // or earlier without cause: callers check their state and the clock again.
  //
  // The time is measured from the call, not from a reading of the wall
  // clock, so a wall clock that steps between the caller's reading and the
  // wait never stretches it. The real clock reads the wall clock that the C
  // library reports, a faked one too (libfaketime in tests), and waits on
  // the monotonic clock; `cv` is a std condition variable for that (see
  // concurrency::StdLockable).
  virtual void WaitFor(absl::Mutex& mu, std::condition_variable_any& cv, std::chrono::nanoseconds timeout) = 0;
};

// The real wall clock, shared by the whole process.
Clock& SystemClock();

}  // namespace scheduler

#endif  // MODULE_SCHEDULER_CLOCK_H_
