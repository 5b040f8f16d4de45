// The task engine: the worker's central object. It holds what the poll, the
// collectors and the uploads share, opens the two app-API connections, and
// runs the scheduler that drives the worker: the task poll every second and
// the two account checks every hour.
//
// Start-up builds one with `NewTask` and hands the main thread to `Run`, which
// runs the scheduler's loop on it and never returns. The collectors, their
// look-ups and the uploads run as tasks of the engine's event loops
// (module/loop): a collector waiting for an answer or a tick holds no thread,
// and a thousand collectors cost one loop's thread. A new task goes to the
// first loop with room (kLaneRoom), so that the loops' threads, at most
// kLanes, share the work of thousands of tasks among the machine's cores;
// when the system refuses a new loop's thread, it goes to a loop whose
// thread runs, past that loop's room.
#ifndef APP_CLIENT_TASK_TASK_H_
#define APP_CLIENT_TASK_TASK_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/status/statusor.h"
#include "app/client/account/account.h"
#include "app/client/config/config.h"
#include "app/client/task/bili/client.h"
#include "app/client/task/completions.h"
#include "app/client/task/in_progress.h"
#include "app/client/task/timing.h"
#include "module/concurrency/spawner.h"
#include "module/logger/logger.h"
#include "module/loop/loop.h"
#include "module/request/option.h"
#include "module/scheduler/scheduler.h"
#include "proto/service/private/private_client.h"
#include "proto/support/call.h"

namespace bilibili::app::dynamic::v2 {
// Declared here alone: its schema's header is large, and only task.cc and
// space.cc need it.
class DynamicClient;
}  // namespace bilibili::app::dynamic::v2
// The same for the comment client and the paging message, which only the
// comment collector's sources need.
namespace bilibili::main::community::reply::v1 {
class ReplyClient;
}  // namespace bilibili::main::community::reply::v1
namespace bilibili::pagination {
class FeedPagination;
}  // namespace bilibili::pagination
namespace bili {
class CallContexts;
}  // namespace bili

namespace task {

// The engine's event loops, each with its thread and the completion queue of
// its tasks' gRPC calls, and the collectors a loop takes before the next one
// is used: 1,000 comment tasks are 2,000 lists at one page a second, which
// one thread runs with room to spare.
inline constexpr size_t kLanes = 4;
inline constexpr size_t kLaneRoom = 1000;

// Expressions of the scheduler's jobs (seconds first).
inline constexpr char kPollSchedule[] = "* * * * * *";
inline constexpr char kAccountCheckSchedule[] = "0 0 */1 * * *";

// The main comment list's paging offset, sent as JSON text:
// {"type":3,"direction":1,"Data":{"cursor":0}}.
struct Offset {
  struct OffsetData {
    int64_t Cursor = 0;  // "cursor"
  };
  int64_t Type = 0;       // "type"
  int64_t Direction = 0;  // "direction"
  OffsetData Data;        // "Data"
};

// The paging of the main comment list at `cursor`: only `offset` is set.
bilibili::pagination::FeedPagination pagination(int64_t cursor);
// `text` with every NUL byte replaced by a blank.
std::string trimSpace(std::string text);

// The serial number that ends a decoration's `fans_number`: its trailing run
// of ASCII digits, read as a decimal int64; nullopt when there is none or it
// does not fit.
std::optional<int64_t> serialNumber(std::string_view fans_number);

class Task;

// One setting of a new `Task`.
class Option {
 public:
  explicit Option(std::function<void(Task&)> apply) : apply_(std::move(apply)) {}
  void Apply(Task& task) const { apply_(task); }

 private:
  std::function<void(Task&)> apply_;
};

// The engine keeps the pointers it is given: `log`, `request`, `conf`,
// `client` and `pool` must remain live while the Task is in use (start-up
// keeps them for the life of the process). `conn` is shared.
Option WithLogger(logger::Logger* log);
Option WithRequest(request::Request* request);
Option WithConfig(const config::Config* conf);
Option WithClient(private_::PrivateClient* client);
Option WithConnection(rpc::Connection conn);
Option WithAccountPool(account::Account* pool);

class Uploads;

class Task {
 public:
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  // Stops the scheduler and the event loop, where every collector waiting
  // for a tick, pause or retry ends at once, and waits for every collector,
  // look-up and upload on it to end (a call in flight within its own time
  // limit) and for the scheduler's running jobs.
  ~Task();

  // Adds the scheduler's jobs and runs its loop on the calling thread, for
  // ever.
  [[noreturn]] void Run();
  // One task poll: announces the capacities, starts a collector on the event
  // loop for every new task of an executed kind, and drops ids the server no
  // longer lists.
  void getTask();
  // A call context for the task server holding only "x-md-global-client".
  rpc::CallContext newContext() const;

