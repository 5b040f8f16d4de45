// A wall clock that only moves when the test moves it, for driving the
// scheduler through hours and days without waiting for them. Beside the wall
// reading it keeps the time that has passed, which is what waits count.
#ifndef TESTS_MODULE_SCHEDULER_MANUAL_CLOCK_H_
#define TESTS_MODULE_SCHEDULER_MANUAL_CLOCK_H_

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
    read_in_generation_[std::this_thread::get_id()] = generation_;
    return reading;
  }

  // A wait that a thread begins after the clock moved since its last
  // reading returns at once: it was planned from a time that is gone, and on
  // a real clock would have begun before the move. The caller reads the
  // clock again, as the scheduler does before every wait.
  void WaitFor(absl::Mutex& mu, std::condition_variable_any& cv, std::chrono::nanoseconds timeout) override {
    std::list<Sleeper>::iterator me;
    {
      std::lock_guard<std::mutex> own(mu_);
      if (timeout <= std::chrono::nanoseconds::zero()) return;
      const std::thread::id self = std::this_thread::get_id();
      auto read = read_in_generation_.find(self);
      if (read != read_in_generation_.end() && read->second != generation_) return;
      me = sleepers_.insert(sleepers_.end(), Sleeper{&mu, &cv, self, generation_, passed_ + timeout});
      woken_.erase(self);
      waits_.push_back(self);
      asleep_.notify_all();
    }
    // The caller's lock is held from the check above until the wait
    // releases it, so a `Set` cannot slip in between.
    concurrency::StdLockable lock(mu);
    cv.wait(lock);
    std::lock_guard<std::mutex> own(mu_);
    sleepers_.erase(me);
  }

  // Moves the wall clock to `t` (time passes as far as it moves forward)
  // and wakes everyone sleeping on it to look, however long their waits.
  void Set(TimePoint t) {
    Move(
        [&] {
          if (t > now_) passed_ += t - now_;
          now_ = t;
        },
        [](const Sleeper&) { return true; });
  }

  // Lets `d` pass: the wall clock and the time passed move by `d`, and only
  // those whose wait is over by then wake.
  void Advance(std::chrono::seconds d) {
    Move(
        [&] {
          now_ += d;
          passed_ += d;
        },
        [this](const Sleeper& s) { return s.wake_at <= passed_; });
  }

  // Right after the next reading, the wall clock steps by `step` (back when
  // negative) and no one wakes: a clock set between the reading that planned
  // a wait and the wait.
  void StepAfterNextReading(std::chrono::seconds step) {
    std::lock_guard<std::mutex> own(mu_);
    step_after_reading_ = step;
  }

  // Waits (at most `timeout`) until someone has gone to sleep on the clock
  // since the last `Set` or `Advance`, and everyone that it woke has gone
  // back to sleep: the threads that sleep on the clock have then dealt with
  // the current time. A thread that a move woke and that then leaves (its
  // scheduler stopped) keeps this false until the next move.
  bool AwaitSleeper(std::chrono::nanoseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> own(mu_);
    return asleep_.wait_for(own, timeout, [this] {
      if (!woken_.empty()) return false;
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
  };

  // Moves the clock with `change` and wakes the sleepers that `due` picks.
  // Their locks are taken after `mu_` is let go: a sleeper takes `mu_` while
  // it holds its own.
  template <class Change, class Due>
  void Move(Change change, Due due) {
    std::vector<std::pair<absl::Mutex*, std::condition_variable_any*>> wake;
    {
      std::lock_guard<std::mutex> own(mu_);
      change();
      ++generation_;
      woken_.clear();
      for (const Sleeper& s : sleepers_) {
        if (!due(s)) continue;
        wake.emplace_back(s.mu, s.cv);
        woken_.insert(s.thread);
      }
    }
    for (auto [mu, cv] : wake) {
      absl::MutexLock theirs(mu);
      cv->notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable asleep_;
  TimePoint now_;                                           // guarded by mu_
  std::chrono::nanoseconds passed_{0};                      // guarded by mu_
  std::optional<std::chrono::seconds> step_after_reading_;  // guarded by mu_
  uint64_t generation_ = 0;                                 // guarded by mu_, counts the moves
  std::list<Sleeper> sleepers_;                             // guarded by mu_
  // The generation of each thread's last reading.
  std::map<std::thread::id, uint64_t> read_in_generation_;  // guarded by mu_
  // The threads that the last move woke and that have not slept again.
  std::set<std::thread::id> woken_;     // guarded by mu_
  std::vector<std::thread::id> waits_;  // guarded by mu_
};

}  // namespace scheduler

#endif  // TESTS_MODULE_SCHEDULER_MANUAL_CLOCK_H_
