// The task poll and the task-server call context.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "absl/container/flat_hash_set.h"
#include "absl/status/status.h"
#include "app/client/task/task.h"

namespace task {

inline constexpr char kClientMetadataKey[] = "x-md-global-client";
// The field of a poll's refusal entry: how many new tasks wait for the next
// poll.
inline constexpr char kNotStartedKey[] = "tasks_not_started";
// While a loop's thread is refused and the loops that run take its tasks,
// at most one entry in this time, by the loops' clock.
inline constexpr std::chrono::minutes kLaneRefusalLogInterval(1);

namespace {

// Counts a collector in its lane from its start until its coroutine goes,
// whether it ran to its end or was dropped unrun.
class Counting {
 public:
  explicit Counting(std::atomic<size_t>& count) : count_(&count) { count_->fetch_add(1); }
  Counting(Counting&& other) noexcept : count_(std::exchange(other.count_, nullptr)) {}
  Counting(const Counting&) = delete;
  Counting& operator=(const Counting&) = delete;
  Counting& operator=(Counting&&) = delete;
  ~Counting() {
    if (count_ != nullptr) count_->fetch_sub(1);
  }

 private:
  std::atomic<size_t>* count_;
};

// `collector`, counted by `counting` for as long as it lives.
loop::Awaitable<void> Counted([[maybe_unused]] Counting counting, loop::Awaitable<void> collector) {
  co_await std::move(collector);
}

}  // namespace

rpc::CallContext Task::newContext() const {
  rpc::CallContext context;
  context.metadata.emplace_back(kClientMetadataKey, conf_->Name);
  return context;
}

void Task::getTask() {
  const config::Threads& threads = conf_->Threads;
  private_::TaskReleaseReq request;
  auto& capacity = *request.mutable_max_count();
  capacity["new_rank"] = accountPool_->ExecuteOrNot(threads.NewRank);
  capacity["old_rank"] = accountPool_->ExecuteOrNot(threads.OldRank);
  capacity["grab_list"] = threads.GrabList;
  capacity["regular_rank"] = accountPool_->ExecuteOrNot(threads.RegularTask);
  capacity["dynamic_reply"] = threads.DynamicReply;
  capacity["small_activity"] = accountPool_->ExecuteOrNot(threads.SmallActivity);
  capacity["big_activity"] = accountPool_->ExecuteOrNot(threads.BigActivity);
  capacity["collection_holder_rank"] = threads.CollectionHolderRank;
  capacity["collection_owner"] = threads.CollectionOwner;
  capacity["dan_mu"] = threads.DanMu;
  capacity["space_dynamic"] = accountPool_->GetAccessKeyActiveCount();

  absl::StatusOr<private_::TaskReleaseReply> reply = client_->TaskRelease(newContext(), request);
  if (!reply.ok()) {
    log_->Error(std::string(reply.status().message()));
    return;
  }

  absl::flat_hash_set<std::string> listed;
  // Lanes whose loop's thread the system refused in this poll, and the last
  // refusal. A lane refused once is not asked again in this poll; its tasks
  // go to a lane whose thread runs. Once no lane can take a task, the others
  // would be refused as well: the rest of the new tasks stay out of the set,
  // so the next poll starts them, and the poll logs one entry for them all.
  LaneRefusals refused_lanes;
  absl::Status refused;
  int64_t not_started = 0;
  for (const private_::TaskStyle& style : reply->task_style()) {
    const std::string& id = style.task_id();
    if (!listed.insert(id).second) continue;     // listed twice: one collector
    if (processingTask_.Contains(id)) continue;  // already in progress
    std::optional<loop::Awaitable<void>> collector = collectorOf(style);
    if (!refused.ok() && collector) {
      ++not_started;
      continue;
    }
    if (!processingTask_.InsertIfAbsent(id)) continue;
    // The id stays in the set and nothing runs, as for the kinds the worker
    // accepts and does not run, and for tasks without a kind.
    if (!collector) continue;
    absl::Status started = startCollector(style, *std::move(collector), refused_lanes);
    if (!started.ok()) {
      processingTask_.Remove(id);
      refused = std::move(started);
      ++not_started;
    }
  }
  if (!refused.ok()) {
    log_->Error(std::string(refused.message()), logger::Data({kNotStartedKey, not_started}));
  } else if (!refused_lanes.last.ok()) {
    // Every task started, on the loops that run: the refusal is logged at
    // most once in kLaneRefusalLogInterval.
    const loop::Clock::Steady::time_point now = lanes_.front()->loop->clock().Now();
    if (!laneRefusalLogged_ || now - *laneRefusalLogged_ >= kLaneRefusalLogInterval) {
      laneRefusalLogged_ = now;
      log_->Error(std::string(refused_lanes.last.message()), logger::Data({kNotStartedKey, 0}));
    }
  }
  processingTask_.RetainOnly(listed);
}

absl::Status Task::startCollector(const private_::TaskStyle& style, loop::Awaitable<void> collector,
                                  LaneRefusals& refused) {
  std::optional<loop::Awaitable<void>> next(std::move(collector));
  while (Lane* lane = laneForNewTask(refused.lanes)) {
    // A collector whose spawn is refused is destroyed unrun: the next try
    // makes it anew.
    if (!next) next.emplace(*collectorOf(style));
    absl::Status started = lane->loop->Spawn(Counted(Counting(lane->collectors), *std::move(next)));
    next.reset();
    if (started.ok() || started.code() != absl::StatusCode::kResourceExhausted) return started;
    refused.lanes.insert(lane);
    refused.last = std::move(started);
  }
  return refused.last.ok() ? absl::ResourceExhaustedError("cannot start a task: no event loop can take it")
                           : refused.last;
}

std::optional<loop::Awaitable<void>> Task::collectorOf(const private_::TaskStyle& style) {
  switch (style.style_case()) {
    case private_::TaskStyle::kNewRankTask:
      return execNewRankTask(style.task_id(), style.new_rank_task());
    case private_::TaskStyle::kOldRankTask:
      return execOldRankTask(style.task_id(), style.old_rank_task());
    case private_::TaskStyle::kGrabListTask:
      return execGrabListTask(style.task_id(), style.grab_list_task());
    case private_::TaskStyle::kDynamicReplyTask:
      return execDynamicTask(style.task_id(), style.dynamic_reply_task());
    case private_::TaskStyle::kSpaceDynamicTask:
      return execSpaceDynamicTask(style.task_id(), style.space_dynamic_task());
    default:
      return std::nullopt;
  }
}

}  // namespace task
