// The worker's event loop: one thread that runs every collector, look-up and
// upload as a coroutine (Boost.Asio's `awaitable`), so that a task waiting
// for an answer or a tick holds no thread of its own. The task engine owns
// one and starts its collectors on it.
//
// A task waits only through its loop: `SleepUntil` and `SleepFor` for a time
// on the loop's clock, a `Ticker` (ticker.h) for a pace, `Await` for an
// answer that another thread hands back (an HTTP or gRPC completion), a
// `Waiter` (waiter.h) for another task of the loop. Everything a task does
// between two waits runs on the loop's thread, one task at a time, so state
// that only the tasks of one loop touch needs no lock.
//
// The thread starts with the first task and leaves once the last task has
// ended (an OnDemandThread), so an idle loop holds no thread. When the system
// refuses the thread, `Spawn` refuses the task, which the caller may try
// again later. Between two turns the thread waits in an Idler (idler.h),
// which an owner may give the loop to drive work of its own on the same
// thread.
//
// `Stop` ends every timer wait at once, and every later one, with "stopped",
// so tasks end at their next tick, pause or retry. An `Await` is not cut
// short: what it waits for ends within its own time limit.
#ifndef MODULE_LOOP_LOOP_H_
#define MODULE_LOOP_LOOP_H_

// awaitable.hpp uses std::exchange without including <utility>.
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "absl/functional/any_invocable.h"
#include "absl/status/status.h"
#include "module/concurrency/on_demand_thread.h"
#include "module/concurrency/spawner.h"
#include "module/loop/clock.h"
#include "module/loop/idler.h"

namespace loop {

template <class T>
using Awaitable = boost::asio::awaitable<T>;

class Loop {
  // What the loop shares with its thread and its completions (loop.cc).
  struct Core;

 public:
  using Steady = Clock::Steady;

  // Hands a value to a task that waits for it in `Await`, from any thread.
  template <class T>
  class Completion {
   public:
    Completion(Completion&&) = default;
    Completion& operator=(Completion&&) = default;

    // Resumes the waiting task with `value` at the loop's next turn. Called
    // exactly once: a completion dropped uncalled leaves its task waiting.
    void operator()(T value) && {
      Deliver(core_, [resume = std::move(resume_), value = std::move(value)]() mutable { resume(std::move(value)); });
      core_.reset();
    }

   private:
    friend class Loop;
    Completion(std::shared_ptr<Core> core, absl::AnyInvocable<void(T)> resume)
        : core_(std::move(core)), resume_(std::move(resume)) {}

    // Keeps the loop's queue alive, so a completion that comes after the
    // loop has gone is dropped harmlessly.
    std::shared_ptr<Core> core_;
    absl::AnyInvocable<void(T)> resume_;
  };

  // The loop's thread comes from `spawner`, is named `thread_name` (at most
  // concurrency::kMaxThreadNameBytes are kept: "loop 1") and waits in
  // `idler` between two turns (null: a Sleeper of the loop's own).
  // `spawner`, `clock` and `idler` must outlive the loop.
  Loop(concurrency::Spawner& spawner, std::string thread_name, Clock& clock = SystemClock(), Idler* idler = nullptr);
  // Stops the loop and waits until every task has ended.
  ~Loop();

  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Runs `task` on the loop and returns at once; safe from any thread, a
  // task of this loop included. When the system refuses the loop's thread
  // (the spawner's ResourceExhausted), when memory for the task runs out
  // (ResourceExhausted) or once the loop is stopped (FailedPrecondition),
  // `task` is destroyed without running and the error returned.
  [[nodiscard]] absl::Status Spawn(Awaitable<void> task);

  // Ends every timer wait of the tasks, now and later, with "stopped"; from
  // any thread, returning at once. Spawn refuses tasks from now on.
  void Stop();
  bool Stopped() const;

  // The tasks that have not ended.
  size_t Tasks() const;
  // Blocks until no task runs, at most `timeout`; true when none runs.
  bool WaitIdle(std::chrono::nanoseconds timeout) const;

  Clock& clock() const { return clock_; }
  // Whether the calling thread is the loop's (a task of this loop calls).
  bool OnItsThread() const;

  // The waits, for the tasks of this loop only. Each gives true when its
  // time came and false when the loop was stopped (at once when it already
  // was).
  Awaitable<bool> SleepUntil(Steady::time_point due);
  Awaitable<bool> SleepFor(std::chrono::nanoseconds duration);

  // Runs `start` at once with a Completion<T> and resumes the calling task
  // with the value that the completion is handed, on whatever thread and
  // whenever that happens (also before `start` returns).
  //   Result r = co_await loop.Await<Result>([&](Loop::Completion<Result> done) {
  //     client.GetAsync(request, std::move(done));
  //   });
  template <class T, class Start>
  Awaitable<T> Await(Start start) {
    co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(T)>(
        [this, &start](auto handler) {
          std::move(start)(
              Completion<T>(core_, [handler = std::move(handler)](T value) mutable { handler(std::move(value)); }));
        },
        boost::asio::use_awaitable);
  }

  // A completion that runs `on_loop` with the value it is handed, on the
  // loop's thread at its next turn, for work that no task waits for (the end
  // of a search whose task may have moved on). Dropped, unrun, once the loop
  // has gone.
  template <class T>
  Completion<T> OnLoop(absl::AnyInvocable<void(T)> on_loop) const {
    return Completion<T>(core_, std::move(on_loop));
  }

  // The same as Await, but gives `late` once `due` has passed, or the loop stops,
  // before the completion comes; a completion that comes after that is
  // dropped.
  template <class T, class Start>
  Awaitable<T> AwaitUntil(Steady::time_point due, T late, Start start) {
    co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(T)>(
        [this, &start, due, &late](auto handler) {
          auto race = std::make_shared<Race<T>>();
          race->resume = [handler = std::move(handler)](T value) mutable { handler(std::move(value)); };
          // The timer's callback runs inside the timer queue: it resumes the
          // task at the next turn.
          race->timer = AddTimer(due, [this, race, late = std::move(late)](bool) mutable {
            if (race->done) return;
            race->done = true;
            boost::asio::post(io_context(),
                              [race, late = std::move(late)]() mutable { race->resume(std::move(late)); });
          });
          std::move(start)(Completion<T>(core_, [this, race](T value) mutable {
            if (race->done) return;
            race->done = true;
            CancelTimer(race->timer);
            race->resume(std::move(value));
          }));
        },
        boost::asio::use_awaitable);
  }

 private:
  using Timers = std::multimap<Steady::time_point, absl::AnyInvocable<void(bool)>>;

  template <class T>
  struct Race {
    absl::AnyInvocable<void(T)> resume;
    Timers::iterator timer;
    bool done = false;
  };

  // Runs `work` on the loop's thread at its next turn, and wakes the thread
  // when it idles; from any thread.
  static void Deliver(const std::shared_ptr<Core>& core, absl::AnyInvocable<void()> work);
  boost::asio::io_context& io_context() const;
  // On the loop's thread: runs `fire` with true once `due` has come, or with
  // false when the loop stops; `fire` runs inside the timer queue and must
  // not add or cancel timers itself.
  Timers::iterator AddTimer(Steady::time_point due, absl::AnyInvocable<void(bool)> fire);
  void CancelTimer(Timers::iterator timer);

  Clock& clock_;
  // Shared with the thread and with every completion handed out.
  std::shared_ptr<Core> core_;
  concurrency::OnDemandThread thread_;
};

}  // namespace loop

#endif  // MODULE_LOOP_LOOP_H_
