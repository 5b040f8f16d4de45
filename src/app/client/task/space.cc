// The space dynamic collector: every dynamic that one user has posted in the
// user's space, paged from the app API's dynamic-feed service as one reserved
// access-key-verified account, with the web API's space list standing in for
// a page whose app-API call failed. One record per dynamic is uploaded.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "app/client/task/bili/metadata.h"
#include "app/client/task/task.h"
#include "module/concurrency/ticker.h"
#include "module/request/url.h"
#include "proto/bilibili/app/dynamic/dynamic/dynamic_client.h"
#include "proto/support/timestamp.h"

namespace task {
namespace {

namespace dynamic = bilibili::app::dynamic::v2;
using Clock = std::chrono::system_clock;

constexpr char kSpaceTaskStart[] = "开始抓取用户动态";
constexpr char kApplyAccount[] = "尝试从账号池中获取账号";
constexpr char kAccountApplied[] = "从账号池中获取账号成功";
constexpr char kPageFetched[] = "抓取到动态";
constexpr char kRequestFailed[] = "请求失败";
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
  std::optional<int64_t> Find(int64_t dynamic_type) {
    absl::MutexLock lock(&mu_);
    auto it = types_.find(dynamic_type);
    if (it == types_.end()) return std::nullopt;
    return it->second;
  }
  void Store(int64_t dynamic_type, int64_t comment_type) {
    absl::MutexLock lock(&mu_);
    types_[dynamic_type] = comment_type;
  }

