// The worker's two pseudo-random sources: the fixed-seed one repeats its
// numbers at every start, the unpredictable one does not.
#include "module/rng/random.h"

#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

namespace rng {
namespace {

// `count` numbers from 0 to n - 1.
std::vector<int64_t> Draw(Random& random, int count, int64_t n) {
  std::vector<int64_t> numbers;
  for (int i = 0; i < count; ++i) numbers.push_back(random.Uniform(n));
  return numbers;
}

TEST(Random, TheFixedSeedGivesTheSameNumbersEveryTime) {
  Random a(Random::kFixedSeed);
  Random b(Random::kFixedSeed);
  for (int i = 0; i < 100; ++i) {
    const int64_t n = a.Uniform(99999);
    EXPECT_EQ(n, b.Uniform(99999));
    EXPECT_GE(n, 0);
    EXPECT_LE(n, 99998);
  }
}

// Nothing else in this binary draws from the process's fixed source, so it
// is as fresh here as at the worker's start.
TEST(Random, TheProcessFixedSourceStartsAtTheFixedSeed) {
  Random fresh(Random::kFixedSeed);
  EXPECT_EQ(Draw(ProcessFixedRandom(), 100, 99999), Draw(fresh, 100, 99999));
}

TEST(Random, ProcessSourceIsNotTheSameAtEveryStart) {
  // Two unpredictably seeded sources practically never agree on 32 draws
  // from 36 (the app API's random texts draw so).
  std::unique_ptr<Random> a = Random::NewUnpredictable();
  std::unique_ptr<Random> b = Random::NewUnpredictable();
  EXPECT_NE(Draw(*a, 32, 36), Draw(*b, 32, 36));
}

}  // namespace
}  // namespace rng
