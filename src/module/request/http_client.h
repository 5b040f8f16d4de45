// The HTTP client of the web-API calls, built on libcurl.
//
// HTTPS with HTTP/1.1 or HTTP/2 as the server chooses ("http/1.1" offered
// before "h2"; with an HTTPS proxy in the environment, libcurl's own order,
// "h2" first), the system's trust store, the proxy from the standard
// environment variables, gzip-compressed answers unpacked, answers of at
// most 32 MiB (unpacked), at most 10 redirects and none from HTTPS to
// another scheme, up to 100 idle connections kept for reuse and closed
// after 90 seconds, an in-memory cookie store, and no retries.
//
// libcurl cannot share connections between threads that perform at the same
// time, so one I/O thread of the client ("web io") owns the multi handle, the
// connections and the cookie store; callers on any thread hand it a request,
// and the I/O loop drives every request in flight side by side. `GetAsync`
// returns at once and runs a completion on the I/O thread when the answer is
// there; `Get` waits for it. The thread starts with the first request and
// leaves after `idle_thread_life` (a minute) without one, so an idle client
// holds no thread; the next request starts it again (an OnDemandThread).
// When the system refuses the thread, that one request fails and the next
// one tries again.
// Safe for concurrent use, except a client made with `on_calling_thread`,
// which starts no thread at all and serves its one caller on that caller's
// thread.
#ifndef MODULE_REQUEST_HTTP_CLIENT_H_
#define MODULE_REQUEST_HTTP_CLIENT_H_

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/functional/any_invocable.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "absl/time/time.h"
#include "module/concurrency/on_demand_thread.h"
#include "module/concurrency/spawner.h"
#include "module/request/cookie_jar.h"

namespace request {

// The user agent of every request; it replaces libcurl's own.
inline constexpr char kUserAgent[] =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/117.0.0.0 Safari/537.36";

// The most body bytes of one answer unless its request says less, counted
// after unpacking; a larger answer is cut at the limit and fails, so that no
// answer can fill the memory.
inline constexpr size_t kMaxAnswerBytes = size_t{32} << 20;

struct HttpRequest {
  // Absolute, with the query.
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent first in the one "Cookie" header, in this order; cookies that the
  // store holds for the URL follow them. After a redirect to another host
  // than the first one or its subdomains, only stored cookies are sent.
  std::vector<Cookie> cookies;
  // The most body bytes this answer may have (at most kMaxAnswerBytes).
  size_t max_answer_bytes = kMaxAnswerBytes;
};

struct HttpResponse {
  int64_t status = 0;
  std::string content_type;
  std::string body;  // unpacked
};

struct HttpOptions {
  // One whole request, redirects and the reading of the answer included.
  absl::Duration timeout = absl::Seconds(120);
  // Connecting, the TLS handshake included.
  absl::Duration connect_timeout = absl::Seconds(10);
  int max_redirects = 10;
  // A CA bundle to trust instead of the system's store.
  std::string ca_file;
  // Fixed name resolutions, "host:port:address" as CURLOPT_RESOLVE takes them.
  std::vector<std::string> resolve;
  // Runs each request on the thread that calls Get or GetAsync, instead of
  // on an I/O thread of the client's own: for a client made for one call,
  // which then costs no thread. Such a client serves one calling thread at a
  // time; a completion may start a further GetAsync, which runs nested and
  // ends before the outer one returns.
  bool on_calling_thread = false;
  // How long the I/O thread stays without a request before it leaves.
  absl::Duration idle_thread_life = absl::Minutes(1);
  // Where the I/O thread comes from; null: a spawner of the client's own.
  // It must remain live while the client is.
  concurrency::Spawner* spawner = nullptr;
};

class HttpClient {
 public:
  explicit HttpClient(HttpOptions options = {});
  ~HttpClient();  // fails the requests still in flight and waits for their completions
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // What a request ends with: OK and the final answer, whatever its status
  // code, or the failure. A request fails, with an empty response, when it
  // cannot be sent or answered: connection, TLS, time limits, the redirect
  // limit (a text ending in "stopped after 10 redirects"), a redirect from
  // HTTPS to any other scheme or from HTTP to one other than HTTP or HTTPS,
  // or a closed client (Cancelled, "the HTTP client is closed"). It also
  // fails when the body passes the request's `max_answer_bytes`
  // (ResourceExhausted, "... answer larger than 32 MiB", or the request's
  // own limit); the response then holds the status, the content type and the
  // body cut at the limit.
  using Completion = absl::AnyInvocable<void(absl::Status error, HttpResponse response) &&>;

  // Sends GET and returns at once; the client keeps `request` until the
  // request ends and then runs `done` exactly once:
  // - on the I/O thread once the answer or failure is there, also for a
  //   request failed before its first byte went out (a libcurl handle that
  //   cannot be made, a time limit already passed) and for every request
  //   that the destructor fails (the destructor waits for those completions);
  // - on the calling thread, before GetAsync returns, when the client refuses
  //   the request: it is closing or could not be set up (Unavailable, "the
  //   HTTP client is not running"), or the system refused its I/O thread
  //   (ResourceExhausted, "cannot start the HTTP client's thread: ...");
  // - on the calling thread before GetAsync returns, for a client made with
  //   `on_calling_thread`.
  // `done` may start further requests with GetAsync, but never waits: it
  // holds up every other request of the client while it runs, so it must
  // not call `Get` (which would wait for itself), block or take a lock that
  // is held long; nor may it destroy the client.
  void GetAsync(HttpRequest request, Completion done);

  // Sends GET and waits for the end of the request (GetAsync), storing the
  // answer in `*response`; never from a completion.
  absl::Status Get(HttpRequest request, HttpResponse* response);

 private:
  struct Transfer;

  // libcurl's write callback; `user` is the Transfer.
  static size_t OnBody(char* data, size_t size, size_t count, void* user);

  // The I/O loop; with `until`, it returns once that is notified, and
  // without, once the client closes or has been idle for
  // `idle_thread_life`.
  void Run(const absl::Notification* until = nullptr);
  void StartHop(Transfer* transfer);
  void FinishHop(Transfer* transfer, CURLcode code);
  // Frees the transfer and runs its completion with its response and
  // `error`.
  void Complete(Transfer* transfer, absl::Status error);
  // Completes with `error` and an empty response.
  void Fail(Transfer* transfer, absl::Status error);

  const HttpOptions options_;
  CURLM* multi_ = nullptr;
  CURLSH* share_ = nullptr;
  curl_slist* resolve_ = nullptr;
  bool order_protocols_ = false;

  absl::Mutex mu_;
  // Requests handed over and not yet taken by the I/O loop; owned here.
  std::vector<Transfer*> queue_ ABSL_GUARDED_BY(mu_);
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;

  // Owned by the thread in Run: the requests in flight, each owned here
  // until it completes, and the end of the last of them (or the start).
  std::set<Transfer*> active_;
  CookieJar jar_;
  absl::Time idle_since_ = absl::Now();

  concurrency::Spawner own_spawner_;
  // Runs Run while requests come; last, so that it is stopped before the
  // rest goes.
  concurrency::OnDemandThread io_;
};

}  // namespace request

#endif  // MODULE_REQUEST_HTTP_CLIENT_H_
