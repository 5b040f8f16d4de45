#include "module/concurrency/worker_pool.h"

#include <utility>

#include "absl/time/time.h"

namespace concurrency {
namespace {

WorkerPool::Options WithAWorkerAtLeast(WorkerPool::Options options) {
  if (options.max_workers == 0) options.max_workers = 1;
  return options;
}

}  // namespace

WorkerPool::WorkerPool(Options options) : options_(WithAWorkerAtLeast(options)) {}

WorkerPool::~WorkerPool() {
  {
    absl::MutexLock lock(&mu_);
    stopping_ = true;
  }
  // Workers leave once the queue is empty.
  spawner_.WaitIdle();
}

bool WorkerPool::Submit(std::function<void()>& work) {
  absl::MutexLock lock(&mu_);
  if (options_.max_backlog > 0) {
    auto has_room = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
      return queue_.size() < options_.max_backlog;
    };
    mu_.Await(absl::Condition(&has_room));
  }
  // Start a worker unless a free one will take this work.
  if (idle_ <= queue_.size() && workers_ < options_.max_workers) {
    ++workers_;
    absl::Status started = spawner_.Spawn([this] { Work(); });
    if (!started.ok()) {
      --workers_;
      if (workers_ == 0) return false;  // nobody would ever run it
    }
  }
  queue_.push_back(std::move(work));
  return true;
}

size_t WorkerPool::Workers() const {
  absl::MutexLock lock(&mu_);
  return workers_;
}

void WorkerPool::Work() {
  absl::MutexLock lock(&mu_);
  for (;;) {
    ++idle_;
    auto has_work = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return !queue_.empty() || stopping_; };
    const bool woken = mu_.AwaitWithTimeout(absl::Condition(&has_work), absl::FromChrono(options_.idle_timeout));
    --idle_;
    if (queue_.empty()) {
      if (!woken || stopping_) break;
      continue;
    }
    std::function<void()> work = std::move(queue_.front());
    queue_.pop_front();
    mu_.Unlock();
    work();
    work = nullptr;  // its captures go before the lock is taken again
    mu_.Lock();
  }
  --workers_;
}

}  // namespace concurrency
