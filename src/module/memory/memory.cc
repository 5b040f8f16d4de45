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

Releaser::Releaser(std::function<void()> trim) : trim_(std::move(trim)) {}

void Releaser::Release() {
  {
    absl::MutexLock lock(&mu_);
    if (running_) {
      again_ = true;
      return;
    }
    running_ = true;
  }
  for (;;) {
    trim_();
    absl::MutexLock lock(&mu_);
    if (!again_) {
      running_ = false;
      return;
    }
    again_ = false;
  }
}

void Release() {
  // Lives for the process; never destroyed, so a thread that releases while
  // the process ends finds it whole.
  static Releaser* const releaser = new Releaser([] { malloc_trim(0); });
  releaser->Release();
}

}  // namespace memory
