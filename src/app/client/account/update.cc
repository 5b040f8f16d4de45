// Releasing a space-dynamic reservation.
#include <string>

#include "app/client/account/account.h"

namespace account {

void Account::UpdateDynSpaceUsingState(const std::string& mid) {
  absl::MutexLock lock(&mu_);
  if (auto it = accounts_.find(mid); it != accounts_.end()) it->second.DynSpaceUsing = false;
}

}  // namespace account
