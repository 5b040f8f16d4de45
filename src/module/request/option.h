// `Request`, the worker's one client of the platform's web JSON API, with
// `NewRequest` and its options.
//
// The client takes settings and an account of its own types (`Settings`,
// `ProxyUrls`, `ClientAccount`); start-up makes the one client with options
// that convert the worker's configuration and account to these. Every
// collector that calls the web API uses it at the same time, and the hourly
// cookie job may swap its account with `UpdateCookies` meanwhile. Each call
// sends one GET and returns the decoded answer, the raw response and an
// error, and never retries or judges the answer: the caller applies its own
// success rule (result.h names the two in use).
#ifndef MODULE_REQUEST_OPTION_H_
#define MODULE_REQUEST_OPTION_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "module/request/api.h"
#include "module/request/api_live.h"
#include "module/request/app.h"
#include "module/request/call.h"
#include "module/request/cookie_jar.h"
#include "module/request/http_client.h"
#include "module/request/result.h"
#include "module/rng/random.h"

namespace request {

class Request;

// The most body bytes of a user search's answer: one page of a few dozen
// users is tens of KiB, and a recorder runs many searches at once.
inline constexpr size_t kMaxSearchAnswerBytes = size_t{1} << 20;

// A change applied to a `Request` as it is made.
class Option {
 public:
  explicit Option(std::function<void(Request&)> apply) : apply_(std::move(apply)) {}
  void Apply(Request& request) const { apply_(request); }

 private:
  std::function<void(Request&)> apply_;
};

// The proxy base URLs, set before any call starts and never changed. `app`,
// when not empty, replaces the scheme and host of `GrabList`; `api` is kept
// and no call reads it.
struct ProxyUrls {
  std::string api;
  std::string app;
};

// What the platform's client is pointed at; the defaults are the platform's
// own hosts, the system's trust store and the process's fixed-seed source.
struct Settings {
  BaseUrls urls;
  HttpOptions http;
  // The fixed-seed source of the browser-id number; null: the process's
  // own (rng::ProcessFixedRandom()). Must remain live while the client is in
  // use.
  rng::Random* random = nullptr;
};

class Request {
 public:
  explicit Request(Settings settings = {});
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // Replaces the access key and the six account cookies together; calls that
  // start afterwards send the new cookies, calls under way keep the old.
  void UpdateCookies(const ClientAccount& account);

  // The calls. Each returns at once and runs `done` exactly once with the
  // call's result, as FetchAsync says (normally on the HTTP client's I/O
  // thread, so `done` must not wait or block; it may start another call).
  // The client must outlive a call; its destructor fails the calls still in
  // flight.

  // The decoration rank of an item: main web API
  // "/x/garb/rank/fan/recent?item_id=", `mainHeader`, the six cookies.
  void FanRecent(int64_t item_id, WebCompletion<FanRecentResp> done);
  // The typed user search: main web API "/x/web-interface/search/type" with
  // "keyword", "page" = "1" and "search_type" = "bili_user", `mainHeader`,
  // and only a new "buvid3" cookie. Its answer may hold at most
  // kMaxSearchAnswerBytes.
  void SearchType(const std::string& keyword, WebCompletion<SearchTypeResp> done);
  // A page of a user's dynamics: older dynamic web API
  // "/dynamic_svr/v1/dynamic_svr/space_history" with "host_mid" and
  // "offset" (sent even when empty), `spaceHeader`, the six cookies.
  void FeedSpace(int64_t mid, const std::string& offset, WebCompletion<FeedSpaceResp> done);
  // One dynamic: main web API "/x/polymer/web-dynamic/v1/detail?id=",
  // `dynamicHeader`, the six cookies.
  void DynamicV1Detail(int64_t dynamic_id, WebCompletion<DynamicV1DetailResp> done);
  // The site-wide user search: live service API
  // "/banned_service/v2/Silent/search_user?search=", `mainHeader`, the six
  // cookies; at most kMaxSearchAnswerBytes of answer.
  void SearchUser(const std::string& name, WebCompletion<SearchUserResp> done);
  // A page of a user's decorations: `appProxyUrl` when set, else the app web
  // API, then "/x/v2/space/garb/list" with "pn", "ps" and "vmid",
  // `mainHeader`, no cookies.
  void GrabList(int64_t pn, int64_t ps, int64_t vmid, WebCompletion<GrabListResp> done);

  std::string AccessKey() const;
  // True while the client holds the empty account: no access key and six
  // empty cookie values.
  bool HoldsEmptyAccount() const;
  // The user id of the account the client holds: its "DedeUserID" cookie,
  // empty for the empty account.
  std::string AccountMid() const;
  // Where the client is pointed, for a one-off client of the same web API
  // (the hourly cookie check).
  const BaseUrls& Urls() const { return urls_; }
  const HttpOptions& Http() const { return http_; }
  const std::string& ApiProxyUrl() const { return apiProxyUrl_; }
  const std::string& AppProxyUrl() const { return appProxyUrl_; }

 private:
  friend Option WithProxyUrls(ProxyUrls urls);

  // The six cookies as they stand when a call starts.
  std::vector<Cookie> CookiesNow() const;
  // The calls as they are sent.
  WebCall FanRecentCall(int64_t item_id);
  WebCall SearchTypeCall(const std::string& keyword);
  WebCall FeedSpaceCall(int64_t mid, const std::string& offset);
  WebCall DynamicV1DetailCall(int64_t dynamic_id);
  WebCall SearchUserCall(const std::string& name);
  WebCall GrabListCall(int64_t pn, int64_t ps, int64_t vmid);

  const BaseUrls urls_;
  const HttpOptions http_;
  rng::Random& random_;

  mutable absl::Mutex mu_;
  ClientAccount account_ ABSL_GUARDED_BY(mu_);
  // Set before any call starts and never changed afterwards.
  std::string apiProxyUrl_;
  std::string appProxyUrl_;
  std::string grpcProxyUrl_;
  // Last, so that the completions of calls still in flight, which its
  // destructor runs, find every other member alive.
  std::unique_ptr<HttpClient> client_;
};

// Makes a client of the platform's hosts, then applies `options` in order.
std::unique_ptr<Request> NewRequest(const std::vector<Option>& options);
// The same, pointed where `settings` says.
std::unique_ptr<Request> NewRequest(Settings settings, const std::vector<Option>& options);

// Takes the proxy base URLs.
Option WithProxyUrls(ProxyUrls urls);
// Takes the account's access key and its six cookies, as `UpdateCookies`.
Option WithAccount(ClientAccount account);

}  // namespace request

#endif  // MODULE_REQUEST_OPTION_H_
