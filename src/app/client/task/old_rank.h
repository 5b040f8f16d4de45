// The one-off rank read of an older decoration: one read of the item's
// recent buyers, the numbers the task does not know yet with their buyers
// looked up one after another (suit.h) until all have ended or the look-ups'
// grace has passed with no search answered, uploaded in rank order. A failed
// read uploads an empty list.
#ifndef APP_CLIENT_TASK_OLD_RANK_H_
#define APP_CLIENT_TASK_OLD_RANK_H_

#include <string>

#include "app/client/task/suit.h"
#include "proto/service/private/private.pb.h"

namespace task {

class RankRead {
 public:
  RankRead(SuitWork work, std::string task_id, private_::OldRankTask task);

  // The whole read, to its upload (`execOldRankTask`). The read must live
  // until it has returned.
  loop::Awaitable<void> Run();

 private:
  SuitWork work_;
  const std::string task_id_;
  const private_::OldRankTask task_;
};

}  // namespace task

#endif  // APP_CLIENT_TASK_OLD_RANK_H_
