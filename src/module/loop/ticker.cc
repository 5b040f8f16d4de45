#include "module/loop/ticker.h"

#include <cstdio>
#include <cstdlib>

namespace loop {
namespace {

Clock::Steady::duration CheckedPeriod(std::chrono::nanoseconds period) {
  if (period <= std::chrono::nanoseconds::zero()) {
    std::fputs("ticker period must be positive\n", stderr);
    std::abort();
  }
  return std::chrono::duration_cast<Clock::Steady::duration>(period);
}

}  // namespace

Ticker::Ticker(Loop& loop, std::chrono::nanoseconds period)
    : loop_(loop), period_(CheckedPeriod(period)), start_(loop.clock().Now()), next_(start_ + period_) {}

Awaitable<std::optional<Clock::Wall::time_point>> Ticker::Next() {
  if (!co_await loop_.SleepUntil(next_)) co_return std::nullopt;
  const Clock::Steady::time_point now = loop_.clock().Now();
  const Clock::Steady::time_point due = next_;
  // The tick at `due` was the pending one; every slot up to now found it
  // still pending and is dropped. The next tick is the first slot after now.
  next_ = start_ + period_ * ((now - start_) / period_ + 1);
  co_return loop_.clock().WallNow() - std::chrono::duration_cast<Clock::Wall::duration>(now - due);
}

}  // namespace loop
