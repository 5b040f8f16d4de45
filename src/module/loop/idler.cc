/*
 * Sleeper blocks the loop's thread on a condition variable until the wait runs out or Wake is
 * called; the woken_ flag keeps a Wake that comes before Idle from being lost.
 */
#include "module/loop/idler.h"

#include "module/concurrency/std_lockable.h"

namespace loop {

void Sleeper::Idle(std::chrono::nanoseconds wait) {
  absl::MutexLock lock(&mu_);
  concurrency::StdLockable lockable(mu_);
  if (!woken_) {
    if (wait == std::chrono::nanoseconds::max()) {
      woken_cv_.wait(lockable);
    } else {
      woken_cv_.wait_for(lockable, wait);
    }
  }
  woken_ = false;
}

void Sleeper::Wake() {
  absl::MutexLock lock(&mu_);
  woken_ = true;
  woken_cv_.notify_one();
}

}  // namespace loop
