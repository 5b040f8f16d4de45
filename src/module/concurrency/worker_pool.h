// A small pool of worker threads for short pieces of work that the worker
// runs side by side (the rank recorder's buyer look-ups, the diagnostics
// listener's connections). Work runs in the order it is submitted, on at most
// `max_workers` threads; a worker starts when work arrives and no worker is
// free, and leaves after `idle_timeout` without work, so an idle pool holds
// no thread.
#ifndef MODULE_CONCURRENCY_WORKER_POOL_H_
#define MODULE_CONCURRENCY_WORKER_POOL_H_

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "module/concurrency/spawner.h"

namespace concurrency {

class WorkerPool {
 public:
  struct Options {
    size_t max_workers = 4;  // 0 counts as 1
    std::chrono::milliseconds idle_timeout{2000};
    // Work waiting for a worker; `Submit` blocks while this many wait. 0: no
    // limit.
    size_t max_backlog = 0;
  };

  explicit WorkerPool(Options options);
  // Runs the work already submitted to its end, then returns.
  ~WorkerPool();

  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `work`. Returns false, and leaves `work` to the caller unrun, only
  // when no worker exists and the system refuses to start one; the caller
  // then runs it itself.
  [[nodiscard]] bool Submit(std::function<void()>& work);

  // Workers alive now.
  size_t Workers() const;

 private:
  void Work();

  const Options options_;
  Spawner spawner_;

  mutable absl::Mutex mu_;
  std::deque<std::function<void()>> queue_ ABSL_GUARDED_BY(mu_);
  size_t workers_ ABSL_GUARDED_BY(mu_) = 0;
  size_t idle_ ABSL_GUARDED_BY(mu_) = 0;  // workers waiting for work
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace concurrency

#endif  // MODULE_CONCURRENCY_WORKER_POOL_H_
