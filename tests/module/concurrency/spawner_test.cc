/*
 * Checks that Spawner runs each task on a fresh thread of its own and keeps a count of running
 * tasks. WaitIdle waits for that count to reach zero, with or without a time limit. A thread
 * refused through RefuseThreads makes Spawn return ResourceExhausted and drops the task unrun,
 * captures and all. Gate holds tasks at a known point until the test opens it, so a test can see a
 * task while it is still counted as running.
 */
#include "module/concurrency/spawner.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "absl/status/status.h"
#include "gtest/gtest.h"
#include "support/process.h"
#include "support/thread_refusals.h"

namespace concurrency {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A gate that tasks wait at until the test opens it (or a bounded time ends).
class Gate {
 public:
  // Open sets the flag under the lock and wakes every waiter, so tasks already waiting and tasks
  // that reach Pass later both go through.
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool Pass() {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate handles a gate opened before this wait began, and spurious wakeups; Pass
    // returns false only if 10 seconds pass while the gate stays closed.
    return cv_.wait_for(lock, seconds(10), [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(SpawnerTest, TasksRunSideBySideOnThreadsOfTheirOwn) {
  constexpr int kTasks = 8;
  Spawner spawner;
  std::mutex mu;
  std::condition_variable all_arrived;
  int arrived = 0;
  std::set<std::thread::id> threads;
  // Cleared by any task whose wait below timed out, which is what happens if tasks run one after
  // another instead of side by side.
  bool every_task_saw_all = true;

  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(spawner
                    .Spawn("task",
                           [&] {
                             std::unique_lock<std::mutex> lock(mu);
                             threads.insert(std::this_thread::get_id());
                             ++arrived;
                             // Each arrival wakes the tasks already waiting so they check again
                             // whether arrived has reached kTasks.
                             all_arrived.notify_all();
                             // Only tasks that run at the same time can all get past this point.
                             if (!all_arrived.wait_for(lock, seconds(10), [&] { return arrived == kTasks; })) {
                               every_task_saw_all = false;
                             }
                           })
                    .ok());
  }

  // The set and the flag are read only after every task has finished and stopped touching them.
  ASSERT_TRUE(spawner.WaitIdle(seconds(20)));
  EXPECT_TRUE(every_task_saw_all);
  EXPECT_EQ(threads.size(), static_cast<size_t>(kTasks));
  // No task ran on the thread that called Spawn.
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(SpawnerTest, WaitIdleWaitsForRunningTasksAndCountsThem) {
  Spawner spawner;
  // A spawner that has started nothing is already idle, so even a zero wait succeeds.
  EXPECT_TRUE(spawner.WaitIdle(milliseconds(0)));

  Gate gate;
  ASSERT_TRUE(spawner.Spawn("task", [&] { gate.Pass(); }).ok());
  ASSERT_TRUE(spawner.Spawn("task", [&] { gate.Pass(); }).ok());
  // Both tasks block at the gate, so both still count, and the 30 ms wait below must time out and
  // return false.
  EXPECT_EQ(spawner.Running(), 2u);
  EXPECT_FALSE(spawner.WaitIdle(milliseconds(30)));

  gate.Open();
  EXPECT_TRUE(spawner.WaitIdle(seconds(10)));
  EXPECT_EQ(spawner.Running(), 0u);

  // Without a time limit it waits as long as a task runs.
  std::atomic<bool> done{false};
  ASSERT_TRUE(spawner
                  .Spawn("task",
                         [&] {
                           std::this_thread::sleep_for(milliseconds(50));
                           done = true;
                         })
                  .ok());
  // With no limit, it returns only after the 50 ms task has set done.
  spawner.WaitIdle();
  EXPECT_TRUE(done);
  EXPECT_EQ(spawner.Running(), 0u);
}

TEST(SpawnerTest, CapturesAreReleasedBeforeTheTaskCountsAsFinished) {
  Spawner spawner;
  auto shared = std::make_shared<int>(1);
  // The copy held by the lambda raises the use count to 2 while the task object exists.
  ASSERT_TRUE(spawner.Spawn("task", [copy = shared] { (void)*copy; }).ok());
  ASSERT_TRUE(spawner.WaitIdle(seconds(10)));
  // Back to 1 as soon as WaitIdle returns, so the task object was destroyed before the spawner
  // stopped counting it.
  EXPECT_EQ(shared.use_count(), 1);
}

TEST(SpawnerTest, ARefusedTaskIsDroppedUnrunAndTheNextOneStarts) {
  // Only the first thread that is asked for is refused.
  Spawner spawner(testing_support::RefuseThreads({.first = 1}));
  auto captured = std::make_shared<int>(1);
  std::atomic<bool> refused_ran{false};
  std::atomic<bool> ran{false};
  const absl::Status refused = spawner.Spawn("task", [&refused_ran, copy = captured] { refused_ran = true; });
  EXPECT_EQ(refused.code(), absl::StatusCode::kResourceExhausted) << refused;
  EXPECT_EQ(refused.message(), "cannot start a task: Resource temporarily unavailable");
  // The refused task was destroyed during Spawn itself and never ran.
  EXPECT_EQ(captured.use_count(), 1) << "its captures are gone at once";
  EXPECT_EQ(spawner.Running(), 0u);

  ASSERT_TRUE(spawner.Spawn("task", [&ran] { ran = true; }).ok());
  ASSERT_TRUE(spawner.WaitIdle(seconds(10)));
  EXPECT_TRUE(ran);
  EXPECT_FALSE(refused_ran);
}

TEST(SpawnerTest, FinishedTasksLeaveNoThreadsBehind) {
  const std::set<int> before = testing_support::ThreadIds();
  ASSERT_FALSE(before.empty());
  {
    Spawner spawner;
    std::atomic<int> ran{0};
    // Two hundred short tasks, each on its own thread.
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(spawner.Spawn("task", [&] { ++ran; }).ok());
    ASSERT_TRUE(spawner.WaitIdle(seconds(20)));
    EXPECT_EQ(ran.load(), 200);
  }
  // A thread leaves the list a moment after its task counted as finished.
  EXPECT_TRUE(
      testing_support::WaitUntil([&] { return testing_support::ThreadsStartedSince(before) == 0; }, seconds(10)))
      << testing_support::ThreadsStartedSince(before) << " of the 200 threads are still there";
}

TEST(SpawnerTest, TaskMayOutliveItsSpawner) {
  Gate gate;
  std::atomic<bool> done{false};
  {
    Spawner spawner;
    // The spawner is destroyed while its task still waits at the gate; the task goes on running
    // afterwards.
    ASSERT_TRUE(spawner
                    .Spawn("task",
                           [&] {
                             gate.Pass();
                             done = true;
                           })
                    .ok());
  }
  gate.Open();
  // Polls for up to 1000 × 5 ms for the task to finish after the gate opens.
  for (int i = 0; i < 1000 && !done; ++i) std::this_thread::sleep_for(milliseconds(5));
  EXPECT_TRUE(done);
  // Give the detached thread a moment to finish its own bookkeeping.
  std::this_thread::sleep_for(milliseconds(20));
}

}  // namespace
}  // namespace concurrency
