#include "module/breaker/breaker.h"

#include <chrono>
#include <memory>

#include <gtest/gtest.h>

namespace breaker {
namespace {

using namespace std::chrono_literals;

// A clock that moves only when the test moves it, and a draw the test sets.
struct Controls {
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point(100s);
  double draw = 0.0;

  std::unique_ptr<Breaker> Make() {
    return std::make_unique<Breaker>([this] { return now; }, [this] { return draw; });
  }
};

void Record(Breaker& b, int successes, int failures) {
  for (int i = 0; i < successes; ++i) b.MarkSuccess();
  for (int i = 0; i < failures; ++i) b.MarkFailure();
}

TEST(BreakerTest, DecidesFromTheOutcomesInTheWindow) {
  struct Case {
    int successes;
    int failures;
    double draw;
    bool allowed;
  };
  // With T outcomes and A successes: refused with probability
  // (T - A / 0.6) / (T + 1) once T reaches 100 and A / 0.6 <= T.
  for (const Case& c : std::vector<Case>{
           {0, 0, 0.0, true},
           {0, 99, 0.0, true},    // too few outcomes to judge
           {0, 100, 0.0, false},  // p = 100/101
           {0, 100, 0.9899, false},
           {0, 100, 0.9901, true},
           {61, 39, 0.0, true},    // 61 / 0.6 > 100
           {60, 40, 0.0, true},    // p = 0
           {50, 50, 0.16, false},  // p = 0.16502
           {50, 50, 0.17, true},
           {600, 400, 0.0, true},
           {0, 1000, 0.998, false},
       }) {
    Controls controls;
    controls.draw = c.draw;
    auto b = controls.Make();
    Record(*b, c.successes, c.failures);
    EXPECT_EQ(b->Allow(), c.allowed) << c.successes << " successes, " << c.failures << " failures, draw " << c.draw;
  }
}

TEST(BreakerTest, RefusedCallCountsAsFailure) {
  Controls controls;
  auto b = controls.Make();
  Record(*b, 50, 50);
  controls.draw = 0.0;
  EXPECT_FALSE(b->Allow());
  // With the refusal counted, T = 101 and p = 0.1732; without it 0.1650.
  controls.draw = 0.17;
  EXPECT_FALSE(b->Allow());
}

TEST(BreakerTest, OutcomesLeaveTheWindowAfterThreeSeconds) {
  struct Case {
    std::chrono::milliseconds later;
    bool allowed;
  };
  for (const Case& c : std::vector<Case>{{0ms, false}, {2999ms, false}, {3000ms, true}, {10s, true}}) {
    Controls controls;
    auto b = controls.Make();
    Record(*b, 0, 100);
    controls.now += c.later;
    EXPECT_EQ(b->Allow(), c.allowed) << c.later.count() << " ms later";
  }
}

TEST(BreakerTest, WindowRollsBucketByBucket) {
  Controls controls;
  auto b = controls.Make();
  Record(*b, 0, 60);  // bucket 0
  controls.now += 1500ms;
  Record(*b, 0, 60);  // bucket 5
  EXPECT_FALSE(b->Allow());
  controls.now += 1500ms;  // bucket 10: bucket 0 has left, 60 outcomes remain
  EXPECT_TRUE(b->Allow());
  Record(*b, 0, 40);  // bucket 10 again, 100 outcomes
  EXPECT_FALSE(b->Allow());
  controls.now += 10s;  // a long pause clears every bucket, also reused slots
  EXPECT_TRUE(b->Allow());
  Record(*b, 0, 99);
  EXPECT_TRUE(b->Allow());
}

TEST(BreakerTest, DefaultRandomRefusesAShareOfCalls) {
  auto now = std::chrono::steady_clock::time_point(100s);
  Breaker b([&] { return now; });
  Record(b, 50, 50);
  int refused = 0;
  const int calls = 200;
  for (int i = 0; i < calls; ++i) {
    if (!b.Allow()) ++refused;
  }
  EXPECT_GT(refused, 0);
  EXPECT_LT(refused, calls);
}

}  // namespace
}  // namespace breaker
