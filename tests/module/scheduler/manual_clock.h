// A wall clock that only moves when the test moves it, for driving the
// scheduler through hours and days without waiting for them. Beside the wall
// reading it keeps the time that has passed, which is what waits count, as
// the real clock's waits run on monotonic time: letting time pass moves both
// and wakes those whose wait is over; setting the wall clock (a step, either
// way) moves the reading alone and wakes no one.
#ifndef TESTS_MODULE_SCHEDULER_MANUAL_CLOCK_H_
#define TESTS_MODULE_SCHEDULER_MANUAL_CLOCK_H_

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "module/concurrency/std_lockable.h"
#include "module/scheduler/clock.h"

namespace scheduler {

class ManualClock : public Clock {
 public:
  explicit ManualClock(TimePoint start) : now_(start) {}

  TimePoint Now() override {
    std::lock_guard<std::mutex> lock(mu_);
    const TimePoint reading = now_;
    if (step_after_reading_) {
      now_ += *step_after_reading_;
      step_after_reading_.reset();
    }
    read_at_[std::this_thread::get_id()] = passed_;
    return reading;
  }

  // A wait is reckoned from the caller's last reading, as on a real clock
  // the time between that reading and the wait is part of it: a wait whose
  // time has passed since then returns at once. The caller reads the clock
  // again, as the scheduler does before every wait.
  void WaitFor(absl::Mutex& mu, std::condition_variable_any& cv, std::chrono::nanoseconds timeout) override {
    std::list<Sleeper>::iterator me;
    {
      std::lock_guard<std::mutex> own(mu_);
      const std::thread::id self = std::this_thread::get_id();
      auto read = read_at_.find(self);
      const std::chrono::nanoseconds wake_at = (read != read_at_.end() ? read->second : passed_) + timeout;
      if (wake_at <= passed_) return;
      waits_.push_back(self);
      me = sleepers_.insert(sleepers_.end(), Sleeper{&mu, &cv, self, generation_, wake_at, waits_.size()});
      woken_.erase(self);
      asleep_.notify_all();
    }
    // The caller's lock is held from the check above until the wait
    // releases it, so an `Advance` cannot slip in between.
    concurrency::StdLockable lock(mu);
    cv.wait(lock);
    std::lock_guard<std::mutex> own(mu_);
    sleepers_.erase(me);
  }

  // Sets the wall clock to `t`, forward or back, as an operator or NTP
  // steps it: no time passes and no one wakes.
  void Set(TimePoint t) {
    std::lock_guard<std::mutex> own(mu_);
    now_ = t;
  }

  // Lets `d` pass: the wall clock and the time passed move by `d`, and only
  // those whose wait is over by then wake.
  void Advance(std::chrono::nanoseconds d) {
    std::vector<Sleeper> due;
    {
      std::lock_guard<std::mutex> own(mu_);
      now_ += std::chrono::duration_cast<TimePoint::duration>(d);
      passed_ += d;
      ++generation_;
      woken_.clear();
      for (const Sleeper& s : sleepers_) {
        if (s.wake_at > passed_) continue;
        due.push_back(s);
        woken_.insert(s.thread);
      }
      woke_none_ = due.empty();
    }
    // Each is woken under its own lock, which a sleeper holds from its check
    // until its wait begins and again once it ends, and only while the wait
    // that was found over still goes on: a sleeper woken meanwhile by
    // another cause may have begun a new wait, which must not end early, as
    // a real timer never ends it. Their locks are taken after `mu_` is let
    // go: a sleeper takes `mu_` while it holds its own.
    for (const Sleeper& s : due) {
      absl::MutexLock theirs(s.mu);
      std::lock_guard<std::mutex> own(mu_);
      const bool waiting =
          std::any_of(sleepers_.begin(), sleepers_.end(), [&](const Sleeper& w) { return w.wait == s.wait; });
      if (waiting) s.cv->notify_all();
    }
  }

  // Lets time pass until the wall clock reads `t`, which must not be
  // earlier than it reads now.
  void AdvanceTo(TimePoint t) {
    std::chrono::nanoseconds d;
    {
      std::lock_guard<std::mutex> own(mu_);
      d = t - now_;
    }
    if (d < std::chrono::nanoseconds::zero()) {
      ADD_FAILURE() << "time cannot pass backwards: set the clock instead";
      return;
    }
    Advance(d);
  }

  // Right after the next reading, the wall clock steps by `step` (back when
  // negative) and no one wakes: a clock set between the reading that planned
  // a wait and the wait.
  void StepAfterNextReading(std::chrono::seconds step) {
    std::lock_guard<std::mutex> own(mu_);
    step_after_reading_ = step;
  }

  // Waits (at most `timeout`) until everyone that time passing last woke
  // has gone back to sleep on the clock, and someone has gone to sleep since
  // then, unless it woke no one: the threads that sleep on the clock have
  // then dealt with the time. Before time first passes, until someone
  // sleeps. A thread that the last `Advance` woke and that then leaves (its
  // scheduler stopped) keeps this false until time passes again. A `Set`
  // changes nothing here: it wakes no one.
  bool AwaitSleeper(std::chrono::nanoseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> own(mu_);
    return asleep_.wait_for(own, timeout, [this] {
      if (!woken_.empty()) return false;
      if (generation_ > 0 && woke_none_) return true;
      for (const Sleeper& s : sleepers_) {
        if (s.generation == generation_) return true;
      }
      return false;
    });
  }

  // The waits on the clock going on now.
  size_t Sleepers() {
    std::lock_guard<std::mutex> own(mu_);
    return sleepers_.size();
  }

  // The threads that began a wait on the clock, one entry per wait, in
  // order.
  std::vector<std::thread::id> Waits() {
    std::lock_guard<std::mutex> own(mu_);
    return waits_;
  }

 private:
  struct Sleeper {
    absl::Mutex* mu;
    std::condition_variable_any* cv;
    std::thread::id thread;
    uint64_t generation;
    std::chrono::nanoseconds wake_at;  // in time passed
    size_t wait;                       // which wait on the clock this is, from 1 (Waits)
  };

  std::mutex mu_;
  std::condition_variable asleep_;
  TimePoint now_;                                           // guarded by mu_
  std::chrono::nanoseconds passed_{0};                      // guarded by mu_
  std::optional<std::chrono::seconds> step_after_reading_;  // guarded by mu_
  uint64_t generation_ = 0;                                 // guarded by mu_, counts the advances
  std::list<Sleeper> sleepers_;                             // guarded by mu_
  // The time passed at each thread's last reading.
  std::map<std::thread::id, std::chrono::nanoseconds> read_at_;  // guarded by mu_
  bool woke_none_ = false;                                       // guarded by mu_, of the last advance
  // The threads that the last advance woke and that have not slept again.
  std::set<std::thread::id> woken_;     // guarded by mu_
  std::vector<std::thread::id> waits_;  // guarded by mu_
};

}  // namespace scheduler

#endif  // TESTS_MODULE_SCHEDULER_MANUAL_CLOCK_H_
