// The task poll and the task-server call context.
#include <atomic>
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
  // The first refusal of the event loop in this poll (its thread, or memory
  // for a task), and the tasks it leaves waiting. Once one has been refused
  // the others would be refused as well: the rest of the new tasks stay out
  // of the set, so the next poll starts them, and the poll logs one entry
  // for them all.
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
    Lane& lane = laneForNewTask();
    absl::Status started = lane.loop->Spawn(Counted(Counting(lane.collectors), *std::move(collector)));
    if (!started.ok()) {
      processingTask_.Remove(id);
      refused = std::move(started);
      ++not_started;
    }
  }
  if (!refused.ok()) {
    log_->Error(std::string(refused.message()), logger::Data({kNotStartedKey, not_started}));
  }
  processingTask_.RetainOnly(listed);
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
