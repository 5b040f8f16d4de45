#include "module/loop/waiter.h"

#include <utility>

namespace loop {

Awaitable<void> Waiter::Wait() {
  co_await loop_.Await<bool>([this](Loop::Completion<bool> woken) { waiting_.emplace(std::move(woken)); });
}

Awaitable<bool> Waiter::WaitUntil(Loop::Steady::time_point due) {
  const bool woken = co_await loop_.AwaitUntil<bool>(
      due, false, [this](Loop::Completion<bool> done) { waiting_.emplace(std::move(done)); });
  // The time came first: the completion belongs to a wait that has ended.
  if (!woken) waiting_.reset();
  co_return woken;
}

void Waiter::Wake() {
  if (!waiting_) return;
  Loop::Completion<bool> woken = std::move(*waiting_);
  waiting_.reset();
  std::move(woken)(true);
}

}  // namespace loop
