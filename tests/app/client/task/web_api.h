// The platform's web API for collector tests: a fake HTTPS server on
// 127.0.0.1 (fakes::WebServer) with a test certificate, and a web-API client
// whose API hosts all point at it and which trusts only the test CA.
//
//   WebApi web;                      // declare before the Engine using it
//   Engine engine({}, {}, web.request());
//   web.server().Answer("/x/garb/rank/fan/recent", JsonReply({{"code", 0}}));
#ifndef TESTS_APP_CLIENT_TASK_WEB_API_H_
#define TESTS_APP_CLIENT_TASK_WEB_API_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "absl/time/time.h"
#include "fakes/web_server.h"
#include "module/request/option.h"

namespace task_testing {

inline constexpr char kFanRecentPath[] = "/x/garb/rank/fan/recent";
inline constexpr char kNavPath[] = "/x/web-interface/nav";
inline constexpr char kSearchTypePath[] = "/x/web-interface/search/type";
inline constexpr char kSearchUserPath[] = "/banned_service/v2/Silent/search_user";
inline constexpr char kGrabListPath[] = "/x/v2/space/garb/list";

class WebApi {
 public:
  // `server_threads`: the fake's serving threads (0: its default); each open
  // connection holds one. `idle_close`: how long the fake keeps an idle
  // connection open (fakes::WebServer::SetIdleClose). `request_limit`: the
  // client's limit on one whole request (HttpOptions::timeout), at which a
  // request that the fake holds open ends with the client's time-out error.
  explicit WebApi(size_t server_threads = 0, std::chrono::seconds idle_close = fakes::WebServer::kIdleClose,
                  absl::Duration request_limit = request::HttpOptions().timeout);
  ~WebApi();  // closes the client's connections before the server stops
  WebApi(const WebApi&) = delete;
  WebApi& operator=(const WebApi&) = delete;

  fakes::WebServer& server() { return *server_; }
  request::Request* request() { return request_.get(); }
  // One rank call of the client, waited for (at most 30 s: then an error).
  request::WebResult<request::FanRecentResp> FanRecent(int64_t item_id);

 private:
  std::unique_ptr<fakes::WebServer> server_;
  std::unique_ptr<request::Request> request_;
};

using fakes::JsonReply;

// Answers the n-th request with replies[n], and every later one with `then`.
fakes::WebServer::Handler Sequence(std::vector<fakes::WebReply> replies, fakes::WebReply then);

}  // namespace task_testing

#endif  // TESTS_APP_CLIENT_TASK_WEB_API_H_
