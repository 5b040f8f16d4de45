// The worker's two pseudo-random sources, one class with a lock:
// - `ProcessFixedRandom()`, seeded with a fixed number, so its sequence is the
//   same at every start: the number in the user-search call's browser-id
//   cookie and the rank recorder's short pause;
// - `ProcessRandom()`, seeded unpredictably: the random part of the app-API
//   trace id.
// Callers that accept a source take a `Random&`; tests make their own with a
// chosen seed.
#ifndef MODULE_RNG_RANDOM_H_
#define MODULE_RNG_RANDOM_H_

#include <cstdint>
#include <memory>
#include <random>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

namespace rng {

class Random {
 public:
  // The seed of the process-wide fixed source.
  static constexpr uint64_t kFixedSeed = 1;

  explicit Random(uint64_t seed) : engine_(seed) {}
  // Seeded from the system's entropy source.
  static std::unique_ptr<Random> NewUnpredictable();

  Random(const Random&) = delete;
  Random& operator=(const Random&) = delete;

  // A number drawn uniformly from 0 to n - 1; n must be positive. Safe for
  // concurrent use.
  int64_t Uniform(int64_t n);

 private:
  Random() = default;

  absl::Mutex mu_;
  std::mt19937_64 engine_ ABSL_GUARDED_BY(mu_);
};

// The process's fixed-seed source.
Random& ProcessFixedRandom();
// The process's unpredictably seeded source.
Random& ProcessRandom();

}  // namespace rng

#endif  // MODULE_RNG_RANDOM_H_
