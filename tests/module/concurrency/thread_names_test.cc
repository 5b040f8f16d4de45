// The names that threads started through a Spawner, directly or through an
// OnDemandThread, carry, as the system shows them in /proc/self/task/TID/comm.

#include <pthread.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "gtest/gtest.h"
#include "module/concurrency/on_demand_thread.h"
#include "module/concurrency/spawner.h"

namespace concurrency {
namespace {

// The calling thread's name as the system shows it.
std::string OwnName() {
  std::ifstream comm("/proc/self/task/" + std::to_string(gettid()) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

TEST(ThreadNamesTest, ThreadsCarryTheirNamesCutToWhatTheSystemKeeps) {
  struct Case {
    std::string name;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"loop 1", "loop 1"},
      {"fifteen bytes!!", "fifteen bytes!!"},
      {"sixteen bytes!!!", "sixteen bytes!!"},
      {"a name far too long for the system", "a name far too "},
  };
  const std::string caller = OwnName();
  for (const Case& c : cases) {
    Spawner spawner;
    absl::Mutex mu;
    std::vector<std::string> seen;
    auto note = [&] {
      absl::MutexLock lock(&mu);
      seen.push_back(OwnName());
    };
    ASSERT_TRUE(spawner.Spawn(c.name, note).ok()) << c.name;
    spawner.WaitIdle();
    {
      OnDemandThread thread(spawner, c.name, note);
      ASSERT_TRUE(thread.Wake().ok()) << c.name;
      thread.WaitIdle();
    }
    spawner.WaitIdle();
    absl::MutexLock lock(&mu);
    EXPECT_EQ(seen, (std::vector<std::string>{c.want, c.want})) << "started as \"" << c.name << "\"";
  }
  EXPECT_EQ(OwnName(), caller) << "the thread that starts another keeps its own name";
}

}  // namespace
}  // namespace concurrency
