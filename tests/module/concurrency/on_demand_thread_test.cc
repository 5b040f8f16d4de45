#include "module/concurrency/on_demand_thread.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "absl/time/time.h"
#include "gtest/gtest.h"
#include "support/thread_refusals.h"

namespace concurrency {
namespace {

using std::chrono::seconds;

// An owner as the thread's users are: work queued under a lock of its own,
// then a wake; a body that takes what is queued and returns when nothing
// is. The first run of the body can be held until the test lets it go.
class Worker {
 public:
  explicit Worker(Spawner& spawner) : thread_(spawner, "worker", [this] { Drain(); }) {}
  ~Worker() { thread_.Stop(); }

  absl::Status Add(int item) {
    {
      absl::MutexLock lock(&mu_);
      queue_.push_back(item);
    }
    return thread_.Wake();
  }

  // Adds the first item and holds the run it starts until ReleaseFirstRun;
  // true once that run has begun.
  bool AddAndHoldItsRun(int item) {
    hold_ = std::make_unique<absl::Notification>();
    return Add(item).ok() && first_run_.WaitForNotificationWithTimeout(absl::Seconds(10));
  }
  void ReleaseFirstRun() { hold_->Notify(); }

  OnDemandThread& thread() { return thread_; }
  // Blocks until `item` is done, at most a few seconds.
  bool AwaitDone(int item) {
    absl::MutexLock lock(&mu_);
    auto done = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
      return std::find(done_.begin(), done_.end(), item) != done_.end();
    };
    return mu_.AwaitWithTimeout(absl::Condition(&done), absl::Seconds(5));
  }
  std::vector<int> done() {
    absl::MutexLock lock(&mu_);
    return done_;
  }
  std::vector<std::thread::id> run_threads() {
    absl::MutexLock lock(&mu_);
    return run_threads_;
  }
  int most_runs_at_once() const { return most_at_once_; }

 private:
  void Drain() {
    const int at_once = ++at_once_;
    if (at_once > most_at_once_) most_at_once_ = at_once;
    {
      absl::MutexLock lock(&mu_);
      run_threads_.push_back(std::this_thread::get_id());
    }
    if (hold_ && !first_run_.HasBeenNotified()) {
      first_run_.Notify();
      hold_->WaitForNotificationWithTimeout(absl::Seconds(10));
    }
    for (;;) {
      absl::MutexLock lock(&mu_);
      if (queue_.empty()) break;
      done_.push_back(queue_.front());
      queue_.erase(queue_.begin());
    }
    // It lingers a moment after its last look, as an I/O loop waits for
    // more before it leaves: work queued meanwhile is left to the next run.
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    --at_once_;
  }

  absl::Mutex mu_;
  std::vector<int> queue_ ABSL_GUARDED_BY(mu_);
  std::vector<int> done_ ABSL_GUARDED_BY(mu_);
  std::vector<std::thread::id> run_threads_ ABSL_GUARDED_BY(mu_);
  std::atomic<int> at_once_{0};
  std::atomic<int> most_at_once_{0};
  std::unique_ptr<absl::Notification> hold_;
  absl::Notification first_run_;
  OnDemandThread thread_;  // last: stopped before the rest goes
};

TEST(OnDemandThreadTest, WorkQueuedAsTheThreadLeavesIsStillDone) {
  constexpr int kProducers = 3;
  constexpr int kItems = 300;
  Spawner spawner;
  Worker worker(spawner);
  std::vector<std::thread> producers;
  std::atomic<int> stranded{0};
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      // Each item is queued as soon as the one before is done, often while
      // the body lingers before it leaves; none may wait for a further wake.
      for (int i = 0; i < kItems && stranded == 0; ++i) {
        const int item = p * kItems + i;
        EXPECT_TRUE(worker.Add(item).ok());
        if (!worker.AwaitDone(item)) ++stranded;
      }
    });
  }
  for (std::thread& producer : producers) producer.join();
  EXPECT_EQ(stranded.load(), 0);
  worker.thread().WaitIdle();
  EXPECT_EQ(worker.done().size(), static_cast<size_t>(kProducers * kItems));
  EXPECT_EQ(worker.most_runs_at_once(), 1);
  EXPECT_TRUE(spawner.WaitIdle(seconds(10))) << "with no work, no thread stays";
  EXPECT_FALSE(worker.thread().RunIfRefused()) << "no wake waits";
}

