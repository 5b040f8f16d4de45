// The decoration collectors, all on the platform's web API:
// - the decoration list of one user ("grab_list"), page by page;
// - the rank recorder of a newly released item ("new_rank"), which watches
//   the item's recent buyers from shortly before the sale for a fixed window
//   and records each serial number the first time it is seen;
// - the one-off rank read of an older item ("old_rank");
// - the nickname look-up that finds a buyer's user id by two user searches.
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <cerrno>
#include <charconv>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "app/client/task/task.h"
#include "module/concurrency/ticker.h"
#include "module/concurrency/wait_group.h"
#include "module/request/url.h"
#include "module/rng/random.h"
#include "proto/support/timestamp.h"

namespace task {
namespace {

using Clock = std::chrono::system_clock;

constexpr char kGrabListStart[] = "执行空间装扮任务";
constexpr char kGrabListDone[] = "抓取空间装扮列表完成";
constexpr char kRequestFailed[] = "请求失败";
constexpr char kNewRankStart[] = "执行装扮录制任务";
constexpr char kWaitForSale[] = "等待装扮开售";
constexpr char kOldRankStart[] = "执行装扮独立抓取任务";
constexpr char kMidFound[] = "mid 查询成功";
constexpr char kSearchTypeFailed[] = "初级昵称搜索失败";
constexpr char kSearchUserFailed[] = "全站昵称搜索失败";
constexpr char kNoMatchingName[] = "未找到匹配的昵称";

// Page size of the decoration list, and the `count` that asks for the next
// page.
constexpr int64_t kGrabListPageSize = 50;
// The recorder stops once this many failures have gone before: at its fourth.
constexpr int kRankFailuresBeforeStop = 3;
// The random pause before the first tick is this many steps at most.
constexpr int64_t kRankPauseSteps = 5;

int64_t UnixSeconds(Clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Writes the line holding only `count` to standard output, in one write so
// that it never mixes with a log line written beside it.
void WriteCountLine(int64_t count) {
  const std::string line = absl::StrCat(count, "\n");
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// The owners seen by one rank recorder, by serial number. The recorder adds
// numbers; each look-up task replaces only its own number's record.
class RankOwners {
 public:
  // Stores `owner` unless its number is already there; true when stored.
  bool InsertIfAbsent(const private_::SuitOwner& owner) {
    absl::MutexLock lock(&mu_);
    return owners_.emplace(owner.number(), owner).second;
  }

  void SetMid(int64_t number, int64_t mid) {
    absl::MutexLock lock(&mu_);
    auto it = owners_.find(number);
    if (it == owners_.end()) return;
    private_::SuitOwner copy = it->second;
    copy.set_mid(mid);
    it->second = std::move(copy);
  }

  // Every record, in ascending order of number.
  std::vector<private_::SuitOwner> Sorted() {
    absl::MutexLock lock(&mu_);
    std::vector<private_::SuitOwner> sorted;
    sorted.reserve(owners_.size());
    for (const auto& [number, owner] : owners_) sorted.push_back(owner);
    return sorted;
  }

 private:
  absl::Mutex mu_;
  std::map<int64_t, private_::SuitOwner> owners_ ABSL_GUARDED_BY(mu_);
};

}  // namespace

std::optional<int64_t> serialNumber(std::string_view fans_number) {
  size_t begin = fans_number.size();
  while (begin > 0 && fans_number[begin - 1] >= '0' && fans_number[begin - 1] <= '9') --begin;
  if (begin == fans_number.size()) return std::nullopt;
  return request::ParseDecimal(fans_number.substr(begin));
}

void Task::execGrabListTask(const std::string& task_id, const private_::GrabListTask& task) {
  log_->Info(kGrabListStart, logger::Data({"task_id", task_id, "mid", task.mid(), "uname", task.uname()}));
  const auto start = std::chrono::steady_clock::now();
  const logger::Fields who = logger::Data({"mid", task.mid(), "uname", task.uname()});

  std::vector<private_::SuitOwner> owners;
  int64_t page_number = 1;
  for (;;) {
    request::WebResult<request::GrabListResp> page = request_->GrabList(page_number, kGrabListPageSize, task.mid());
    if (!page.error.ok()) {
      log_->Error(std::string(page.error.message()), who);
      std::this_thread::sleep_for(timing_.grab_list_retry);
      continue;  // the same page again
    }
    if (page.answer.code != 0 || page.raw.status != 200) {
      logger::Fields fields = who;
      fields.push_back({"response", page.raw.body});
      log_->Error(kRequestFailed, fields);
      std::this_thread::sleep_for(timing_.grab_list_retry);
      continue;
    }

    for (const request::GrabListResp::Entry& item : page.answer.data.list) {
      if (item.garb_title.empty() || item.fans_number.empty()) continue;
      std::optional<int64_t> number = serialNumber(item.fans_number);
      if (!number) continue;
      absl::StatusOr<std::string> id_text = request::QueryValue(item.button.uri, "id");
      if (!id_text.ok()) {
        log_->Error(std::string(id_text.status().message()));
        continue;
      }
      std::optional<int64_t> item_id = request::ParseDecimal(*id_text);
      if (!item_id) continue;

      private_::SuitOwner& owner = owners.emplace_back();
      owner.set_item_id(*item_id);
      owner.set_number(*number);
      owner.set_mid(task.mid());
      owner.set_uname(task.uname());
      *owner.mutable_time() = schema::TimestampOf(Clock::now());
    }
    // A full page, by the answer's own count, means there may be more.
    if (page.answer.data.count != kGrabListPageSize) break;
    ++page_number;
  }

  log_->Info(kGrabListDone,
             logger::Data({"task_id", task_id, "mid", task.mid(), "uname", task.uname(), "count",
                           static_cast<int64_t>(owners.size()), "duration",
                           logger::DurationText(std::chrono::steady_clock::now() - start)}));
  uploadGrabListResult(task_id, task, std::move(owners));
}

void Task::execNewRankTask(const std::string& task_id, const private_::NewRankTask& task) {
  const logger::Fields fields = logger::Data(
      {"task_id", task_id, "item_id", task.item_id(), "name", task.name(), "sale_time", task.sale_time()});
  log_->Info(kNewRankStart, fields);

  // absl::Time holds any sale time without overflow.
  const absl::Time open = absl::FromUnixSeconds(task.sale_time()) - absl::FromChrono(timing_.rank_sale_lead);
  if (open > absl::Now()) {
    log_->Debug(kWaitForSale, fields);
    absl::SleepFor(open - absl::Now());
  }
  // Spreads the recorders of one sale over a quarter of a second.
  std::this_thread::sleep_for(timing_.rank_pause_step * rng::ProcessFixedRandom().Uniform(kRankPauseSteps + 1));

  concurrency::Ticker ticker(timing_.rank_tick);
  const Clock::time_point start = Clock::now();
  const int64_t stop_second =
      UnixSeconds(start + std::chrono::duration_cast<Clock::duration>(timing_.rank_window));
  const logger::Fields item = logger::Data({"item_id", task.item_id(), "name", task.name()});

  auto owners = std::make_shared<RankOwners>();
  auto lookups = std::make_shared<concurrency::WaitGroup>();
  int failures = 0;
  while (std::optional<Clock::time_point> tick = ticker.Wait()) {
    if (failures > kRankFailuresBeforeStop || UnixSeconds(*tick) >= stop_second) break;
    request::WebResult<request::FanRecentResp> rank = request_->FanRecent(task.item_id());
    if (!rank.error.ok()) {
      log_->Error(std::string(rank.error.message()), item);
      std::this_thread::sleep_for(timing_.rank_failure_pause);
      ++failures;
      continue;
    }
    if (rank.raw.status != 200 || rank.answer.code != 0) {
      log_->Error(rank.raw.body, item);
      std::this_thread::sleep_for(timing_.rank_failure_pause);
      ++failures;
      continue;
    }
    for (const request::FanRecentResp::Rank& entry : rank.answer.data.rank) {
      private_::SuitOwner owner;
      owner.set_item_id(task.item_id());
      owner.set_number(entry.number);
      owner.set_mid(entry.mid);
      owner.set_uname(entry.nickname);
      *owner.mutable_time() = schema::TimestampOf(*tick);
      if (!owners->InsertIfAbsent(owner)) continue;  // seen on an earlier tick
      // Raised before the start, so the final wait covers every look-up.
      lookups->Add(1);
      std::function<void()> lookup = [this, owners, lookups, number = entry.number,
                                      nickname = entry.nickname] {
        const int64_t mid = nickName2Mid(nickname);
        if (mid != 0) log_->Debug(kMidFound, logger::Data({"mid", mid, "nickname", nickname}));
        owners->SetMid(number, mid);
        lookups->Done();
      };
      // With no worker to be had, the recorder looks the buyer up itself.
      if (!lookupPool_.Submit(lookup)) lookup();
    }
  }
  ticker.Stop();

  lookups->Wait();
  std::vector<private_::SuitOwner> sorted = owners->Sorted();
  WriteCountLine(static_cast<int64_t>(sorted.size()));
  uploadNewRankResult(task_id, task, std::move(sorted));
}

void Task::execOldRankTask(const std::string& task_id, const private_::OldRankTask& task) {
  log_->Info(kOldRankStart, logger::Data({"task_id", task_id, "item_id", task.item_id(), "name", task.name(),
                                          "count", task.count()}));
  const logger::Fields item = logger::Data({"item_id", task.item_id(), "name", task.name()});

  request::WebResult<request::FanRecentResp> rank = request_->FanRecent(task.item_id());
  if (!rank.error.ok()) {
    log_->Error(std::string(rank.error.message()), item);
    uploadOldRankResult(task_id, task, {});
    return;
  }
  if (rank.raw.status != 200 || rank.answer.code != 0) {
    log_->Error(rank.raw.body, item);
    uploadOldRankResult(task_id, task, {});
    return;
  }

  const auto& known = task.exist_number();
  std::vector<private_::SuitOwner> owners;
  for (const request::FanRecentResp::Rank& entry : rank.answer.data.rank) {
    if (std::find(known.begin(), known.end(), entry.number) != known.end()) continue;
    const int64_t mid = nickName2Mid(entry.nickname);
    private_::SuitOwner& owner = owners.emplace_back();
    owner.set_item_id(task.item_id());
    owner.set_number(entry.number);
    owner.set_mid(mid);
    owner.set_uname(entry.nickname);
    *owner.mutable_time() = schema::TimestampOf(Clock::now());
  }
  uploadOldRankResult(task_id, task, std::move(owners));
}

int64_t Task::nickName2Mid(const std::string& nickname) {
  if (int64_t mid = searchNickNameFromSearchType(nickname); mid != 0) return mid;
  return searchNickNameFromSearchUser(nickname);
}

int64_t Task::searchNickNameFromSearchType(const std::string& nickname) {
  request::WebResult<request::SearchTypeResp> found = request_->SearchType(nickname);
  if (!found.error.ok()) {
    log_->Error(kSearchTypeFailed, logger::Data({"error", std::string(found.error.message())}));
    return 0;
  }
  if (found.raw.status != 200 || found.answer.code != 0) {
    log_->Error(kSearchTypeFailed, logger::Data({"nickname", nickname, "response", found.raw.body}));
    return 0;
  }
  for (const request::SearchTypeResp::Result& user : found.answer.data.result) {
    if (user.uname == nickname) return user.mid;
  }
  log_->Error(kSearchTypeFailed, logger::Data({"reason", kNoMatchingName}));
  return 0;
}

int64_t Task::searchNickNameFromSearchUser(const std::string& nickname) {
  request::WebResult<request::SearchUserResp> found = request_->SearchUser(nickname);
  if (!found.error.ok()) {
    log_->Error(kSearchUserFailed, logger::Data({"error", std::string(found.error.message())}));
    return 0;
  }
  if (found.raw.status != 200 || found.answer.code != 0) {
    log_->Error(kSearchUserFailed, logger::Data({"nickname", nickname, "response", found.raw.body}));
    return 0;
  }
  for (const request::SearchUserResp::Item& user : found.answer.data.items) {
    if (user.uname == nickname) return user.uid;
  }
  log_->Error(kSearchUserFailed, logger::Data({"reason", kNoMatchingName}));
  return 0;
}

}  // namespace task
