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
  // again on return. Returns once `cv` is notified or `Now()` has reached
  // `deadline`, or earlier without cause: callers check their state again.
  //
  // `cv` is a std condition variable rather than an absl::CondVar: its timed
  // wait goes through the C library, so it follows the wall clock that the
  // library reports, a faked one too (libfaketime in tests), while absl's
  // timed waits hand the kernel a deadline of their own reading and would
  // sleep past it.
  virtual void WaitUntil(absl::Mutex& mu, std::condition_variable_any& cv, TimePoint deadline) = 0;
};

// An absl::Mutex as the lockable that std::condition_variable_any takes.
class StdLockable {
 public:
  explicit StdLockable(absl::Mutex& mu) : mu_(mu) {}
  void lock() ABSL_NO_THREAD_SAFETY_ANALYSIS { mu_.Lock(); }
  void unlock() ABSL_NO_THREAD_SAFETY_ANALYSIS { mu_.Unlock(); }

 private:
  absl::Mutex& mu_;
};

// The real wall clock, shared by the whole process.
Clock& SystemClock();

}  // namespace scheduler

#endif  // MODULE_SCHEDULER_CLOCK_H_
