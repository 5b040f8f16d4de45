// One call of the platform's web API: the hosts and sites it names, the
// three header sets, the six account cookies, and `Fetch`, which sends one
// GET and decodes its answer into a record (`FetchAsync` the same without
// waiting). The calls of `Request` and the account module's login check are
// built from these.
#ifndef MODULE_REQUEST_CALL_H_
#define MODULE_REQUEST_CALL_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "absl/functional/any_invocable.h"
#include "absl/status/status.h"
#include "module/request/cookie_jar.h"
#include "module/request/decode.h"
#include "module/request/http_client.h"
#include "module/request/result.h"
#include "module/request/values.h"

namespace request {

inline constexpr char kMainApiHost[] = "api.bilibili.com";
inline constexpr char kDynamicApiHost[] = "api.vc.bilibili.com";
inline constexpr char kLiveApiHost[] = "api.live.bilibili.com";
inline constexpr char kAppApiHost[] = "app.bilibili.com";
inline constexpr char kMainSiteHost[] = "www.bilibili.com";
inline constexpr char kSpaceSiteHost[] = "space.bilibili.com";
inline constexpr char kDynamicSiteHost[] = "t.bilibili.com";

// Scheme and host of each web-API host and site, without a trailing "/".
// Tests point a client at their own servers through these.
struct BaseUrls {
  std::string main_api = std::string("https://") + kMainApiHost;
  std::string dynamic_api = std::string("https://") + kDynamicApiHost;
  std::string live_api = std::string("https://") + kLiveApiHost;
  std::string app_api = std::string("https://") + kAppApiHost;
  std::string main_site = std::string("https://") + kMainSiteHost;
  std::string space_site = std::string("https://") + kSpaceSiteHost;
  std::string dynamic_site = std::string("https://") + kDynamicSiteHost;
};

using Header = std::vector<std::pair<std::string, std::string>>;

// "user-agent" and "referer" = the main site's root.
Header mainHeader(const BaseUrls& urls);
// "user-agent", "origin" = the user-space site, "referer" = its page of the
// user's dynamics.
Header spaceHeader(const BaseUrls& urls, int64_t mid);
// "user-agent", "origin" = the dynamic site, "referer" = the dynamic's page.
Header dynamicHeader(const BaseUrls& urls, int64_t dynamic_id);

// An account as the web client uses it: the access key, which no web call
// sends, and the values of the six account cookies.
struct ClientAccount {
  std::string access_key;
  std::string sessdata;            // "SESSDATA"
  std::string bili_jct;            // "bili_jct"
  std::string dede_user_id;        // "DedeUserID"
  std::string dede_user_id_ckmd5;  // "DedeUserID__ckMd5"
  std::string sid;                 // "sid"
  std::string buvid;               // "Buvid"

  friend bool operator==(const ClientAccount&, const ClientAccount&) = default;
};

// The six cookies of an account, in the order they are sent.
std::vector<Cookie> AccountCookies(const ClientAccount& account);

struct WebCall {
  std::string url;  // scheme, host and path
  Values query;
  Header header;
  std::vector<Cookie> cookies;
  // The most body bytes of its answer (HttpRequest::max_answer_bytes).
  size_t max_answer_bytes = kMaxAnswerBytes;
};

// A call with an empty query.
WebCall NewCall(std::string url, Header header, std::vector<Cookie> cookies);

// The HTTP request of a call: the URL with the encoded query, the header
// set and the cookies.
HttpRequest ToHttpRequest(const WebCall& call);

// What a call of record type T gives its caller: the answer of a request
// (as an HttpClient completion receives it) decoded into the record. Only a
// 2xx answer other than 204 is decoded; any other status leaves the record
// at zero and is no error. A 2xx body that does not decode is an error, and
// the record is then left at zero. When the request failed the raw response
// is empty, except for an answer past the call's limit: its raw response
// holds the status and the body cut there, and nothing is decoded.
template <decode::Record T>
WebResult<T> Decoded(absl::Status error, HttpResponse response) {
  WebResult<T> result;
  result.error = std::move(error);
  result.raw.status = response.status;
  result.raw.body = std::move(response.body);
  if (!result.error.ok()) return result;
  if (IsDecodedStatus(response.status)) {
    result.error = DecodeAnswer(response.content_type, result.raw.body, result.answer);
    if (!result.error.ok()) result.answer = T{};
  }
  return result;
}

// Sends the call, waits, and decodes the answer on the calling thread.
template <decode::Record T>
WebResult<T> Fetch(HttpClient& client, const WebCall& call) {
  HttpResponse response;
  absl::Status error = client.Get(ToHttpRequest(call), &response);
  return Decoded<T>(std::move(error), std::move(response));
}

// Runs once with the result of an asynchronous call.
template <class T>
using WebCompletion = absl::AnyInvocable<void(WebResult<T> result) &&>;

// Sends the call and returns at once; `done` runs exactly once with the
// decoded result, where and when HttpClient::GetAsync runs its completion
// (normally on the client's I/O thread, which also decodes the answer), and
// under the same rules: it must not wait or block.
template <decode::Record T>
void FetchAsync(HttpClient& client, const WebCall& call, WebCompletion<T> done) {
  client.GetAsync(ToHttpRequest(call), [done = std::move(done)](absl::Status error, HttpResponse response) mutable {
    std::move(done)(Decoded<T>(std::move(error), std::move(response)));
  });
}

}  // namespace request

#endif  // MODULE_REQUEST_CALL_H_
