#include "module/scheduler/clock.h"

#include "absl/time/time.h"

namespace scheduler {

namespace {

class RealClock : public Clock {
 public:
  TimePoint Now() override { return std::chrono::system_clock::now(); }

  void WaitUntil(absl::Mutex& mu, absl::CondVar& cv, TimePoint deadline) override {
    cv.WaitWithDeadline(&mu, absl::FromChrono(deadline));
  }
};

}  // namespace

Clock& SystemClock() {
  static RealClock* const clock = new RealClock();  // never destroyed
  return *clock;
}

}  // namespace scheduler
