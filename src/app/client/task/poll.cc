// The task poll and the task-server call context.
#include <functional>
#include <string>
#include <utility>

#include "absl/container/flat_hash_set.h"
#include "app/client/task/task.h"

namespace task {

inline constexpr char kClientMetadataKey[] = "x-md-global-client";

schema::CallContext Task::newContext() const {
  schema::CallContext context;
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
  for (const private_::TaskStyle& style : reply->task_style()) {
    listed.insert(style.task_id());
    if (!processingTask_.InsertIfAbsent(style.task_id())) continue;
    dispatch(style);
  }
  processingTask_.RetainOnly(listed);
}

void Task::dispatch(const private_::TaskStyle& style) {
  std::function<void()> collector;
  switch (style.style_case()) {
    case private_::TaskStyle::kNewRankTask:
      collector = [this, id = style.task_id(), task = style.new_rank_task()] { execNewRankTask(id, task); };
      break;
    case private_::TaskStyle::kOldRankTask:
      collector = [this, id = style.task_id(), task = style.old_rank_task()] { execOldRankTask(id, task); };
      break;
    case private_::TaskStyle::kGrabListTask:
      collector = [this, id = style.task_id(), task = style.grab_list_task()] { execGrabListTask(id, task); };
      break;
    case private_::TaskStyle::kDynamicReplyTask:
      collector = [this, id = style.task_id(), task = style.dynamic_reply_task()] {
        execDynamicTask(id, task);
      };
      break;
    case private_::TaskStyle::kSpaceDynamicTask:
      collector = [this, id = style.task_id(), task = style.space_dynamic_task()] {
        execSpaceDynamicTask(id, task);
      };
      break;
    // The id stays in the set and nothing runs, as for the kinds the worker
    // accepts and does not run, and for tasks without a kind.
    default:
      return;
  }
  absl::Status started = spawner_.Spawn(std::move(collector));
  if (!started.ok()) {
    log_->Error(std::string(started.message()), logger::Data({"task_id", style.task_id()}));
    processingTask_.Remove(style.task_id());
  }
}

}  // namespace task
