// What the decoration collectors share: the serial number (task.h), the two
// user searches and the rank collectors' buyer look-ups (suit.h).
#include "app/client/task/suit.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "module/request/url.h"

namespace task {
namespace {

constexpr char kMidFound[] = "mid 查询成功";
constexpr char kSearchTypeFailed[] = "初级昵称搜索失败";
constexpr char kSearchUserFailed[] = "全站昵称搜索失败";
constexpr char kNoMatchingName[] = "未找到匹配的昵称";
// The entry of look-ups given up at the end of their time, and its count.
constexpr char kLookupsGivenUp[] = "昵称查询超时";
constexpr char kGivenUpKey[] = "given_up";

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

}  // namespace

std::optional<int64_t> serialNumber(std::string_view fans_number) {
  size_t begin = fans_number.size();
  while (begin > 0 && fans_number[begin - 1] >= '0' && fans_number[begin - 1] <= '9') --begin;
  if (begin == fans_number.size()) return std::nullopt;
  return request::ParseDecimal(fans_number.substr(begin));
}

RankLookups::RankLookups(SuitWork work, int most_in_flight, FoundEntry found_entry)
    : work_(work), most_in_flight_(most_in_flight), found_entry_(found_entry), ended_(work.loop) {}

void RankLookups::Add(int64_t key, std::string nickname) {
  waiting_.push_back({key, std::move(nickname)});
  StartWaiting();
}

void RankLookups::StartWaiting() {
  while (!waiting_.empty() && in_flight_ < most_in_flight_) {
    Buyer next = std::move(waiting_.front());
    waiting_.pop_front();
    ++in_flight_;
    nickName2Mid(std::move(next));
  }
}

void RankLookups::nickName2Mid(Buyer buyer) {
  // Each search gets a copy of the nickname, as what follows it takes the
  // buyer.
  const std::string nickname = buyer.nickname;
  searchNickNameFromSearchType(nickname, [self = shared_from_this(), buyer = std::move(buyer)](int64_t mid) mutable {
    if (mid != 0) {
      self->Finish(buyer, mid);
      return;
    }
    const std::string name = buyer.nickname;
    self->searchNickNameFromSearchUser(name,
                                       [self, buyer = std::move(buyer)](int64_t mid) { self->Finish(buyer, mid); });
  });
}

template <class Search>
request::WebCompletion<typename Search::Answer> RankLookups::SearchEnd(std::string nickname, SearchThen then) {
  // The search ends on the loop, after its start has returned, also when
  // the client refuses it at once.
  return work_.loop.OnLoop<request::WebResult<typename Search::Answer>>(
      [self = shared_from_this(), nickname = std::move(nickname),
       then = std::move(then)](request::WebResult<typename Search::Answer> found) mutable {
        self->NoteAnswer(found.raw);
        if (self->given_up_) {
          --self->in_flight_;
          return;
        }
        std::move(then)(JudgeSearch<Search>(self->work_.log, nickname, found));
      });
}

void RankLookups::searchNickNameFromSearchType(const std::string& nickname, SearchThen then) {
  work_.request.SearchType(nickname, SearchEnd<TypedSearch>(nickname, std::move(then)));
}

void RankLookups::searchNickNameFromSearchUser(const std::string& nickname, SearchThen then) {
  work_.request.SearchUser(nickname, SearchEnd<SiteWideSearch>(nickname, std::move(then)));
}

void RankLookups::NoteAnswer(const request::RawResponse& raw) {
  if (raw.status != 0) last_answer_ = work_.loop.clock().Now();
}

void RankLookups::Finish(const Buyer& buyer, int64_t mid) {
  --in_flight_;
  found_[buyer.key] = {mid, work_.loop.clock().WallNow()};
  if (mid != 0 && found_entry_ == FoundEntry::kWrite) {
    work_.log.Debug(kMidFound, logger::Data({"mid", mid, "nickname", buyer.nickname}));
  }
  StartWaiting();
  if (AllEnded()) ended_.Wake();
}

loop::Awaitable<int64_t> RankLookups::WaitAtMost(std::chrono::milliseconds grace) {
  const loop::Loop::Steady::time_point called = work_.loop.clock().Now();
  // The wait is woken only by the last end; an answer that came meanwhile
  // moves the due time on, and the wait goes on to that.
  while (!AllEnded() && !work_.loop.Stopped()) {
    const loop::Loop::Steady::time_point due = std::max(called, last_answer_) + grace;
    if (work_.loop.clock().Now() >= due) break;
    co_await ended_.WaitUntil(due);
  }
  given_up_ = true;
  const int64_t unfinished = static_cast<int64_t>(waiting_.size()) + in_flight_;
  waiting_.clear();
  co_return unfinished;
}

std::optional<RankLookups::Found> RankLookups::Result(int64_t key) const {
  auto it = found_.find(key);
  if (it == found_.end()) return std::nullopt;
  return it->second;
}

loop::Awaitable<void> WaitForLookups(RankLookups& lookups, SuitWork work, logger::Fields item) {
  const int64_t given_up = co_await lookups.WaitAtMost(work.timing.rank_lookup_grace);
  if (given_up == 0) co_return;
  item.push_back({kGivenUpKey, given_up});
  item.push_back({"grace", logger::DurationText(work.timing.rank_lookup_grace)});
  work.log.Error(kLookupsGivenUp, item);
}

}  // namespace task
