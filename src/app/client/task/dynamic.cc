// The dynamic comment collector: every comment under one posted dynamic, and
// the sub-replies under each comment that announces any, from the app API's
// comment service, uploaded as one list of comment records.
//
// Two workers run side by side, each paced by its own ticker: the main list
// pages through the comments and announces the roots that have sub-replies;
// the sub-reply worker takes the announced roots one at a time and pages
// through each root's sub-replies.
#include <deque>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "app/client/task/bili/client.h"
#include "app/client/task/bili/metadata.h"
#include "app/client/task/task.h"
#include "module/concurrency/ticker.h"
#include "module/concurrency/wait_group.h"
#include "proto/support/timestamp.h"

namespace task {
namespace {

namespace reply = bilibili::main::community::reply::v1;
using Clock = std::chrono::system_clock;

constexpr char kMainListMethod[] = "/bilibili.main.community.reply.v1.Reply/MainList";
constexpr char kDetailListMethod[] = "/bilibili.main.community.reply.v1.Reply/DetailList";

constexpr char kDynamicTaskStart[] = "执行动态任务";
constexpr char kSameIds[] = "动态ID与评论ID相同, 无法抓取评论";
constexpr char kMainListPage[] = "抓取评论中...";
constexpr char kMainListDone[] = "抓取评论完成";
constexpr char kDetailListPage[] = "抓取评论回复中...";
constexpr char kDetailListDone[] = "抓取评论回复完成";

// The status message on which the main list stops at once.
constexpr char kStopStatusMessage[] = "12061";
// Comments of a dynamic of this type live in the area named by the dynamic's
// own id.
constexpr int64_t kDynamicCommentType = 17;
// List order by time.
constexpr int64_t kListMode = 2;
// A list stops once this many failures have gone before: at its fourth.
constexpr int kFailuresBeforeStop = 3;
constexpr size_t kRootQueueRoom = 10000;

// The main list's paging offset as JSON, members in order.
constexpr int64_t kOffsetType = 3;
constexpr int64_t kOffsetDirection = 1;

// Ids of announced root comments, from the main list to the sub-reply
// worker, in the order announced. `Put` never blocks: ids beyond the queue's
// room wait in the collector's own memory, in order, and move up as the
// sub-reply worker takes ids. `Take` waits until an id comes, and gives
// nothing once the queue is closed and empty.
class RootQueue {
 public:
  explicit RootQueue(size_t room) : room_(room) {}

  void Put(int64_t id) {
    absl::MutexLock lock(&mu_);
    if (closed_) return;
    if (ids_.size() < room_ && waiting_.empty()) {
      ids_.push_back(id);
    } else {
      waiting_.push_back(id);
    }
  }

  std::optional<int64_t> Take() {
    absl::MutexLock lock(&mu_);
    auto ready = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return closed_ || !ids_.empty(); };
    mu_.Await(absl::Condition(&ready));
    if (ids_.empty()) return std::nullopt;
    int64_t id = ids_.front();
    ids_.pop_front();
    if (!waiting_.empty()) {
      ids_.push_back(waiting_.front());
      waiting_.pop_front();
    }
    return id;
  }

  void Close() {
    absl::MutexLock lock(&mu_);
    closed_ = true;
  }