  // The collectors, each the coroutine that the poll starts on the event
  // loop with the task's id and record (kept by the coroutine itself).
  //
  // The comment collector of a "dynamic_reply" task: the main list and the
  // sub-replies of every root that announces any, then the upload
  // (dynamic.h).
  loop::Awaitable<void> execDynamicTask(std::string task_id, private_::DynamicReplyTask task);
  // The space dynamic collector of a "space_dynamic" task: reserves an
  // access-key-verified account (waiting for one as long as it takes), pages
  // through the user's space over the app API one call per tick as that
  // account, reads a failed page from the web API instead, and stops at the
  // last page or at the first tick after four failed app-API calls in a row;
  // then releases the account and uploads one record per dynamic (space.h).
  loop::Awaitable<void> execSpaceDynamicTask(std::string task_id, private_::SpaceDynamicTask task);
  // The decoration list of a "grab_list" task: every page of the user's
  // decorations, a failing page asked for again after
  // `Timing::grab_list_retry` for as long as it fails, then the upload
  // (grab_list.h).
  loop::Awaitable<void> execGrabListTask(std::string task_id, private_::GrabListTask task);
  // The rank recorder of a "new_rank" task: from shortly before the sale time
  // it reads the item's rank once per tick, records each serial number at
  // its first sighting and looks its buyer up, and stops at the fourth
  // failed read or when the window is over; then it waits for its look-ups
  // until all have ended or `Timing::rank_lookup_grace` has passed with no
  // search answered (those still unfinished then are given up, their buyers 0),
  // writes the number of records on standard output and uploads them sorted
  // by number. Its look-ups run side by side, at most kLookupsInFlight
  // (suit.h) at once, and never wait for another recorder's (new_rank.h).
  loop::Awaitable<void> execNewRankTask(std::string task_id, private_::NewRankTask task);
  // The one-off rank read of an "old_rank" task: one read, the numbers the
  // task does not know yet with their buyers looked up in order until all
  // have ended or `Timing::rank_lookup_grace` has passed with no search
  // answered (those not looked up by then get 0); a failed read uploads an
  // empty list (old_rank.h).
  loop::Awaitable<void> execOldRankTask(std::string task_id, private_::OldRankTask task);

  // Result uploads, one per executed task kind (upload.h). Each sends while
  // the task id is in progress, retries a failed attempt after
  // `Timing::upload_retry`, and on success takes the id out of the set
  // (except the one-off rank read, whose id the poll drops); it ends once
  // the upload succeeded or the id left the set.
  loop::Awaitable<void> uploadNewRankResult(std::string task_id, private_::NewRankTask task,
                                            std::vector<private_::SuitOwner> owners);
  loop::Awaitable<void> uploadOldRankResult(std::string task_id, private_::OldRankTask task,
                                            std::vector<private_::SuitOwner> owners);
  loop::Awaitable<void> uploadGrabListResult(std::string task_id, private_::GrabListTask task,
                                             std::vector<private_::SuitOwner> owners);
  loop::Awaitable<void> uploadDynamicResult(std::string task_id, private_::DynamicReplyTask task,
                                            std::vector<private_::DynamicResultStyle> replies);
  loop::Awaitable<void> uploadSpaceDynamicResult(std::string task_id, private_::SpaceDynamicTask task,
                                                 std::vector<private_::SpaceDynamic> posts);

 private:
  friend std::unique_ptr<Task> NewTask(const std::vector<Option>& options, const bili::ConnectionOptions& app_api,
                                       loop::Clock& loop_clock, concurrency::Spawner* loop_spawner);
  friend Option WithLogger(logger::Logger*);
  friend Option WithRequest(request::Request*);
  friend Option WithConfig(const config::Config*);
  friend Option WithClient(private_::PrivateClient*);
  friend Option WithConnection(rpc::Connection);
  friend Option WithAccountPool(account::Account*);
  // Tests reach the engine's inner parts through this (task_test_peer.h in
  // the tests): its durations, in-progress set, loops and scheduler.
  friend class TaskTestPeer;

  Task();

