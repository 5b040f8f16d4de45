#include "module/request/option.h"

#include <string>
#include <utility>

namespace request {
namespace {

// The cookie that carries the account's user id.
constexpr char kUserIdCookie[] = "DedeUserID";

}  // namespace

Request::Request(Settings settings)
    : urls_(std::move(settings.urls)),
      http_(std::move(settings.http)),
      random_(settings.random != nullptr ? *settings.random : rng::ProcessFixedRandom()),
      client_(std::make_unique<HttpClient>(http_)) {}

void Request::UpdateCookies(const ClientAccount& account) {
  std::vector<Cookie> cookies = AccountCookies(account);
  absl::MutexLock lock(&mu_);
  accessKey_ = account.access_key;
  cookies_ = std::move(cookies);
}

std::string Request::AccessKey() const {
  absl::MutexLock lock(&mu_);
  return accessKey_;
}

bool Request::HoldsEmptyAccount() const {
  absl::MutexLock lock(&mu_);
  for (const Cookie& cookie : cookies_) {
    if (!cookie.value.empty()) return false;
  }
  return accessKey_.empty();
}

std::string Request::AccountMid() const {
  absl::MutexLock lock(&mu_);
  for (const Cookie& cookie : cookies_) {
    if (cookie.name == kUserIdCookie) return cookie.value;
  }
  return "";
}

std::vector<Cookie> Request::CookiesNow() const {
  absl::MutexLock lock(&mu_);
  return cookies_;
}

std::unique_ptr<Request> NewRequest(const std::vector<Option>& options) { return NewRequest(Settings{}, options); }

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
