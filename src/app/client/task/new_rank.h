// The rank recorder of a newly released decoration: from shortly before the
// sale it reads the item's recent buyers once per tick for a fixed window,
// records each serial number the first time it is seen and looks its buyer
// up (suit.h), then prints the count and uploads the records sorted by
// number. Its waits (the sale, the pause, the tick, the pause after a failed
// read) are timers of the event loop.
#ifndef APP_CLIENT_TASK_NEW_RANK_H_
#define APP_CLIENT_TASK_NEW_RANK_H_

#include <cstdint>
#include <map>
#include <string>

#include "app/client/task/suit.h"
#include "proto/service/private/private.pb.h"

namespace task {

class RankRecorder {
 public:
  RankRecorder(SuitWork work, std::string task_id, private_::NewRankTask task);

  // The whole recorder, to its upload (`execNewRankTask`). The recorder must
  // live until it has returned.
  loop::Awaitable<void> Run();

 private:
  SuitWork work_;
  const std::string task_id_;
  const private_::NewRankTask task_;
  // Each number at its first sighting, with the rank's own fields.
  std::map<int64_t, private_::SuitOwner> owners_;
};

}  // namespace task

#endif  // APP_CLIENT_TASK_NEW_RANK_H_
