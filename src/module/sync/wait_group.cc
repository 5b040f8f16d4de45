/*
 * Counts outstanding work: Add and Done change the count under the mutex, and Wait and WaitFor
 * block until it is zero, which each change that reaches zero announces to every waiter.
 */
#include "module/sync/wait_group.h"

#include <cstdio>
#include <cstdlib>

namespace concurrency {

void WaitGroup::Add(int64_t delta) {
  std::lock_guard<std::mutex> lock(mu_);
  count_ += delta;
  // More Done than Add aborts the process.
  if (count_ < 0) {
    std::fputs("negative wait group counter\n", stderr);
    std::abort();
  }
  if (count_ == 0) zero_.notify_all();
}

void WaitGroup::Done() { Add(-1); }

void WaitGroup::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  zero_.wait(lock, [this] { return count_ == 0; });
}

bool WaitGroup::WaitFor(std::chrono::nanoseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return zero_.wait_for(lock, timeout, [this] { return count_ == 0; });
}

}  // namespace concurrency
