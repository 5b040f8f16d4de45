// The decoration list collector: every page of one user's decorations from
// the web API, one record per decoration with a serial number, uploaded as
// one list. A failing page is asked for again after `Timing::grab_list_retry`
// (a timer of the event loop) for as long as it fails.
#ifndef APP_CLIENT_TASK_GRAB_LIST_H_
#define APP_CLIENT_TASK_GRAB_LIST_H_

#include <string>
#include <vector>

#include "app/client/task/suit.h"
#include "proto/service/private/private.pb.h"

namespace task {

class GrabListCollector {
 public:
  GrabListCollector(SuitWork work, std::string task_id, private_::GrabListTask task);

  // The whole collector, to its upload (`execGrabListTask`). The collector
  // must live until it has returned.
  loop::Awaitable<void> Run();

 private:
  SuitWork work_;
  const std::string task_id_;
  const private_::GrabListTask task_;
  std::vector<private_::SuitOwner> owners_;
};

}  // namespace task

#endif  // APP_CLIENT_TASK_GRAB_LIST_H_
