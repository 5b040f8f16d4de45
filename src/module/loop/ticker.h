// Paces a task of the event loop: a `Ticker` ticks once per period, at
// start + k * period on the loop's clock, and holds at most one pending tick.
// A task that comes late gets the first missed tick at once; the other
// missed ticks are dropped, so a slow call delays the next one and missed
// ticks are never made up.
//
// A ticker belongs to one task of one loop and costs no thread: `Next` is a
// timer of the loop.
#ifndef MODULE_LOOP_TICKER_H_
#define MODULE_LOOP_TICKER_H_

#include <chrono>
#include <optional>

#include "module/loop/loop.h"

namespace loop {

class Ticker {
 public:
  // Starts ticking now; the first tick is due one period from now. `period`
  // must be positive, and `loop` must outlive the ticker.
  Ticker(Loop& loop, std::chrono::nanoseconds period);

  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Waits for the next tick and gives the wall-clock time at which it fell
  // due; nothing once the loop is stopped.
  Awaitable<std::optional<Clock::Wall::time_point>> Next();

 private:
  Loop& loop_;
  const Clock::Steady::duration period_;
  const Clock::Steady::time_point start_;
  // The next tick not yet taken.
  Clock::Steady::time_point next_;
};

}  // namespace loop

#endif  // MODULE_LOOP_TICKER_H_