 private:
  const size_t room_;
  absl::Mutex mu_;
  std::deque<int64_t> ids_ ABSL_GUARDED_BY(mu_);
  std::deque<int64_t> waiting_ ABSL_GUARDED_BY(mu_);  // beyond the room
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
};

// The comment record of one comment of the task's dynamic, observed at the
// tick `observed`.
private_::DynamicResultStyle Record(const reply::ReplyInfo& info, const private_::DynamicReplyTask& task,
                                    Clock::time_point observed) {
  private_::DynamicResultStyle style;
  private_::DynamicReply& record = *style.mutable_dynamic_reply();
  record.set_dynamic_id(task.dynamic_id());
  record.set_oid(task.oid());
  record.set_reply_id(info.id());
  record.set_type(info.type());
  record.set_mid(info.mid());
  record.set_up_mid(task.mid());
  record.set_ctime(info.ctime());
  record.set_like(info.like());
  record.set_uname(trimSpace(info.member().name()));
  record.set_content(trimSpace(info.content().message()));
  record.set_location(info.reply_control().location());
  record.set_face(info.member().face());
  record.set_nft_face(info.member().has_nft_interaction());
  record.set_up_like(info.reply_control().up_like());
  record.set_root(info.root());
  record.set_parent(info.parent());
  record.set_dialog(info.dialog());
  *record.mutable_time() = schema::TimestampOf(observed);
  return style;
}

// One call of the comment service with a new call context for the pool's
// pick of an account. A context that cannot be built fails the call.
template <class Request, class Response>
absl::StatusOr<Response> CallReply(account::Account& pool, logger::Logger& log, const rpc::Connection& connection,
                                   std::string_view method,
                                   grpc::Status (reply::Reply::Stub::*method_of)(grpc::ClientContext*, const Request&,
                                                                                 Response*),
                                   reply::Reply::Stub& stub, const Request& request) {
  absl::StatusOr<rpc::CallContext> context = bili::NewBiliContext(pool.RandomCookies(), log);
  if (!context.ok()) return context.status();
  return rpc::Call(connection, method, method_of, stub, *context, request);
}

}  // namespace

// What the collector and its sub-reply worker share. The main-list records
// are written only by the main list (the collector's own thread), the
// sub-reply records only by the sub-reply worker; the collector takes both
// once the worker has ended.
struct Task::DynamicRun {
  DynamicRun(std::string id, private_::DynamicReplyTask t)
      : task_id(std::move(id)),
        task(std::move(t)),
        comment_id(task.comment_type() == kDynamicCommentType ? task.dynamic_id() : task.oid()) {}

  const std::string task_id;
  const private_::DynamicReplyTask task;
  // The comment area that the lists read; the records carry the task's oid.
  const int64_t comment_id;
  RootQueue roots{kRootQueueRoom};
  concurrency::WaitGroup sub_wait;     // announced roots not yet finished
  concurrency::WaitGroup worker_wait;  // 1 while the sub-reply worker runs
  std::vector<private_::DynamicResultStyle> main_records;
  std::vector<private_::DynamicResultStyle> sub_records;
};

std::string trimSpace(std::string text) {
  for (char& c : text) {
    if (c == '\0') c = ' ';
  }
  return text;
}

bilibili::pagination::FeedPagination pagination(int64_t cursor) {
  const Offset offset{kOffsetType, kOffsetDirection, {cursor}};
  bilibili::pagination::FeedPagination page;
  page.set_offset(absl::StrCat("{\"type\":", offset.Type, ",\"direction\":", offset.Direction,
                               ",\"Data\":{\"cursor\":", offset.Data.Cursor, "}}"));
  return page;
}

void Task::execDynamicTask(const std::string& task_id, const private_::DynamicReplyTask& task) {
  log_->Info(kDynamicTaskStart,
             logger::Data({"task_id", task_id, "mid", task.mid(), "uname", task.uname(), "dynamic_id",
                           task.dynamic_id(), "oid", task.oid(), "type", task.comment_type()}));
  auto run = std::make_shared<DynamicRun>(task_id, task);
  // The main list runs on this thread, the sub-reply worker on its own.
  run->worker_wait.Add(1);
  absl::Status started = spawner_.Spawn([this, run] {
    detailListReply(run);
    run->worker_wait.Done();
  });
  if (started.ok()) {
    mainListReply(run);
    // Every announced root was counted before the main list ended, so this
    // wait covers them all.
    run->sub_wait.Wait();
    run->roots.Close();
  } else {
    // Refused a second thread, the collector takes the sub-replies of every
    // announced root itself once the main list is done.
    log_->Error(std::string(started.message()), logger::Data({"task_id", task_id}));
    run->worker_wait.Done();
    mainListReply(run);
    run->roots.Close();
    detailListReply(run);
  }
  run->worker_wait.Wait();

  std::vector<private_::DynamicResultStyle> records = std::move(run->main_records);
  records.insert(records.end(), std::make_move_iterator(run->sub_records.begin()),
                 std::make_move_iterator(run->sub_records.end()));
  run->sub_records = {};
  uploadDynamicResult(task_id, task, std::move(records));
}

