#include "module/concurrency/on_demand_thread.h"

#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

namespace concurrency {

struct OnDemandThread::State {
  explicit State(std::function<void()> body) : body(std::move(body)) {}

  // Runs `body` while wakes wait; the caller has claimed the running.
  void RunWhileWoken() {
    absl::MutexLock lock(&mu);
    while (woken) {
      woken = false;
      mu.Unlock();
      body();
      mu.Lock();
    }
    running = false;
  }

  bool Idle() const ABSL_SHARED_LOCKS_REQUIRED(mu) { return !running; }

  const std::function<void()> body;
  absl::Mutex mu;
  bool woken ABSL_GUARDED_BY(mu) = false;    // a wake that no run of `body` has begun after
  bool running ABSL_GUARDED_BY(mu) = false;  // a thread or RunIfRefused runs `body`
  bool stopped ABSL_GUARDED_BY(mu) = false;
};

OnDemandThread::OnDemandThread(Spawner& spawner, std::string name, std::function<void()> body)
    : spawner_(spawner), name_(std::move(name)), state_(std::make_shared<State>(std::move(body))) {}

OnDemandThread::~OnDemandThread() { Stop(); }

absl::Status OnDemandThread::Wake() {
  absl::MutexLock lock(&state_->mu);
  if (state_->stopped) return absl::FailedPreconditionError("the thread is stopped");
  state_->woken = true;
  if (state_->running) return absl::OkStatus();  // the running loop answers it
  // Started under the lock, so that no other Wake takes the thread for
  // running before the system has made it.
  absl::Status started = spawner_.Spawn(name_, [state = state_] { state->RunWhileWoken(); });
  if (started.ok()) state_->running = true;
  return started;
}

bool OnDemandThread::RunIfRefused() {
  {
    absl::MutexLock lock(&state_->mu);
    if (!state_->woken || state_->running) return false;
    state_->running = true;
  }
  state_->RunWhileWoken();
  return true;
}

void OnDemandThread::WaitIdle() {
  absl::MutexLock lock(&state_->mu);
  state_->mu.Await(absl::Condition(state_.get(), &State::Idle));
}

void OnDemandThread::Stop() {
  absl::MutexLock lock(&state_->mu);
  state_->stopped = true;
  state_->mu.Await(absl::Condition(state_.get(), &State::Idle));
}

}  // namespace concurrency