 private:
  absl::Mutex mu_;
  absl::flat_hash_map<int64_t, int64_t> types_ ABSL_GUARDED_BY(mu_) = {
      {0, 0}, {1, 17}, {2, 11}, {4, 17}, {8, 1}, {64, 12}, {256, 14}, {2048, 17}, {2049, 17}, {4305, 17}, {4308, 17},
  };
};

// Built at start-up with the other statics, before any task runs.
CommentTypes commentType;

// One line on standard error for an app-API item whose id is not a number.
void WriteIdError(const std::string& text) {
  const std::string line = absl::StrCat("ERROR msg=", text, "\n");
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

void Task::execSpaceDynamicTask(const std::string& task_id, const private_::SpaceDynamicTask& task) {
  log_->Info(kSpaceTaskStart, logger::Data({"task_id", task_id, "mid", task.mid()}));
  concurrency::Ticker ticker(timing_.space_tick);

  const config::Account* account = nullptr;
  for (;;) {
    auto [record, ok] = accountPool_->ApplyDynSpaceAccount();
    log_->Debug(kApplyAccount);
    if (ok) {
      account = record;
      break;
    }
    std::this_thread::sleep_for(timing_.space_account_retry);
  }
  const std::string account_mid = account->Cookies.DedeUserID;
  log_->Debug(kAccountApplied, logger::Data({"mid", account_mid}));

  std::vector<private_::SpaceDynamic> records;
  std::string history_offset;
  int64_t page = 1;
  int errors = 0;
  while (std::optional<Clock::time_point> tick = ticker.Wait()) {
    if (errors > kFailuresTolerated) break;

    dynamic::DynSpaceReq request;
    request.set_host_uid(task.mid());
    request.set_history_offset(history_offset);
    request.mutable_player_args()->set_qn(kPlayerQn);
    request.mutable_player_args()->set_fnval(kPlayerFnval);
    request.set_local_time(kLocalTime);
    request.set_page(page);
    request.set_from(kFrom);
    absl::StatusOr<dynamic::DynSpaceRsp> reply = [&]() -> absl::StatusOr<dynamic::DynSpaceRsp> {
      absl::StatusOr<rpc::CallContext> context = bili::NewBiliContext(*account, *log_);
      if (!context.ok()) return context.status();
      return dynamicClient_->DynSpace(*context, request);
    }();

    if (!reply.ok()) {
      log_->Error(std::string(reply.status().message()),
                  logger::Data({"mid", task.mid(), "history_offset", history_offset, "error_count",
                                static_cast<int64_t>(errors)}));
      history_offset = tryToGetDynamicFromHttp(task.mid(), history_offset, records, *tick).first;
      ++errors;
      continue;
    }

    const std::string last = getDynamicFromGrpcResult(task.mid(), history_offset, *reply, records, *tick);
    if (!reply->has_more()) break;
    log_->Info(kPageFetched,
               logger::Data({"mid", task.mid(), "history_offset", last, "count",
                             static_cast<int64_t>(reply->list_size()), "error_count", static_cast<int64_t>(errors)}));
    errors = 0;
    history_offset = reply->history_offset();
    ++page;
  }

  accountPool_->UpdateDynSpaceUsingState(account_mid);
  uploadSpaceDynamicResult(task_id, task, std::move(records));
  ticker.Stop();
}

std::string Task::getDynamicFromGrpcResult(int64_t mid, const std::string& history_offset,
                                           const bilibili::app::dynamic::v2::DynSpaceRsp& reply,
                                           std::vector<private_::SpaceDynamic>& records, Clock::time_point tick) {
  std::string last = history_offset;
  for (const dynamic::DynamicItem& item : reply.list()) {
    last = item.extend().dyn_id_str();
    request::ParsedDecimal opus_id = request::ReadDecimal(item.extend().dyn_id_str());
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
    record.set_comment_type(getCommentType(record.opus_id(), record.dynamic_type()));
    records.push_back(std::move(record));
  }
  return last;
}

std::pair<std::string, bool> Task::tryToGetDynamicFromHttp(int64_t mid, const std::string& history_offset,
                                                           std::vector<private_::SpaceDynamic>& records,
                                                           Clock::time_point tick) {
  request::WebResult<request::FeedSpaceResp> result = request_->FeedSpace(mid, history_offset);
  if (!result.error.ok()) {
    log_->Error(std::string(result.error.message()));
    return {history_offset, false};
  }
  // An answer of another status than a decoded 2xx fails too, so that a
  // refused page is logged rather than passing as a page without items.
  if (!request::Is2xxSuccess(result)) {
    log_->Error(kRequestFailed, logger::Data({"response", result.raw.body}));
    return {history_offset, false};
  }

  std::string last = history_offset;
  for (const request::FeedSpaceResp::Item& item : result.answer.data.items) {
    last = item.id_str;
    request::ParsedDecimal opus_id = request::ReadDecimal(item.id_str);
    if (!opus_id.error.empty()) {
      log_->Error(opus_id.error);
      continue;
    }
    private_::SpaceDynamic record;
    record.set_opus_id(opus_id.value);
    record.set_oid(opus_id.value);
    record.set_mid(mid);
    record.set_dynamic_type(0);
    record.set_comment_type(item.basic.comment_type);
    record.set_uname(item.modules.module_author.name);
    std::string text = item.modules.module_dynamic.desc.text;
    *record.mutable_time() = schema::TimestampOf(tick);
    log_->Debug(kPageFetched, logger::Data({"uid", mid, "uname", record.uname(), "dynamic_id", record.opus_id(), "oid",
                                            record.oid(), "dynamic_type", int64_t{0}}));
    std::erase(text, '\0');
    record.set_original_text(std::move(text));
    records.push_back(std::move(record));
  }
  return {last, true};
}

int64_t Task::getCommentType(int64_t dynamic_id, int64_t dynamic_type) {
  if (std::optional<int64_t> known = commentType.Find(dynamic_type)) return *known;

  request::WebResult<request::DynamicV1DetailResp> result = request_->DynamicV1Detail(dynamic_id);
  if (!result.error.ok()) {
    log_->Error(std::string(result.error.message()));
    return 0;
  }
  // Only a decoded answer with code 0 teaches a type: an answer of another
  // status (a 412 of the rate limit, say) reads as code 0 with type 0, and
  // storing that would give every later dynamic of the type the wrong
  // comment area for the rest of the process.
  if (!request::Is2xxSuccess(result)) {
    log_->Error(kRequestFailed, logger::Data({"response", result.raw.body}));
    return 0;
  }
  const int64_t comment_type = result.answer.data.item.basic.comment_type;
  commentType.Store(dynamic_type, comment_type);
  log_->Info(kNewCommentType, logger::Data({"dynamic_type", dynamic_type, "comment_type", comment_type}));
  return comment_type;
}

}  // namespace task
