/*
 * Checks WorkerPool, which runs submitted work on at most max_workers threads of its own and takes
 * the work in the order it came. Workers leave after idle_timeout with nothing to do, and a later
 * Submit starts one again. A max_backlog blocks Submit while that much work waits. The destructor
 * returns only after all submitted work has run. Workers reports the number of worker threads
 * alive at that moment.
 */
#include "module/concurrency/worker_pool.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "support/process.h"

namespace concurrency {
namespace {

using namespace std::chrono_literals;

// Submits `work`, failing the test when the pool refuses it.
void MustSubmit(WorkerPool& pool, std::function<void()> work) {
  // A failed ASSERT here returns only from MustSubmit; the calling test records the failure and
  // keeps going.
  ASSERT_TRUE(pool.Submit(work));
}

TEST(WorkerPoolTest, RunsWorkOnAtMostItsWorkers) {
  WorkerPool pool({.max_workers = 3, .idle_timeout = 5s});
  std::mutex mu;
  std::vector<int> started;
  std::set<std::thread::id> threads;
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  for (int i = 0; i < 300; ++i) {
    MustSubmit(pool, [&, i] {
      {
        std::lock_guard<std::mutex> lock(mu);
        started.push_back(i);
        threads.insert(std::this_thread::get_id());
      }
      int now = ++running;
      // Raises most to now only while now is above the peak seen so far. On failure
      // compare_exchange_weak reloads seen: with most at 2 and now at 3 it stores 3, and if
      // another thread stored 3 first, seen becomes 3 and the loop ends.
      for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      std::this_thread::sleep_for(100us);
      --running;
    });
    // The bound must hold right after every Submit, not only at the end.
    EXPECT_LE(pool.Workers(), 3u);
  }
  ASSERT_TRUE(testing_support::WaitUntil(
      [&] {
        std::lock_guard<std::mutex> lock(mu);
        return started.size() == 300;
      },
      10s));
  std::lock_guard<std::mutex> lock(mu);
  // At most three distinct threads ran the work, and at most three pieces ran at once.
  EXPECT_LE(threads.size(), 3u);
  EXPECT_LE(most.load(), 3);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(WorkerPoolTest, WorkIsTakenInTheOrderItCame) {
  // A pool of no workers is taken as a pool of one.
  for (size_t max_workers : {1, 0}) {
    WorkerPool pool({.max_workers = max_workers, .idle_timeout = 5s});
    std::mutex mu;
    std::vector<int> ran;
    for (int i = 0; i < 300; ++i) MustSubmit(pool, [&, i] {
      std::lock_guard<std::mutex> lock(mu);
      ran.push_back(i);
    });
    ASSERT_TRUE(testing_support::WaitUntil(
        [&] {
          std::lock_guard<std::mutex> lock(mu);
          return ran.size() == 300;
        },
        10s))
        << max_workers << " workers";
    // The idle timeout of 5 s keeps the one worker alive through the check.
    EXPECT_EQ(pool.Workers(), 1u);
    std::lock_guard<std::mutex> lock(mu);
    for (int i = 0; i < 300; ++i) ASSERT_EQ(ran[i], i);
  }
}

TEST(WorkerPoolTest, IdleWorkersLeave) {
  const int before = testing_support::ThreadCount();
  WorkerPool pool({.max_workers = 4, .idle_timeout = 50ms});
  std::atomic<int> ran{0};
  for (int i = 0; i < 8; ++i) MustSubmit(pool, [&] { ++ran; });
  // With a 50 ms idle timeout, every worker leaves once the eight pieces are done.
  ASSERT_TRUE(testing_support::WaitUntil([&] { return pool.Workers() == 0; }, 5s));
  EXPECT_EQ(ran.load(), 8);
  // A worker of an earlier case, which `before` still counted, may have left
  // since.
  ASSERT_TRUE(testing_support::WaitUntil([&] { return testing_support::ThreadCount() <= before; }, 5s))
      << "an idle pool holds no thread";

  // Work after the pool fell idle starts a worker again.
  MustSubmit(pool, [&] { ++ran; });
  // The ninth piece runs, so a worker was started again for it.
  ASSERT_TRUE(testing_support::WaitUntil([&] { return ran == 9; }, 5s));
}

TEST(WorkerPoolTest, BacklogLimitHoldsTheSubmitterBack) {
  // One worker and room for two waiting pieces.
  WorkerPool pool({.max_workers = 1, .idle_timeout = 5s, .max_backlog = 2});
  std::atomic<bool> open{false};
  std::atomic<int> ran{0};
  auto held = [&] {
    while (!open) std::this_thread::sleep_for(1ms);
    ++ran;
  };
  MustSubmit(pool, held);  // taken by the worker
  ASSERT_TRUE(testing_support::WaitUntil([&] { return pool.Workers() == 1; }, 5s));
  // Gives the worker time to take the first piece, so the backlog is empty before the next two
  // fill it.
  std::this_thread::sleep_for(20ms);
  MustSubmit(pool, held);
  MustSubmit(pool, held);  // the backlog is full now

  std::atomic<bool> submitted{false};
  // The fourth Submit finds the backlog full and must block until the worker frees a place.
  std::thread late([&] {
    MustSubmit(pool, held);
    submitted = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(submitted) << "a full backlog holds the submitter";
  // Releasing the held pieces lets the worker drain the backlog, and the blocked Submit returns.
  open = true;
  late.join();
  ASSERT_TRUE(testing_support::WaitUntil([&] { return ran == 4; }, 5s));
}

TEST(WorkerPoolTest, DestructorRunsWhatWasSubmitted) {
  std::atomic<int> ran{0};
  {
    // Fifty pieces of about 100 µs each on two workers; most of them are still queued when the
    // pool goes out of scope.
    WorkerPool pool({.max_workers = 2, .idle_timeout = 5s});
    for (int i = 0; i < 50; ++i) MustSubmit(pool, [&] {
      std::this_thread::sleep_for(100us);
      ++ran;
    });
  }
  EXPECT_EQ(ran.load(), 50);
}

}  // namespace
}  // namespace concurrency
