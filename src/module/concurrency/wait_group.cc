/*
 * Guards the counter with one absl::Mutex; Add aborts once it goes negative, and both waits block
 * in Mutex::Await until a change leaves it at zero.
 */
#include "module/concurrency/wait_group.h"

#include <cstdio>
#include <cstdlib>

#include "absl/time/time.h"

namespace concurrency {

void WaitGroup::Add(int64_t delta) {
  absl::MutexLock lock(&mu_);
  count_ += delta;
  if (count_ < 0) {
    std::fputs("negative wait group counter\n", stderr);
    std::abort();
  }
}

void WaitGroup::Done() { Add(-1); }

void WaitGroup::Wait() {
  absl::MutexLock lock(&mu_);
  auto zero = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return count_ == 0; };
  mu_.Await(absl::Condition(&zero));
}

bool WaitGroup::WaitFor(std::chrono::nanoseconds timeout) {
  absl::MutexLock lock(&mu_);
  auto zero = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return count_ == 0; };
  // AwaitWithTimeout returns the condition's value when it returns, so a timeout that finds the
  // counter at zero still reports true.
  return mu_.AwaitWithTimeout(absl::Condition(&zero), absl::FromChrono(timeout));
}

}  // namespace concurrency
