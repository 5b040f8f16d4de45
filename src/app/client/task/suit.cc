// The decoration collectors, all on the platform's web API:
// - the decoration list of one user ("grab_list"), page by page;
// - the rank recorder of a newly released item ("new_rank"), which watches
//   the item's recent buyers from shortly before the sale for a fixed window
//   and records each serial number the first time it is seen;
// - the one-off rank read of an older item ("old_rank");
// - the nickname look-up that finds a buyer's user id by two user searches.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "app/client/task/task.h"
#include "module/concurrency/ticker.h"
#include "module/logger/logger.h"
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
// The entry of look-ups given up at the end of their time, and its count.
constexpr char kLookupsGivenUp[] = "昵称查询超时";
constexpr char kGivenUpKey[] = "given_up";

// Page size of the decoration list, and the `count` that asks for the next
// page.
constexpr int64_t kGrabListPageSize = 50;
// The recorder stops once this many failures have gone before: at its fourth.
constexpr int kRankFailuresBeforeStop = 3;
// The random pause before the first tick is this many steps at most.
constexpr int64_t kRankPauseSteps = 5;
// The most buyer look-ups of one recorder in flight at once, so that an
// answer with thousands of new numbers neither opens as many connections
// nor floods the platform with searches.
constexpr int kLookupsInFlight = 16;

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

// The two user searches of the nickname look-up differ only in their
// failure message and in where an answer lists its users.
struct TypedSearch {
  using Answer = request::SearchTypeResp;
  static constexpr const char* kFailed = kSearchTypeFailed;
  static const std::vector<Answer::Result>& Users(const Answer& answer) { return answer.data.result; }
  static int64_t Id(const Answer::Result& user) { return user.mid; }
};
struct SiteWideSearch {
  using Answer = request::SearchUserResp;
  static constexpr const char* kFailed = kSearchUserFailed;
  static const std::vector<Answer::Item>& Users(const Answer& answer) { return answer.data.items; }
  static int64_t Id(const Answer::Item& user) { return user.uid; }
};

// The user id that a search's result gives for `nickname`: that of the
// first user listed whose name is exactly the nickname. 0, with the
// search's failure logged, when the call failed, the answer is not a
// success (status 200 and code 0) or no name matches.
template <class Search>
int64_t JudgeSearch(logger::Logger& log, const std::string& nickname,
                    const request::WebResult<typename Search::Answer>& found) {
  if (!found.error.ok()) {
    log.Error(Search::kFailed, logger::Data({"error", std::string(found.error.message())}));
    return 0;
  }
  if (!request::Is200Success(found)) {
    log.Error(Search::kFailed, logger::Data({"nickname", nickname, "response", found.raw.body}));
    return 0;
  }
  for (const auto& user : Search::Users(found.answer)) {
    if (user.uname == nickname) return Search::Id(user);
  }
  log.Error(Search::kFailed, logger::Data({"reason", kNoMatchingName}));
  return 0;
}

// The buyer look-ups of one rank read, each under a key of the caller's (the
// serial number, or the record's place). A look-up is the typed search, then,
// from its completion, the site-wide search when the typed one found no
// exact nickname; both run on the web-API client's I/O loop, beside every
// other request, so a look-up costs no thread. At most `most_in_flight` run
// at once; the others wait in the order they were added and start as
// earlier ones end.
//
// The reading thread adds look-ups and then waits for them, for a bounded
// time: what has not ended by then is given up, so that stalled searches
// cannot hold a recording past one look-up's longest time. The completions
// run on the I/O thread (or, for a search the client refuses, on the thread
// that starts it) and only judge the answer, log, store the mid and start
// what waits: never a wait, and no lock held beyond a few steps. Every
// completion holds the object, so it lives until the last one has run.
class RankLookups : public std::enable_shared_from_this<RankLookups> {
 public:
  // What one look-up found: the buyer's user id (0: no one) and when the
  // look-up ended.
  struct Found {
    int64_t mid = 0;
    Clock::time_point at;
  };

  // `request` and `log` must remain live until WaitAtMost has returned.
  RankLookups(request::Request& request, logger::Logger& log, int most_in_flight)
      : request_(request), log_(log), most_in_flight_(most_in_flight) {}

  // Looks the buyer of `key` up, at once unless `most_in_flight` are in
  // flight. Each key is added once.
  void Add(int64_t key, std::string nickname) {
    {
      absl::MutexLock lock(&mu_);
      waiting_.push_back({key, std::move(nickname)});
    }
    StartWaiting();
  }

