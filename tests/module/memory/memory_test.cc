#include "module/memory/memory.h"

#include <malloc.h>
#include <pthread.h>
#include <stdio.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "absl/status/status.h"
#include "absl/synchronization/barrier.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "absl/time/time.h"
#include "module/concurrency/spawner.h"
#include "support/thread_refusals.h"

namespace memory {
namespace {

// The allocator under test is glibc's; the tests of its settings skip where
// it is replaced.
constexpr char kNotGlibc[] = "a sanitizer's allocator replaces glibc's";

// Through volatile pointers, so that the compiler keeps every allocation
// these tests make.
void* (*volatile allocate)(size_t) = std::malloc;
void (*volatile release)(void*) = std::free;

// The process's own resident memory, "RssAnon:" of /proc/self/status.
int64_t RssAnonKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("RssAnon:", 0) == 0) return std::atoll(line.c_str() + 8);
  }
  return -1;
}

// The arenas of this process, from malloc_info's report.
int Arenas() {
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  malloc_info(0, out);
  fclose(out);
  const std::string report(text, size);
  std::free(text);
  int arenas = 0;
  for (size_t at = report.find("<heap nr="); at != std::string::npos; at = report.find("<heap nr=", at + 1)) {
    ++arenas;
  }
  return arenas;
}

// Whether a block of `bytes` is mapped on its own, and unmapped when freed.
bool MappedAlone(size_t bytes) {
  const size_t before = mallinfo2().hblks;
  void* block = allocate(bytes);
  const bool mapped = mallinfo2().hblks == before + 1;
  release(block);
  return mapped && mallinfo2().hblks == before;
}

TEST(Configure, BlocksFromTheMmapThresholdUpAreMappedAloneEvenAfterALargerOneWasFreed) {
  if (!kSettingsApply) GTEST_SKIP() << kNotGlibc;
  ASSERT_TRUE(Configure().ok());
  // glibc's own threshold (128 KiB at first) would rise to the size of this
  // block once it is freed, and the next blocks would then come from a heap,
  // where they stay resident after they are freed.
  release(allocate(size_t{8} << 20));
  EXPECT_TRUE(MappedAlone(kMmapThresholdBytes));
  EXPECT_TRUE(MappedAlone(size_t{4} << 20));
  EXPECT_FALSE(MappedAlone(kMmapThresholdBytes * 3 / 4)) << "a block below the threshold comes from a heap";
}

TEST(Configure, ThreadsShareAtMostTheArenasSet) {
  if (!kSettingsApply) GTEST_SKIP() << kNotGlibc;
  ASSERT_TRUE(Configure().ok());
  // Each new thread that allocates gets an arena of its own while there are
  // fewer than the limit (glibc's own limit is eight per core).
  constexpr int kThreads = 3 * kMaxArenas;
  absl::Barrier* all_allocated = new absl::Barrier(kThreads + 1);
  absl::Notification done;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      void* block = allocate(1024);
      if (all_allocated->Block()) delete all_allocated;
      done.WaitForNotification();
      release(block);
    });
  }
  const bool last = all_allocated->Block();
  const int arenas = Arenas();
  done.Notify();
  for (std::thread& t : threads) t.join();
  if (last) delete all_allocated;
  EXPECT_GT(arenas, 1);
  EXPECT_LE(arenas, kMaxArenas);
}

TEST(Release, GivesFreedMemoryBackToTheSystem) {
  if (!kSettingsApply) GTEST_SKIP() << kNotGlibc;
  ASSERT_TRUE(Configure().ok());
  // 64 MiB in blocks below the mmap threshold, every 32nd kept: the freed
  // runs between the kept blocks lie inside the heap, where freeing alone
  // never returns them.
  constexpr size_t kBlock = 2048;
  constexpr size_t kBlocks = (size_t{64} << 20) / kBlock;
  std::vector<char*> blocks(kBlocks);
  for (char*& block : blocks) {
    block = static_cast<char*>(allocate(kBlock));
    block[0] = 1;
    block[kBlock - 1] = 1;
  }
  for (size_t i = 0; i < kBlocks; ++i) {
    if (i % 32 != 0) release(blocks[i]);
  }
  const int64_t freed = RssAnonKib();
  memory::Release();
  memory::WaitReleased();
  const int64_t released = RssAnonKib();
  for (size_t i = 0; i < kBlocks; i += 32) release(blocks[i]);
  EXPECT_LT(released, freed - 32 * 1024) << "RssAnon " << freed << " KiB before the release, " << released
                                         << " KiB after";
}

