// The pool itself: its records and the flag changes of the hourly checks.
#include "app/client/account/account.h"

#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"

namespace account {

Account::Account(std::vector<config::Account> records, logger::Logger* log) : log_(log) {
  // Keep only the last record of each user id.
  absl::flat_hash_map<std::string, size_t> last;
  // Records the index of the last record of each id, so only that record passes the check below;
  // e.g. ids a, b, a keep indices 1 and 2.
  for (size_t i = 0; i < records.size(); ++i) last[records[i].Cookies.DedeUserID] = i;
  absl::MutexLock lock(&mu_);
  for (size_t i = 0; i < records.size(); ++i) {
    const std::string& mid = records[i].Cookies.DedeUserID;
    if (last[mid] != i) continue;
    // Held on the heap, so the Detail::User pointers stay valid while records_ grows.
    records_.push_back(std::make_unique<const config::Account>(std::move(records[i])));
    accounts_[records_.back()->Cookies.DedeUserID] = Detail{.User = records_.back().get()};
  }
}

void Account::SetCookiesActive(const std::string& mid, bool active) {
  absl::MutexLock lock(&mu_);
  if (auto it = accounts_.find(mid); it != accounts_.end()) it->second.CookiesActive = active;
}

void Account::SetAccessKeyActive(const std::string& mid, bool active) {
  absl::MutexLock lock(&mu_);
  if (auto it = accounts_.find(mid); it != accounts_.end()) it->second.AccessKeyActive = active;
}

std::optional<Detail> Account::Find(const std::string& mid) const {
  absl::MutexLock lock(&mu_);
  auto it = accounts_.find(mid);
  if (it == accounts_.end()) return std::nullopt;
  // A copy made under the lock: its flags are a snapshot that later checks can change.
  return it->second;
}

}  // namespace account
