// A wall clock that only moves when the test moves it, for driving the
// scheduler through hours and days without waiting for them.
#ifndef TESTS_MODULE_SCHEDULER_MANUAL_CLOCK_H_
#define TESTS_MODULE_SCHEDULER_MANUAL_CLOCK_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <utility>
#include <vector>

#include "module/concurrency/std_lockable.h"
#include "module/scheduler/clock.h"

namespace scheduler {

class ManualClock : public Clock {
 public:
  explicit ManualClock(TimePoint start) : now_(start) {}

  TimePoint Now() override {
    std::lock_guard<std::mutex> lock(mu_);
    return now_;
  }

  void WaitUntil(absl::Mutex& mu, std::condition_variable_any& cv, TimePoint deadline) override {
    std::list<Sleeper>::iterator me;
    {
      std::lock_guard<std::mutex> own(mu_);
      if (now_ >= deadline) return;
      me = sleepers_.insert(sleepers_.end(), Sleeper{&mu, &cv, generation_});
      asleep_.notify_all();
    }
    // The caller's lock is held from the check above until the wait
    // releases it, so a `Set` cannot slip in between.
    concurrency::StdLockable lock(mu);
    cv.wait(lock);
    std::lock_guard<std::mutex> own(mu_);
    sleepers_.erase(me);
  }

  // Moves the clock to `t` and wakes everyone sleeping on it.
  void Set(TimePoint t) {
    std::vector<std::pair<absl::Mutex*, std::condition_variable_any*>> wake;
    {
      std::lock_guard<std::mutex> own(mu_);
      now_ = t;
      ++generation_;
      for (const Sleeper& s : sleepers_) wake.emplace_back(s.mu, s.cv);
    }
    for (auto [mu, cv] : wake) {
      absl::MutexLock theirs(mu);
      cv->notify_all();
    }
  }

  void Advance(std::chrono::seconds d) { Set(Now() + d); }

  // Waits (at most `timeout`) until someone has gone to sleep on the clock
  // since the last `Set`: the scheduler has then dealt with the current time.
  bool AwaitSleeper(std::chrono::nanoseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> own(mu_);
    return asleep_.wait_for(own, timeout, [this] {
      for (const Sleeper& s : sleepers_) {
        if (s.generation == generation_) return true;
      }
      return false;
    });
  }

 private:
  struct Sleeper {
    absl::Mutex* mu;
    std::condition_variable_any* cv;
    uint64_t generation;
  };

  std::mutex mu_;
  std::condition_variable asleep_;
  TimePoint now_;                 // guarded by mu_
  uint64_t generation_ = 0;       // guarded by mu_
  std::list<Sleeper> sleepers_;   // guarded by mu_
};

}  // namespace scheduler

#endif  // TESTS_MODULE_SCHEDULER_MANUAL_CLOCK_H_
