#include "module/request/http_client.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "absl/status/status.h"
#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/notification.h"
#include "module/request/url.h"

namespace request {
namespace {

// The name of the I/O thread, as `top -H` shows it.
constexpr char kIoThreadName[] = "web io";
// How long the I/O loop waits for sockets at most, with transfers in flight
// and without.
constexpr int kBusyPollMs = 1000;
constexpr int64_t kIdlePollMs = 60000;

constexpr long kMaxIdleConnections = 100;
constexpr long kIdleSeconds = 90;

void GlobalInit() {
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)code;
}

std::string RequestError(const std::string& url, std::string_view reason) {
  return absl::StrCat("Get \"", url, "\": ", std::string(reason));
}

// The URL up to its query or fragment, which may hold tokens and need not
// be logged.
std::string WithoutQuery(std::string_view url) { return std::string(url.substr(0, url.find_first_of("?#"))); }

// "32 MiB", or "512 KiB" for a limit that is not a whole number of MiB.
std::string SizeText(size_t bytes) {
  if (bytes % (size_t{1} << 20) == 0) return absl::StrCat(bytes >> 20, " MiB");
  return absl::StrCat(bytes >> 10, " KiB");
}

std::string AnswerTooLargeError(const std::string& url, size_t limit) {
  return RequestError(WithoutQuery(url), absl::StrCat("answer larger than ", SizeText(limit)));
}

std::string RedirectRefusedError(const std::string& from, const std::string& to, std::string_view from_scheme) {
  const char* rule = from_scheme == "http" ? "HTTP redirects only to HTTP or HTTPS" : "HTTPS redirects only to HTTPS";
  return RequestError(WithoutQuery(from), absl::StrCat("redirect to \"", WithoutQuery(to), "\" refused: ", rule));
}

std::string SchemeOf(const std::string& url) {
  const std::optional<UrlParts> parts = SplitUrl(url);
  return parts ? parts->scheme : std::string();
}

// An answer over HTTPS may send us on over HTTPS only, so that no answer
// can point a request of ours at a plain-HTTP service; a request that runs
// over plain HTTP (a configured proxy base URL) may go on over either.
bool MayRedirect(std::string_view from_scheme, std::string_view to_scheme) {
  return to_scheme == "https" || (to_scheme == "http" && from_scheme == "http");
}

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A cookie's name or value as sent: CR, LF and NUL would break the header
// and ";" would split the value, so they are dropped (and "=" from a name);
// every other byte goes out as the account file holds it.
std::string CookieOctets(std::string_view text, bool name) {
  std::string out;
  for (const char c : text) {
    const bool breaks = c == '\r' || c == '\n' || c == '\0' || c == ';' || (name && c == '=');
    if (!breaks) out += c;
  }
  return out;
}

// libcurl offers "h2" before "http/1.1"; we offer them the other way round.
// libcurl calls this once it has set up a new connection's TLS context, so
// the list set here is the one the handshake sends.
CURLcode OfferHttp11First(CURL*, void* ssl_ctx, void*) {
  static constexpr unsigned char kProtocols[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1', 2, 'h', '2'};
  const int failed = SSL_CTX_set_alpn_protos(static_cast<SSL_CTX*>(ssl_ctx), kProtocols, sizeof kProtocols);
  return failed == 0 ? CURLE_OK : CURLE_SSL_CONNECT_ERROR;
}

// The callback above needs libcurl's OpenSSL backend; it may also run for the
// handshake with an HTTPS proxy, which must not be offered "h2", so it is
// left out when the environment names one.
bool CanOrderProtocols() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info == nullptr || info->ssl_version == nullptr || !absl::StartsWith(info->ssl_version, "OpenSSL")) {
    return false;
  }
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && absl::StartsWithIgnoreCase(value, "https://")) return false;
  }
  return true;
}

bool SameOrSubdomain(const std::string& url, const std::string& first_host) {
  const std::optional<UrlParts> parts = SplitUrl(url);
  if (!parts) return false;
  return parts->host == first_host || absl::EndsWith(parts->host, "." + first_host);
}

}  // namespace

