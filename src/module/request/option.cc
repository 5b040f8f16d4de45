/*
 * Builds the web-API client and lets start-up options adjust it: the constructor moves the
 * settings into members and makes the HTTP client, then NewRequest applies each option in turn.
 * The account is read and replaced only under the mutex, so the cookie job can swap it while calls
 * run.
 */
#include "module/request/option.h"

#include <string>
#include <utility>

namespace request {

// The client is built from http_, since settings.http has already been moved; this works only
// because http_ is declared before client_.
Request::Request(Settings settings)
    : urls_(std::move(settings.urls)),
      http_(std::move(settings.http)),
      random_(settings.random != nullptr ? *settings.random : rng::ProcessFixedRandom()),
      client_(std::make_unique<HttpClient>(http_)) {}

void Request::UpdateCookies(const ClientAccount& account) {
  absl::MutexLock lock(&mu_);
  account_ = account;
}

std::string Request::AccessKey() const {
  absl::MutexLock lock(&mu_);
  return account_.access_key;
}

bool Request::HoldsEmptyAccount() const {
  absl::MutexLock lock(&mu_);
  return account_ == ClientAccount{};
}

std::string Request::AccountMid() const {
  absl::MutexLock lock(&mu_);
  return account_.dede_user_id;
}

// Copies the account under the lock and builds the cookies after releasing it, so AccountCookies
// runs without holding mu_.
std::vector<Cookie> Request::CookiesNow() const {
  ClientAccount account;
  {
    absl::MutexLock lock(&mu_);
    account = account_;
  }
  return AccountCookies(account);
}

std::unique_ptr<Request> NewRequest(const std::vector<Option>& options) { return NewRequest(Settings{}, options); }

// Options run in vector order after construction, so a later option that writes the same member
// wins.
std::unique_ptr<Request> NewRequest(Settings settings, const std::vector<Option>& options) {
  auto request = std::make_unique<Request>(std::move(settings));
  for (const Option& option : options) option.Apply(*request);
  return request;
}

Option WithProxyUrls(ProxyUrls urls) {
  return Option([urls = std::move(urls)](Request& request) {
    request.apiProxyUrl_ = urls.api;
    request.appProxyUrl_ = urls.app;
  });
}

Option WithAccount(ClientAccount account) {
  return Option([account = std::move(account)](Request& request) { request.UpdateCookies(account); });
}

}  // namespace request
