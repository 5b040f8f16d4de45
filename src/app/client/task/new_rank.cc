// The rank recorder (new_rank.h).
#include "app/client/task/new_rank.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "app/client/task/task.h"
#include "module/loop/ticker.h"
#include "module/rng/random.h"
#include "proto/support/timestamp.h"

namespace task {
namespace {

using Clock = std::chrono::system_clock;

constexpr char kNewRankStart[] = "执行装扮录制任务";
constexpr char kWaitForSale[] = "等待装扮开售";

// The recorder stops once this many failures have gone before: at its fourth.
constexpr int kRankFailuresBeforeStop = 3;
// The random pause before the first tick is this many steps at most.
constexpr int64_t kRankPauseSteps = 5;
// The longest wait for a sale: a sale time further ahead is waited for this
// long, which no timer arithmetic overflows.
constexpr absl::Duration kLongestSaleWait = absl::Hours(24 * 365 * 100);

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

}  // namespace

loop::Awaitable<void> Task::execNewRankTask(std::string task_id, private_::NewRankTask task) {
  Lane& lane = this->lane();
  RankRecorder recorder({*log_, *lane.loop, *request_, *lane.uploads, timing_}, std::move(task_id), std::move(task));
  co_await recorder.Run();
}

RankRecorder::RankRecorder(SuitWork work, std::string task_id, private_::NewRankTask task)
    : work_(work), task_id_(std::move(task_id)), task_(std::move(task)) {}

loop::Awaitable<void> RankRecorder::Run() {
  loop::Loop& loop = work_.loop;
  const Timing& timing = work_.timing;
  const logger::Fields fields = logger::Data(
      {"task_id", task_id_, "item_id", task_.item_id(), "name", task_.name(), "sale_time", task_.sale_time()});
  work_.log.Info(kNewRankStart, fields);

  // absl::Time holds any sale time without overflow.
  const absl::Time open = absl::FromUnixSeconds(task_.sale_time()) - absl::FromChrono(timing.rank_sale_lead);
  const absl::Time now = absl::FromChrono(loop.clock().WallNow());
  if (open > now) {
    work_.log.Debug(kWaitForSale, fields);
    if (!co_await loop.SleepFor(absl::ToChronoNanoseconds(std::min(open - now, kLongestSaleWait)))) co_return;
  }
  // Spreads the recorders of one sale over a quarter of a second.
  if (!co_await loop.SleepFor(timing.rank_pause_step * rng::ProcessFixedRandom().Uniform(kRankPauseSteps + 1))) {
    co_return;
  }

  loop::Ticker ticker(loop, timing.rank_tick);
  const Clock::time_point start = loop.clock().WallNow();
  const int64_t stop_second = UnixSeconds(start + std::chrono::duration_cast<Clock::duration>(timing.rank_window));
  const logger::Fields item = logger::Data({"item_id", task_.item_id(), "name", task_.name()});

  auto lookups = std::make_shared<RankLookups>(work_, kLookupsInFlight, RankLookups::FoundEntry::kWrite);
  int failures = 0;
  while (std::optional<Clock::time_point> tick = co_await ticker.Next()) {
    if (failures > kRankFailuresBeforeStop || UnixSeconds(*tick) >= stop_second) break;
    request::WebResult<request::FanRecentResp> rank = co_await loop.Await<request::WebResult<request::FanRecentResp>>(
        [&](auto done) { work_.request.FanRecent(task_.item_id(), std::move(done)); });
    if (!rank.error.ok() || !request::Is200Success(rank)) {
      work_.log.Error(!rank.error.ok() ? std::string(rank.error.message()) : rank.raw.body, item);
      if (!co_await loop.SleepFor(timing.rank_failure_pause)) break;
      ++failures;
      continue;
    }
    for (const request::FanRecentResp::Rank& entry : rank.answer.data.rank) {
      private_::SuitOwner owner;
      owner.set_item_id(task_.item_id());
      owner.set_number(entry.number);
      owner.set_mid(entry.mid);
      owner.set_uname(entry.nickname);
      *owner.mutable_time() = schema::TimestampOf(*tick);
      if (!owners_.emplace(entry.number, std::move(owner)).second) continue;  // seen on an earlier tick
      lookups->Add(entry.number, entry.nickname);
    }
  }
  // A stopped engine records nothing more.
  if (loop.Stopped()) co_return;

  co_await WaitForLookups(*lookups, work_, item);
  std::vector<private_::SuitOwner> sorted;
  sorted.reserve(owners_.size());
  for (auto& [number, owner] : owners_) {
    // The look-up replaces the rank's own mid, also by 0; a look-up given
    // up found no one.
    const std::optional<RankLookups::Found> found = lookups->Result(number);
    owner.set_mid(found ? found->mid : 0);
    sorted.push_back(std::move(owner));
  }
  owners_.clear();
  WriteCountLine(static_cast<int64_t>(sorted.size()));
  co_await work_.uploads.uploadNewRankResult(task_id_, task_, std::move(sorted));
}

}  // namespace task