struct HttpClient::Transfer {
  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    curl_slist_free_all(header_list);
  }

  HttpRequest request;
  Completion done;
  // Notified after `done` has run, for a client on the calling thread.
  absl::Notification* finished = nullptr;

  std::string url;  // of the current hop
  std::string first_host;
  bool own_cookies = true;
  int redirects = 0;
  absl::Time deadline;

  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  HttpResponse response;
  bool too_large = false;                // the current hop's body passed the request's limit
  std::vector<std::string> set_cookies;  // of the current hop's final answer
  char error[CURL_ERROR_SIZE] = {};
};

// libcurl unpacks gzip before it calls this, so the limit counts unpacked
// bytes. Past the limit it keeps what fits and returns a short count, on
// which libcurl ends the transfer at once (CURLE_WRITE_ERROR).
size_t HttpClient::OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string& body = t->response.body;
  const size_t length = size * count;
  const size_t room = std::min(t->request.max_answer_bytes, kMaxAnswerBytes) - body.size();
  if (length <= room) {
    body.append(data, length);
    return length;
  }
  body.append(data, room);
  t->too_large = true;
  return room;
}

namespace {

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* cookies = static_cast<std::vector<std::string>*>(user);
  std::string_view line(data, size * count);
  if (absl::StartsWith(std::string(line), "HTTP/")) {
    // The status line of a new answer (after an interim one).
    cookies->clear();
  } else if (line.size() > 11 && absl::EqualsIgnoreCase(std::string(line.substr(0, 11)), "set-cookie:")) {
    line.remove_prefix(11);
    cookies->push_back(std::string(absl::StripAsciiWhitespace(std::string(line))));
  }
  return size * count;
}

}  // namespace

HttpClient::HttpClient(HttpOptions options)
    : options_(std::move(options)),
      io_(options_.spawner != nullptr ? *options_.spawner : own_spawner_, kIoThreadName, [this] { Run(); }) {
  GlobalInit();
  order_protocols_ = CanOrderProtocols();
  for (const std::string& entry : options_.resolve) resolve_ = curl_slist_append(resolve_, entry.c_str());
  share_ = curl_share_init();
  if (share_ != nullptr) {
    // Only the I/O thread uses the share, so it needs no lock functions.
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_PSL);
  }
  multi_ = curl_multi_init();
  if (multi_ == nullptr) return;
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
}

HttpClient::~HttpClient() {
  {
    absl::MutexLock lock(&mu_);
    stopping_ = true;
  }
  // The I/O loop fails what is in flight and returns.
  if (multi_ != nullptr) curl_multi_wakeup(multi_);
  io_.Stop();
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
  if (share_ != nullptr) curl_share_cleanup(share_);
  curl_slist_free_all(resolve_);
}

void HttpClient::GetAsync(HttpRequest request, Completion done) {
  auto transfer = std::make_unique<Transfer>();
  transfer->url = request.url;
  transfer->request = std::move(request);
  transfer->done = std::move(done);
  transfer->deadline = absl::Now() + options_.timeout;
  absl::Notification finished;
  if (options_.on_calling_thread) transfer->finished = &finished;

  absl::Status refused;
  {
    absl::MutexLock lock(&mu_);
    if (stopping_ || multi_ == nullptr) {
      refused = absl::UnavailableError(RequestError(transfer->url, "the HTTP client is not running"));
    } else {
      queue_.push_back(transfer.get());
      const absl::Status started = options_.on_calling_thread ? absl::OkStatus() : io_.Wake();
      if (started.ok()) {
        transfer.release();  // the queue owns it now
      } else {
        // No thread runs the loop, so nothing has taken the request.
        queue_.pop_back();
        refused = absl::ResourceExhaustedError(
            RequestError(transfer->url, absl::StrCat("cannot start the HTTP client's thread: ", started.message())));
      }
    }
  }
  if (!refused.ok()) {
    std::move(transfer->done)(std::move(refused), HttpResponse{});
    return;
  }
  if (options_.on_calling_thread) {
    Run(&finished);
  } else {
    curl_multi_wakeup(multi_);
  }
}