  // Runs the scheduler's loop on a thread of its own and on `clock`, for
  // tests; the scheduler stops with the Task. Its threads come from
  // `spawner` when given (a test's refusals), else from the engine's own;
  // the Task, as it goes, waits until every thread of `spawner` has
  // returned. `clock` and `spawner` must outlive the Task. The spawner's
  // error when the system refuses the loop's thread.
  [[nodiscard]] absl::Status Start(scheduler::Clock& clock, concurrency::Spawner* spawner);
  // Makes the scheduler on `clock`, its threads from `spawner`, and adds its
  // three jobs, each with an error entry for its refused threads and one
  // for its schedule finding no next firing.
  void addJobs(scheduler::Clock& clock, concurrency::Spawner& spawner);
  // An event loop with its completion queue, the uploads of its tasks and
  // the number of collectors the poll started on it that have not ended.
  struct Lane {
    Completions completions;
    std::unique_ptr<loop::Loop> loop;
    std::unique_ptr<Uploads> uploads;
    std::atomic<size_t> collectors{0};
  };
  // The lane whose loop runs the calling task; the first on any other
  // thread.
  Lane& lane();
  // The lane for a new collector, leaving out `refused` (lanes whose loop's
  // thread was refused in this poll): the first with fewer than kLaneRoom
  // collectors, else the one with the fewest; null when every lane is
  // refused. A full lane's thread runs, so once the lanes with room have
  // been refused, the task goes past a running lane's room.
  Lane* laneForNewTask(const absl::flat_hash_set<const Lane*>& refused);
  // The lanes whose loop's thread was refused in one poll, and the last
  // refusal.
  struct LaneRefusals {
    absl::flat_hash_set<const Lane*> lanes;
    absl::Status last;
  };
  // Starts `collector`, that of `style`, on the lane for it; a lane whose
  // thread is refused joins `refused` and the next lane is tried with the
  // collector made anew. The last refusal when no lane could take it (or
  // FailedPrecondition once the loops stop).
  absl::Status startCollector(const private_::TaskStyle& style, loop::Awaitable<void> collector, LaneRefusals& refused);

  // The collector of the task, to start on an event loop; nothing for a
  // kind that the worker does not run.
  std::optional<loop::Awaitable<void>> collectorOf(const private_::TaskStyle& style);
  // The hourly checks of the account pool. The cookie job also settles the
  // web-API client's account (see task.cc).
  void cookieJob();
  void accessKeyJob();

  logger::Logger* log_ = nullptr;
  const config::Config* conf_ = nullptr;
  rpc::Connection conn_;
  // The web-API client shared by all collectors.
  request::Request* request_ = nullptr;
  private_::PrivateClient* client_ = nullptr;
  // Where the app-API connections go: those of the two clients below and
  // the access-key check's own.
  bili::ConnectionOptions appApi_;
  // App-API connections of the dynamic-feed and comment clients.
  rpc::Connection dynamicConn_;
  rpc::Connection replyConn_;
  // The dynamic-feed client over `dynamicConn_`.
  std::unique_ptr<bilibili::app::dynamic::v2::DynamicClient> dynamicClient_;
  // The comment client over `replyConn_`.
  std::unique_ptr<bilibili::main::community::reply::v1::ReplyClient> replyClient_;
  InProgress processingTask_;
  account::Account* accountPool_ = nullptr;

  Timing timing_;
  // The app-API call contexts of the collectors, made once per account.
  std::unique_ptr<bili::CallContexts> contexts_;
  // Starts the event loops' threads and, unless a test gives a spawner of
  // its own, the scheduler's threads.
  concurrency::Spawner spawner_;
  // Where the scheduler's threads come from: `spawner_`, or a test's.
  concurrency::Spawner* schedulerSpawner_ = &spawner_;
  // Run the collectors, their look-ups and the uploads; kLanes of them, a
  // loop's thread started with its first task and gone with its last.
  std::vector<std::unique_ptr<Lane>> lanes_;
  // When the poll last logged a loop's refused thread that held no task
  // back, on the loops' clock; only the poll touches it.
  std::optional<loop::Clock::Steady::time_point> laneRefusalLogged_;
  std::unique_ptr<scheduler::Scheduler> scheduler_;
};

// Builds the engine from the options, in order, and opens the two app-API
// connections; a connection that cannot be opened is fatal. `app_api` points
// the app-API connections, the access-key check's included, elsewhere in
// tests, `loop_clock` is the clock of every tick, pause and retry of the
// collectors, and the event loops' threads come from `loop_spawner` when
// given (a test's refusals), else from the engine's own; both must outlive
// the engine.
std::unique_ptr<Task> NewTask(const std::vector<Option>& options, const bili::ConnectionOptions& app_api = {},
                              loop::Clock& loop_clock = loop::SystemClock(),
                              concurrency::Spawner* loop_spawner = nullptr);

}  // namespace task

#endif  // APP_CLIENT_TASK_TASK_H_
