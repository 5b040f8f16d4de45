// Result uploads: the five upload operations of the executed task kinds,
// sharing one skeleton. An upload sends its task's records to the task
// server while the task id is in progress, each attempt with a new envelope
// time, retries a failed attempt after `Timing::upload_retry` (a timer of the
// event loop), and on success takes the id out of the set, except the
// one-off rank read's. The engine keeps one `Uploads` per event loop, for the
// tasks of that loop; every collector ends with an operation of its loop's.
#ifndef APP_CLIENT_TASK_UPLOAD_H_
#define APP_CLIENT_TASK_UPLOAD_H_

#include <string>
#include <vector>

#include "app/client/config/config.h"
#include "app/client/task/in_progress.h"
#include "app/client/task/timing.h"
#include "module/logger/logger.h"
#include "module/loop/loop.h"
#include "proto/service/private/private_client.h"
#include "proto/support/call.h"

namespace task {

class Uploads {
 public:
  // Uploads as client `name` with `context` (newContext) through `client`,
  // the calls ending on `queue`; `conn` is the client's connection, whose
  // state a failed comment upload shows. Every reference must outlive this
  // object, and the uploads run as tasks of `loop`.
  Uploads(logger::Logger& log, loop::Loop& loop, grpc::CompletionQueue& queue, std::string name,
          rpc::CallContext context, private_::PrivateClient& client, rpc::Connection conn, InProgress& in_progress,
          const Timing& timing);

  loop::Awaitable<void> uploadNewRankResult(std::string task_id, private_::NewRankTask task,
                                            std::vector<private_::SuitOwner> owners);
  loop::Awaitable<void> uploadOldRankResult(std::string task_id, private_::OldRankTask task,
                                            std::vector<private_::SuitOwner> owners);
  loop::Awaitable<void> uploadGrabListResult(std::string task_id, private_::GrabListTask task,
                                             std::vector<private_::SuitOwner> owners);
  loop::Awaitable<void> uploadDynamicResult(std::string task_id, private_::DynamicReplyTask task,
                                            std::vector<private_::DynamicResultStyle> replies);
  loop::Awaitable<void> uploadSpaceDynamicResult(std::string task_id, private_::SpaceDynamicTask task,
                                                 std::vector<private_::SpaceDynamic> posts);

 private:
  // What every attempt of one upload shares. Attempts run one after
  // another, so only the envelope time of `request` changes between them.
  struct Upload {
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

  // Names the upload's envelope (the worker's name, the task id), then sends
  // the attempts, one after another, while the task id is in progress and
  // the loop runs; then hands the records' memory back.
  loop::Awaitable<void> sendResult(Upload upload);
  // The state of the task-server connection, as a failed attempt shows it.
  std::string connectionState() const;
  // Hands freed memory back to the system shortly, once for every upload
  // that ends meanwhile (memory::Release, which trims on a thread of its
  // own).
  void releaseSoon();

  logger::Logger& log_;
  loop::Loop& loop_;
  grpc::CompletionQueue& queue_;
  const std::string name_;
  const rpc::CallContext context_;
  private_::PrivateClient& client_;
  const rpc::Connection conn_;
  InProgress& in_progress_;
  const Timing& timing_;
  // A release is due: later uploads share it. On the loop's thread only.
  bool release_due_ = false;
};

}  // namespace task

#endif  // APP_CLIENT_TASK_UPLOAD_H_
