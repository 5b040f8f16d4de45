/*
 * Random wraps an mt19937_64 guarded by a mutex, and Uniform takes the lock for each draw, so each
 * of the two process-wide sources can be shared by many threads.
 */
#include "module/rng/random.h"

namespace rng {

std::unique_ptr<Random> Random::NewUnpredictable() {
  std::unique_ptr<Random> random(new Random());
  std::random_device device;
  std::seed_seq seed{device(), device(), device(), device()};
  // The lock is taken here for the seeding write that the guard annotation covers; no other thread
  // holds the object yet.
  absl::MutexLock lock(&random->mu_);
  random->engine_.seed(seed);
  return random;
}

int64_t Random::Uniform(int64_t n) {
  absl::MutexLock lock(&mu_);
  return std::uniform_int_distribution<int64_t>(0, n - 1)(engine_);
}

Random& ProcessFixedRandom() {
  static Random* const random = new Random(Random::kFixedSeed);  // never destroyed
  return *random;
}

Random& ProcessRandom() {
  static Random* const random = Random::NewUnpredictable().release();  // never destroyed
  return *random;
}

}  // namespace rng
