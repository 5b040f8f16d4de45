// A clock for the event loop that moves only when a test moves it, so that
// ticks and pauses are tested without waiting for them and without depending
// on the machine's load.
//
//   testing_support::ManualLoopClock clock;
//   loop::Loop loop(spawner, "test loop", clock);
//   ... a task sleeps 3 s ...
//   clock.Advance(3s);  // the loop sees the time pass within a millisecond
#ifndef TESTS_SUPPORT_MANUAL_LOOP_CLOCK_H_
#define TESTS_SUPPORT_MANUAL_LOOP_CLOCK_H_

#include <algorithm>
#include <chrono>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "module/loop/clock.h"

namespace testing_support {

class ManualLoopClock : public loop::Clock {
 public:
  // Starts at the real times of its making.
  ManualLoopClock() : now_(Steady::now()), wall_(Wall::now()) {}

  Steady::time_point Now() const override {
    absl::MutexLock lock(&mu_);
    return now_;
  }
  Wall::time_point WallNow() const override {
    absl::MutexLock lock(&mu_);
    return wall_;
  }
  // The loop looks again every millisecond while a timer waits, as this
  // clock cannot wake it.
  Steady::duration SleepBefore(Steady::time_point due) const override {
    return std::clamp<Steady::duration>(due - Now(), Steady::duration::zero(), std::chrono::milliseconds(1));
  }

  // Moves both times forward by `step`.
  void Advance(Steady::duration step) {
    absl::MutexLock lock(&mu_);
    now_ += step;
    wall_ += std::chrono::duration_cast<Wall::duration>(step);
  }

 private:
  mutable absl::Mutex mu_;
  Steady::time_point now_ ABSL_GUARDED_BY(mu_);
  Wall::time_point wall_ ABSL_GUARDED_BY(mu_);
};

}  // namespace testing_support

#endif  // TESTS_SUPPORT_MANUAL_LOOP_CLOCK_H_
