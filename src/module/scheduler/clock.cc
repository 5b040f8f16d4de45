/*
 * RealClock reads std::chrono::system_clock and waits on the caller's std condition variable
 * through a StdLockable adapter over the absl::Mutex; SystemClock hands out one shared instance.
 */
#include "module/scheduler/clock.h"

#include "module/concurrency/std_lockable.h"

namespace scheduler {

namespace {

class RealClock : public Clock {
 public:
  TimePoint Now() override { return std::chrono::system_clock::now(); }

  void WaitFor(absl::Mutex& mu, std::condition_variable_any& cv, std::chrono::nanoseconds timeout) override {
    // The adapter lets the std condition variable release and retake `mu`, which the caller
    // already holds.
    concurrency::StdLockable lock(mu);
    cv.wait_for(lock, timeout);
  }
};

}  // namespace

Clock& SystemClock() {
  static RealClock* const clock = new RealClock();  // never destroyed
  return *clock;
}

}  // namespace scheduler
