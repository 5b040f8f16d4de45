// The selectors of the pool. Each visits the accounts in the map's order,
// which nothing relies on, and reads the flags under the pool's lock.
#include <cstdint>
#include <utility>

#include "app/client/account/account.h"

namespace account {

const config::Account& Account::RandomCookies() {
  absl::MutexLock lock(&mu_);
  for (auto& [mid, detail] : accounts_) {
    if (!detail.CookiesActive) continue;
    detail.RequestUsing = true;
    return *detail.User;
  }
  return empty_;
}

std::pair<const config::Account*, bool> Account::ApplyDynSpaceAccount() {
  absl::MutexLock lock(&mu_);
  for (auto& [mid, detail] : accounts_) {
    // An account without an access key cannot make app calls: it is passed
    // over, so that it never stands in the way of a usable one.
    if (!detail.AccessKeyActive || detail.DynSpaceUsing || detail.User->AccessKey.empty()) continue;
    detail.DynSpaceUsing = true;
    return {detail.User, true};
  }
  return {nullptr, false};
}

int64_t Account::GetAccessKeyActiveCount() {
  absl::MutexLock lock(&mu_);
  int64_t count = 0;
  for (const auto& [mid, detail] : accounts_) {
    if (detail.AccessKeyActive) ++count;
  }
  return count;
}

int64_t Account::ExecuteOrNot(int64_t count) {
  absl::MutexLock lock(&mu_);
  for (const auto& [mid, detail] : accounts_) {
    if (detail.CookiesActive) return count;
  }
  return 0;
}

}  // namespace account
