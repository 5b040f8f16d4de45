// A counter of unfinished work that others can wait for: raise it before
// starting a piece of work, lower it when the piece is done, and `Wait` until
// it is back at zero. Used by the collectors to wait for their sub-tasks.
#ifndef MODULE_CONCURRENCY_WAIT_GROUP_H_
#define MODULE_CONCURRENCY_WAIT_GROUP_H_

#include <chrono>
#include <cstdint>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

namespace concurrency {

class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  // Changes the counter by `delta`. A counter below zero is a programming
  // error and ends the process.
  void Add(int64_t delta);

  // Lowers the counter by one.
  void Done();

  // Blocks until the counter is zero.
  void Wait();

  // Blocks until the counter is zero or `timeout` has passed; true when zero.
  bool WaitFor(std::chrono::nanoseconds timeout);

 private:
  absl::Mutex mu_;
  int64_t count_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace concurrency

#endif  // MODULE_CONCURRENCY_WAIT_GROUP_H_
