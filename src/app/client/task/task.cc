#include "app/client/task/task.h"

#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "app/client/config/request_options.h"
#include "app/client/task/bili/metadata.h"
#include "app/client/task/upload.h"
#include "proto/bilibili/app/dynamic/dynamic/dynamic_client.h"
#include "proto/bilibili/main/reply/reply_client.h"

namespace task {

namespace {

// The field of the entry for a job's refused thread that names the job, and
// the jobs' names in it.
constexpr char kJobKey[] = "job";
constexpr char kPollJob[] = "task poll";
constexpr char kCookieJob[] = "cookie check";
constexpr char kAccessKeyJob[] = "access-key check";
// The entry for a job that fires no more, and its field that names the
// job's expression.
constexpr char kSilentMessage[] = "the job's schedule finds no next firing: it fires no more";
constexpr char kScheduleKey[] = "schedule";
// While a job's thread is refused, at most one entry for that job in this
// time, by the scheduler's clock.
constexpr std::chrono::minutes kRefusalLogInterval(1);

// The refusal handler of one job: an error entry with the spawner's text and
// the job's name, unless one was written less than kRefusalLogInterval
// before. Only the scheduler's loop calls it, so its state needs no lock. A
// clock set back before the last entry starts the interval anew.
class RefusalLog {
 public:
  RefusalLog(logger::Logger* log, const char* job) : log_(log), job_(job) {}

  void operator()(const absl::Status& refusal, scheduler::TimePoint fired_at) {
    if (last_ && fired_at >= *last_ && fired_at - *last_ < kRefusalLogInterval) return;
    last_ = fired_at;
    log_->Error(std::string(refusal.message()), logger::Data({kJobKey, job_}));
  }