  // Blocks until every look-up added has ended, or `grace` has passed; then
  // gives up the look-ups still waiting or in flight: none starts any more,
  // and one that ends later changes nothing and touches neither the client
  // nor the logger, so that they need only outlive this call. Returns how
  // many it gave up. Called once, after the last Add.
  int64_t WaitAtMost(absl::Duration grace) {
    absl::MutexLock lock(&mu_);
    mu_.AwaitWithTimeout(absl::Condition(this, &RankLookups::AllEnded), grace);
    given_up_ = true;
    // A completion that began before the give-up ends in a few steps.
    mu_.Await(absl::Condition(this, &RankLookups::NoneRunning));
    const int64_t unfinished = static_cast<int64_t>(waiting_.size()) + in_flight_;
    waiting_.clear();
    return unfinished;
  }

  // What the look-up of `key` found; nothing for one given up.
  std::optional<Found> Result(int64_t key) const {
    absl::MutexLock lock(&mu_);
    auto it = found_.find(key);
    if (it == found_.end()) return std::nullopt;
    return it->second;
  }

 private:
  struct Buyer {
    int64_t key = 0;
    std::string nickname;
  };

  bool AllEnded() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return waiting_.empty() && in_flight_ == 0; }
  bool NoneRunning() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return running_ == 0; }

  // A search's completion begins with Enter and, when that is true, ends
  // with Leave; false once the look-ups were given up (the search then only
  // leaves the count in flight).
  bool Enter() {
    absl::MutexLock lock(&mu_);
    if (given_up_) {
      --in_flight_;
      return false;
    }
    ++running_;
    return true;
  }
  void Leave() {
    absl::MutexLock lock(&mu_);
    --running_;
  }

  // Starts waiting look-ups while fewer than `most_in_flight_` are in flight.
  // One thread at a time does it: a search that the client refuses ends on
  // the thread that started it, and its end then leaves the next start to
  // this loop instead of nesting one more start in its own.
  void StartWaiting() {
    {
      absl::MutexLock lock(&mu_);
      if (starting_) return;
      starting_ = true;
    }
    for (;;) {
      Buyer next;
      {
        absl::MutexLock lock(&mu_);
        if (waiting_.empty() || in_flight_ >= most_in_flight_) {
          starting_ = false;
          return;
        }
        next = std::move(waiting_.front());
        waiting_.pop_front();
        ++in_flight_;
      }
      const std::string keyword = next.nickname;
      request_.SearchTypeAsync(keyword, [self = shared_from_this(), buyer = std::move(next)](
                                            request::WebResult<request::SearchTypeResp> found) mutable {
        if (!self->Enter()) return;
        const int64_t mid = JudgeSearch<TypedSearch>(self->log_, buyer.nickname, found);
        if (mid != 0) {
          self->Finish(buyer, mid);
        } else {
          self->SearchSiteWide(std::move(buyer));
        }
        self->Leave();
      });
    }
  }

  void SearchSiteWide(Buyer buyer) {
    const std::string name = buyer.nickname;
    request_.SearchUserAsync(
        name, [self = shared_from_this(), buyer = std::move(buyer)](request::WebResult<request::SearchUserResp> found) {
          if (!self->Enter()) return;
          self->Finish(buyer, JudgeSearch<SiteWideSearch>(self->log_, buyer.nickname, found));
          self->Leave();
        });
  }

  // The end of a look-up, inside its completion's Enter and Leave.
  void Finish(const Buyer& buyer, int64_t mid) {
    {
      absl::MutexLock lock(&mu_);
      --in_flight_;
      found_[buyer.key] = {mid, Clock::now()};
    }
    if (mid != 0) log_.Debug(kMidFound, logger::Data({"mid", mid, "nickname", buyer.nickname}));
    StartWaiting();
  }

  request::Request& request_;
  logger::Logger& log_;
  const int most_in_flight_;

  mutable absl::Mutex mu_;
  std::deque<Buyer> waiting_ ABSL_GUARDED_BY(mu_);
  int in_flight_ ABSL_GUARDED_BY(mu_) = 0;
  // Completions between Enter and Leave.
  int running_ ABSL_GUARDED_BY(mu_) = 0;
  absl::flat_hash_map<int64_t, Found> found_ ABSL_GUARDED_BY(mu_);
  // A thread is in StartWaiting's loop.
  bool starting_ ABSL_GUARDED_BY(mu_) = false;
  bool given_up_ ABSL_GUARDED_BY(mu_) = false;
};

// Waits for the look-ups at most `grace`, and logs those it gave up.
void WaitForLookups(RankLookups& lookups, std::chrono::milliseconds grace, logger::Logger& log,
                    const logger::Fields& item) {
  const int64_t given_up = lookups.WaitAtMost(absl::FromChrono(grace));
  if (given_up == 0) return;
  logger::Fields fields = item;
  fields.push_back({kGivenUpKey, given_up});
  fields.push_back({"grace", logger::DurationText(grace)});
  log.Error(kLookupsGivenUp, fields);
}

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
    if (!request::Is200Success(page)) {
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

  log_->Info(kGrabListDone, logger::Data({"task_id", task_id, "mid", task.mid(), "uname", task.uname(), "count",
                                          static_cast<int64_t>(owners.size()), "duration",
                                          logger::DurationText(std::chrono::steady_clock::now() - start)}));
  uploadGrabListResult(task_id, task, std::move(owners));
}

