// A thread for long-lived work that comes and goes: the HTTP client's I/O
// loop, the log file's housekeeping. `Wake` starts it when work comes and
// none runs; it leaves once its work is done, so that an idle owner holds no
// thread, and the next `Wake` starts it again. The scheduler uses one for a
// loop that runs until it stops, so that `Scheduler::Stop` can wait for the
// loop's thread.
//
// The thread runs `body` as long as wakes come: a run of `body` answers every
// wake that came before it began, and a wake that comes while `body` runs
// makes it run once more. So the owner first makes its work visible (queues
// it, sets a flag), then calls `Wake`; `body` does the work it finds and
// returns when it finds none, after waiting a while for more if it likes.
// Work made visible before a `Wake` is always found by a run of `body`, even
// when it comes as the thread leaves. Only one run of `body` goes on at a
// time.
//
// When the system refuses the thread, `Wake` returns the spawner's error and
// the wake stays unanswered: the next `Wake` tries again, and
// `RunIfRefused` runs `body` on the calling thread.
#ifndef MODULE_CONCURRENCY_ON_DEMAND_THREAD_H_
#define MODULE_CONCURRENCY_ON_DEMAND_THREAD_H_

#include <functional>
#include <memory>
#include <string>

#include "absl/status/status.h"
#include "module/concurrency/spawner.h"

namespace concurrency {

class OnDemandThread {
 public:
  // Threads come from `spawner`, which must remain live while this object is
  // in use, and each is named `name` (see Spawner::Spawn). `body` may use its
  // owner freely: once `Stop` (or the destructor) has returned, no thread
  // runs it, and only RunIfRefused can.
  OnDemandThread(Spawner& spawner, std::string name, std::function<void()> body);
  // Stop.
  ~OnDemandThread();

  OnDemandThread(const OnDemandThread&) = delete;
  OnDemandThread& operator=(const OnDemandThread&) = delete;

  // Asks for a run of `body` and starts the thread unless it runs. Returns
  // the spawner's error (ResourceExhausted) when the system refuses the
  // thread, and FailedPrecondition after `Stop`, which starts nothing and
  // leaves no wake. Safe from any thread, `body` and under the owner's locks
  // included (the thread is started under a lock of this object's own, which
  // `body` never holds).
  [[nodiscard]] absl::Status Wake();

  // Runs `body` on the calling thread, as the thread would, when a wake waits
  // that no thread answers (its thread was refused); false, at once, when
  // none waits or a thread runs. Also after `Stop`.
  bool RunIfRefused();

  // Blocks until `body` runs nowhere. A wake that waits for RunIfRefused
  // does not count.
  void WaitIdle();

  // Starts no thread from now on and waits until `body` runs nowhere; the
  // thread itself may take a moment longer to end, but uses nothing of the
  // owner's. The owner first makes a running `body` return (a stop flag it
  // reads, a wake-up of the poll it waits in). Never from `body`.
  void Stop();

 private:
  // Shared with the thread, which lets go of it last.
  struct State;
  Spawner& spawner_;
  const std::string name_;
  const std::shared_ptr<State> state_;
};

}  // namespace concurrency

#endif  // MODULE_CONCURRENCY_ON_DEMAND_THREAD_H_