void Task::mainListReply(std::shared_ptr<DynamicRun> run) {
  const auto start = std::chrono::steady_clock::now();
  concurrency::Ticker ticker(timing_.comment_tick);
  const private_::DynamicReplyTask& task = run->task;
  if (task.dynamic_id() == task.oid()) {
    log_->Warn(kSameIds,
               logger::Data({"dynamic_id", task.dynamic_id(), "oid", task.oid(), "type", task.comment_type()}));
    ticker.Stop();
    return;
  }

  int64_t cursor = 0;
  int failures = 0;
  while (std::optional<Clock::time_point> tick = ticker.Wait()) {
    reply::MainListReq request;
    request.set_oid(run->comment_id);
    request.set_type(task.comment_type());
    request.set_mode(kListMode);
    *request.mutable_pagination() = pagination(cursor);
    absl::StatusOr<reply::MainListReply> page = CallReply(*accountPool_, *log_, replyConn_, kMainListMethod,
                                                          &reply::Reply::Stub::MainList, *replyClient_, request);
    if (!page.ok()) {
      log_->Error(std::string(page.status().message()),
                  logger::Data({"dynamic_id", task.dynamic_id(), "comment_id", run->comment_id, "oid", task.oid(),
                                "type", task.comment_type()}));
      if (rpc::GrpcMessage(page.status()) == kStopStatusMessage) break;
      if (failures >= kFailuresBeforeStop) break;
      ++failures;
      continue;  // the same cursor at the next tick
    }

    log_->Debug(kMainListPage, logger::Data({"dynamic_id", task.dynamic_id(), "oid", task.oid(), "type",
                                             task.comment_type(), "cursor", cursor}));
    for (const reply::ReplyInfo& info : page->replies()) {
      run->main_records.push_back(Record(info, task, *tick));
      if (!info.reply_control().sub_reply_entry_text().empty()) {
        // Handing over never blocks, so a busy sub-reply worker never
        // holds up the main list.
        run->sub_wait.Add(1);
        run->roots.Put(info.id());
      }
    }
    if (page->cursor().isend()) break;
    cursor = page->cursor().next();
    if (cursor == 0) break;
  }

  log_->Info(kMainListDone,
             logger::Data({"dynamic_id", task.dynamic_id(), "oid", task.oid(), "type", task.comment_type(), "comments",
                           static_cast<int64_t>(run->main_records.size()), "duration",
                           logger::DurationText(std::chrono::steady_clock::now() - start)}));
  ticker.Stop();
}

void Task::detailListReply(std::shared_ptr<DynamicRun> run) {
  const auto start = std::chrono::steady_clock::now();
  const private_::DynamicReplyTask& task = run->task;
  while (std::optional<int64_t> root = run->roots.Take()) {
    concurrency::Ticker ticker(timing_.comment_tick);
    std::string offset;
    int failures = 0;
    while (std::optional<Clock::time_point> tick = ticker.Wait()) {
      reply::DetailListReq request;
      request.set_oid(run->comment_id);
      request.set_type(task.comment_type());
      request.set_root(*root);
      request.set_mode(kListMode);
      request.mutable_pagination()->set_offset(offset);
      absl::StatusOr<reply::DetailListReply> page = CallReply(*accountPool_, *log_, replyConn_, kDetailListMethod,
                                                              &reply::Reply::Stub::DetailList, *replyClient_, request);
      const logger::Fields fields =
          logger::Data({"dynamic_id", task.dynamic_id(), "oid", task.oid(), "comment_id", run->comment_id, "type",
                        task.comment_type(), "root", *root, "offset", offset});
      log_->Debug(kDetailListPage, fields);
      if (!page.ok()) {
        log_->Error(std::string(page.status().message()), fields);
        if (failures >= kFailuresBeforeStop) break;
        ++failures;
        continue;
      }
      for (const reply::ReplyInfo& info : page->root().replies()) {
        run->sub_records.push_back(Record(info, task, *tick));
      }
      if (page->cursor().isend() || page->pagination_reply().next_offset().empty()) break;
      offset = page->pagination_reply().next_offset();
    }
    ticker.Stop();
    run->sub_wait.Done();
  }

  log_->Info(kDetailListDone,
             logger::Data({"dynamic_id", task.dynamic_id(), "oid", task.oid(), "type", task.comment_type(), "comments",
                           static_cast<int64_t>(run->sub_records.size()), "duration",
                           logger::DurationText(std::chrono::steady_clock::now() - start)}));
}

}  // namespace task
