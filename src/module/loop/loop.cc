#include "module/loop/loop.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdio>
#include <exception>
#include <new>
#include <optional>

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

// Timers due sooner than this are fired from the queue, not set on the
// alarm.
constexpr std::chrono::microseconds kSoonest{100};

}  // namespace

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

// What the loop shares with its thread and its completions. The timers are
// touched only on the loop's thread.
struct Loop::Core {
  explicit Core(Clock& c) : clock(c), alarm(io) {}

  // Finds the timers due now, runs them and sets the alarm for the next.
  void FireDue() {
    const Steady::time_point now = clock.Now();
    while (!timers.empty() && timers.begin()->first <= now) {
      absl::AnyInvocable<void(bool)> fire = std::move(timers.begin()->second);
      timers.erase(timers.begin());
      fire(true);
    }
    alarm_set = false;
    Arm();
  }

  // Sets the alarm for the earliest timer, unless it is set for it already.
  // A timer due now, or within kSoonest, is fired from the queue instead:
  // Asio would set it on its timerfd as an absolute time, which the
  // libfaketime of the tests of the hourly jobs turns into an invalid one.
  void Arm() {
    if (timers.empty()) {
      if (alarm_set) alarm.cancel();
      alarm_set = false;
      return;
    }
    const Steady::time_point earliest = timers.begin()->first;
    const Steady::duration wait = clock.SleepBefore(earliest);
    if (wait < kSoonest) {
      if (alarm_set) alarm.cancel();
      alarm_set = false;
      if (!fire_posted) {
        fire_posted = true;
        boost::asio::post(io, [this] {
          fire_posted = false;
          FireDue();
        });
      }
      return;
    }
    if (alarm_set && alarm_for == earliest) return;
    alarm_set = true;
    alarm_for = earliest;
    // Setting the expiry cancels the wait set before, whose handler then
    // sees operation_aborted.
    alarm.expires_after(wait);
    alarm.async_wait([this](const boost::system::error_code& error) {
      if (!error) FireDue();
    });
  }

  void CancelTimers() {
    Timers cancelled = std::move(timers);
    timers.clear();
    Arm();
    for (auto& [due, fire] : cancelled) fire(false);
  }

  void TaskEnded() {
    absl::MutexLock lock(&mu);
    if (--tasks == 0) busy.reset();
  }

  // One thread at a time runs it (the loop's OnDemandThread).
  boost::asio::io_context io{1};
  Clock& clock;
  std::atomic<bool> stopping{false};

  Timers timers;
  boost::asio::steady_timer alarm;
  bool alarm_set = false;
  Steady::time_point alarm_for;
  // A FireDue is queued.
  bool fire_posted = false;

  mutable absl::Mutex mu;
  size_t tasks ABSL_GUARDED_BY(mu) = 0;
  // Keeps the thread in the loop while tasks wait for completions, which the
  // queue does not count as work of its own.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> busy ABSL_GUARDED_BY(mu);
};

Loop::Loop(concurrency::Spawner& spawner, Clock& clock)
    : clock_(clock), core_(std::make_shared<Core>(clock)), thread_(spawner, [core = core_] {
        core->io.restart();
        core->io.run();
      }) {}

Loop::~Loop() {
  Stop();
  {
    absl::MutexLock lock(&core_->mu);
    core_->mu.Await(absl::Condition(
        +[](Core* core) ABSL_NO_THREAD_SAFETY_ANALYSIS { return core->tasks == 0; }, core_.get()));
  }
  thread_.Stop();
}

std::shared_ptr<boost::asio::io_context> Loop::io() const {
  // Shares the core's ownership: a completion keeps the queue alive.
  return std::shared_ptr<boost::asio::io_context>(core_, &core_->io);
}

boost::asio::io_context& Loop::io_context() const { return core_->io; }

absl::Status Loop::Spawn(Awaitable<void> task) {
  if (core_->stopping) return absl::FailedPreconditionError("the event loop is stopped");
  {
    absl::MutexLock lock(&core_->mu);
    if (core_->tasks++ == 0) core_->busy.emplace(core_->io.get_executor());
  }
  if (absl::Status woken = thread_.Wake(); !woken.ok()) {
    core_->TaskEnded();
    return woken;
  }
  try {
    boost::asio::co_spawn(core_->io, std::move(task), [core = core_.get()](std::exception_ptr failure) {
      if (failure) ReportFailure(failure);
      core->TaskEnded();
    });
  } catch (const std::bad_alloc&) {
    core_->TaskEnded();
    return absl::ResourceExhaustedError("cannot start a task: out of memory");
  }
  return absl::OkStatus();
}

void Loop::Stop() {
  if (core_->stopping.exchange(true)) return;
  boost::asio::post(core_->io, [core = core_.get()] { core->CancelTimers(); });
}

bool Loop::Stopped() const { return core_->stopping; }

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
    boost::asio::post(core_->io, [core = core_.get()] { core->CancelTimers(); });
    return it;
  }
  auto it = core_->timers.emplace(due, std::move(fire));
  core_->Arm();
  return it;
}

void Loop::CancelTimer(Timers::iterator timer) {
  core_->timers.erase(timer);
  core_->Arm();
}

Awaitable<bool> Loop::SleepUntil(Steady::time_point due) {
  if (core_->stopping) co_return false;
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(bool)>(
      [this, due](auto handler) {
        AddTimer(due, [this, handler = std::move(handler)](bool came) mutable {
          boost::asio::post(core_->io, [handler = std::move(handler), came]() mutable { handler(came); });
        });
      },
      boost::asio::use_awaitable);
}

Awaitable<bool> Loop::SleepFor(std::chrono::nanoseconds duration) {
  co_return co_await SleepUntil(clock_.Now() + std::chrono::duration_cast<Steady::duration>(duration));
}

}  // namespace loop
