// Gives the worker's freed memory back to the system. glibc's allocator keeps
// what the process frees for later use, so a burst (an oversized app-API
// answer, which gRPC reads whole before it refuses it, or a finished task's
// records) would stay resident long after it was freed. Start-up calls
// `Configure` once; the few places that have just freed much call `Release`.
#ifndef MODULE_MEMORY_MEMORY_H_
#define MODULE_MEMORY_MEMORY_H_

#include <functional>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"

namespace memory {

// The allocator's settings that `Configure` applies.
//
// Arenas: every arena keeps some memory that no trim returns (its top and
// the pages its live blocks pin). glibc makes up to eight per core; the
// worker's few threads (its collectors share the event loop's) need far
// fewer.
inline constexpr int kMaxArenas = 16;
// Blocks of this size and more are mapped on their own and unmapped when
// freed. Fixed, the threshold no longer grows with every large block freed
// (glibc's own rises to 32 MiB, and the point at which a heap's free top is
// given back rises with it to 64 MiB).
inline constexpr int kMmapThresholdBytes = 256 * 1024;
// Free space a heap keeps at its top when it grows or is trimmed.
inline constexpr int kTopPadBytes = 0;

// Whether `Configure` applies the settings above: not under
// AddressSanitizer, whose allocator replaces glibc's and takes none of them.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSettingsApply = false;
#else
inline constexpr bool kSettingsApply = true;
#endif

// Applies the settings above. Call it first in main, before any thread
// starts, so that every arena is made under them. Fails (Internal), naming
// the setting, when glibc refuses one; the others still apply. Does nothing
// where `kSettingsApply` is false.
absl::Status Configure();

// Returns the free memory of every arena to the system (malloc_trim), on the
// calling thread. Safe to call from many threads at once (see Releaser).
void Release();

// Folds concurrent releases into as few as give the same result: a call
// that comes while a release runs returns at once, and the running release
// is made once more when it is done, so that what was freed before any call
// has been released when the last release ends. A trim walks every arena,
// each under its lock; a thousand collectors that upload at once would
// otherwise trim all `kMaxArenas` a thousand times over for what a few trims
// return. The repeat runs on the thread whose release is running, so the
// Releaser needs no thread of its own. `Release` uses one for the process
// with `trim` = malloc_trim(0).
class Releaser {
 public:
  explicit Releaser(std::function<void()> trim);
  Releaser(const Releaser&) = delete;
  Releaser& operator=(const Releaser&) = delete;

  void Release();

 private:
  const std::function<void()> trim_;
  absl::Mutex mu_;
  bool running_ ABSL_GUARDED_BY(mu_) = false;
  bool again_ ABSL_GUARDED_BY(mu_) = false;  // a call came while running
};

}  // namespace memory

#endif  // MODULE_MEMORY_MEMORY_H_
