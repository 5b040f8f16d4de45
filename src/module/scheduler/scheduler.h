// Runs jobs at the times that six-field expressions with seconds name (see
// cron.h), in the local time zone. The task engine drives the worker with it:
// the task poll every second, the account checks every hour.
//
// The scheduler sleeps on its own thread until the earliest next firing, then
// starts each due job as a task of its own through the spawner. A firing that
// finds the previous firing of the same job still running is dropped without
// a trace. When the scheduler wakes late, each due job fires once and missed
// firings are not made up.
#ifndef MODULE_SCHEDULER_SCHEDULER_H_
#define MODULE_SCHEDULER_SCHEDULER_H_

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "module/scheduler/clock.h"
#include "module/scheduler/cron.h"
#include "module/sync/spawner.h"

namespace scheduler {

class Scheduler {
 public:
  // `spawner` and `clock` must outlive the scheduler.
  explicit Scheduler(concurrency::Spawner& spawner, Clock& clock = SystemClock());

  // Stops the scheduler; firings that are running go on to their end.
  ~Scheduler();

  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Adds `job` to run at every time that `expr` names. A malformed
  // expression is an InvalidArgument error and adds nothing. Jobs may be
  // added before or after `Start`.
  absl::Status AddJob(std::string_view expr, std::function<void()> job);

  // Starts the scheduling thread. Only the first call has an effect.
  void Start();

  // Ends the scheduling thread; nothing fires afterwards. Does not wait for
  // running firings. The scheduler cannot be started again.
  void Stop();

 private:
  struct Job {
    Schedule schedule;
    std::shared_ptr<const std::function<void()>> run;
    // Set while a firing of this job runs.
    std::shared_ptr<std::atomic<bool>> running;
    std::optional<TimePoint> next;  // nothing: the job never fires again
  };

  void Loop();
  void Fire(const Job& job);

  concurrency::Spawner& spawner_;
  Clock& clock_;

  std::mutex mu_;
  std::condition_variable wake_;
  std::vector<Job> jobs_;  // guarded by mu_
  bool started_ = false;   // guarded by mu_
  bool stopping_ = false;  // guarded by mu_
  std::thread loop_;
};

}  // namespace scheduler

#endif  // MODULE_SCHEDULER_SCHEDULER_H_
