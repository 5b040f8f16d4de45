#include "module/concurrency/spawner.h"

#include <pthread.h>

#include <cstring>
#include <string>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"

namespace concurrency {

struct Spawner::State {
  // Holds when every task has returned.
  absl::Condition Idle() const {
    return absl::Condition(
        +[](const State* s) ABSL_NO_THREAD_SAFETY_ANALYSIS { return s->running == 0; }, this);
  }

  mutable absl::Mutex mu;
  size_t running ABSL_GUARDED_BY(mu) = 0;
};

// What a new thread receives: the task and the count to lower after it.
struct Spawner::Started {
  // The new thread's start: `arg` is the Started, which it owns from here.
  static void* Run(void* arg) {
    std::unique_ptr<Started> own(static_cast<Started*>(arg));
    // Only a name that is too long fails, and `name` is cut to fit.
    pthread_setname_np(pthread_self(), own->name.c_str());
    std::shared_ptr<State> state = std::move(own->state);
    // Destroy what the task captured before it counts as finished, so a
    // waiter never sees the task done while its captures are still alive.
    {
      std::function<void()> run = std::move(own->task);
      own.reset();
      run();
    }
    absl::MutexLock lock(&state->mu);
    --state->running;
    return nullptr;
  }

  std::shared_ptr<State> state;
  std::string name;  // at most kMaxThreadNameBytes
  std::function<void()> task;
};

Spawner::Spawner(Refuse refuse) : refuse_(std::move(refuse)), state_(std::make_shared<State>()) {}

Spawner::~Spawner() = default;

absl::Status Spawner::Spawn(std::string_view name, std::function<void()> task) {
  {
    absl::MutexLock lock(&state_->mu);
    ++state_->running;
  }
  auto started =
      std::make_unique<Started>(Started{state_, std::string(name.substr(0, kMaxThreadNameBytes)), std::move(task)});
  int error = refuse_ ? refuse_() : 0;
  if (error == 0) {
    // The thread is created detached, so no handle of it is ever used after
    // it may have ended.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    error = pthread_create(&thread, &attr, &Started::Run, started.get());
    pthread_attr_destroy(&attr);
  }
  if (error != 0) {
    started.reset();  // the task and its captures go without running
    absl::MutexLock lock(&state_->mu);
    --state_->running;
    return absl::ResourceExhaustedError(absl::StrCat("cannot start a task: ", std::strerror(error)));
  }
  started.release();  // the thread owns it now
  return absl::OkStatus();
}

size_t Spawner::Running() const {
  absl::MutexLock lock(&state_->mu);
  return state_->running;
}

bool Spawner::WaitIdle(std::chrono::nanoseconds timeout) const {
  absl::MutexLock lock(&state_->mu);
  return state_->mu.AwaitWithTimeout(state_->Idle(), absl::FromChrono(timeout));
}

void Spawner::WaitIdle() const {
  absl::MutexLock lock(&state_->mu);
  state_->mu.Await(state_->Idle());
}

}  // namespace concurrency
