// Result uploads: one operation per executed task kind, sharing one attempt
// loop. Each attempt sends the same records with a new envelope time; the
// attempts run one after another, each retry after a timer of the loop.
#include "app/client/task/upload.h"

#include <utility>

#include "module/memory/memory.h"
#include "proto/support/timestamp.h"

namespace task {
namespace {

// Message of the entry written before each attempt; kUploadDone is the message of the success
// entry.
constexpr char kUploadStart[] = "开始提交任务";
constexpr char kUploadDone[] = "任务提交完成";

// How long the memory of uploaded records waits to be handed back, so that
// the uploads of one moment share one trim of every arena.
constexpr std::chrono::milliseconds kReleaseDelay{200};

// Gives a container's element count as int64_t for the log fields, so three owners log as count 3.
int64_t Size(const auto& list) { return static_cast<int64_t>(list.size()); }

}  // namespace

Uploads::Uploads(logger::Logger& log, loop::Loop& loop, grpc::CompletionQueue& queue, std::string name,
                 rpc::CallContext context, private_::PrivateClient& client, rpc::Connection conn,
                 InProgress& in_progress, const Timing& timing)
    : log_(log),
      loop_(loop),
      queue_(queue),
      name_(std::move(name)),
      context_(std::move(context)),
      client_(client),
      conn_(std::move(conn)),
      in_progress_(in_progress),
      timing_(timing) {}

// Names the request once, before the loop, because every attempt reuses it and only the envelope
// time changes. If the id is not in progress at the start, or the loop has stopped, nothing is
// sent, but the request is still cleared and a release is scheduled.
loop::Awaitable<void> Uploads::sendResult(Upload upload) {
  upload.request.set_client_name(name_);
  private_::ResultStyle& style = *upload.request.mutable_result_style();
  style.set_task_id(upload.task_id);
  // A stopped engine uploads nothing more.
  while (in_progress_.Contains(upload.task_id) && !loop_.Stopped()) {
    // The start entry is written on every attempt, so a retried upload shows one start entry per
    // try.
    log_.Info(kUploadStart, upload.start);
    *style.mutable_time() = schema::NowTimestamp();
    absl::StatusOr<rpc::Decoded<private_::Status>> reply =
        co_await loop_.Await<absl::StatusOr<rpc::Decoded<private_::Status>>>(
            [&](auto done) { client_.ResultUploadAsync(queue_, context_, upload.request, std::move(done)); });
    if (reply.ok()) {
      if (upload.success_at_debug) {
        log_.Debug(kUploadDone, upload.success);
      } else {
        log_.Info(kUploadDone, upload.success);
      }
      // Old-rank uploads keep the id here; the other four kinds drop it on their first successful
      // attempt.
      if (!upload.id_stays_in_progress) in_progress_.Remove(upload.task_id);
      break;
    }
    // A copy, so the connection state added for this attempt does not pile up in upload.failure
    // over the retries.
    logger::Fields fields = upload.failure;
    if (upload.failure_shows_connection) fields.push_back({"conn", connectionState()});
    log_.Error(std::string(reply.status().message()), fields);
    // A false return ends the attempts at once. Otherwise the loop checks the id again, so an id
    // removed elsewhere during the pause stops the retries.
    if (!co_await loop_.SleepFor(timing_.upload_retry)) break;
  }
  // The records are freed with the request, uploaded or dropped: hand their
  // memory back.
  upload.request.Clear();
  releaseSoon();
}

// Merges releases. The first upload to end sets release_due_ and spawns one delayed release, and
// uploads ending within the next 200 ms see the flag and return. For example, four uploads ending
// 50 ms apart lead to a single memory::Release. The flag is cleared before the release, so a later
// upload schedules a new one.
void Uploads::releaseSoon() {
  if (release_due_) return;
  release_due_ = true;
  // The object is passed as a parameter, not captured. A coroutine lambda's captures live in the
  // temporary lambda, which is gone once Spawn returns, while parameters are kept in the coroutine
  // frame. The Uploads object must outlive the spawned task.
  absl::Status spawned = loop_.Spawn([](Uploads& uploads) -> loop::Awaitable<void> {
    // The sleep's result is not checked: the flag is cleared and memory released whatever it
    // returns.
    co_await uploads.loop_.SleepFor(kReleaseDelay);
    uploads.release_due_ = false;
    memory::Release();
  }(*this));
  // If the task cannot be spawned, the flag is reset so that later uploads can try again, and
  // memory is released at once.
  if (!spawned.ok()) {
    release_due_ = false;
    memory::Release();
  }
}

// The log's count is the number of owners found, while the result carries the task's own count.
loop::Awaitable<void> Uploads::uploadNewRankResult(std::string task_id, private_::NewRankTask task,
                                                   std::vector<private_::SuitOwner> owners) {
  Upload up;
  up.task_id = task_id;
  up.start = logger::Data(
      {"task_id", task_id, "item_id", task.item_id(), "name", task.name(), "count", Size(owners), "style", "new_rank"});
  up.failure = up.success = up.start;
  up.success_at_debug = true;
  private_::ResultStyle& style = *up.request.mutable_result_style();
  style.set_task_type("new_rank");
  private_::NewRankResult& result = *style.mutable_new_rank_result();
  result.set_item_id(task.item_id());
  result.set_count(task.count());
  result.set_name(task.name());
  for (auto& owner : owners) *result.add_suit_owner() = std::move(owner);
  owners = {};  // the records live on in the request only
  co_await sendResult(std::move(up));
}

// The log shows the task's count as "count" and the owners found as "result". On success the id
// stays in the in-progress set.
loop::Awaitable<void> Uploads::uploadOldRankResult(std::string task_id, private_::OldRankTask task,
                                                   std::vector<private_::SuitOwner> owners) {
  Upload up;
  up.task_id = task_id;
  up.start = logger::Data({"task_id", task_id, "item_id", task.item_id(), "name", task.name(), "count", task.count(),
                           "result", Size(owners), "style", "old_rank"});
  up.failure = up.success = up.start;
  up.success_at_debug = true;
  up.id_stays_in_progress = true;
  private_::ResultStyle& style = *up.request.mutable_result_style();
  style.set_task_type("old_rank");
  private_::OldRankResult& result = *style.mutable_old_rank_result();
  result.set_item_id(task.item_id());
  result.set_count(task.count());
  result.set_name(task.name());
  for (auto& owner : owners) *result.add_suit_owner() = std::move(owner);
  owners = {};  // the records live on in the request only
  co_await sendResult(std::move(up));
}

loop::Awaitable<void> Uploads::uploadGrabListResult(std::string task_id, private_::GrabListTask task,
                                                    std::vector<private_::SuitOwner> owners) {
  Upload up;
  up.task_id = task_id;
  up.start = logger::Data(
      {"task_id", task_id, "mid", task.mid(), "uname", task.uname(), "count", Size(owners), "style", "grab_list"});
  up.failure = up.start;
  // The success entry leaves out the owner count that the start and failure entries carry, and it
  // is written at info level.
  up.success = logger::Data({"task_id", task_id, "mid", task.mid(), "uname", task.uname(), "style", "grab_list"});
  private_::ResultStyle& style = *up.request.mutable_result_style();
  style.set_task_type("grab_list");
  private_::GrabListResult& result = *style.mutable_grab_list_result();
  result.set_mid(task.mid());
  result.set_uname(task.uname());
  for (auto& owner : owners) *result.add_suit_owner() = std::move(owner);
  owners = {};  // the records live on in the request only
  co_await sendResult(std::move(up));
}

loop::Awaitable<void> Uploads::uploadDynamicResult(std::string task_id, private_::DynamicReplyTask task,
                                                   std::vector<private_::DynamicResultStyle> replies) {
  Upload up;
  up.task_id = task_id;
  up.start = logger::Data({"uname", task.uname(), "dynamic_id", task.dynamic_id(), "oid", task.oid(), "type",
                           task.comment_type(), "comments", Size(replies)});
  // The failure entry leaves out the reply count and gains the channel state. The success entry is
  // the start entry plus the style tag.
  up.failure = logger::Data(
      {"uname", task.uname(), "dynamic_id", task.dynamic_id(), "oid", task.oid(), "type", task.comment_type()});
  up.failure_shows_connection = true;
  up.success = up.start;
  up.success.push_back({"style", std::string("dynamic_reply")});
  private_::ResultStyle& style = *up.request.mutable_result_style();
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
  co_await sendResult(std::move(up));
}

loop::Awaitable<void> Uploads::uploadSpaceDynamicResult(std::string task_id, private_::SpaceDynamicTask task,
                                                        std::vector<private_::SpaceDynamic> posts) {
  Upload up;
  up.task_id = task_id;
  up.start = logger::Data({"task_id", task_id, "mid", task.mid(), "count", Size(posts)});
  up.failure = up.success = up.start;
  up.success_at_debug = true;
  private_::ResultStyle& style = *up.request.mutable_result_style();
  style.set_task_type("space_dynamic");
  private_::SpaceDynamicResult& result = *style.mutable_space_dynamic_result();
  result.set_mid(task.mid());
  for (auto& post : posts) *result.add_space_dynamic() = std::move(post);
  posts = {};  // the records live on in the request only
  co_await sendResult(std::move(up));
}

// Reads the state without asking the channel to connect. A connection without a channel reads as
// SHUTDOWN, and so does any value outside the five named states.
std::string Uploads::connectionState() const {
  switch (conn_.channel ? conn_.channel->GetState(false) : GRPC_CHANNEL_SHUTDOWN) {
    case GRPC_CHANNEL_IDLE:
      return "IDLE";
    case GRPC_CHANNEL_CONNECTING:
      return "CONNECTING";
    case GRPC_CHANNEL_READY:
      return "READY";
    case GRPC_CHANNEL_TRANSIENT_FAILURE:
      return "TRANSIENT_FAILURE";
    case GRPC_CHANNEL_SHUTDOWN:
      return "SHUTDOWN";
  }
  return "SHUTDOWN";
}

}  // namespace task
