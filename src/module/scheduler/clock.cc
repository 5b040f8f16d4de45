#include "module/scheduler/clock.h"

#include "module/concurrency/std_lockable.h"

namespace scheduler {

namespace {

class RealClock : public Clock {
 public:
  TimePoint Now() override { return std::chrono::system_clock::now(); }

  void WaitUntil(absl::Mutex& mu, std::condition_variable_any& cv, TimePoint deadline) override {
    concurrency::StdLockable lock(mu);
    cv.wait_for(lock, deadline - Now());
  }
};

}  // namespace

Clock& SystemClock() {
  static RealClock* const clock = new RealClock();  // never destroyed
  return *clock;
}

}  // namespace scheduler
