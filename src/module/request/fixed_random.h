// The process-wide pseudo-random source with a fixed seed: its sequence is
// the same at every start of the process. It gives the number in the
// user-search call's browser-id cookie and the rank recorder's short pause.
//
// Start-up code and collectors reach the process's one source through
// `ProcessFixedRandom()`; tests pass a source of their own where a client
// or collector accepts one.
#ifndef MODULE_REQUEST_FIXED_RANDOM_H_
#define MODULE_REQUEST_FIXED_RANDOM_H_

#include <cstdint>
#include <random>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

namespace request {

class FixedRandom {
 public:
  // The seed of the process-wide source.
  static constexpr uint64_t kSeed = 1;

  explicit FixedRandom(uint64_t seed = kSeed) : engine_(seed) {}
  FixedRandom(const FixedRandom&) = delete;
  FixedRandom& operator=(const FixedRandom&) = delete;

  // A number drawn uniformly from 0 to n - 1; n must be positive. Safe for
  // concurrent use.
  int64_t Uniform(int64_t n);

 private:
  absl::Mutex mu_;
  std::mt19937_64 engine_ ABSL_GUARDED_BY(mu_);
};

// The process's one fixed-seed source.
FixedRandom& ProcessFixedRandom();

}  // namespace request

#endif  // MODULE_REQUEST_FIXED_RANDOM_H_
