#include "module/sync/spawner.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace concurrency {

struct Spawner::State {
  mutable std::mutex mu;
  mutable std::condition_variable idle;
  size_t running = 0;  // guarded by mu
};

Spawner::Spawner() : state_(std::make_shared<State>()) {}

Spawner::~Spawner() = default;

void Spawner::Spawn(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    ++state_->running;
  }
  try {
    std::thread([state = state_, task = std::move(task)]() mutable {
      // Destroy what the task captured before it counts as finished, so a
      // waiter never sees the task done while its captures are still alive.
      {
        std::function<void()> run = std::move(task);
        run();
      }
      std::lock_guard<std::mutex> lock(state->mu);
      if (--state->running == 0) state->idle.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "cannot start a task: %s\n", e.what());
    std::fflush(stderr);
    std::_Exit(1);
  }
}

size_t Spawner::Running() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->running;
}

bool Spawner::WaitIdle(std::chrono::nanoseconds timeout) const {
  std::unique_lock<std::mutex> lock(state_->mu);
  return state_->idle.wait_for(lock, timeout,
                               [this] { return state_->running == 0; });
}

}  // namespace concurrency
