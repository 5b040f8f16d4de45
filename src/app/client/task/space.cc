// The space dynamic collector (space.h).
#include "app/client/task/space.h"

#include <cstdio>
#include <optional>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "app/client/task/bili/call.h"
#include "app/client/task/task.h"
#include "module/loop/ticker.h"
#include "module/request/url.h"
#include "proto/support/timestamp.h"

namespace task {
namespace {

namespace dynamic = bilibili::app::dynamic::v2;
using Clock = std::chrono::system_clock;

// Fixed log messages; each entry's fields are added where it is written.
constexpr char kSpaceTaskStart[] = "开始抓取用户动态";
constexpr char kApplyAccount[] = "尝试从账号池中获取账号";
constexpr char kAccountApplied[] = "从账号池中获取账号成功";
constexpr char kPageFetched[] = "抓取到动态";
constexpr char kSpaceRequestFailed[] = "请求失败";
constexpr char kNewCommentType[] = "获取到新的动态类型";

// The space page as the app's own space view asks for it.
constexpr int64_t kPlayerQn = 32;
constexpr int64_t kPlayerFnval = 976;
constexpr int32_t kLocalTime = 8;
constexpr char kFrom[] = "space";

// The paging goes on after this many failed app-API calls in a row, and
// stops at the first tick after one more.
constexpr int kFailuresTolerated = 3;

// The comment-area type of a dynamic type, learnt once per type for the
// whole process; starts with the types known beforehand.
class CommentTypes {
 public:
  // Find and Store both take mu_, because the cache is shared by tasks on every loop's thread;
  // Find copies the value out under the lock.
  std::optional<int64_t> Find(int64_t dynamic_type) {
    absl::MutexLock lock(&mu_);
    auto it = types_.find(dynamic_type);
    if (it == types_.end()) return std::nullopt;
    return it->second;
  }
  // Store overwrites, so two tasks that learn the same type both write and the later value stays.
  void Store(int64_t dynamic_type, int64_t comment_type) {
    absl::MutexLock lock(&mu_);
    types_[dynamic_type] = comment_type;
  }

