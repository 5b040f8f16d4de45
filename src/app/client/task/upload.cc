// Result uploads: one operation per executed task kind, sharing one attempt
// loop. Each attempt sends the same records with a new envelope time; the
// attempts run one after another on the collector's own thread.
#include <thread>

#include "app/client/task/task.h"
#include "module/memory/memory.h"
#include "proto/support/timestamp.h"

namespace task {
namespace {

constexpr char kUploadStart[] = "开始提交任务";
constexpr char kUploadDone[] = "任务提交完成";

int64_t Size(const auto& list) { return static_cast<int64_t>(list.size()); }

}  // namespace

// What every attempt of one upload shares. Attempts run one after another,
// so only the envelope time of `request` changes between them.
struct Task::Upload {
  std::string task_id;
  private_::ResultUploadReq request;
  logger::Fields start;
  logger::Fields failure;
  logger::Fields success;
  // A failure entry also gives the task-server connection's state ("conn").
  bool failure_shows_connection = false;
  // The success entry is written at debug level, not at info.
  bool success_at_debug = false;
  // Success leaves the task id in the in-progress set (the poll drops it).
  bool id_stays_in_progress = false;
};

void Task::sendResult(std::shared_ptr<Upload> upload) {
  upload->request.set_client_name(conf_->Name);
  private_::ResultStyle& style = *upload->request.mutable_result_style();
  style.set_task_id(upload->task_id);
  sendAttempts(std::move(upload));
  // The records are freed now, uploaded or dropped: hand their memory back.
  memory::Release();
}

void Task::sendAttempts(std::shared_ptr<Upload> upload) {
  while (processingTask_.Contains(upload->task_id)) {
    log_->Info(kUploadStart, upload->start);
    *upload->request.mutable_result_style()->mutable_time() = schema::NowTimestamp();
    absl::StatusOr<private_::Status> reply = client_->ResultUpload(newContext(), upload->request);
    if (reply.ok()) {
      if (upload->success_at_debug) {
        log_->Debug(kUploadDone, upload->success);
      } else {
        log_->Info(kUploadDone, upload->success);
      }
      if (!upload->id_stays_in_progress) processingTask_.Remove(upload->task_id);
      return;
    }
    logger::Fields fields = upload->failure;
    if (upload->failure_shows_connection) fields.push_back({"conn", connectionState()});
    log_->Error(std::string(reply.status().message()), fields);
    std::this_thread::sleep_for(timing_.upload_retry);
  }
}

void Task::uploadNewRankResult(const std::string& task_id, const private_::NewRankTask& task,
                               std::vector<private_::SuitOwner> owners) {
  auto up = std::make_shared<Upload>();
  up->task_id = task_id;
  up->start = logger::Data(
      {"task_id", task_id, "item_id", task.item_id(), "name", task.name(), "count", Size(owners), "style", "new_rank"});
  up->failure = up->success = up->start;
  up->success_at_debug = true;
  private_::ResultStyle& style = *up->request.mutable_result_style();
  style.set_task_type("new_rank");
  private_::NewRankResult& result = *style.mutable_new_rank_result();
  result.set_item_id(task.item_id());
  result.set_count(task.count());
  result.set_name(task.name());
  for (auto& owner : owners) *result.add_suit_owner() = std::move(owner);
  owners = {};  // the records live on in the request only
  sendResult(std::move(up));
}

void Task::uploadOldRankResult(const std::string& task_id, const private_::OldRankTask& task,
                               std::vector<private_::SuitOwner> owners) {
  auto up = std::make_shared<Upload>();
  up->task_id = task_id;
  up->start = logger::Data({"task_id", task_id, "item_id", task.item_id(), "name", task.name(), "count", task.count(),
                            "result", Size(owners), "style", "old_rank"});
  up->failure = up->success = up->start;
  up->success_at_debug = true;
  up->id_stays_in_progress = true;
  private_::ResultStyle& style = *up->request.mutable_result_style();
  style.set_task_type("old_rank");
  private_::OldRankResult& result = *style.mutable_old_rank_result();
  result.set_item_id(task.item_id());
  result.set_count(task.count());
  result.set_name(task.name());
  for (auto& owner : owners) *result.add_suit_owner() = std::move(owner);
  owners = {};  // the records live on in the request only
  sendResult(std::move(up));
}

void Task::uploadGrabListResult(const std::string& task_id, const private_::GrabListTask& task,
                                std::vector<private_::SuitOwner> owners) {
  auto up = std::make_shared<Upload>();
  up->task_id = task_id;
  up->start = logger::Data(
      {"task_id", task_id, "mid", task.mid(), "uname", task.uname(), "count", Size(owners), "style", "grab_list"});
  up->failure = up->start;
  up->success = logger::Data({"task_id", task_id, "mid", task.mid(), "uname", task.uname(), "style", "grab_list"});
  private_::ResultStyle& style = *up->request.mutable_result_style();
  style.set_task_type("grab_list");
  private_::GrabListResult& result = *style.mutable_grab_list_result();
  result.set_mid(task.mid());
  result.set_uname(task.uname());
  for (auto& owner : owners) *result.add_suit_owner() = std::move(owner);
  owners = {};  // the records live on in the request only
  sendResult(std::move(up));
}

void Task::uploadDynamicResult(const std::string& task_id, const private_::DynamicReplyTask& task,
                               std::vector<private_::DynamicResultStyle> replies) {
  auto up = std::make_shared<Upload>();
  up->task_id = task_id;
  up->start = logger::Data({"uname", task.uname(), "dynamic_id", task.dynamic_id(), "oid", task.oid(), "type",
                            task.comment_type(), "comments", Size(replies)});
  up->failure = logger::Data(
      {"uname", task.uname(), "dynamic_id", task.dynamic_id(), "oid", task.oid(), "type", task.comment_type()});
  up->failure_shows_connection = true;
  up->success = up->start;
  up->success.push_back({"style", std::string("dynamic_reply")});
  private_::ResultStyle& style = *up->request.mutable_result_style();
  style.set_task_type("dynamic_reply");
  private_::DynamicReplyResult& result = *style.mutable_dynamic_reply_result();
  result.set_dynamic_id(task.dynamic_id());
  result.set_dynamic_type(task.dynamic_type());
  result.set_oid(task.oid());
  result.set_comment_type(task.comment_type());
  result.set_mid(task.mid());
  result.set_uname(task.uname());
  result.mutable_dynamic_result_style()->Reserve(static_cast<int>(replies.size()));
  for (auto& reply : replies) *result.add_dynamic_result_style() = std::move(reply);
  replies = {};  // the records live on in the request only
  sendResult(std::move(up));
}

void Task::uploadSpaceDynamicResult(const std::string& task_id, const private_::SpaceDynamicTask& task,
                                    std::vector<private_::SpaceDynamic> posts) {
  auto up = std::make_shared<Upload>();
  up->task_id = task_id;
  up->start = logger::Data({"task_id", task_id, "mid", task.mid(), "count", Size(posts)});
  up->failure = up->success = up->start;
  up->success_at_debug = true;
  private_::ResultStyle& style = *up->request.mutable_result_style();
  style.set_task_type("space_dynamic");
  private_::SpaceDynamicResult& result = *style.mutable_space_dynamic_result();
  result.set_mid(task.mid());
  for (auto& post : posts) *result.add_space_dynamic() = std::move(post);
  posts = {};  // the records live on in the request only
  sendResult(std::move(up));
}

}  // namespace task
