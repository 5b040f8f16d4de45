#include "app/client/task/task.h"

#include <unistd.h>

#include <utility>

#include "proto/bilibili/app/dynamic/dynamic/dynamic_client.h"

namespace task {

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
Option WithConnection(schema::Connection conn) {
  return Option([conn = std::move(conn)](Task& t) { t.conn_ = conn; });
}
Option WithAccountPool(account::Account* pool) {
  return Option([pool](Task& t) { t.accountPool_ = pool; });
}

std::unique_ptr<Task> NewTask(const std::vector<Option>& options,
                              const bili::ConnectionOptions& app_api) {
  std::unique_ptr<Task> t(new Task());
  for (const Option& option : options) option.Apply(*t);

  absl::StatusOr<schema::Connection> dynamic = bili::NewDynamicConnection(app_api);
  if (!dynamic.ok()) t->log_->Fatal(std::string(dynamic.status().message()));
  t->dynamicConn_ = *std::move(dynamic);

  absl::StatusOr<schema::Connection> reply = bili::NewReplyConnection(app_api);
  if (!reply.ok()) t->log_->Fatal(std::string(reply.status().message()));
  t->replyConn_ = *std::move(reply);
  t->dynamicClient_ = bilibili::app::dynamic::v2::NewDynamicClient(t->dynamicConn_);
  t->replyClient_ = bilibili::main::community::reply::v1::Reply::NewStub(t->replyConn_.channel);
  return t;
}

Task::~Task() {
  if (scheduler_) scheduler_->Stop();
  // Collectors and their workers refer to this engine: it goes only once
  // the last of them has returned.
  while (!spawner_.WaitIdle(std::chrono::minutes(1))) {
  }
}

void Task::addJobs() {
  scheduler_ = std::make_unique<scheduler::Scheduler>(spawner_);
  struct Job {
    const char* schedule;
    std::function<void()> run;
  };
  const Job jobs[] = {
      {kPollSchedule, [this] { getTask(); }},
      {kAccountCheckSchedule, [this] { cookieJob(); }},
      {kAccountCheckSchedule, [this] { accessKeyJob(); }},
  };
  for (const Job& job : jobs) {
    absl::Status added = scheduler_->AddJob(job.schedule, job.run);
    if (!added.ok()) log_->Fatal(std::string(added.message()));
  }
}

void Task::Start() {
  addJobs();
  scheduler_->Start();
}

void Task::Run() {
  addJobs();
  scheduler_->Run();
  // There is no shutdown: the loop ends only with the process, by a kill or
  // a fatal entry.
  for (;;) pause();
}

// The hourly cookie check: when no account passes, the web-API client's
// account is replaced by the pool's pick, which is then the empty account.
void Task::cookieJob() {
  const bool passed = false;  // the answer of the pool's VerifyCookies, once the account checks land
  if (passed) return;
  request_->UpdateCookies(accountPool_->RandomCookies());
}

// The hourly access-key check of the pool; nothing to do until the account
// checks land.
void Task::accessKeyJob() {}

std::string Task::connectionState() const {
  switch (conn_.channel ? conn_.channel->GetState(false) : GRPC_CHANNEL_SHUTDOWN) {
    case GRPC_CHANNEL_IDLE:
      return "IDLE";
    case GRPC_CHANNEL_CONNECTING:
      return "CONNECTING";
    case GRPC_CHANNEL_READY:
      return "READY";
    case GRPC_CHANNEL_TRANSIENT_FAILURE:
      return "TRANSIENT_FAILURE";
    case GRPC_CHANNEL_SHUTDOWN:
      return "SHUTDOWN";
  }
  return "SHUTDOWN";
}

}  // namespace task
