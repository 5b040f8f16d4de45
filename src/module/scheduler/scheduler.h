// Runs jobs at the times that six-field expressions with seconds name (see
// cron.h), in the local time zone as it was when the scheduler was made. The
// task engine drives the worker with it: the task poll every second, the
// account checks every hour.
//
// Each job has a thread of its own that runs its firings one after another
// and lives as long as the scheduler. The scheduling loop times a job's first
// firing and starts the thread with it; the thread then times the job itself:
// it plans the next firing from a reading of the clock taken after the run,
// sleeps until then and runs it, so a firing whose time comes while the
// previous one runs is dropped without a trace. The loop times only the jobs
// without a thread. A firing whose thread the spawner refuses is dropped, and
// the job's refusal handler, when it has one, is told; the job stays with the
// loop, whose next firing of it tries again. A late wake fires the due job
// once; missed firings are not made up. A job whose schedule finds no next
// firing fires no more, and its silence handler, when it has one, is told.
//
// Sleeps run on monotonic time, which a wall clock set forward or back does
// not move (nor does a suspend). So while any job waits for a firing, the
// loop also watches the clock: it reads it at least once a second, and every
// reading, the loop's or a job thread's, that finds a job due wakes whoever
// times it. Each job thus fires within about a second of each of its times as
// the wall clock reads it, whichever way the clock stepped meanwhile, at one
// wake of the loop a second however long the jobs wait; when no job waits,
// the loop sleeps until a job is added (it looks again once a day). A clock
// set forward past one or more of a job's times fires it once, at once, then
// on time. A reading earlier than the last one taken (a clock set back) plans
// every job anew from it and wakes whoever times each; each job then next
// fires at its first time after the new reading.
#ifndef MODULE_SCHEDULER_SCHEDULER_H_
#define MODULE_SCHEDULER_SCHEDULER_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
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
#include "module/scheduler/zone.h"

namespace scheduler {

class Scheduler {
 public:
  // Told that a firing of its job was dropped because the spawner refused
  // the job's thread: the spawner's error (ResourceExhausted) and the
  // reading of the clock at which the job fired. Called on the loop's
  // thread, outside the scheduler's lock, once for every such firing, so it
  // may take its time (a log entry, the log file's housekeeping) and may
  // call the scheduler, except `Stop` when `Start` started the loop. The
  // firings that the loop times (of the jobs that have no thread yet), and
  // its watch of the clock, wait for it; the jobs' threads do not.
  using RefusalHandler = std::function<void(const absl::Status& refusal, TimePoint fired_at)>;

  // Told that a plan of its job, from the reading `planned_at`, found no
  // next firing (the expression names no time in the next ten years): the
  // job fires no more. Told once, however often the job is planned again,
  // within a second of that plan, on the loop's thread and outside the
  // scheduler's lock, as a refusal handler is.
  using SilenceHandler = std::function<void(TimePoint planned_at)>;

  // The loop's thread (Start), named "scheduler", and the job threads are
  // started through `spawner`. `spawner` and `clock` must outlive the
  // scheduler. The jobs' times are read in `zone`: by default the local
  // zone that TZ names now (/etc/localtime without TZ), loaded here once, so
  // that a later change of TZ or of the zone file is not seen; a zone that
  // abseil cannot load (a bare rule such as "IST-5:30", a leap-second zone
  // file) is read as the C library reads it at each plan, as the log does
  // (see Zone::Local).
  explicit Scheduler(concurrency::Spawner& spawner, Clock& clock = SystemClock(), Zone zone = Zone::Local());

  // Stops the scheduler; firings that are running go on to their end.
  ~Scheduler();

  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Adds `job` to run at every time that `expr` names, on a thread named
  // `thread_name` (see Spawner::Spawn); `on_refused`, when given, hears of
  // the firings dropped for want of the job's thread, and `on_silent` that
  // the job fires no more. A malformed expression is an InvalidArgument
  // error and adds nothing. Jobs may be added before or after `Start`.
  absl::Status AddJob(std::string_view thread_name, std::string_view expr, std::function<void()> job,
                      RefusalHandler on_refused = nullptr, SilenceHandler on_silent = nullptr);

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
  // started the loop, and for every thread that sleeps on the clock to wake,
  // so that no thread uses the clock once it returns. The scheduler cannot
  // be started again.
  void Stop();

