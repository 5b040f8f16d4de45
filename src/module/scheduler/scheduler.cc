#include "module/scheduler/scheduler.h"

#include <string>
#include <string_view>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"

namespace scheduler {

namespace {

// How long the loop sleeps when no job has a next firing; it simply looks
// again then.
constexpr std::chrono::hours kIdleWait(24);

// The loop's thread, when `Start` starts one.
constexpr char kLoopThreadName[] = "scheduler";

}  // namespace

struct Scheduler::Activity {
  mutable absl::Mutex mu;
  size_t running ABSL_GUARDED_BY(mu) = 0;
};

struct Scheduler::Runner {
  Runner(std::string_view thread_name, std::function<void()> job, RefusalHandler on_refused,
         std::shared_ptr<Activity> activity)
      : thread_name(thread_name),
        run(std::move(job)),
        on_refused(std::move(on_refused)),
        activity(std::move(activity)) {}

  // The job's thread: one firing after another, until the scheduler stops.
  void Loop() {
    absl::MutexLock lock(&mu);
    for (;;) {
      auto woken = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) { return due || stopping; };
      mu.Await(absl::Condition(&woken));
      if (!stopping) {
        due = false;
        mu.Unlock();
        run();
        mu.Lock();
      }
      // The firing leaves the count, also one that was handed over as the
      // scheduler stopped and so never ran. The job takes firings again
      // before it counts as idle, so a firing that comes once the scheduler
      // looks idle is never dropped.
      if (busy) {
        busy = false;
        absl::MutexLock done(&activity->mu);
        --activity->running;
      }
      if (stopping) break;
    }
    thread_started = false;
  }

  const std::string thread_name;
  const std::function<void()> run;
  // Called by the loop only; may be empty.
  const RefusalHandler on_refused;
  const std::shared_ptr<Activity> activity;
  absl::Mutex mu;
  bool thread_started ABSL_GUARDED_BY(mu) = false;
  bool busy ABSL_GUARDED_BY(mu) = false;  // a firing is due or running
  bool due ABSL_GUARDED_BY(mu) = false;
  bool stopping ABSL_GUARDED_BY(mu) = false;
};

Scheduler::Scheduler(concurrency::Spawner& spawner, Clock& clock, absl::TimeZone zone)
    : spawner_(spawner),
      clock_(clock),
      zone_(zone),
      activity_(std::make_shared<Activity>()),
      loop_(spawner, kLoopThreadName, [this] { Loop(); }) {}

Scheduler::~Scheduler() { Stop(); }

absl::Status Scheduler::AddJob(std::string_view thread_name, std::string_view expr, std::function<void()> job,
                               RefusalHandler on_refused) {
  absl::StatusOr<Schedule> schedule = Schedule::Parse(expr);
  if (!schedule.ok()) return schedule.status();
  absl::MutexLock lock(&mu_);
  Job entry{*std::move(schedule),
            std::make_shared<Runner>(thread_name, std::move(job), std::move(on_refused), activity_), std::nullopt};
  if (started_) {
    entry.next = entry.schedule.Next(clock_.Now(), zone_);
    wake_.notify_all();
  }
  jobs_.push_back(std::move(entry));
  return absl::OkStatus();
}

bool Scheduler::BeginLoop() {
  if (started_ || stopping_) return false;
  started_ = true;
  PlanFrom(clock_.Now());
  return true;
}

void Scheduler::PlanFrom(TimePoint now) {
  for (Job& job : jobs_) job.next = job.schedule.Next(now, zone_);
  last_reading_ = now;
}

absl::Status Scheduler::Start() {
  absl::MutexLock lock(&mu_);
  if (!BeginLoop()) return absl::OkStatus();
  // The loop's thread waits for mu_, so it finds the first firings planned.
  absl::Status started = loop_.Wake();
  // Refused: not started, so that Start may be tried again or Run called.
  if (!started.ok()) started_ = false;
  return started;
}

void Scheduler::Run() {
  {
    absl::MutexLock lock(&mu_);
    if (!BeginLoop()) return;
  }
  Loop();
}

void Scheduler::Stop() {
  std::vector<std::shared_ptr<Runner>> runners;
  {
    absl::MutexLock lock(&mu_);
    stopping_ = true;
    wake_.notify_all();
    for (const Job& job : jobs_) runners.push_back(job.runner);
  }
  loop_.Stop();
  for (const std::shared_ptr<Runner>& runner : runners) {
    absl::MutexLock lock(&runner->mu);
    runner->stopping = true;
  }
}

size_t Scheduler::Running() const {
  absl::MutexLock lock(&activity_->mu);
  return activity_->running;
}

bool Scheduler::WaitIdle(std::chrono::nanoseconds timeout) const {
  absl::MutexLock lock(&activity_->mu);
  const Activity& activity = *activity_;
  return activity_->mu.AwaitWithTimeout(
      absl::Condition(
          +[](const Activity* a) ABSL_NO_THREAD_SAFETY_ANALYSIS { return a->running == 0; }, &activity),
      absl::FromChrono(timeout));
}

void Scheduler::Loop() {
  absl::MutexLock lock(&mu_);
  while (!stopping_) {
    const TimePoint now = clock_.Now();
    // The wall clock was set back: the next firings, reckoned before the
    // step, lie that much further ahead, and every job would be silent as
    // long.
    if (now < last_reading_) PlanFrom(now);
    last_reading_ = now;
    std::optional<TimePoint> earliest;
    // Firings whose thread was refused, with the spawner's errors, for the
    // jobs' handlers.
    std::vector<std::pair<std::shared_ptr<Runner>, absl::Status>> refused;
    for (Job& job : jobs_) {
      if (job.next && *job.next <= now) {
        absl::Status fired = Fire(job);
        if (!fired.ok() && job.runner->on_refused) refused.emplace_back(job.runner, std::move(fired));
        job.next = job.schedule.Next(now, zone_);
      }
      if (job.next && (!earliest || *job.next < *earliest)) earliest = job.next;
    }
    if (!refused.empty()) {
      // Outside the lock, so that a handler may log, or call the scheduler,
      // for as long as it takes. A job added or a Stop meanwhile has found
      // no one waiting: the loop looks again before it sleeps.
      mu_.Unlock();
      for (const auto& [runner, refusal] : refused) runner->on_refused(refusal, now);
      mu_.Lock();
      continue;
    }
    // The wait is reckoned from the reading that planned it: a second
    // reading taken after a step back would stretch it by the step. A step
    // during the wait is seen at the next wake.
    const std::chrono::nanoseconds wait = earliest ? *earliest - now : kIdleWait;
    clock_.WaitFor(mu_, wake_, wait);
  }
}

absl::Status Scheduler::Fire(Job& job) {
  Runner& runner = *job.runner;
  absl::MutexLock lock(&runner.mu);
  // The previous firing still runs: this one is dropped.
  if (runner.busy || runner.stopping) return absl::OkStatus();
  if (!runner.thread_started) {
    absl::Status started = spawner_.Spawn(runner.thread_name, [keep = job.runner] { keep->Loop(); });
    // No thread this time: the firing is dropped, and the next one tries
    // again.
    if (!started.ok()) return started;
    runner.thread_started = true;
  }
  {
    absl::MutexLock count(&activity_->mu);
    ++activity_->running;
  }
  runner.busy = true;
  runner.due = true;
  return absl::OkStatus();
}

}  // namespace scheduler
