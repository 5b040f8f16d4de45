// The space dynamic collector: every dynamic that one user has posted in the
// user's space, paged from the app API's dynamic-feed service as one reserved
// access-key-verified account, with the web API's space list standing in for
// a page whose app-API call failed. One record per dynamic is uploaded.
//
// It runs as one task of the event loop: its 3 s tick, and the 30 ms between
// two tries to reserve an account, are timers of the loop.
#ifndef APP_CLIENT_TASK_SPACE_H_
#define APP_CLIENT_TASK_SPACE_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "app/client/account/account.h"
#include "app/client/task/bili/metadata.h"
#include "app/client/task/upload.h"
#include "module/logger/logger.h"
#include "module/loop/loop.h"
#include "module/request/option.h"
#include "proto/bilibili/app/dynamic/dynamic/dynamic_client.h"
#include "proto/service/private/private.pb.h"

namespace task {

// What the space collector works with; every reference must outlive it.
struct SpaceWork {
  logger::Logger& log;
  loop::Loop& loop;
  // Where the app-API calls end.
  grpc::CompletionQueue& queue;
  account::Account& pool;
  bili::CallContexts& contexts;
  bilibili::app::dynamic::v2::DynamicClient& dynamic;
  request::Request& request;
  Uploads& uploads;
  // One app-API call per tick.
  std::chrono::milliseconds tick;
  // Between two tries to reserve an account.
  std::chrono::milliseconds account_retry;
};

class SpaceCollector {
 public:
  SpaceCollector(SpaceWork work, std::string task_id, private_::SpaceDynamicTask task);

  // The whole collector, from the reservation to its upload
  // (`execSpaceDynamicTask`). The collector must live until it has returned.
  loop::Awaitable<void> Run();

 private:
  // Appends the records of an app-API page observed at `tick`; gives the id
  // text of its last item (`history_offset` for an empty page).
  loop::Awaitable<std::string> getDynamicFromGrpcResult(const std::string& history_offset,
                                                        const bilibili::app::dynamic::v2::DynSpaceRsp& reply,
                                                        std::chrono::system_clock::time_point tick);
  // The web API's page at `history_offset`: appends its records and gives
  // the id text of its last item and true, or `history_offset` and false when
  // the call failed.
  loop::Awaitable<std::pair<std::string, bool>> tryToGetDynamicFromHttp(const std::string& history_offset,
                                                                        std::chrono::system_clock::time_point tick);
  // The comment-area type of a dynamic type, from the process-wide cache or
  // learnt through the web API (0, and nothing learnt, when that fails).
  loop::Awaitable<int64_t> getCommentType(int64_t dynamic_id, int64_t dynamic_type);

  SpaceWork work_;
  const std::string task_id_;
  const private_::SpaceDynamicTask task_;
  std::vector<private_::SpaceDynamic> records_;
};

}  // namespace task

#endif  // APP_CLIENT_TASK_SPACE_H_
