#include "module/loop/loop.h"

#include <atomic>
#include <cstdio>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"

namespace loop {
namespace {

class RealClock : public Clock {
 public:
  Steady::time_point Now() const override { return Steady::now(); }
  Wall::time_point WallNow() const override { return Wall::now(); }
  Steady::duration SleepBefore(Steady::time_point due) const override { return due - Steady::now(); }
};

// One line on standard error for a task that ended with an exception: the
// tasks are written not to throw, so this names a fault.
void ReportFailure(std::exception_ptr failure) {
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  std::fprintf(stderr, "ERROR msg=\"a task of the event loop ended with an exception: %s\"\n", what.c_str());
  std::fflush(stderr);
}

}  // namespace

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

// The timers are touched only on the loop's thread.
struct Loop::Core {
  Core(Clock& c, Idler* given) : clock(c), idler(given != nullptr ? given : &sleeper), wake_idler(idler) {}

  // The loop's thread: turns, each running what is ready, the timers due and
  // then the idler, until no task is left.
  void Run() {
    thread = std::this_thread::get_id();
    for (;;) {
      const size_t ran = io->poll() + FireDue();
      if (ran == 0) {
        absl::MutexLock lock(&mu);
        if (tasks == 0) break;
      }
      // After a busy turn the idler only looks for work of its own.
      idler->Idle(ran > 0 ? std::chrono::nanoseconds::zero() : NextWait());
    }
    thread = std::thread::id();
  }

  // Runs the timers due now; gives how many.
  size_t FireDue() {
    size_t fired = 0;
    const Steady::time_point now = clock.Now();
    while (!timers.empty() && timers.begin()->first <= now) {
      absl::AnyInvocable<void(bool)> fire = std::move(timers.begin()->second);
      timers.erase(timers.begin());
      fire(true);
      ++fired;
    }
    return fired;
  }

  // How long the thread may idle before the earliest timer.
  std::chrono::nanoseconds NextWait() const {
    if (timers.empty()) return std::chrono::nanoseconds::max();
    return std::max(std::chrono::nanoseconds::zero(),
                    std::chrono::duration_cast<std::chrono::nanoseconds>(clock.SleepBefore(timers.begin()->first)));
  }

  void CancelTimers() {
    Timers cancelled = std::move(timers);
    timers.clear();
    for (auto& [due, fire] : cancelled) fire(false);
  }

  void TaskEnded() {
    absl::MutexLock lock(&mu);
    --tasks;
  }

  // Makes an idling thread look for work; the thread itself needs no wake.
  void Wake() {
    if (std::this_thread::get_id() == thread.load()) return;
    absl::MutexLock lock(&idler_mu);
    if (wake_idler != nullptr) wake_idler->Wake();
  }

  // One thread at a time runs it (the loop's OnDemandThread). Emptied, with
  // what it still holds destroyed unrun, once the loop has gone.
  std::unique_ptr<boost::asio::io_context> io = std::make_unique<boost::asio::io_context>(1);
  // The queue never runs out of work by itself: the thread leaves when no
  // task is left.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> keep{io->get_executor()};
  Clock& clock;
  std::atomic<bool> stopping{false};
  Timers timers;
  // The loop's thread while it runs.
  std::atomic<std::thread::id> thread;

  Sleeper sleeper;
  Idler* const idler;
  absl::Mutex idler_mu;
  // `idler` until the loop goes, then null: later completions wake nothing.
  Idler* wake_idler ABSL_GUARDED_BY(idler_mu);
  // Set as the loop goes: later completions are dropped at once, as nothing
  // would run them. Held in the queue, one whose work keeps an object that
  // keeps a completion of this loop would keep the queue too, for ever.
  bool gone ABSL_GUARDED_BY(idler_mu) = false;