  // Firings running now.
  size_t Running() const;
  // Blocks until no firing runs, or `timeout` has passed; true when none runs.
  bool WaitIdle(std::chrono::nanoseconds timeout) const;

 private:
  // One job: what AddJob was given, and where its firings stand.
  struct Job {
    Job(std::string_view thread_name, Schedule schedule, std::function<void()> run, RefusalHandler on_refused,
        SilenceHandler on_silent);

    // Set by AddJob and never changed; the job's thread calls `run` and the
    // loop calls `on_refused` and `on_silent` without the lock.
    const std::string thread_name;
    const Schedule schedule;
    const std::function<void()> run;
    const RefusalHandler on_refused;
    const SilenceHandler on_silent;

    // The rest is read and written under State::mu, as the list of jobs is.
    // The job's thread sleeps on `wake`.
    std::condition_variable_any wake;
    // Nothing: the job never fires again. Written by whoever times the job,
    // and by any reading that finds the clock set back (State::Plan).
    std::optional<TimePoint> next;
    // The reading from which a plan first found no next firing, and whether
    // the loop has told `on_silent` of it.
    std::optional<TimePoint> silent_since;
    bool silence_told = false;
    // Set by the loop as it starts the job's thread: until then the loop
    // times the job, afterwards the thread does.
    bool has_thread = false;
  };

  // What the loop and the jobs' threads share. Each job's thread owns a
  // reference, so it never touches the scheduler itself, which may go while
  // a firing runs. Every condition variable here is notified under `mu`
  // (see Clock::WaitFor).
  struct State {
    State(Clock& clock, Zone zone) : clock(clock), zone(zone) {}

    // Plans the first firings; false when the loop has started or stopped.
    bool BeginLoop() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);
    // Sets the next firing of `job` to the first one after `now`; when there
    // is none for the first time, notes `now` for the job's silence handler.
    void Plan(Job& job, TimePoint now) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);
    // Plans every job from `now`.
    void PlanFrom(TimePoint now) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);
    // Reads the clock, for the loop or a job's thread.
    TimePoint Read() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);
    // Sleeps on the clock until `cv` is notified or `timeout` has passed.
    void Sleep(std::condition_variable_any& cv, std::chrono::nanoseconds timeout) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);
    // The thread of `job`, a job of this state, started with a firing handed
    // over: runs it, then times and runs the job's firings until Stop.
    void RunJob(Job& job) ABSL_LOCKS_EXCLUDED(mu);
    // Plans the next firing of `job` from a reading taken now and sleeps until
    // it is due: true then, false when the scheduler stops.
    bool AwaitNextFiring(Job& job) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);

    // Must outlive the scheduler; no thread uses it once Stop has returned.
    Clock& clock;
    const Zone zone;

    absl::Mutex mu;
    std::condition_variable_any wake;  // the loop sleeps on it
    // Only ever added to, at the end: a job stays in its place.
    std::deque<Job> jobs ABSL_GUARDED_BY(mu);
    bool started ABSL_GUARDED_BY(mu) = false;
    bool stopping ABSL_GUARDED_BY(mu) = false;
    TimePoint last_reading ABSL_GUARDED_BY(mu);  // the clock when it was last read
    size_t running ABSL_GUARDED_BY(mu) = 0;      // firings handed over or running
    int sleeping ABSL_GUARDED_BY(mu) = 0;        // threads in Clock::WaitFor
  };

  void Loop();

  concurrency::Spawner& spawner_;
  const std::shared_ptr<State> state_;

  // The loop's thread, when `Start` made one; last, so that it is stopped
  // before the rest goes.
  concurrency::OnDemandThread loop_;
};

}  // namespace scheduler

#endif  // MODULE_SCHEDULER_SCHEDULER_H_