absl::Status HttpClient::Get(HttpRequest request, HttpResponse* response) {
  absl::Notification done;
  absl::Status result;
  GetAsync(std::move(request), [&](absl::Status error, HttpResponse answer) {
    result = std::move(error);
    *response = std::move(answer);
    done.Notify();  // `result` and `*response` may go from here on
  });
  done.WaitForNotification();
  return result;
}

void HttpClient::Run(const absl::Notification* until) {
  for (;;) {
    std::vector<Transfer*> fresh;
    bool stopping = false;
    {
      absl::MutexLock lock(&mu_);
      fresh.swap(queue_);
      stopping = stopping_;
      // The next request wakes the loop again, on this thread or a new one.
      if (!stopping && fresh.empty() && active_.empty() && absl::Now() - idle_since_ >= options_.idle_thread_life) {
        return;
      }
    }
    if (!fresh.empty() || !active_.empty()) idle_since_ = absl::Now();
    if (stopping) {
      for (Transfer* t : fresh) {
        Fail(t, absl::CancelledError(RequestError(t->url, "the HTTP client is closed")));
      }
      while (!active_.empty()) {
        Transfer* t = *active_.begin();
        curl_multi_remove_handle(multi_, t->easy);
        Fail(t, absl::CancelledError(RequestError(t->url, "the HTTP client is closed")));
      }
      return;
    }
    for (Transfer* t : fresh) {
      const std::optional<UrlParts> parts = SplitUrl(t->url);
      if (parts) t->first_host = parts->host;
      active_.insert(t);
      StartHop(t);
    }

    int running = 0;
    curl_multi_perform(multi_, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      const CURLcode code = msg->data.result;
      Transfer* t = nullptr;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, &t);
      curl_multi_remove_handle(multi_, easy);
      FinishHop(t, code);
    }
    if (until != nullptr && until->HasBeenNotified()) return;
    // Returns on socket activity, libcurl's next timer, or a wake-up from
    // GetAsync or the destructor.
    // With nothing in flight only a wake-up can bring work, so an idle
    // client sleeps until its thread's idle life is over.
    int poll_ms = kBusyPollMs;
    if (active_.empty()) {
      const absl::Duration life_left = idle_since_ + options_.idle_thread_life - absl::Now();
      poll_ms = static_cast<int>(std::clamp<int64_t>(absl::ToInt64Milliseconds(life_left) + 1, 1, kIdlePollMs));
    }
    curl_multi_poll(multi_, nullptr, 0, poll_ms, nullptr);
  }
}

void HttpClient::StartHop(Transfer* t) {
  const absl::Duration remaining = t->deadline - absl::Now();
  if (remaining <= absl::ZeroDuration()) {
    Fail(t, absl::DeadlineExceededError(RequestError(t->url, "the time limit of the request was reached")));
    return;
  }
  if (t->easy == nullptr) {
    t->easy = curl_easy_init();
  } else {
    curl_easy_reset(t->easy);
  }
  if (t->easy == nullptr) {
    Fail(t, absl::InternalError(RequestError(t->url, "cannot make a libcurl handle")));
    return;
  }
  t->response = HttpResponse{};
  t->too_large = false;
  t->set_cookies.clear();
  t->error[0] = '\0';

  curl_slist_free_all(t->header_list);
  t->header_list = nullptr;
  for (const auto& [name, value] : t->request.headers) {
    t->header_list = curl_slist_append(t->header_list, absl::StrCat(name, ": ", value).c_str());
  }
  // The request's own cookies first, in their order, then the stored ones,
  // all in one header; libcurl's cookie engine stays off so it adds none.
  std::vector<Cookie> cookies;
  if (t->own_cookies) cookies = t->request.cookies;
  for (Cookie& stored : jar_.CookiesFor(t->url)) cookies.push_back(std::move(stored));
  if (!cookies.empty()) {
    std::string header = "Cookie: ";
    for (size_t i = 0; i < cookies.size(); ++i) {
      if (i > 0) header += "; ";
      absl::StrAppend(&header, CookieOctets(cookies[i].name, true), "=", CookieOctets(cookies[i].value, false));
    }
    t->header_list = curl_slist_append(t->header_list, header.c_str());
  }

  CURL* e = t->easy;
  CURLcode code = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(e, option, value);
  };
  set(CURLOPT_URL, t->url.c_str());
  set(CURLOPT_PRIVATE, static_cast<void*>(t));
  set(CURLOPT_HTTPGET, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  set(CURLOPT_ACCEPT_ENCODING, "gzip");
  set(CURLOPT_USERAGENT, kUserAgent);
  set(CURLOPT_HTTPHEADER, t->header_list);
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(absl::ToInt64Milliseconds(options_.connect_timeout)));
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, absl::ToInt64Milliseconds(remaining))));
  set(CURLOPT_MAXAGE_CONN, kIdleSeconds);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_ERRORBUFFER, t->error);
  set(CURLOPT_WRITEFUNCTION, &OnBody);
  set(CURLOPT_WRITEDATA, static_cast<void*>(t));
  set(CURLOPT_HEADERFUNCTION, &OnHeader);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&t->set_cookies));
  if (order_protocols_) set(CURLOPT_SSL_CTX_FUNCTION, &OfferHttp11First);
  if (share_ != nullptr) set(CURLOPT_SHARE, share_);
  if (!options_.ca_file.empty()) set(CURLOPT_CAINFO, options_.ca_file.c_str());
  if (resolve_ != nullptr) set(CURLOPT_RESOLVE, resolve_);
  if (code != CURLE_OK) {
    Fail(t, absl::InternalError(RequestError(t->url, curl_easy_strerror(code))));
    return;
  }
  const CURLMcode added = curl_multi_add_handle(multi_, e);
  if (added != CURLM_OK) Fail(t, absl::InternalError(RequestError(t->url, curl_multi_strerror(added))));
}

