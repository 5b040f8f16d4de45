// An adaptive circuit breaker that sheds calls of an operation whose recent
// calls mostly fail.
//
// It counts outcomes over a rolling window of 3 seconds in 10 buckets of
// 300 ms. With T outcomes and A successes in the window and k = 1 / 0.6, a
// call goes ahead while T < 100 or A * k > T; otherwise it is refused with
// probability max(0, (T - k * A) / (T + 1)). The task-server connection keeps
// one breaker per operation. Safe for concurrent use.
#ifndef MODULE_BREAKER_BREAKER_H_
#define MODULE_BREAKER_BREAKER_H_

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <random>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

namespace breaker {

// The time source of the window.
using Clock = std::function<std::chrono::steady_clock::time_point()>;
// A draw, uniform in [0, 1), deciding whether a call is refused.
using Random = std::function<double()>;

inline constexpr std::chrono::milliseconds kBucketSpan{300};
inline constexpr int kBuckets = 10;
// Below this many outcomes in the window every call goes ahead.
inline constexpr int64_t kMinimumRequests = 100;
// 1 / k: the share of successes the breaker aims to keep.
inline constexpr double kSuccessRatio = 0.6;

class Breaker {
 public:
  // `clock` defaults to the steady clock. `random` defaults to a generator
  // seeded from `clock` at creation; an injected one is called under the
  // breaker's lock.
  explicit Breaker(Clock clock = {}, Random random = {});
  Breaker(const Breaker&) = delete;
  Breaker& operator=(const Breaker&) = delete;

  // True when the call may go ahead. A refused call counts as a failure.
  bool Allow();
  void MarkSuccess();
  void MarkFailure();

 private:
  struct Bucket {
    int64_t index = -1;  // absolute bucket number since creation
    int64_t total = 0;
    int64_t successes = 0;
  };

  int64_t CurrentIndex() const;
  void Add(bool success) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const Clock clock_;
  const std::chrono::steady_clock::time_point created_;

  absl::Mutex mu_;
  Random random_ ABSL_GUARDED_BY(mu_);
  std::mt19937_64 generator_ ABSL_GUARDED_BY(mu_);
  std::array<Bucket, kBuckets> buckets_ ABSL_GUARDED_BY(mu_);
};

}  // namespace breaker

#endif  // MODULE_BREAKER_BREAKER_H_
