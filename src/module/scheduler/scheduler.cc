#include "module/scheduler/scheduler.h"

#include <utility>

namespace scheduler {

namespace {

// How long the loop sleeps when no job has a next firing; it simply looks
// again then.
constexpr std::chrono::hours kIdleWait(24);

}  // namespace

Scheduler::Scheduler(concurrency::Spawner& spawner, Clock& clock)
    : spawner_(spawner), clock_(clock) {}

Scheduler::~Scheduler() { Stop(); }

absl::Status Scheduler::AddJob(std::string_view expr, std::function<void()> job) {
  absl::StatusOr<Schedule> schedule = Schedule::Parse(expr);
  if (!schedule.ok()) return schedule.status();
  std::lock_guard<std::mutex> lock(mu_);
  Job entry{*std::move(schedule), std::make_shared<const std::function<void()>>(std::move(job)),
            std::make_shared<std::atomic<bool>>(false), std::nullopt};
  if (started_) {
    entry.next = entry.schedule.Next(clock_.Now());
    wake_.notify_all();
  }
  jobs_.push_back(std::move(entry));
  return absl::OkStatus();
}

void Scheduler::Start() {
  std::lock_guard<std::mutex> lock(mu_);
  if (started_ || stopping_) return;
  started_ = true;
  const TimePoint now = clock_.Now();
  for (Job& job : jobs_) job.next = job.schedule.Next(now);
  loop_ = std::thread([this] { Loop(); });
}

void Scheduler::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    wake_.notify_all();
  }
  if (loop_.joinable()) loop_.join();
}

void Scheduler::Loop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    const TimePoint now = clock_.Now();
    std::optional<TimePoint> earliest;
    for (Job& job : jobs_) {
      if (job.next && *job.next <= now) {
        Fire(job);
        job.next = job.schedule.Next(now);
      }
      if (job.next && (!earliest || *job.next < *earliest)) earliest = job.next;
    }
    clock_.WaitUntil(lock, wake_, earliest ? *earliest : now + kIdleWait);
  }
}

void Scheduler::Fire(const Job& job) {
  // The previous firing still runs: this one is dropped.
  if (job.running->exchange(true)) return;
  spawner_.Spawn([run = job.run, running = job.running] {
    (*run)();
    running->store(false);
  });
}

}  // namespace scheduler
