#include "module/concurrency/ticker.h"

#include <cstdio>
#include <cstdlib>

#include "module/concurrency/std_lockable.h"

namespace concurrency {

namespace {

std::chrono::nanoseconds CheckedPeriod(std::chrono::nanoseconds period) {
  if (period <= std::chrono::nanoseconds::zero()) {
    std::fputs("ticker period must be positive\n", stderr);
    std::abort();
  }
  return period;
}

}  // namespace

Ticker::Ticker(std::chrono::nanoseconds period)
    : period_(CheckedPeriod(period)), start_(Steady::now()), next_(start_ + period_) {}

std::optional<std::chrono::system_clock::time_point> Ticker::Wait() {
  absl::MutexLock lock(&mu_);
  StdLockable lockable(mu_);
  while (!stopped_ && Steady::now() < next_) wake_.wait_until(lockable, next_);
  if (stopped_) return std::nullopt;

  const Steady::time_point now = Steady::now();
  const Steady::time_point due = next_;
  // The tick at `due` was the pending one; every slot up to now found it
  // still pending and is dropped. The next tick is the first slot after now.
  next_ = start_ + period_ * ((now - start_) / period_ + 1);
  return std::chrono::system_clock::now() - std::chrono::duration_cast<std::chrono::system_clock::duration>(now - due);
}

void Ticker::Stop() {
  absl::MutexLock lock(&mu_);
  stopped_ = true;
  wake_.notify_all();
}

}  // namespace concurrency
