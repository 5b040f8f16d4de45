// The dynamic comment collector (dynamic.h).
#include "app/client/task/dynamic.h"

#include <iterator>
#include <utility>

#include "absl/strings/str_cat.h"
#include "app/client/task/bili/call.h"
#include "app/client/task/task.h"
#include "module/loop/ticker.h"
#include "proto/support/timestamp.h"

namespace task {
namespace {

namespace reply = bilibili::main::community::reply::v1;
using Clock = std::chrono::system_clock;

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
// The number of ids RootQueue keeps in its queue. Further announced roots go to its waiting list,
// so the main list never blocks on a slow sub-reply list.
constexpr size_t kRootQueueRoom = 10000;

// The main list's paging offset as JSON, members in order.
constexpr int64_t kOffsetType = 3;
// Together with kOffsetType, these are the fixed members of every offset; only the cursor changes
// from page to page.
constexpr int64_t kOffsetDirection = 1;

// The comment record of one comment of the task's dynamic, observed at the
// tick `observed`.
private_::DynamicResultStyle Record(const reply::ReplyInfo& info, const private_::DynamicReplyTask& task,
                                    Clock::time_point observed) {
  private_::DynamicResultStyle style;
  private_::DynamicReply& record = *style.mutable_dynamic_reply();
  // The record carries the task's dynamic id and oid, even when comment_id_ (the area actually
  // read) is the dynamic id.
  record.set_dynamic_id(task.dynamic_id());
  record.set_oid(task.oid());
  record.set_reply_id(info.id());
  record.set_type(info.type());
  record.set_mid(info.mid());
  record.set_up_mid(task.mid());
  record.set_ctime(info.ctime());
  record.set_like(info.like());
  // trimSpace turns NUL bytes in the name and the content into spaces.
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

}  // namespace

// Replaces each NUL byte with a space and leaves every other byte, and the length, as they are;
// nothing is trimmed.
std::string trimSpace(std::string text) {
  for (char& c : text) {
    if (c == '\0') c = ' ';
  }
  return text;
}

// For example, cursor 0 gives the offset text {"type":3,"direction":1,"Data":{"cursor":0}}.
bilibili::pagination::FeedPagination pagination(int64_t cursor) {
  const Offset offset{kOffsetType, kOffsetDirection, {cursor}};
  bilibili::pagination::FeedPagination page;
  page.set_offset(absl::StrCat("{\"type\":", offset.Type, ",\"direction\":", offset.Direction,
                               ",\"Data\":{\"cursor\":", offset.Data.Cursor, "}}"));
  return page;
}

void RootQueue::Put(int64_t id) {
  if (closed_) return;
  // An id goes straight into ids_ only while nothing waits, so order is kept: once one id waits,
  // every later one waits behind it. The taker is woken on each Put, whether it is waiting or not.
  if (ids_.size() < room_ && waiting_.empty()) {
    ids_.push_back(id);
  } else {
    waiting_.push_back(id);
  }
  taker_.Wake();
}

// While waiting_ is non-empty, ids_ is full, because each Take moves one waiting id up. So an
// empty ids_ means both lists are drained. A closed queue still hands out all the ids it holds
// before giving nullopt.
loop::Awaitable<std::optional<int64_t>> RootQueue::Take() {
  while (!closed_ && ids_.empty()) co_await taker_.Wait();
  if (ids_.empty()) co_return std::nullopt;
  const int64_t id = ids_.front();
  ids_.pop_front();
  if (!waiting_.empty()) {
    ids_.push_back(waiting_.front());
    waiting_.pop_front();
  }
  co_return id;
}

// Close wakes the taker, so a Take that is waiting rechecks and ends once the queue is empty.
void RootQueue::Close() {
  closed_ = true;
  taker_.Wake();
}

// If comment_type is 17, the lists read the area of the dynamic's own id; otherwise they read the
// area of the oid.
DynamicCollector::DynamicCollector(CommentWork work, std::string task_id, private_::DynamicReplyTask task)
    : work_(work),
      task_id_(std::move(task_id)),
      task_(std::move(task)),
      comment_id_(task_.comment_type() == kDynamicCommentType ? task_.dynamic_id() : task_.oid()),
      roots_(work_.loop, kRootQueueRoom),
      waiter_(work_.loop) {}

// CommentWork is built from this task's lane. The collector lives in this coroutine's frame until
// Run returns, as Run requires.
loop::Awaitable<void> Task::execDynamicTask(std::string task_id, private_::DynamicReplyTask task) {
  Lane& lane = this->lane();
  CommentWork work{*log_,         *lane.loop,    lane.completions.queue(), *accountPool_, *contexts_,
                   *replyClient_, *lane.uploads, timing_.comment_tick};
  DynamicCollector collector(work, std::move(task_id), std::move(task));
  co_await collector.Run();
}

loop::Awaitable<void> DynamicCollector::Run() {
  work_.log.Info(kDynamicTaskStart,
                 logger::Data({"task_id", task_id_, "mid", task_.mid(), "uname", task_.uname(), "dynamic_id",
                               task_.dynamic_id(), "oid", task_.oid(), "type", task_.comment_type()}));
  // The sub-reply list runs as a task of its own beside the main list.
  absl::Status started = work_.loop.Spawn(detailListTask());
  if (started.ok()) {
    co_await mainListReply();
    // Every announced root was counted before the main list ended, so this
    // wait covers them all.
    while (roots_open_ > 0) co_await waiter_.Wait();
    // Every root is done by now, so closing only makes the sub-reply list's next Take give nullopt
    // and end.
    roots_.Close();
    while (!details_ended_) co_await waiter_.Wait();
  } else {
    // Refused its second task, the collector takes the sub-replies of every
    // announced root itself once the main list is done.
    work_.log.Error(std::string(started.message()), logger::Data({"task_id", task_id_}));
    // roots_open_ is still counted, but nothing waits on it here. The queue is closed first, so
    // detailListReply ends once it has taken every root instead of waiting forever.
    co_await mainListReply();
    roots_.Close();
    co_await detailListReply();
  }

  // Main-list records come first, then sub-replies. Both vectors are left empty.
  std::vector<private_::DynamicResultStyle> records = std::move(main_records_);
  records.insert(records.end(), std::make_move_iterator(sub_records_.begin()),
                 std::make_move_iterator(sub_records_.end()));
  sub_records_ = {};
  co_await work_.uploads.uploadDynamicResult(task_id_, task_, std::move(records));
}

loop::Awaitable<void> DynamicCollector::mainListReply() {
  const auto start = work_.loop.clock().Now();
  loop::Ticker ticker(work_.loop, work_.tick);
  // With equal ids, no call is made and nothing is announced; Run still goes on and uploads an
  // empty list.
  if (task_.dynamic_id() == task_.oid()) {
    work_.log.Warn(kSameIds,
                   logger::Data({"dynamic_id", task_.dynamic_id(), "oid", task_.oid(), "type", task_.comment_type()}));
    co_return;
  }

  int64_t cursor = 0;
  int failures = 0;
  // Each pass makes one call on the ticker's tick, and the loop ends when the ticker gives no
  // tick. A failed page is retried with the same cursor.
  while (std::optional<Clock::time_point> tick = co_await ticker.Next()) {
    reply::MainListReq request;
    request.set_oid(comment_id_);
    request.set_type(task_.comment_type());
    request.set_mode(kListMode);
    *request.mutable_pagination() = pagination(cursor);
    absl::StatusOr<rpc::Decoded<reply::MainListReply>> page =
        co_await bili::CallAs(work_.loop, work_.contexts, work_.pool.RandomCookies(), work_.reply,
                              &reply::ReplyClient::MainList, work_.queue, request);
    if (!page.ok()) {
      work_.log.Error(std::string(page.status().message()),
                      logger::Data({"dynamic_id", task_.dynamic_id(), "comment_id", comment_id_, "oid", task_.oid(),
                                    "type", task_.comment_type()}));
      // This message stops the list at once, however many failures came before.
      if (rpc::GrpcMessage(page.status()) == kStopStatusMessage) break;
      // failures is never reset by a success, so it counts over the whole list. With counts 0 to 3
      // the call is retried; the fourth failure ends the list.
      if (failures >= kFailuresBeforeStop) break;
      ++failures;
      continue;  // the same cursor at the next tick
    }

    work_.log.Debug(kMainListPage, logger::Data({"dynamic_id", task_.dynamic_id(), "oid", task_.oid(), "type",
                                                 task_.comment_type(), "cursor", cursor}));
    for (const reply::ReplyInfo& info : (*page)->replies()) {
      main_records_.push_back(Record(info, task_, *tick));
      // A root is counted open before it is put, so by the time the main list returns, Run's wait
      // on roots_open_ covers every root.
      if (!info.reply_control().sub_reply_entry_text().empty()) {
        // Handing over never waits, so a busy sub-reply list never holds up
        // the main list.
        ++roots_open_;
        roots_.Put(info.id());
      }
    }
    if ((*page)->cursor().isend()) break;
    cursor = (*page)->cursor().next();
    // A next cursor of 0 would fetch the first page again, so it ends the list like isend.
    if (cursor == 0) break;
  }

  work_.log.Info(kMainListDone,
                 logger::Data({"dynamic_id", task_.dynamic_id(), "oid", task_.oid(), "type", task_.comment_type(),
                               "comments", static_cast<int64_t>(main_records_.size()), "duration",
                               logger::DurationText(work_.loop.clock().Now() - start)}));
}

// details_ended_ and the wake let Run continue only once this task has stopped touching the
// collector, before Run moves the records and the collector goes away.
loop::Awaitable<void> DynamicCollector::detailListTask() {
  co_await detailListReply();
  details_ended_ = true;
  waiter_.Wake();
}

loop::Awaitable<void> DynamicCollector::detailListReply() {
  const auto start = work_.loop.clock().Now();
  while (std::optional<int64_t> root = co_await roots_.Take()) {
    // Each root gets its own ticker, starts from an empty offset (its first page) and has its own
    // failure count.
    loop::Ticker ticker(work_.loop, work_.tick);
    std::string offset;
    int failures = 0;
    while (std::optional<Clock::time_point> tick = co_await ticker.Next()) {
      reply::DetailListReq request;
      request.set_oid(comment_id_);
      request.set_type(task_.comment_type());
      request.set_root(*root);
      request.set_mode(kListMode);
      request.mutable_pagination()->set_offset(offset);
      absl::StatusOr<rpc::Decoded<reply::DetailListReply>> page =
          co_await bili::CallAs(work_.loop, work_.contexts, work_.pool.RandomCookies(), work_.reply,
                                &reply::ReplyClient::DetailList, work_.queue, request);
      const logger::Fields fields =
          logger::Data({"dynamic_id", task_.dynamic_id(), "oid", task_.oid(), "comment_id", comment_id_, "type",
                        task_.comment_type(), "root", *root, "offset", offset});
      // Every attempt is logged at debug level, a failed one included, with the offset it asked
      // for.
      work_.log.Debug(kDetailListPage, fields);
      if (!page.ok()) {
        work_.log.Error(std::string(page.status().message()), fields);
        // After its fourth failure a root is given up; it still counts as done below.
        if (failures >= kFailuresBeforeStop) break;
        ++failures;
        continue;
      }
      for (const reply::ReplyInfo& info : (*page)->root().replies()) {
        sub_records_.push_back(Record(info, task_, *tick));
      }
      // An empty next offset ends the root just as isend does, since sending it would ask for the
      // first page again.
      if ((*page)->cursor().isend() || (*page)->pagination_reply().next_offset().empty()) break;
      offset = (*page)->pagination_reply().next_offset();
    }
    // Run only waits for zero. The wake is harmless in the fallback path, where nothing waits.
    if (--roots_open_ == 0) waiter_.Wake();
  }

  work_.log.Info(kDetailListDone,
                 logger::Data({"dynamic_id", task_.dynamic_id(), "oid", task_.oid(), "type", task_.comment_type(),
                               "comments", static_cast<int64_t>(sub_records_.size()), "duration",
                               logger::DurationText(work_.loop.clock().Now() - start)}));
}

}  // namespace task
