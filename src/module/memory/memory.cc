#include "module/memory/memory.h"

#include <malloc.h>

#include <string>
#include <utility>

namespace memory {

absl::Status Configure() {
  if constexpr (!kSettingsApply) return absl::OkStatus();
  struct Setting {
    int param;
    int value;
    const char* name;
  };
  std::string refused;
  for (const Setting& s : {Setting{M_ARENA_MAX, kMaxArenas, "M_ARENA_MAX"},
                           Setting{M_MMAP_THRESHOLD, kMmapThresholdBytes, "M_MMAP_THRESHOLD"},
                           Setting{M_TOP_PAD, kTopPadBytes, "M_TOP_PAD"}}) {
    // mallopt returns 0 for a value it refuses.
    if (mallopt(s.param, s.value) == 0) refused += std::string(refused.empty() ? "" : ", ") + s.name;
  }
  if (refused.empty()) return absl::OkStatus();
  return absl::InternalError("the allocator refused " + refused);
}

Releaser::Releaser(concurrency::Spawner& spawner, std::function<void()> trim)
    : trim_(std::move(trim)), thread_(spawner, kThreadName, [this] { trim_(); }) {}

// The thread folds the calls: a wake that comes while `trim_` runs makes it
// run once more, however many came.
absl::Status Releaser::Release() { return thread_.Wake(); }

void Releaser::WaitIdle() { thread_.WaitIdle(); }

namespace {

// Lives for the process; never destroyed, so a thread that releases while
// the process ends finds it whole.
Releaser& ProcessReleaser() {
  static concurrency::Spawner* const spawner = new concurrency::Spawner();
  static Releaser* const releaser = new Releaser(*spawner, [] { malloc_trim(0); });
  return *releaser;
}

}  // namespace

// A refused thread leaves the trim due for the next call; the caller, an
// event loop, has nothing better to do with the error.
void Release() { (void)ProcessReleaser().Release(); }

void WaitReleased() { ProcessReleaser().WaitIdle(); }

}  // namespace memory