TEST(OnDemandThreadTest, WakesDuringARunMakeOneMoreRun) {
  Spawner spawner;
  Worker worker(spawner);
  ASSERT_TRUE(worker.AddAndHoldItsRun(1));
  for (int item = 2; item <= 4; ++item) ASSERT_TRUE(worker.Add(item).ok());
  worker.ReleaseFirstRun();
  worker.thread().WaitIdle();
  EXPECT_EQ(worker.done(), (std::vector<int>{1, 2, 3, 4}));
  const std::vector<std::thread::id> runs = worker.run_threads();
  ASSERT_EQ(runs.size(), 2u) << "the three wakes that came during the first run make one more";
  EXPECT_EQ(runs[0], runs[1]) << "on the same thread";
  EXPECT_NE(runs[0], std::this_thread::get_id());
}

TEST(OnDemandThreadTest, ARefusedThreadLeavesItsWakeToTheNextWakeOrTheCaller) {
  // The 1st and 3rd threads asked for are refused.
  Spawner spawner(testing_support::RefuseThreads({.first = 1, .every = 2}));
  Worker worker(spawner);

  absl::Status refused = worker.Add(1);
  EXPECT_EQ(refused.code(), absl::StatusCode::kResourceExhausted) << refused;
  EXPECT_EQ(refused.message(), "cannot start a task: Resource temporarily unavailable");
  EXPECT_TRUE(worker.done().empty());
  worker.thread().WaitIdle();  // the waiting wake does not count as a run
  ASSERT_TRUE(worker.thread().RunIfRefused());
  EXPECT_EQ(worker.done(), std::vector<int>{1});
  EXPECT_EQ(worker.run_threads(), std::vector<std::thread::id>{std::this_thread::get_id()});
  EXPECT_FALSE(worker.thread().RunIfRefused()) << "the wake was answered";

  ASSERT_TRUE(worker.Add(2).ok());  // the 2nd thread
  worker.thread().WaitIdle();
  EXPECT_FALSE(worker.thread().RunIfRefused());
  ASSERT_TRUE(spawner.WaitIdle(seconds(10)));

  // The 3rd is refused and the 4th takes its wake too: no caller need run it.
  EXPECT_EQ(worker.Add(3).code(), absl::StatusCode::kResourceExhausted);
  ASSERT_TRUE(worker.Add(4).ok());
  worker.thread().WaitIdle();
  EXPECT_EQ(worker.done(), (std::vector<int>{1, 2, 3, 4}));
  const std::vector<std::thread::id> runs = worker.run_threads();
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_NE(runs[1], std::this_thread::get_id());
  EXPECT_NE(runs[2], std::this_thread::get_id());
}

TEST(OnDemandThreadTest, StopWaitsForTheRunningBodyAndStartsNoMore) {
  Spawner spawner;
  Worker worker(spawner);
  ASSERT_TRUE(worker.AddAndHoldItsRun(1));
  std::atomic<bool> stopped{false};
  std::thread stopping([&] {
    worker.thread().Stop();
    stopped = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(stopped) << "the body still runs";
  worker.ReleaseFirstRun();
  stopping.join();
  EXPECT_EQ(worker.done(), std::vector<int>{1});

  const absl::Status after = worker.Add(2);
  EXPECT_EQ(after.code(), absl::StatusCode::kFailedPrecondition) << after;
  EXPECT_FALSE(worker.thread().RunIfRefused()) << "a wake after Stop leaves nothing to run";
  EXPECT_TRUE(spawner.WaitIdle(seconds(10)));
  EXPECT_EQ(worker.run_threads().size(), 1u);
}

}  // namespace
}  // namespace concurrency
