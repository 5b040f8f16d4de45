// The engine's scheduled jobs when the system refuses their threads, on a
// clock that the test moves: what the log says, and that the next firing
// tries again.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/client/task/engine.h"
#include "module/concurrency/spawner.h"
#include "module/scheduler/manual_clock.h"
#include "proto/service/private/private_client.h"
#include "support/utc.h"

namespace {

using namespace std::chrono_literals;
using scheduler::TimePoint;

constexpr auto kBound = 10s;  // upper bound of every wait

// The scheduler reads its expressions in local time and the tests give UTC
// times.
const bool kUtc = testing_support::SetUtc();

constexpr auto& At = testing_support::UtcOnMay1st2024;

TEST(JobThreads, ARefusedJobThreadIsLoggedOnceAMinutePerJobAndEveryFiringTriesAgain) {
  // The scheduler's threads: the loop's is let through, then every job's
  // is refused while `refusing` holds. `asked` counts the threads asked for.
  std::atomic<bool> refusing{false};
  std::atomic<int> asked{0};
  concurrency::Spawner spawner([&] {
    ++asked;
    return refusing ? EAGAIN : 0;
  });
  scheduler::ManualClock clock(At(10, 58, 50));
  task_testing::Engine engine;
  ASSERT_TRUE(engine.peer().Start(clock, &spawner).ok());
  ASSERT_TRUE(clock.AwaitSleeper());
  refusing = true;
  const int asked_at_start = asked;

  // Second by second from 10:58:51 to 11:00:30: the poll is refused at every
  // one, the two account checks at 11:00:00. Each new entry is noted with
  // the time that caused it.
  struct Logged {
    TimePoint at;
    std::string job;
    bool operator==(const Logged&) const = default;
  };
  std::vector<Logged> logged;
  size_t seen = 0;
  int firings = 0;
  for (TimePoint t = At(10, 58, 51); t <= At(11, 0, 30); t += 1s) {
    clock.AdvanceTo(t);
    ASSERT_TRUE(clock.AwaitSleeper());
    firings += t == At(11, 0, 0) ? 3 : 1;
    const std::vector<nlohmann::json> entries = engine.Entries();
    for (; seen < entries.size(); ++seen) {
      const nlohmann::json& entry = entries[seen];
      EXPECT_EQ(entry["level"], "ERROR") << entry;
      EXPECT_EQ(entry["msg"], std::string("cannot start a task: ") + std::strerror(EAGAIN)) << entry;
      EXPECT_EQ(entry.size(), 5u) << "level, ts, caller, msg and the job: " << entry;
      logged.push_back({t, entry.value("job", "")});
    }
  }
  // One entry per job per minute: the poll's again a minute after its
  // first, each check's at once although the poll's came nine seconds
  // before.
  EXPECT_EQ(logged, (std::vector<Logged>{{At(10, 58, 51), "task poll"},
                                         {At(10, 59, 51), "task poll"},
                                         {At(11, 0, 0), "cookie check"},
                                         {At(11, 0, 0), "access-key check"}}));
  EXPECT_EQ(asked - asked_at_start, firings) << "every firing asks for its thread again";
  EXPECT_TRUE(engine.server().Releases().empty());

  // Threads again: the next firing polls.
  refusing = false;
  clock.AdvanceTo(At(11, 0, 31));
  EXPECT_TRUE(engine.server().WaitForCalls(private_::kTaskReleaseMethod, 1, kBound));
  ASSERT_TRUE(clock.AwaitSleeper());
  EXPECT_TRUE(engine.peer().WaitForJobs(kBound));
  EXPECT_EQ(engine.Entries().size(), logged.size()) << "nothing more once the thread is had";
}

}  // namespace