void Task::execNewRankTask(const std::string& task_id, const private_::NewRankTask& task) {
  const logger::Fields fields =
      logger::Data({"task_id", task_id, "item_id", task.item_id(), "name", task.name(), "sale_time", task.sale_time()});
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
  const int64_t stop_second = UnixSeconds(start + std::chrono::duration_cast<Clock::duration>(timing_.rank_window));
  const logger::Fields item = logger::Data({"item_id", task.item_id(), "name", task.name()});

  auto lookups = std::make_shared<RankLookups>(*request_, *log_, kLookupsInFlight);
  // Each number at its first sighting, with the rank's own fields.
  std::map<int64_t, private_::SuitOwner> owners;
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
    if (!request::Is200Success(rank)) {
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
      if (!owners.emplace(entry.number, std::move(owner)).second) continue;  // seen on an earlier tick
      lookups->Add(entry.number, entry.nickname);
    }
  }
  ticker.Stop();

  WaitForLookups(*lookups, timing_.rank_lookup_grace, *log_, item);
  std::vector<private_::SuitOwner> sorted;
  sorted.reserve(owners.size());
  for (auto& [number, owner] : owners) {
    // The look-up replaces the rank's own mid, also by 0; a look-up given
    // up found no one.
    const std::optional<RankLookups::Found> found = lookups->Result(number);
    owner.set_mid(found ? found->mid : 0);
    sorted.push_back(std::move(owner));
  }
  owners.clear();
  WriteCountLine(static_cast<int64_t>(sorted.size()));
  uploadNewRankResult(task_id, task, std::move(sorted));
}

void Task::execOldRankTask(const std::string& task_id, const private_::OldRankTask& task) {
  log_->Info(kOldRankStart,
             logger::Data({"task_id", task_id, "item_id", task.item_id(), "name", task.name(), "count", task.count()}));
  const logger::Fields item = logger::Data({"item_id", task.item_id(), "name", task.name()});

  request::WebResult<request::FanRecentResp> rank = request_->FanRecent(task.item_id());
  if (!rank.error.ok()) {
    log_->Error(std::string(rank.error.message()), item);
    uploadOldRankResult(task_id, task, {});
    return;
  }
  if (!request::Is200Success(rank)) {
    log_->Error(rank.raw.body, item);
    uploadOldRankResult(task_id, task, {});
    return;
  }

  // The unknown numbers in rank order, their buyers looked up one after
  // another in that order, all within one look-up's longest time.
  const auto& known = task.exist_number();
  auto lookups = std::make_shared<RankLookups>(*request_, *log_, /*most_in_flight=*/1);
  std::vector<const request::FanRecentResp::Rank*> unknown;
  for (const request::FanRecentResp::Rank& entry : rank.answer.data.rank) {
    if (std::find(known.begin(), known.end(), entry.number) != known.end()) continue;
    lookups->Add(static_cast<int64_t>(unknown.size()), entry.nickname);
    unknown.push_back(&entry);
  }
  WaitForLookups(*lookups, timing_.rank_lookup_grace, *log_, item);

  std::vector<private_::SuitOwner> owners;
  owners.reserve(unknown.size());
  for (size_t i = 0; i < unknown.size(); ++i) {
    const std::optional<RankLookups::Found> found = lookups->Result(static_cast<int64_t>(i));
    private_::SuitOwner& owner = owners.emplace_back();
    owner.set_item_id(task.item_id());
    owner.set_number(unknown[i]->number);
    owner.set_mid(found ? found->mid : 0);
    owner.set_uname(unknown[i]->nickname);
    // Built as its look-up ended (or was given up).
    *owner.mutable_time() = schema::TimestampOf(found ? found->at : Clock::now());
  }
  uploadOldRankResult(task_id, task, std::move(owners));
}

int64_t Task::nickName2Mid(const std::string& nickname) {
  if (int64_t mid = searchNickNameFromSearchType(nickname); mid != 0) return mid;
  return searchNickNameFromSearchUser(nickname);
}

int64_t Task::searchNickNameFromSearchType(const std::string& nickname) {
  return JudgeSearch<TypedSearch>(*log_, nickname, request_->SearchType(nickname));
}

int64_t Task::searchNickNameFromSearchUser(const std::string& nickname) {
  return JudgeSearch<SiteWideSearch>(*log_, nickname, request_->SearchUser(nickname));
}

}  // namespace task
