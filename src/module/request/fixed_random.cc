/*
 * Draws uniform numbers under the mutex and keeps the process's one shared source, created on
 * first use, never destroyed.
 */
#include "module/request/fixed_random.h"

namespace request {

int64_t FixedRandom::Uniform(int64_t n) {
  absl::MutexLock lock(&mu_);
  return std::uniform_int_distribution<int64_t>(0, n - 1)(engine_);
}

FixedRandom& ProcessFixedRandom() {
  static FixedRandom* const random = new FixedRandom();
  return *random;
}

}  // namespace request