 private:
  logger::Logger* log_;
  const char* job_;
  std::optional<scheduler::TimePoint> last_;  // when the last entry was written
};

}  // namespace

Option WithLogger(logger::Logger* log) {
  return Option([log](Task& t) { t.log_ = log; });
}
Option WithRequest(request::Request* request) {
  return Option([request](Task& t) { t.request_ = request; });
}
Option WithConfig(const config::Config* conf) {
  return Option([conf](Task& t) { t.conf_ = conf; });
}
Option WithClient(private_::PrivateClient* client) {
  return Option([client](Task& t) { t.client_ = client; });
}
Option WithConnection(rpc::Connection conn) {
  return Option([conn = std::move(conn)](Task& t) { t.conn_ = conn; });
}
Option WithAccountPool(account::Account* pool) {
  return Option([pool](Task& t) { t.accountPool_ = pool; });
}

Task::Task() = default;

std::unique_ptr<Task> NewTask(const std::vector<Option>& options, const bili::ConnectionOptions& app_api,
                              loop::Clock& loop_clock, concurrency::Spawner* loop_spawner) {
  std::unique_ptr<Task> t(new Task());
  for (const Option& option : options) option.Apply(*t);
  t->appApi_ = app_api;

  absl::StatusOr<rpc::Connection> dynamic = bili::NewDynamicConnection(app_api);
  if (!dynamic.ok()) t->log_->Fatal(std::string(dynamic.status().message()));
  t->dynamicConn_ = *std::move(dynamic);

  absl::StatusOr<rpc::Connection> reply = bili::NewReplyConnection(app_api);
  if (!reply.ok()) t->log_->Fatal(std::string(reply.status().message()));
  t->replyConn_ = *std::move(reply);
  t->dynamicClient_ = bilibili::app::dynamic::v2::NewDynamicClient(t->dynamicConn_);
  t->replyClient_ = bilibili::main::community::reply::v1::NewReplyClient(t->replyConn_);

  t->contexts_ = std::make_unique<bili::CallContexts>(*t->log_);
  for (size_t i = 0; i < kLanes; ++i) {
    auto lane = std::make_unique<Task::Lane>();
    lane->loop = std::make_unique<loop::Loop>(loop_spawner != nullptr ? *loop_spawner : t->spawner_,
                                              "loop " + std::to_string(i + 1), loop_clock, &lane->completions);
    lane->uploads = std::make_unique<Uploads>(*t->log_, *lane->loop, lane->completions.queue(), t->conf_->Name,
                                              t->newContext(), *t->client_, t->conn_, t->processingTask_, t->timing_);
    t->lanes_.push_back(std::move(lane));
  }
  return t;
}

Task::~Task() {
  if (scheduler_) scheduler_->Stop();
  // Every collector waiting for a tick, pause or retry ends now; a poll that
  // still runs has its spawns refused.
  for (const auto& lane : lanes_) lane->loop->Stop();
  // The collectors, look-ups and uploads refer to this engine, and so do the
  // jobs' firings: it goes only once the last of them has ended, the calls
  // of the collectors included (the loop's thread leaves with its last
  // task; a test's loops may have threads of another spawner). A lane's
  // loop goes before the uploads its tasks used and the queue of its calls.
  if (schedulerSpawner_ != &spawner_) schedulerSpawner_->WaitIdle();
  spawner_.WaitIdle();
  for (const auto& lane : lanes_) lane->loop->WaitIdle(std::chrono::nanoseconds::max());
  for (const auto& lane : lanes_) lane->loop.reset();
  lanes_.clear();
}

Task::Lane& Task::lane() {
  for (const auto& lane : lanes_) {
    if (lane->loop->OnItsThread()) return *lane;
  }
  return *lanes_.front();
}

Task::Lane* Task::laneForNewTask(const absl::flat_hash_set<const Lane*>& refused) {
  Lane* fewest = nullptr;
  for (const auto& lane : lanes_) {
    if (refused.contains(lane.get())) continue;
    const size_t collectors = lane->collectors;
    if (collectors < kLaneRoom) return lane.get();
    if (fewest == nullptr || collectors < fewest->collectors) fewest = lane.get();
  }
  return fewest;
}

void Task::addJobs(scheduler::Clock& clock, concurrency::Spawner& spawner) {
  schedulerSpawner_ = &spawner;
  scheduler_ = std::make_unique<scheduler::Scheduler>(spawner, clock);
  struct Job {
    const char* thread_name;
    const char* schedule;
    const char* name;
    std::function<void()> run;
  };
  const Job jobs[] = {
      {"poll", kPollSchedule, kPollJob, [this] { getTask(); }},
      {"cookie check", kAccountCheckSchedule, kCookieJob, [this] { cookieJob(); }},
      {"key check", kAccountCheckSchedule, kAccessKeyJob, [this] { accessKeyJob(); }},
  };
  for (const Job& job : jobs) {
    auto silent = [log = log_, name = job.name, schedule = job.schedule](scheduler::TimePoint) {
      log->Error(kSilentMessage, logger::Data({kJobKey, name, kScheduleKey, schedule}));
    };
    absl::Status added =
        scheduler_->AddJob(job.thread_name, job.schedule, job.run, RefusalLog(log_, job.name), std::move(silent));
    if (!added.ok()) log_->Fatal(std::string(added.message()));
  }
}

absl::Status Task::Start(scheduler::Clock& clock, concurrency::Spawner* spawner) {
  addJobs(clock, spawner != nullptr ? *spawner : spawner_);
  return scheduler_->Start();
}

void Task::Run() {
  addJobs(scheduler::SystemClock(), spawner_);
  scheduler_->Run();
  // There is no shutdown: the loop ends only with the process, by a kill or
  // a fatal entry.
  for (;;) pause();
}

// The hourly cookie check, then the web-API client's account. When no
// account passed, the client is given the pool's pick, which is then the
// empty account. When one did, a client whose account passed this check
// keeps it; a client that holds the empty account (start-up gave it that, as
// nothing was verified yet) or an account that has just failed is given the
// pick, a verified account, so that the cookie-dependent tasks the poll now
// asks for send cookies that are logged in. Only this job changes the
// client's account, and never two firings at once.
void Task::cookieJob() {
  accountPool_->VerifyCookies(request_->Urls(), request_->Http());
  if (!request_->HoldsEmptyAccount()) {
    const std::optional<account::Detail> held = accountPool_->Find(request_->AccountMid());
    if (held && held->CookiesActive) return;
  }
  request_->UpdateCookies(request::ClientAccountOf(accountPool_->RandomCookies()));
}

void Task::accessKeyJob() { accountPool_->VerifyAccessKey(appApi_); }

loop::Awaitable<void> Task::uploadNewRankResult(std::string task_id, private_::NewRankTask task,
                                                std::vector<private_::SuitOwner> owners) {
  return lane().uploads->uploadNewRankResult(std::move(task_id), std::move(task), std::move(owners));
}

loop::Awaitable<void> Task::uploadOldRankResult(std::string task_id, private_::OldRankTask task,
                                                std::vector<private_::SuitOwner> owners) {
  return lane().uploads->uploadOldRankResult(std::move(task_id), std::move(task), std::move(owners));
}

loop::Awaitable<void> Task::uploadGrabListResult(std::string task_id, private_::GrabListTask task,
                                                 std::vector<private_::SuitOwner> owners) {
  return lane().uploads->uploadGrabListResult(std::move(task_id), std::move(task), std::move(owners));
}

loop::Awaitable<void> Task::uploadDynamicResult(std::string task_id, private_::DynamicReplyTask task,
                                                std::vector<private_::DynamicResultStyle> replies) {
  return lane().uploads->uploadDynamicResult(std::move(task_id), std::move(task), std::move(replies));
}

loop::Awaitable<void> Task::uploadSpaceDynamicResult(std::string task_id, private_::SpaceDynamicTask task,
                                                     std::vector<private_::SpaceDynamic> posts) {
  return lane().uploads->uploadSpaceDynamicResult(std::move(task_id), std::move(task), std::move(posts));
}

}  // namespace task