// The trim of a Releaser: each run notes its thread and what the test had
// freed when it began; the first run waits until let go (at most ten
// seconds, so a release that waits for it cannot hang the test).
struct HeldTrim {
  absl::Mutex mu;
  int runs ABSL_GUARDED_BY(mu) = 0;
  int ended ABSL_GUARDED_BY(mu) = 0;
  int running ABSL_GUARDED_BY(mu) = 0;
  int most_at_once ABSL_GUARDED_BY(mu) = 0;
  int freed ABSL_GUARDED_BY(mu) = 0;                 // frees the test made, each before a call
  int freed_as_last_began ABSL_GUARDED_BY(mu) = -1;  // `freed` as the last run began
  std::vector<std::thread::id> threads ABSL_GUARDED_BY(mu);
  std::vector<std::string> thread_names ABSL_GUARDED_BY(mu);
  absl::Notification first_started, let_go;

  void operator()() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    {
      absl::MutexLock lock(&mu);
      ++runs;
      most_at_once = std::max(most_at_once, ++running);
      freed_as_last_began = freed;
      threads.push_back(std::this_thread::get_id());
      thread_names.push_back(name);
    }
    if (!first_started.HasBeenNotified()) {
      first_started.Notify();
      let_go.WaitForNotificationWithTimeout(absl::Seconds(10));
    }
    absl::MutexLock lock(&mu);
    --running;
    ++ended;
  }
  void Free() {
    absl::MutexLock lock(&mu);
    ++freed;
  }
  int Runs() {
    absl::MutexLock lock(&mu);
    return runs;
  }
  int Ended() {
    absl::MutexLock lock(&mu);
    return ended;
  }
};

TEST(Releaser, ReleaseReturnsWhileASlowTrimRunsOnAThreadOfItsOwn) {
  concurrency::Spawner spawner;
  HeldTrim trim;
  Releaser releaser(spawner, [&] { trim(); });
  ASSERT_TRUE(releaser.Release().ok());
  // A release that waited for the trim would return only once the held
  // trim gave up waiting, ten seconds on, and find it ended.
  ASSERT_TRUE(trim.first_started.WaitForNotificationWithTimeout(absl::Seconds(10)));
  EXPECT_EQ(trim.Ended(), 0) << "Release returned before the trim ended";
  trim.let_go.Notify();
  releaser.WaitIdle();
  absl::MutexLock lock(&trim.mu);
  EXPECT_EQ(trim.ended, 1);
  ASSERT_EQ(trim.threads.size(), 1u);
  EXPECT_NE(trim.threads[0], std::this_thread::get_id());
  EXPECT_EQ(trim.thread_names[0], "trim");
}

TEST(Releaser, CallsDuringATrimAreFoldedIntoOneMoreThatComesAfterThemAll) {
  concurrency::Spawner spawner;
  HeldTrim trim;
  Releaser releaser(spawner, [&] { trim(); });
  ASSERT_TRUE(releaser.Release().ok());
  ASSERT_TRUE(trim.first_started.WaitForNotificationWithTimeout(absl::Seconds(10)));
  // These come while the first trim runs: each frees, then calls.
  for (int i = 0; i < 5; ++i) {
    trim.Free();
    EXPECT_TRUE(releaser.Release().ok());
  }
  EXPECT_EQ(trim.Runs(), 1);
  trim.let_go.Notify();
  releaser.WaitIdle();
  {
    absl::MutexLock lock(&trim.mu);
    EXPECT_EQ(trim.runs, 2) << "one more trim covers what the five calls freed";
    EXPECT_EQ(trim.freed_as_last_began, 5) << "the last trim began after every free made before a call";
  }
  trim.Free();
  ASSERT_TRUE(releaser.Release().ok());
  releaser.WaitIdle();
  absl::MutexLock lock(&trim.mu);
  EXPECT_EQ(trim.runs, 3) << "a call with none running trims at once";
  EXPECT_EQ(trim.freed_as_last_began, 6);
  EXPECT_EQ(trim.most_at_once, 1);
}

TEST(Releaser, ARefusedThreadLeavesTheTrimToTheNextCallNotToTheCaller) {
  concurrency::Spawner spawner(testing_support::RefuseThreads({.first = 1}));
  HeldTrim trim;
  trim.first_started.Notify();  // no run is held
  Releaser releaser(spawner, [&] { trim(); });
  EXPECT_EQ(releaser.Release().code(), absl::StatusCode::kResourceExhausted);
  releaser.WaitIdle();
  EXPECT_EQ(trim.Runs(), 0) << "no trim runs on the calling thread";
  ASSERT_TRUE(releaser.Release().ok());
  releaser.WaitIdle();
  absl::MutexLock lock(&trim.mu);
  EXPECT_EQ(trim.runs, 1);
  ASSERT_EQ(trim.threads.size(), 1u);
  EXPECT_NE(trim.threads[0], std::this_thread::get_id());
}

}  // namespace
}  // namespace memory
