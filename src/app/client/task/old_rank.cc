// The one-off rank read (old_rank.h).
#include "app/client/task/old_rank.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "app/client/task/task.h"
#include "proto/support/timestamp.h"

namespace task {
namespace {

constexpr char kOldRankStart[] = "执行装扮独立抓取任务";

// Whether `number` is one of the serial numbers the task already knows.
bool contain(const google::protobuf::RepeatedField<int64_t>& known, int64_t number) {
  return std::find(known.begin(), known.end(), number) != known.end();
}

}  // namespace

// Builds the read from this coroutine's lane and awaits it, so the RankRead lives in this frame
// until Run has returned, as Run requires.
loop::Awaitable<void> Task::execOldRankTask(std::string task_id, private_::OldRankTask task) {
  Lane& lane = this->lane();
  RankRead read({*log_, *lane.loop, *request_, *lane.uploads, timing_}, std::move(task_id), std::move(task));
  co_await read.Run();
}

RankRead::RankRead(SuitWork work, std::string task_id, private_::OldRankTask task)
    : work_(work), task_id_(std::move(task_id)), task_(std::move(task)) {}

loop::Awaitable<void> RankRead::Run() {
  work_.log.Info(kOldRankStart, logger::Data({"task_id", task_id_, "item_id", task_.item_id(), "name", task_.name(),
                                              "count", task_.count()}));
  const logger::Fields item = logger::Data({"item_id", task_.item_id(), "name", task_.name()});

  // The lambda captures by reference, which holds because the call is awaited within this frame.
  request::WebResult<request::FanRecentResp> rank =
      co_await work_.loop.Await<request::WebResult<request::FanRecentResp>>(
          [&](auto done) { work_.request.FanRecent(task_.item_id(), std::move(done)); });
  // A transport error or an answer that is not a success still uploads, with an empty list, so the
  // task id gets a result.
  if (!rank.error.ok() || !request::Is200Success(rank)) {
    work_.log.Error(!rank.error.ok() ? std::string(rank.error.message()) : rank.raw.body, item);
    co_await work_.uploads.uploadOldRankResult(task_id_, task_, {});
    co_return;
  }

  // The unknown numbers in rank order, their buyers looked up one after
  // another in that order, for as long as the platform keeps answering.
  auto lookups = std::make_shared<RankLookups>(work_, /*most_in_flight=*/1, RankLookups::FoundEntry::kNone);
  std::vector<const request::FanRecentResp::Rank*> unknown;
  for (const request::FanRecentResp::Rank& entry : rank.answer.data.rank) {
    if (contain(task_.exist_number(), entry.number)) continue;
    // The key is the entry's index in `unknown`: with ranked numbers 5, 7 and 9, and 7 already
    // known, 5 gets key 0 and 9 gets key 1.
    lookups->Add(static_cast<int64_t>(unknown.size()), entry.nickname);
    // These pointers point into `rank`, which stays alive in this frame until the upload.
    unknown.push_back(&entry);
  }
  co_await WaitForLookups(*lookups, work_, item);

  std::vector<private_::SuitOwner> owners;
  owners.reserve(unknown.size());
  for (size_t i = 0; i < unknown.size(); ++i) {
    // There is no result for a look-up given up at the grace. In that case the mid is 0 and the
    // time is when the records are built. A found mid can also be 0 when neither search matched.
    const std::optional<RankLookups::Found> found = lookups->Result(static_cast<int64_t>(i));
    private_::SuitOwner& owner = owners.emplace_back();
    owner.set_item_id(task_.item_id());
    owner.set_number(unknown[i]->number);
    owner.set_mid(found ? found->mid : 0);
    owner.set_uname(unknown[i]->nickname);
    // Built as its look-up ended (or was given up).
    *owner.mutable_time() = schema::TimestampOf(found ? found->at : work_.loop.clock().WallNow());
  }
  co_await work_.uploads.uploadOldRankResult(task_id_, task_, std::move(owners));
}

}  // namespace task
