// The dynamic comment collector: every comment under one posted dynamic, and
// the sub-replies under each comment that announces any, from the app API's
// comment service, uploaded as one list of comment records.
//
// Two lists run side by side as tasks of the event loop, each paced by a
// ticker of its own: the main list pages through the comments and announces
// the roots that have sub-replies; the sub-reply list takes the announced
// roots one at a time and pages through each root's sub-replies. The
// collector uploads once the main list has ended and every announced root is
// done.
#ifndef APP_CLIENT_TASK_DYNAMIC_H_
#define APP_CLIENT_TASK_DYNAMIC_H_

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "app/client/account/account.h"
#include "app/client/task/bili/metadata.h"
#include "app/client/task/upload.h"
#include "module/logger/logger.h"
#include "module/loop/loop.h"
#include "module/loop/waiter.h"
#include "proto/bilibili/main/reply/reply_client.h"
#include "proto/service/private/private.pb.h"

namespace task {

// What the comment collector works with; every reference must outlive it.
struct CommentWork {
  logger::Logger& log;
  loop::Loop& loop;
  // Where the app-API calls end.
  grpc::CompletionQueue& queue;
  // Each call is made as the pool's pick of a cookie-verified account.
  account::Account& pool;
  bili::CallContexts& contexts;
  bilibili::main::community::reply::v1::ReplyClient& reply;
  Uploads& uploads;
  // The pace of both lists: one call per tick.
  std::chrono::milliseconds tick;
};

// The ids of announced root comments, from the main list to the sub-reply
// list, in the order announced. `Put` never waits: ids beyond the queue's
// room wait in the collector's own memory, in order, and move up as the
// sub-reply list takes ids. `Take` waits until an id comes, and gives nothing
// once the queue is closed and empty. Used by the tasks of one loop.
class RootQueue {
 public:
  // `loop` must outlive the queue.
  RootQueue(loop::Loop& loop, size_t room) : room_(room), taker_(loop) {}

  void Put(int64_t id);
  loop::Awaitable<std::optional<int64_t>> Take();
  void Close();

 private:
  const size_t room_;
  std::deque<int64_t> ids_;
  std::deque<int64_t> waiting_;  // beyond the room
  bool closed_ = false;
  loop::Waiter taker_;
};

class DynamicCollector {
 public:
  DynamicCollector(CommentWork work, std::string task_id, private_::DynamicReplyTask task);

  // The whole collector, to its upload (`execDynamicTask`). The collector
  // must live until it has returned.
  loop::Awaitable<void> Run();

 private:
  // The two lists; their records stay apart until both have ended.
  loop::Awaitable<void> mainListReply();
  loop::Awaitable<void> detailListReply();
  // The sub-reply list as a task of its own, which says when it has ended.
  loop::Awaitable<void> detailListTask();
  CommentWork work_;
  const std::string task_id_;
  const private_::DynamicReplyTask task_;
  // The comment area that the lists read; the records carry the task's oid.
  const int64_t comment_id_;
  RootQueue roots_;
  // Announced roots whose sub-replies are not yet done.
  int64_t roots_open_ = 0;
  // The sub-reply list's own task has ended.
  bool details_ended_ = false;
  // Wakes the collector as roots end and as the sub-reply list ends.
  loop::Waiter waiter_;
  std::vector<private_::DynamicResultStyle> main_records_;
  std::vector<private_::DynamicResultStyle> sub_records_;
};

}  // namespace task

#endif  // APP_CLIENT_TASK_DYNAMIC_H_