void HttpClient::FinishHop(Transfer* t, CURLcode code) {
  long status = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  char* content_type = nullptr;
  curl_easy_getinfo(t->easy, CURLINFO_CONTENT_TYPE, &content_type);
  t->response.status = status;
  if (content_type != nullptr) t->response.content_type = content_type;

  if (t->too_large) {
    Complete(t, absl::ResourceExhaustedError(
                    AnswerTooLargeError(t->url, std::min(t->request.max_answer_bytes, kMaxAnswerBytes))));
    return;
  }
  if (code != CURLE_OK) {
    const std::string reason = t->error[0] != '\0' ? t->error : curl_easy_strerror(code);
    const absl::StatusCode status_code =
        code == CURLE_OPERATION_TIMEDOUT ? absl::StatusCode::kDeadlineExceeded : absl::StatusCode::kUnavailable;
    Fail(t, absl::Status(status_code, RequestError(t->url, reason)));
    return;
  }
  jar_.SetCookies(t->url, t->set_cookies);

  char* location = nullptr;
  curl_easy_getinfo(t->easy, CURLINFO_REDIRECT_URL, &location);
  if (IsRedirect(status) && location != nullptr) {
    const std::string next = location;
    if (t->redirects >= options_.max_redirects) {
      Fail(t, absl::UnavailableError(
                  RequestError(next, absl::StrCat("stopped after ", options_.max_redirects, " redirects"))));
      return;
    }
    const std::string from_scheme = SchemeOf(t->url);
    if (!MayRedirect(from_scheme, SchemeOf(next))) {
      Fail(t, absl::PermissionDeniedError(RedirectRefusedError(t->url, next, from_scheme)));
      return;
    }
    ++t->redirects;
    // The request's own cookies go only to its first host and subdomains.
    t->own_cookies = t->own_cookies && SameOrSubdomain(next, t->first_host);
    t->url = next;
    StartHop(t);
    return;
  }

  Complete(t, absl::OkStatus());
}

void HttpClient::Fail(Transfer* t, absl::Status error) {
  t->response = HttpResponse{};
  Complete(t, std::move(error));
}

void HttpClient::Complete(Transfer* t, absl::Status error) {
  active_.erase(t);
  std::unique_ptr<Transfer> owned(t);
  Completion done = std::move(t->done);
  HttpResponse response = std::move(t->response);
  absl::Notification* finished = t->finished;
  owned.reset();
  // The transfer is gone before `done` runs, which may start another request.
  std::move(done)(std::move(error), std::move(response));
  if (finished != nullptr) finished->Notify();
}

}  // namespace request
