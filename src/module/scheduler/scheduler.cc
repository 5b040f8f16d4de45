#include "module/scheduler/scheduler.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"

namespace scheduler {

namespace {

// How long the loop or a job's thread sleeps when it has no next firing to
// wait for (no job waits for one, or this job never fires again); it simply
// looks again then.
constexpr std::chrono::hours kIdleWait(24);

// How often the loop reads the wall clock while any job waits for a firing:
// sleeps run on monotonic time, which a clock set forward does not move, so
// this is how late such a step can make a firing.
constexpr std::chrono::seconds kWatchEvery(1);

// The loop's thread, when `Start` starts one.
constexpr char kLoopThreadName[] = "scheduler";

}  // namespace

Scheduler::Job::Job(std::string_view thread_name, Schedule schedule, std::function<void()> run,
                    RefusalHandler on_refused, SilenceHandler on_silent)
    : thread_name(thread_name),
      schedule(std::move(schedule)),
      run(std::move(run)),
      on_refused(std::move(on_refused)),
      on_silent(std::move(on_silent)) {}

bool Scheduler::State::BeginLoop() {
  if (started || stopping) return false;
  started = true;
  PlanFrom(clock.Now());
  return true;
}

void Scheduler::State::Plan(Job& job, TimePoint now) {
  job.next = job.schedule.Next(now, zone);
  // The loop tells the job's handler at its next turn, within a second: it
  // watches the clock while any job waits for a firing, as this one did
  // until now, and it looks at once at a job added or as it starts.
  if (!job.next && !job.silent_since) job.silent_since = now;
}

void Scheduler::State::PlanFrom(TimePoint now) {
  for (Job& job : jobs) Plan(job, now);
  last_reading = now;
}

TimePoint Scheduler::State::Read() {
  const TimePoint now = clock.Now();
  // The wall clock was set back: the next firings, reckoned before the step,
  // lie that much further ahead, and every job would be silent as long.
  // Whoever times a job plans its wait again from the new plan.
  if (now < last_reading) {
    PlanFrom(now);
    wake.notify_all();
    for (Job& job : jobs) job.wake.notify_all();
  } else {
    // A job due by now whose timer sleeps (the clock was set forward past its
    // time, which no sleep counts) is woken to fire.
    for (Job& job : jobs) {
      if (job.next && *job.next <= now) (job.has_thread ? job.wake : wake).notify_all();
    }
  }
  last_reading = now;
  return now;
}

void Scheduler::State::Sleep(std::condition_variable_any& cv, std::chrono::nanoseconds timeout) {
  ++sleeping;
  clock.WaitFor(mu, cv, timeout);
  --sleeping;
}

void Scheduler::State::RunJob(Job& job) {
  absl::MutexLock lock(&mu);
  for (;;) {
    if (!stopping) {
      mu.Unlock();
      job.run();
      mu.Lock();
    }
    // The firing leaves the count, also one that was handed over as the
    // scheduler stopped and so never ran. The thread plans and waits for the
    // next firing before the lock goes, so the job counts as idle only once
    // it takes firings again: a firing that comes once the scheduler looks
    // idle is never dropped.
    --running;
    if (stopping || !AwaitNextFiring(job)) return;
    ++running;
  }
}

bool Scheduler::State::AwaitNextFiring(Job& job) {
  // Read after the run: the times that came while it ran are passed over.
  TimePoint now = Read();
  Plan(job, now);
  for (;;) {
    // As in the loop, the wait is reckoned from the reading that planned it.
    Sleep(job.wake, job.next ? *job.next - now : kIdleWait);
    if (stopping) return false;
    now = Read();
    if (job.next && *job.next <= now) return true;
  }
}

Scheduler::Scheduler(concurrency::Spawner& spawner, Clock& clock, Zone zone)
    : spawner_(spawner),
      state_(std::make_shared<State>(clock, zone)),
      loop_(spawner, kLoopThreadName, [this] { Loop(); }) {}

Scheduler::~Scheduler() { Stop(); }

absl::Status Scheduler::AddJob(std::string_view thread_name, std::string_view expr, std::function<void()> job,
                               RefusalHandler on_refused, SilenceHandler on_silent) {
  absl::StatusOr<Schedule> schedule = Schedule::Parse(expr);
  if (!schedule.ok()) return schedule.status();
  State& s = *state_;
  absl::MutexLock lock(&s.mu);
  Job& added = s.jobs.emplace_back(thread_name, *std::move(schedule), std::move(job), std::move(on_refused),
                                   std::move(on_silent));
  if (s.started) {
    s.Plan(added, s.clock.Now());
    s.wake.notify_all();
  }
  return absl::OkStatus();
}

absl::Status Scheduler::Start() {
  State& s = *state_;
  absl::MutexLock lock(&s.mu);
  if (!s.BeginLoop()) return absl::OkStatus();
  // The loop's thread waits for the lock, so it finds the first firings
  // planned.
  absl::Status started = loop_.Wake();
  // Refused: not started, so that Start may be tried again or Run called.
  if (!started.ok()) s.started = false;
  return started;
}

void Scheduler::Run() {
  {
    State& s = *state_;
    absl::MutexLock lock(&s.mu);
    if (!s.BeginLoop()) return;
  }
  Loop();
}

void Scheduler::Stop() {
  State& s = *state_;
  {
    absl::MutexLock lock(&s.mu);
    s.stopping = true;
    s.wake.notify_all();
    for (Job& job : s.jobs) job.wake.notify_all();
  }
  loop_.Stop();
  absl::MutexLock lock(&s.mu);
  s.mu.Await(absl::Condition(
      +[](State* state) ABSL_NO_THREAD_SAFETY_ANALYSIS { return state->sleeping == 0; }, &s));
}

size_t Scheduler::Running() const {
  State& s = *state_;
  absl::MutexLock lock(&s.mu);
  return s.running;
}

bool Scheduler::WaitIdle(std::chrono::nanoseconds timeout) const {
  State& s = *state_;
  absl::MutexLock lock(&s.mu);
  return s.mu.AwaitWithTimeout(
      absl::Condition(
          +[](State* state) ABSL_NO_THREAD_SAFETY_ANALYSIS { return state->running == 0; }, &s),
      absl::FromChrono(timeout));
}

void Scheduler::Loop() {
  State& s = *state_;
  absl::MutexLock lock(&s.mu);
  while (!s.stopping) {
    const TimePoint now = s.Read();
    std::optional<TimePoint> earliest;
    bool any_waits = false;
    // Firings whose thread was refused, with the spawner's errors, and the
    // jobs gone silent, with the readings they were planned from, for the
    // jobs' handlers.
    std::vector<std::pair<const Job*, absl::Status>> refused;
    std::vector<std::pair<const Job*, TimePoint>> silenced;
    for (Job& job : s.jobs) {
      if (!job.has_thread && job.next && *job.next <= now) {
        // The job's thread takes this firing and times the job from now on.
        absl::Status started = spawner_.Spawn(job.thread_name, [state = state_, &job] { state->RunJob(job); });
        if (started.ok()) {
          job.has_thread = true;
          ++s.running;
        } else {
          // No thread this time: the firing is dropped, and the next one
          // tries again.
          if (job.on_refused) refused.emplace_back(&job, std::move(started));
          s.Plan(job, now);
        }
      }
      if (job.silent_since && !job.silence_told) {
        job.silence_told = true;
        if (job.on_silent) silenced.emplace_back(&job, *job.silent_since);
      }
      any_waits = any_waits || job.next.has_value();
      if (!job.has_thread && job.next && (!earliest || *job.next < *earliest)) earliest = job.next;
    }
    if (!refused.empty() || !silenced.empty()) {
      // Outside the lock, so that a handler may log, or call the scheduler,
      // for as long as it takes. A job added or a Stop meanwhile has found
      // no one waiting: the loop looks again before it sleeps.
      s.mu.Unlock();
      for (const auto& [job, refusal] : refused) job->on_refused(refusal, now);
      for (const auto& [job, planned_at] : silenced) job->on_silent(planned_at);
      s.mu.Lock();
      continue;
    }
    // The wait is reckoned from the reading that planned it: a second
    // reading taken after a step back would stretch it by the step. While
    // any job waits, the loop reads the clock again within kWatchEvery, so
    // that a step either way is seen by then.
    std::chrono::nanoseconds wait = earliest ? *earliest - now : kIdleWait;
    if (any_waits) wait = std::min<std::chrono::nanoseconds>(wait, kWatchEvery);
    s.Sleep(s.wake, wait);
  }
}

}  // namespace scheduler
