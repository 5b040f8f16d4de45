#include "module/memory/memory.h"

#include <malloc.h>
#include <stdio.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "absl/synchronization/barrier.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"

namespace memory {
namespace {

// The allocator under test is glibc's; the tests of its settings skip where
// it is replaced.
constexpr char kNotGlibc[] = "AddressSanitizer replaces glibc's allocator";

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
  const int64_t released = RssAnonKib();
  for (size_t i = 0; i < kBlocks; i += 32) release(blocks[i]);
  EXPECT_LT(released, freed - 32 * 1024) << "RssAnon " << freed << " KiB before the release, " << released
                                         << " KiB after";
}

// The trim of a Releaser that waits, on its first run, until let go.
struct HeldTrim {
  absl::Mutex mu;
  int runs ABSL_GUARDED_BY(mu) = 0;
  int running ABSL_GUARDED_BY(mu) = 0;
  int most_at_once ABSL_GUARDED_BY(mu) = 0;
  absl::Notification first_started, let_go;

  void operator()() {
    {
      absl::MutexLock lock(&mu);
      ++runs;
      most_at_once = std::max(most_at_once, ++running);
    }
    if (!first_started.HasBeenNotified()) {
      first_started.Notify();
      let_go.WaitForNotification();
    }
    absl::MutexLock lock(&mu);
    --running;
  }
  int Runs() {
    absl::MutexLock lock(&mu);
    return runs;
  }
};

TEST(Releaser, CallsDuringAReleaseAreFoldedIntoOneMoreAfterIt) {
  HeldTrim trim;
  Releaser releaser([&] { trim(); });
  std::thread first([&] { releaser.Release(); });
  trim.first_started.WaitForNotification();
  // These come while the first release runs: they return at once.
  for (int i = 0; i < 5; ++i) releaser.Release();
  EXPECT_EQ(trim.Runs(), 1);
  trim.let_go.Notify();
  first.join();
  EXPECT_EQ(trim.Runs(), 2) << "one more release covers what the five calls freed";
  releaser.Release();
  EXPECT_EQ(trim.Runs(), 3) << "a call with none running releases at once";
  absl::MutexLock lock(&trim.mu);
  EXPECT_EQ(trim.most_at_once, 1);
}

}  // namespace
}  // namespace memory