 private:
  absl::Mutex mu_;
  // The seeded pairs map a dynamic type to a comment type. Any other type costs one web-API detail
  // call the first time the process meets it.
  absl::flat_hash_map<int64_t, int64_t> types_ ABSL_GUARDED_BY(mu_) = {
      {0, 0}, {1, 17}, {2, 11}, {4, 17}, {8, 1}, {64, 12}, {256, 14}, {2048, 17}, {2049, 17}, {4305, 17}, {4308, 17},
  };
};

// Built at start-up with the other statics, before any task runs.
CommentTypes commentType;

// One line on standard error for an app-API item whose id is not a number.
void WriteIdError(const std::string& text) {
  // Written straight to stderr, not to the task log, as one write followed by a flush so the line
  // shows at once.
  const std::string line = absl::StrCat("ERROR msg=", text, "\n");
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

// The collector is built with this lane's loop and completion queue, so its app-API calls end on
// the same lane. It lives in this frame until Run returns.
loop::Awaitable<void> Task::execSpaceDynamicTask(std::string task_id, private_::SpaceDynamicTask task) {
  Lane& lane = this->lane();
  SpaceWork work{*log_,
                 *lane.loop,
                 lane.completions.queue(),
                 *accountPool_,
                 *contexts_,
                 *dynamicClient_,
                 *request_,
                 *lane.uploads,
                 timing_.space_tick,
                 timing_.space_account_retry};
  SpaceCollector collector(work, std::move(task_id), std::move(task));
  co_await collector.Run();
}

SpaceCollector::SpaceCollector(SpaceWork work, std::string task_id, private_::SpaceDynamicTask task)
    : work_(work), task_id_(std::move(task_id)), task_(std::move(task)) {}

loop::Awaitable<void> SpaceCollector::Run() {
  work_.log.Info(kSpaceTaskStart, logger::Data({"task_id", task_id_, "mid", task_.mid()}));
  // The ticker paces the paging: each loop pass waits for one tick and makes at most one app-API
  // call.
  loop::Ticker ticker(work_.loop, work_.tick);

  const config::Account* account = nullptr;
  for (;;) {
    // Retries every account_retry until an account is reserved; the paging cannot start without
    // one.
    auto [record, ok] = work_.pool.ApplyDynSpaceAccount();
    work_.log.Debug(kApplyAccount);
    if (ok) {
      account = record;
      break;
    }
    // A stopped engine ends the wait; nothing was reserved.
    if (!co_await work_.loop.SleepFor(work_.account_retry)) co_return;
  }
  // The mid is copied before paging because the pool is told it once the paging has ended.
  const std::string account_mid = account->Cookies.DedeUserID;
  work_.log.Debug(kAccountApplied, logger::Data({"mid", account_mid}));

  // An empty offset with page 1 asks for the newest page; each app-API success moves both on.
  std::string history_offset;
  int64_t page = 1;
  int errors = 0;
  // When the ticker gives no more ticks, the loop ends and what was collected is still uploaded.
  while (std::optional<Clock::time_point> tick = co_await ticker.Next()) {
    // `errors` counts failed calls in a row. With a tolerance of 3, failures one to three go on;
    // after the fourth, errors is 4 and the next tick breaks.
    if (errors > kFailuresTolerated) break;

    dynamic::DynSpaceReq request;
    request.set_host_uid(task_.mid());
    request.set_history_offset(history_offset);
    request.mutable_player_args()->set_qn(kPlayerQn);
    request.mutable_player_args()->set_fnval(kPlayerFnval);
    request.set_local_time(kLocalTime);
    request.set_page(page);
    request.set_from(kFrom);
    // The call is made as the reserved account and ends on work_.queue.
    absl::StatusOr<rpc::Decoded<dynamic::DynSpaceRsp>> reply = co_await bili::CallAs(
        work_.loop, work_.contexts, *account, work_.dynamic, &dynamic::DynamicClient::DynSpace, work_.queue, request);

    if (!reply.ok()) {
      work_.log.Error(std::string(reply.status().message()),
                      logger::Data({"mid", task_.mid(), "history_offset", history_offset, "error_count",
                                    static_cast<int64_t>(errors)}));
      // A failed app-API page is fetched from the web API at the same offset instead. Its last id
      // becomes the next offset, or the offset stays when that also fails. `page` is not advanced,
      // and `errors` grows either way.
      history_offset = (co_await tryToGetDynamicFromHttp(history_offset, *tick)).first;
      ++errors;
      continue;
    }

    // Records are appended before the has_more check, so the items of the final page are kept.
    const std::string last = co_await getDynamicFromGrpcResult(history_offset, **reply, *tick);
    // On the last page the loop ends here, before the log entry and the reset of `errors`.
    if (!(*reply)->has_more()) break;
    work_.log.Info(kPageFetched, logger::Data({"mid", task_.mid(), "history_offset", last, "count",
                                               static_cast<int64_t>((*reply)->list_size()), "error_count",
                                               static_cast<int64_t>(errors)}));
    // A success clears the run of failures, so only consecutive failures count toward the stop.
    errors = 0;
    // The next page continues from the server's offset; `last` is only logged.
    history_offset = (*reply)->history_offset();
    ++page;
  }

  work_.pool.UpdateDynSpaceUsingState(account_mid);
  co_await work_.uploads.uploadSpaceDynamicResult(task_id_, task_, std::move(records_));
}

loop::Awaitable<std::string> SpaceCollector::getDynamicFromGrpcResult(const std::string& history_offset,
                                                                      const dynamic::DynSpaceRsp& reply,
                                                                      Clock::time_point tick) {
  // Every record of the page is stamped with the tick, not with the moment its item is read.
  const int64_t mid = task_.mid();
  std::string last = history_offset;
  for (const dynamic::DynamicItem& item : reply.list()) {
    // `last` is set before parsing, so an item whose id is not a number still moves it.
    last = item.extend().dyn_id_str();
    request::ParsedDecimal opus_id = request::ReadDecimal(item.extend().dyn_id_str());
    // An item whose id is not a number gets no record at all.
    if (!opus_id.error.empty()) {
      WriteIdError(opus_id.error);
      continue;
    }
    request::ParsedDecimal oid = request::ReadDecimal(item.extend().business_id());
    // Not a number gives 0, a number too large its nearest limit.
    if (!oid.error.empty()) WriteIdError(oid.error);

    private_::SpaceDynamic record;
    record.set_opus_id(opus_id.value);
    record.set_oid(oid.value);
    record.set_mid(mid);
    record.set_dynamic_type(item.extend().dyn_type());
    *record.mutable_time() = schema::TimestampOf(tick);
    // Modules are read in order, so if a dynamic has both a description and an opus summary, the
    // later one sets the text.
    for (const dynamic::Module& module : item.modules()) {
      switch (module.module_item_case()) {
        case dynamic::Module::kModuleDesc: {
          std::string text;
          for (const dynamic::Description& piece : module.module_desc().desc()) text += piece.orig_text();
          record.set_original_text(std::move(text));
          break;
        }
        case dynamic::Module::kModuleOpusSummary: {
          const dynamic::ModuleOpusSummary& summary = module.module_opus_summary();
          // Only a summary holding a text paragraph gives text; other content kinds leave the text
          // as it was.
          if (summary.has_summary() && summary.summary().content_case() == dynamic::Paragraph::kText) {
            std::string text;
            for (const dynamic::TextNode& node : summary.summary().text().nodes()) text += node.raw_text();
            record.set_original_text(std::move(text));
          }
          break;
        }
        case dynamic::Module::kModuleAuthor:
          record.set_uname(module.module_author().author().name());
          break;
        default:
          break;
      }
    }
    // This may await a web call for an unknown type, so the items of a page are handled one after
    // another.
    record.set_comment_type(co_await getCommentType(record.opus_id(), record.dynamic_type()));
    records_.push_back(std::move(record));
  }
  co_return last;
}

loop::Awaitable<std::pair<std::string, bool>> SpaceCollector::tryToGetDynamicFromHttp(const std::string& history_offset,
                                                                                      Clock::time_point tick) {
  const int64_t mid = task_.mid();
  // The lambda captures by reference, which holds because the call is awaited within this frame.
  request::WebResult<request::FeedSpaceResp> result =
      co_await work_.loop.Await<request::WebResult<request::FeedSpaceResp>>(
          [&](auto done) { work_.request.FeedSpace(mid, history_offset, std::move(done)); });
  if (!result.error.ok()) {
    work_.log.Error(std::string(result.error.message()));
    co_return std::pair{history_offset, false};
  }
  // An answer of another status than a decoded 2xx fails too, so that a
  // refused page is logged rather than passing as a page without items.
  if (!request::Is2xxSuccess(result)) {
    work_.log.Error(kSpaceRequestFailed, logger::Data({"response", result.raw.body}));
    co_return std::pair{history_offset, false};
  }

  std::string last = history_offset;
  for (const request::FeedSpaceResp::Item& item : result.answer.data.items) {
    // The id text is kept as `last` even when it does not parse.
    last = item.id_str;
    request::ParsedDecimal opus_id = request::ReadDecimal(item.id_str);
    if (!opus_id.error.empty()) {
      work_.log.Error(opus_id.error);
      continue;
    }
    private_::SpaceDynamic record;
    record.set_opus_id(opus_id.value);
    // The web item gives no separate business id, so the dynamic's own id also serves as oid; its
    // type is recorded as 0.
    record.set_oid(opus_id.value);
    record.set_mid(mid);
    record.set_dynamic_type(0);
    // The web item carries its own comment type, so the process-wide cache is not consulted here.
    record.set_comment_type(item.basic.comment_type);
    record.set_uname(item.modules.module_author.name);
    std::string text = item.modules.module_dynamic.desc.text;
    *record.mutable_time() = schema::TimestampOf(tick);
    work_.log.Debug(kPageFetched, logger::Data({"uid", mid, "uname", record.uname(), "dynamic_id", record.opus_id(),
                                                "oid", record.oid(), "dynamic_type", int64_t{0}}));
    // NUL characters are dropped from the text before it is stored: "a\0b" is stored as "ab".
    std::erase(text, '\0');
    record.set_original_text(std::move(text));
    records_.push_back(std::move(record));
  }
  co_return std::pair{last, true};
}

loop::Awaitable<int64_t> SpaceCollector::getCommentType(int64_t dynamic_id, int64_t dynamic_type) {
  // A cache hit returns without a call; only a miss reaches the web API, using this dynamic's id.
  if (std::optional<int64_t> known = commentType.Find(dynamic_type)) co_return *known;

  request::WebResult<request::DynamicV1DetailResp> result =
      co_await work_.loop.Await<request::WebResult<request::DynamicV1DetailResp>>(
          [&](auto done) { work_.request.DynamicV1Detail(dynamic_id, std::move(done)); });
  if (!result.error.ok()) {
    work_.log.Error(std::string(result.error.message()));
    // Returns 0 and stores nothing, so the next dynamic of this type tries to learn it again.
    co_return 0;
  }
  // Only a decoded answer with code 0 teaches a type: an answer of another
  // status (a 412 of the rate limit, say) reads as code 0 with type 0, and
  // storing that would give every later dynamic of the type the wrong
  // comment area for the rest of the process.
  if (!request::Is2xxSuccess(result)) {
    work_.log.Error(kSpaceRequestFailed, logger::Data({"response", result.raw.body}));
    co_return 0;
  }
  const int64_t comment_type = result.answer.data.item.basic.comment_type;
  // The type is stored for the whole process, and every later task finds it without a call.
  commentType.Store(dynamic_type, comment_type);
  work_.log.Info(kNewCommentType, logger::Data({"dynamic_type", dynamic_type, "comment_type", comment_type}));
  co_return comment_type;
}

}  // namespace task
