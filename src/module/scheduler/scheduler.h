// Runs jobs at the times that six-field expressions with seconds name (see
// cron.h), in the local time zone as it was when the scheduler was made. The
// task engine drives the worker with it: the task poll every second, the
// account checks every hour.
//
// The scheduling loop sleeps until the earliest next firing and hands each
// due job to that job's own thread, which runs the firings one after another
// and lives as long as the scheduler; it starts with the job's first firing.
// A firing that finds the previous firing of the same job still running is
// dropped without a trace. A firing whose job thread the spawner refuses is
// dropped as well, and the job's refusal handler, when it has one, is told;
// the next firing tries again. When the loop wakes late, each due job fires
// once and missed firings are not made up. The loop never sleeps longer than
// the time to the next firing as it planned it from one reading of the
// clock, so a clock that is set back is seen at the next wake at the latest;
// each job then next fires at its first time after the new reading.
#ifndef MODULE_SCHEDULER_SCHEDULER_H_
#define MODULE_SCHEDULER_SCHEDULER_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "module/concurrency/on_demand_thread.h"
#include "module/concurrency/spawner.h"
#include "module/scheduler/clock.h"
#include "module/scheduler/cron.h"

namespace scheduler {

class Scheduler {
 public:
  // Told that a firing of its job was dropped because the spawner refused
  // the job's thread: the spawner's error (ResourceExhausted) and the
  // reading of the clock at which the job fired. Called on the loop's
  // thread, outside the scheduler's lock, once for every such firing, so it
  // may take its time (a log entry, the log file's housekeeping) and may
  // call the scheduler, except `Stop` when `Start` started the loop. Firings
  // of the other jobs wait for it.
  using RefusalHandler = std::function<void(const absl::Status& refusal, TimePoint fired_at)>;

  // The loop's thread (Start), named "scheduler", and the job threads are
  // started through `spawner`. `spawner` and `clock` must outlive the
  // scheduler. The jobs' times are read in `zone`: by default the local
  // zone that TZ names now (/etc/localtime without TZ), loaded here once; a
  // later change of TZ or of the zone file is not seen, and a TZ that names
  // no zone file (a bare rule such as "CST-8") is read as UTC.
  explicit Scheduler(concurrency::Spawner& spawner, Clock& clock = SystemClock(),
                     absl::TimeZone zone = absl::LocalTimeZone());

  // Stops the scheduler; firings that are running go on to their end.
  ~Scheduler();

  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Adds `job` to run at every time that `expr` names, on a thread named
  // `thread_name` (see Spawner::Spawn); `on_refused`, when given, hears of
  // the firings dropped for want of the job's thread. A malformed expression
  // is an InvalidArgument error and adds nothing. Jobs may be added before
  // or after `Start`.
  absl::Status AddJob(std::string_view thread_name, std::string_view expr, std::function<void()> job,
                      RefusalHandler on_refused = nullptr);

  // Starts the scheduling loop on a thread of its own. Only the first call
  // of `Start` or `Run` that starts the loop has an effect. When the system
  // refuses the thread, returns the spawner's error (ResourceExhausted) and
  // the scheduler stays as it was: `Start` may be tried again, or `Run`
  // called.
  [[nodiscard]] absl::Status Start();

  // Runs the scheduling loop on the calling thread until `Stop`; needs no
  // thread of its own.
  void Run();

  // Ends the scheduling loop, and waits for its thread to leave it when
  // `Start` started one; nothing fires afterwards, and each job's thread
  // leaves once its running firing, if any, is over. Does not wait for
  // running firings; waits for a refusal handler that runs when `Start`
  // started the loop. The scheduler cannot be started again.
  void Stop();

  // Firings running now.
  size_t Running() const;
  // Blocks until no firing runs, or `timeout` has passed; true when none runs.
  bool WaitIdle(std::chrono::nanoseconds timeout) const;

 private:
  // What a job's thread shares with the loop. The thread owns a reference,
  // so it never touches the scheduler itself.
  struct Runner;
  struct Job {
    Schedule schedule;
    std::shared_ptr<Runner> runner;
    std::optional<TimePoint> next;  // nothing: the job never fires again
  };

  // Plans the first firings; false when the loop has started or stopped.
  bool BeginLoop() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Sets every job's next firing to the first one after `now`.
  void PlanFrom(TimePoint now) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void Loop();
  // Hands a firing to the job's thread, starting the thread if need be; the
  // spawner's error when it refuses the thread, else OK (also when the
  // firing is dropped because the previous one still runs).
  absl::Status Fire(Job& job) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  concurrency::Spawner& spawner_;
  Clock& clock_;
  const absl::TimeZone zone_;

  absl::Mutex mu_;
  std::condition_variable_any wake_;  // notified under mu_ (see Clock::WaitFor)
  std::vector<Job> jobs_ ABSL_GUARDED_BY(mu_);
  bool started_ ABSL_GUARDED_BY(mu_) = false;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  TimePoint last_reading_ ABSL_GUARDED_BY(mu_);  // the clock when the loop last looked

  // Firings running now, over every job.
  struct Activity;
  std::shared_ptr<Activity> activity_;

  // The loop's thread, when `Start` made one; last, so that it is stopped
  // before the rest goes.
  concurrency::OnDemandThread loop_;
};

}  // namespace scheduler

#endif  // MODULE_SCHEDULER_SCHEDULER_H_