  mutable absl::Mutex mu;
  size_t tasks ABSL_GUARDED_BY(mu) = 0;
};

Loop::Loop(concurrency::Spawner& spawner, std::string thread_name, Clock& clock, Idler* idler)
    : clock_(clock),
      core_(std::make_shared<Core>(clock, idler)),
      thread_(spawner, std::move(thread_name), [core = core_] { core->Run(); }) {}

Loop::~Loop() {
  Stop();
  {
    absl::MutexLock lock(&core_->mu);
    core_->mu.Await(absl::Condition(
        +[](Core* core) ABSL_NO_THREAD_SAFETY_ANALYSIS { return core->tasks == 0; }, core_.get()));
  }
  // The thread leaves at its next turn.
  core_->Wake();
  thread_.Stop();
  {
    absl::MutexLock lock(&core_->idler_mu);
    core_->wake_idler = nullptr;
    core_->gone = true;
  }
  // What completions handed the queue since its thread left (the end of a
  // search nobody waits for) goes now, unrun and outside the lock, as its
  // destruction may hand this loop a completion of its own.
  core_->keep.reset();
  core_->io.reset();
}

void Loop::Deliver(const std::shared_ptr<Core>& core, absl::AnyInvocable<void()> work) {
  {
    absl::MutexLock lock(&core->idler_mu);
    if (!core->gone) boost::asio::post(*core->io, std::move(work));
  }
  // Here `work` is empty unless the loop has gone; it is destroyed outside
  // the lock.
  work = nullptr;
  core->Wake();
}

boost::asio::io_context& Loop::io_context() const { return *core_->io; }

absl::Status Loop::Spawn(Awaitable<void> task) {
  if (core_->stopping) return absl::FailedPreconditionError("the event loop is stopped");
  {
    absl::MutexLock lock(&core_->mu);
    ++core_->tasks;
  }
  if (absl::Status woken = thread_.Wake(); !woken.ok()) {
    core_->TaskEnded();
    return woken;
  }
  try {
    boost::asio::co_spawn(*core_->io, std::move(task), [core = core_.get()](std::exception_ptr failure) {
      if (failure) ReportFailure(failure);
      core->TaskEnded();
    });
  } catch (const std::bad_alloc&) {
    core_->TaskEnded();
    return absl::ResourceExhaustedError("cannot start a task: out of memory");
  }
  core_->Wake();
  return absl::OkStatus();
}

void Loop::Stop() {
  if (core_->stopping.exchange(true)) return;
  Deliver(core_, [core = core_.get()] { core->CancelTimers(); });
}

bool Loop::Stopped() const { return core_->stopping; }

bool Loop::OnItsThread() const { return core_->thread.load() == std::this_thread::get_id(); }

size_t Loop::Tasks() const {
  absl::MutexLock lock(&core_->mu);
  return core_->tasks;
}

bool Loop::WaitIdle(std::chrono::nanoseconds timeout) const {
  absl::MutexLock lock(&core_->mu);
  return core_->mu.AwaitWithTimeout(
      absl::Condition(
          +[](Core* core) ABSL_NO_THREAD_SAFETY_ANALYSIS { return core->tasks == 0; }, core_.get()),
      absl::FromChrono(timeout));
}

Loop::Timers::iterator Loop::AddTimer(Steady::time_point due, absl::AnyInvocable<void(bool)> fire) {
  if (core_->stopping) {
    // Stopped: the timer fires at the next turn, with false.
    auto it = core_->timers.emplace(Steady::time_point::min(), std::move(fire));
    boost::asio::post(*core_->io, [core = core_.get()] { core->CancelTimers(); });
    return it;
  }
  return core_->timers.emplace(due, std::move(fire));
}

void Loop::CancelTimer(Timers::iterator timer) { core_->timers.erase(timer); }

Awaitable<bool> Loop::SleepUntil(Steady::time_point due) {
  if (core_->stopping) co_return false;
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(bool)>(
      [this, due](auto handler) {
        AddTimer(due, [this, handler = std::move(handler)](bool came) mutable {
          boost::asio::post(*core_->io, [handler = std::move(handler), came]() mutable { handler(came); });
        });
      },
      boost::asio::use_awaitable);
}

Awaitable<bool> Loop::SleepFor(std::chrono::nanoseconds duration) {
  co_return co_await SleepUntil(clock_.Now() + std::chrono::duration_cast<Steady::duration>(duration));
}

}  // namespace loop
