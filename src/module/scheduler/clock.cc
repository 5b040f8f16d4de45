#include "module/scheduler/clock.h"


namespace scheduler {

namespace {

class RealClock : public Clock {
 public:
  TimePoint Now() override { return std::chrono::system_clock::now(); }

  void WaitUntil(absl::Mutex& mu, std::condition_variable_any& cv, TimePoint deadline) override {
    StdLockable lock(mu);
    cv.wait_until(lock, deadline);
  }
};

}  // namespace

Clock& SystemClock() {
  static RealClock* const clock = new RealClock();  // never destroyed
  return *clock;
}

}  // namespace scheduler
