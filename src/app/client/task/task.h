// The task engine: the worker's central object. It holds what the poll, the
// collectors and the uploads share, opens the two app-API connections, and
// runs the scheduler that drives the worker: the task poll every second and
// the two account checks every hour.
//
// Start-up builds one with `NewTask` and hands control to `Run`, which never
// returns.
#ifndef APP_CLIENT_TASK_TASK_H_
#define APP_CLIENT_TASK_TASK_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/client/account/account.h"
#include "app/client/config/config.h"
#include "app/client/task/bili/client.h"
#include "app/client/task/in_progress.h"
#include "module/logger/logger.h"
#include "module/scheduler/scheduler.h"
#include "module/sync/spawner.h"
#include "proto/service/private/private_client.h"
#include "proto/support/call.h"

namespace task {

// Expressions of the scheduler's jobs (seconds first).
inline constexpr char kPollSchedule[] = "* * * * * *";
inline constexpr char kAccountCheckSchedule[] = "0 0 */1 * * *";

// Durations that tests shorten.
struct Timing {
  // Wait after a failed upload attempt before the next one.
  std::chrono::milliseconds upload_retry{3000};
};

class Task;

// One setting of a new `Task`.
class Option {
 public:
  explicit Option(std::function<void(Task&)> apply) : apply_(std::move(apply)) {}
  void Apply(Task& task) const { apply_(task); }

 private:
  std::function<void(Task&)> apply_;
};

Option WithLogger(logger::Logger* log);
Option WithConfig(const config::Config* conf);
Option WithClient(private_::PrivateClient* client);
Option WithConnection(schema::Connection conn);
Option WithAccountPool(account::Account* pool);

class Task {
 public:
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task();

  // Adds the scheduler's jobs and starts it, then blocks for ever.
  [[noreturn]] void Run();
  // The same without blocking, for tests; the scheduler stops with the Task.
  void Start();

  // One task poll: announces the capacities, starts a collector for every
  // new task of an executed kind, and drops ids the server no longer lists.
  void getTask();
  // A call context for the task server holding only "x-md-global-client".
  schema::CallContext newContext() const;

  // Result uploads, one per executed task kind. Each sends while the task id
  // is in progress, retries a failed attempt after `Timing::upload_retry` in
  // a new task, and on success takes the id out of the set (except the
  // one-off rank read, whose id the poll drops).
  void uploadNewRankResult(const std::string& task_id, const private_::NewRankTask& task,
                           std::vector<private_::SuitOwner> owners);
  void uploadOldRankResult(const std::string& task_id, const private_::OldRankTask& task,
                           std::vector<private_::SuitOwner> owners);
  void uploadGrabListResult(const std::string& task_id, const private_::GrabListTask& task,
                            std::vector<private_::SuitOwner> owners);
  void uploadDynamicResult(const std::string& task_id, const private_::DynamicReplyTask& task,
                           std::vector<private_::DynamicResultStyle> replies);
  void uploadSpaceDynamicResult(const std::string& task_id, const private_::SpaceDynamicTask& task,
                                std::vector<private_::SpaceDynamic> posts);

  InProgress& processingTask() { return processingTask_; }
  concurrency::Spawner& spawner() { return spawner_; }
  Timing& timing() { return timing_; }

 private:
  friend std::unique_ptr<Task> NewTask(const std::vector<Option>& options,
                                       const bili::ConnectionOptions& app_api);
  friend Option WithLogger(logger::Logger*);
  friend Option WithConfig(const config::Config*);
  friend Option WithClient(private_::PrivateClient*);
  friend Option WithConnection(schema::Connection);
  friend Option WithAccountPool(account::Account*);

  struct Upload;

  Task() = default;

  // One attempt of an upload; schedules the next one after a failure.
  void upload(std::shared_ptr<Upload> upload);
  void startUpload(std::shared_ptr<Upload> upload);
  // The hourly checks; the account module's checks fill them in.
  void cookieJob();
  void accessKeyJob();
  std::string connectionState() const;

  logger::Logger* log_ = nullptr;
  const config::Config* conf_ = nullptr;
  schema::Connection conn_;
  private_::PrivateClient* client_ = nullptr;
  // App-API connections of the dynamic-feed and comment clients.
  schema::Connection dynamicConn_;
  schema::Connection replyConn_;
  InProgress processingTask_;
  account::Account* accountPool_ = nullptr;

  Timing timing_;
  // Starts every task of its own: collectors, job firings, upload retries.
  concurrency::Spawner spawner_;
  std::unique_ptr<scheduler::Scheduler> scheduler_;
};

// Builds the engine from the options, in order, and opens the two app-API
// connections; a connection that cannot be opened is fatal. `app_api` points
// the connections elsewhere in tests.
std::unique_ptr<Task> NewTask(const std::vector<Option>& options,
                              const bili::ConnectionOptions& app_api = {});

}  // namespace task

#endif  // APP_CLIENT_TASK_TASK_H_
