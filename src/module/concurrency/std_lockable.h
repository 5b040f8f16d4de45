// An absl::Mutex as the lockable that std::condition_variable_any takes.
//
// absl's own timed waits (in this abseil release) hand the kernel a
// wall-clock deadline of their own reading; a std condition variable waits
// through the C library, on the monotonic clock for a steady_clock deadline
// and on the C library's wall clock (a faked one too) for a system_clock
// deadline.
#ifndef MODULE_CONCURRENCY_STD_LOCKABLE_H_
#define MODULE_CONCURRENCY_STD_LOCKABLE_H_

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

namespace concurrency {

class StdLockable {
 public:
  explicit StdLockable(absl::Mutex& mu) : mu_(mu) {}
  void lock() ABSL_NO_THREAD_SAFETY_ANALYSIS { mu_.Lock(); }
  void unlock() ABSL_NO_THREAD_SAFETY_ANALYSIS { mu_.Unlock(); }

 private:
  absl::Mutex& mu_;
};

}  // namespace concurrency

#endif  // MODULE_CONCURRENCY_STD_LOCKABLE_H_
