// Paces a loop: a `Ticker` fires once per period, at start + k * period, and
// holds at most one pending tick. A caller that comes late gets the first
// missed tick at once; the other missed ticks are dropped, so a slow call
// delays the next one and missed ticks are never made up.
//
// The pace follows the monotonic clock, so a step of the wall clock (or a
// faked one) neither stalls nor hurries it; only the tick times reported are
// wall-clock times.
//
// Used by the rank recorder and the collectors. `Wait` is meant for one
// caller at a time; `Stop` may come from any thread.
#ifndef MODULE_CONCURRENCY_TICKER_H_
#define MODULE_CONCURRENCY_TICKER_H_

#include <chrono>
#include <condition_variable>
#include <optional>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

namespace concurrency {

class Ticker {
 public:
  // Starts ticking now; the first tick is due one period from now. `period`
  // must be positive.
  explicit Ticker(std::chrono::nanoseconds period);

  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Blocks until the next tick and returns the wall-clock time at which it
  // fell due. Returns nothing once the ticker is stopped, also to a caller
  // that was blocked when `Stop` came.
  std::optional<std::chrono::system_clock::time_point> Wait();

  // Ends the ticking; no tick is delivered afterwards.
  void Stop();

 private:
  using Steady = std::chrono::steady_clock;

  const std::chrono::nanoseconds period_;
  const Steady::time_point start_;

  absl::Mutex mu_;
  // Waited on through StdLockable, on the monotonic clock.
  std::condition_variable_any wake_;
  // The next tick not yet taken.
  Steady::time_point next_ ABSL_GUARDED_BY(mu_);
  bool stopped_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace concurrency

#endif  // MODULE_CONCURRENCY_TICKER_H_
