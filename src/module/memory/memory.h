// Gives the worker's freed memory back to the system. glibc's allocator keeps
// what the process frees for later use, so a burst (an oversized app-API
// answer, which gRPC reads whole before it refuses it, or a finished task's
// records) would stay resident long after it was freed. Start-up calls
// `Configure` once; the few places that have just freed much call `Release`,
// which hands the work to a thread of its own.
#ifndef MODULE_MEMORY_MEMORY_H_
#define MODULE_MEMORY_MEMORY_H_

#include <functional>

#include "absl/status/status.h"
#include "module/concurrency/on_demand_thread.h"
#include "module/concurrency/spawner.h"
#include "module/memory/sanitizer.h"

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

// Whether `Configure` applies the settings above: not under a sanitizer,
// whose allocator replaces glibc's and takes none of them.
inline constexpr bool kSettingsApply = !kUnderSanitizer;

// Applies the settings above. Call it first in main, before any thread
// starts, so that every arena is made under them. Fails (Internal), naming
// the setting, when glibc refuses one; the others still apply. Does nothing
// where `kSettingsApply` is false.
absl::Status Configure();

// Asks for the free memory of every arena to be returned to the system
// (malloc_trim) and returns at once: the trim runs on a thread of the
// process's own, named "trim", so that the event loop that asks goes on with
// its turn (a trim of a heap of a gigabyte takes 0.1 to 0.7 s). glibc still
// holds each arena's lock while it trims that arena, so a thread that needs
// its arena meanwhile (an allocation or a free that its thread cache cannot
// take) waits for that part of the trim. Safe from any thread; calls are folded as a Releaser
// folds them. When the system refuses the thread, the trim waits for the
// next call.
void Release();

// Blocks until no trim that `Release` asked for runs, so that what was freed
// before the last call has been handed back; for tests and measurements.
// Returns at once when the last call's thread was refused.
void WaitReleased();

// Folds concurrent releases into as few as give the same result: a call
// that comes while a trim runs returns at once, and the trim is made once
// more when it is done, so that what was freed before any call has been
// released when the last trim ends. A trim walks every arena, each under its
// lock; a thousand collectors that upload at once would otherwise trim all
// `kMaxArenas` a thousand times over for what a few trims return. Trims run
// one at a time on a thread that comes when a call comes and leaves when no
// trim is due (an OnDemandThread), so no call waits for one. `Release` uses
// one for the process with `trim` = malloc_trim(0).
class Releaser {
 public:
  // The name of the thread that trims.
  static constexpr char kThreadName[] = "trim";

  // Trims run on threads from `spawner`, which must remain live while this
  // object is in use.
  Releaser(concurrency::Spawner& spawner, std::function<void()> trim);
  // Waits until the thread trims no more: a trim asked for while one ran is
  // made first; one still due for want of a thread is not.
  ~Releaser() = default;
  Releaser(const Releaser&) = delete;
  Releaser& operator=(const Releaser&) = delete;

  // Asks for a trim, starts the thread unless one runs, and returns at once.
  // Returns the spawner's error (ResourceExhausted) when the system refuses
  // the thread: the trim is then still due, and the next call that gets a
  // thread makes it.
  absl::Status Release();

  // Blocks until no trim runs. A trim still due for want of a thread does
  // not count.
  void WaitIdle();

 private:
  const std::function<void()> trim_;
  concurrency::OnDemandThread thread_;  // runs `trim_`: last, so stopped first
};

}  // namespace memory

#endif  // MODULE_MEMORY_MEMORY_H_
