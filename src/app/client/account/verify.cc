// The hourly checks of the pool and the login check `nav` they make. The
// checks never hold the pool's lock across a network call: each takes the
// lock only to record one account's outcome.
#include "app/client/account/verify.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/client/account/account.h"
#include "app/client/config/request_options.h"
#include "app/client/task/bili/client.h"
#include "app/client/task/bili/metadata.h"
#include "proto/bilibili/im/im_client.h"

namespace account {
namespace {

namespace im = bilibili::im::interface::v1;

constexpr char kNavPath[] = "/x/web-interface/nav";

// Entries of the checks; each carries the account's user id alone, a
// failure no error text.
constexpr char kCookiesFailed[] = "cookies 验证失败";
constexpr char kCookiesPassed[] = "登录验证成功";
constexpr char kAccessKeyFailed[] = "access_key 验证失败";
constexpr char kAccessKeyPassed[] = "access_key 验证成功";
constexpr char kMidField[] = "mid";

// The entries of one check's outcomes.
struct Entries {
  const char* passed;  // at info level
  const char* failed;  // at error level
};
constexpr Entries kCookieEntries{kCookiesPassed, kCookiesFailed};
constexpr Entries kAccessKeyEntries{kAccessKeyPassed, kAccessKeyFailed};

// Runs one check on each of `users`, one after another: `check` gives an
// account's outcome, which is logged with the account's user id alone and
// handed with that id to `record`. True when at least one account passed.
template <class Check, class Record>
bool CheckEach(const std::vector<const config::Account*>& users, logger::Logger& log, const Entries& entries,
               Check check, Record record) {
  bool any_passed = false;
  for (const config::Account* user : users) {
    const std::string& mid = user->Cookies.DedeUserID;
    const bool passed = check(*user);
    if (passed) {
      log.Info(entries.passed, logger::Data({kMidField, mid}));
    } else {
      log.Error(entries.failed, logger::Data({kMidField, mid}));
    }
    record(mid, passed);
    any_passed = any_passed || passed;
  }
  return any_passed;
}

// The first page of the unfolded sessions, newest first: size 100, session
// type 1, sort rule 1, everything else 0.
im::ReqGetSessions SessionsRequest() {
  im::ReqGetSessions request;
  request.set_size(100);
  request.set_session_type(1);
  request.set_sort_rule(1);
  return request;
}

}  // namespace

template <class Answer>
request::WebResult<Answer> nav(const config::Account& account, const request::BaseUrls& urls,
                               const request::HttpOptions& http) {
  request::HttpOptions one_call = http;
  one_call.on_calling_thread = true;
  request::HttpClient client(std::move(one_call));
  return request::Fetch<Answer>(client, request::NewCall(urls.main_api + kNavPath, request::mainHeader(urls),
                                                         request::AccountCookies(request::ClientAccountOf(account))));
}

template request::WebResult<request::NavResp> nav(const config::Account&, const request::BaseUrls&,
                                                  const request::HttpOptions&);
template request::WebResult<NavCode> nav(const config::Account&, const request::BaseUrls&, const request::HttpOptions&);

std::vector<const config::Account*> Account::Users() const {
  absl::MutexLock lock(&mu_);
  std::vector<const config::Account*> users;
  users.reserve(accounts_.size());
  for (const auto& [mid, detail] : accounts_) users.push_back(detail.User);
  return users;
}

bool Account::VerifyCookies(const request::BaseUrls& urls, const request::HttpOptions& http) {
  return CheckEach(
      Users(), *log_, kCookieEntries,
      [&](const config::Account& user) {
        // Only a decoded answer that gives the code 0 passes. One that was
        // not decoded (a 503, the rate limit's 412, a 204) and one without a
        // code say nothing about the login: they fail.
        return request::Is2xxSuccess(nav<NavCode>(user, urls, http));
      },
      std::bind_front(&Account::SetCookiesActive, this));
}

void Account::VerifyAccessKey(const bili::ConnectionOptions& app_api) {
  CheckEach(
      Users(), *log_, kAccessKeyEntries, [&](const config::Account& user) { return CheckAccessKey(user, app_api); },
      std::bind_front(&Account::SetAccessKeyActive, this));
}

bool Account::CheckAccessKey(const config::Account& user, const bili::ConnectionOptions& app_api) {
  // A text that call metadata cannot carry fails this account before any
  // connection is opened for it.
  absl::StatusOr<rpc::CallContext> context = bili::NewBiliContext(user, *log_);
  if (!context.ok()) return false;
  absl::StatusOr<rpc::Connection> connection = bili::connection(app_api);
  if (!connection.ok()) log_->Fatal(std::string(connection.status().message()));
  // The client holds the connection's only references: it closes when the
  // client goes at the end of this account's check.
  std::unique_ptr<im::ImInterfaceClient> client = im::NewImInterfaceClient(*std::move(connection));
  // Any reply passes; its content is not read.
  return client->GetSessions(*context, SessionsRequest()).ok();
}

}  // namespace account
