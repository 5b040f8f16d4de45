/*
 * Implements the rolling-window breaker. Outcomes go into a ring of buckets numbered by the time
 * elapsed since creation. Allow sums the buckets still inside the window to decide, and
 * MarkSuccess and MarkFailure add an outcome under the same lock.
 */
#include "module/breaker/breaker.h"

#include <algorithm>
#include <utility>

namespace breaker {

namespace {

Clock OrSteadyClock(Clock clock) {
  if (clock) return clock;
  return [] { return std::chrono::steady_clock::now(); };
}

}  // namespace

Breaker::Breaker(Clock clock, Random random)
    : clock_(OrSteadyClock(std::move(clock))),
      created_(clock_()),
      random_(std::move(random)),
      generator_(static_cast<uint64_t>(created_.time_since_epoch().count())) {}

// 1050 ms after creation gives 1050 / 300 = 3; a clock reading before creation gives 0.
int64_t Breaker::CurrentIndex() const {
  auto since = clock_() - created_;
  if (since.count() < 0) return 0;
  return since / kBucketSpan;
}

void Breaker::Add(bool success) {
  int64_t index = CurrentIndex();
  // Absolute index 13 reuses slot 3 and resets it if that slot still holds bucket 3.
  Bucket& bucket = buckets_[index % kBuckets];
  if (bucket.index != index) bucket = Bucket{index, 0, 0};
  ++bucket.total;
  if (success) ++bucket.successes;
}

bool Breaker::Allow() {
  absl::MutexLock lock(&mu_);
  int64_t index = CurrentIndex();
  int64_t total = 0;
  int64_t successes = 0;
  for (const Bucket& bucket : buckets_) {
    // Skips unused (-1), future and stale buckets; at index 12 only buckets 3 to 12 count.
    if (bucket.index < 0 || bucket.index > index || index - bucket.index >= kBuckets) continue;
    total += bucket.total;
    successes += bucket.successes;
  }
  const double weighted = static_cast<double>(successes) / kSuccessRatio;
  // With T = 200 and A = 150, weighted is 250 > 200, so the call goes ahead. With A = 60, weighted
  // is 100 and refuse is (200 - 100) / 201, about 0.4975.
  if (total < kMinimumRequests || weighted > static_cast<double>(total)) return true;

  const double refuse = std::max(0.0, (static_cast<double>(total) - weighted) / static_cast<double>(total + 1));
  const double draw = random_ ? random_() : std::uniform_real_distribution<double>(0.0, 1.0)(generator_);
  if (draw >= refuse) return true;
  // The refusal counts as a failure, which keeps later refusals likely while the failures last.
  Add(false);
  return false;
}

void Breaker::MarkSuccess() {
  absl::MutexLock lock(&mu_);
  Add(true);
}

void Breaker::MarkFailure() {
  absl::MutexLock lock(&mu_);
  Add(false);
}

}  // namespace breaker
