// The clock of the event loop's timers (loop.h): every tick, pause and retry
// of the tasks on the loop is measured on it. The process uses
// `SystemClock()`; tests may hand a loop a clock of their own.
#ifndef MODULE_LOOP_CLOCK_H_
#define MODULE_LOOP_CLOCK_H_

#include <chrono>

namespace loop {

class Clock {
 public:
  using Steady = std::chrono::steady_clock;
  using Wall = std::chrono::system_clock;

  virtual ~Clock() = default;

  // The time that paces the timers; it never goes back.
  virtual Steady::time_point Now() const = 0;
  // The wall-clock time, for the times that tasks report and for dates.
  virtual Wall::time_point WallNow() const = 0;
  // How long the loop may sleep, in real time, before it reads Now() again
  // when its earliest timer falls due at `due` (on this clock): the time
  // left for a clock that moves with real time, less for one that a test
  // moves by hand.
  virtual Steady::duration SleepBefore(Steady::time_point due) const = 0;
};

// The monotonic and wall clocks of the system, shared by the whole process.
Clock& SystemClock();

}  // namespace loop

#endif  // MODULE_LOOP_CLOCK_H_
