// The account pool: the platform accounts of "cookies.json", read once at
// start-up, with four flags per account. The task poll, the hourly checks and
// the collectors share it to pick an account to act as, to reserve one for a
// space-dynamic task, and to size their task requests.
#ifndef APP_CLIENT_ACCOUNT_ACCOUNT_H_
#define APP_CLIENT_ACCOUNT_ACCOUNT_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "app/client/config/config.h"
#include "module/logger/logger.h"

// Where the hourly checks reach the platform; only verify.cc, which makes
// the checks, and their callers need the whole types.
namespace request {
struct BaseUrls;
struct HttpOptions;
}  // namespace request
namespace bili {
struct ConnectionOptions;
}  // namespace bili

namespace account {

// One account of the pool. `User` is the pool's own record; the flags are
// read and changed only under the pool's lock.
struct Detail {
  const config::Account* User = nullptr;
  bool CookiesActive = false;    // the last cookie check passed
  bool AccessKeyActive = false;  // the last access-key check passed
  bool DynSpaceUsing = false;    // reserved by a running space-dynamic task
  bool RequestUsing = false;     // handed out by RandomCookies at least once
};

class Account {
 public:
  // Keys `records` by their "DedeUserID" cookie, a later record replacing an
  // earlier one with the same id. Every flag starts false. `log` is kept for
  // the hourly checks and may be null where they do not run; otherwise it
  // must outlive the pool.
  explicit Account(std::vector<config::Account> records, logger::Logger* log = nullptr);
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;

  // The record of a cookie-verified account, which is marked as handed out;
  // the empty account (every member empty) when none is verified.
  const config::Account& RandomCookies() ABSL_LOCKS_EXCLUDED(mu_);

  // Finds an access-key-verified account with an access key that no
  // space-dynamic task holds, and reserves it, in one step. Gives
  // (record, true), or (nullptr, false) when none is free.
  std::pair<const config::Account*, bool> ApplyDynSpaceAccount() ABSL_LOCKS_EXCLUDED(mu_);

  // Releases the reservation of the account with user id `mid`.
  void UpdateDynSpaceUsingState(const std::string& mid) ABSL_LOCKS_EXCLUDED(mu_);

  // The number of access-key-verified accounts, reserved ones included.
  int64_t GetAccessKeyActiveCount() ABSL_LOCKS_EXCLUDED(mu_);

  // `count` when at least one account is cookie-verified, else 0.
  int64_t ExecuteOrNot(int64_t count) ABSL_LOCKS_EXCLUDED(mu_);

  // The hourly cookie check: asks the web API at `urls` (`nav`, verify.h)
  // whether each account's cookies are logged in, one account after another,
  // and sets or clears its CookiesActive. An account passes only on a
  // decoded answer (2xx other than 204) with code 0; only the code is
  // decoded, so no other member of the answer can fail it. Any other status,
  // a body that does not parse, a code that is not an integer and a failed
  // call all fail it. True when at least one account passed.
  bool VerifyCookies(const request::BaseUrls& urls, const request::HttpOptions& http) ABSL_LOCKS_EXCLUDED(mu_);

  // The hourly access-key check: one GetSessions call as each account, one
  // after another, each on a connection of its own to the app gRPC host of
  // `app_api`, closed after that account; any reply passes. Sets or clears
  // AccessKeyActive. An account whose texts call metadata cannot carry
  // fails without a call; a connection that cannot be opened (an invalid
  // target) is fatal.
  void VerifyAccessKey(const bili::ConnectionOptions& app_api) ABSL_LOCKS_EXCLUDED(mu_);

  // Record the outcome of a cookie or access-key check of the account with
  // user id `mid`; an unknown id changes nothing.
  void SetCookiesActive(const std::string& mid, bool active) ABSL_LOCKS_EXCLUDED(mu_);
  void SetAccessKeyActive(const std::string& mid, bool active) ABSL_LOCKS_EXCLUDED(mu_);

  // A copy of the account's details, or nullopt for an unknown id.
  std::optional<Detail> Find(const std::string& mid) const ABSL_LOCKS_EXCLUDED(mu_);

 private:
  // The records of the accounts, in the pool's visiting order.
  std::vector<const config::Account*> Users() const ABSL_LOCKS_EXCLUDED(mu_);
  // One account's access-key check; true when it passed.
  bool CheckAccessKey(const config::Account& user, const bili::ConnectionOptions& app_api);

  // The records, owned here and never changed; `Detail::User` points into it.
  std::vector<std::unique_ptr<const config::Account>> records_;
  const config::Account empty_;
  logger::Logger* const log_;

  mutable absl::Mutex mu_;
  absl::flat_hash_map<std::string, Detail> accounts_ ABSL_GUARDED_BY(mu_);
};

// Called with the position of each null element of the array, which is
// skipped.
using NullElementHandler = std::function<void(int64_t index)>;

// Decodes the text of "cookies.json": an array of account objects, or null
// for none. Keys match regardless of letter case and the later of two equal
// keys wins; unknown keys are ignored; a missing or null member is empty.
// A value that is neither a string nor null where a string belongs, or any
// other shape, makes the whole text malformed.
absl::StatusOr<std::vector<config::Account>> ParseAccounts(std::string_view json, const NullElementHandler& on_null);

// Reads the whole file at `path` and decodes it with ParseAccounts.
absl::StatusOr<std::vector<config::Account>> ReadAccounts(const std::string& path, const NullElementHandler& on_null);

// The pool of "cookies.json" in the working folder. A missing, unreadable or
// malformed file is fatal; a null element is skipped with a warning.
std::unique_ptr<Account> Read(logger::Logger& log);

}  // namespace account

#endif  // APP_CLIENT_ACCOUNT_ACCOUNT_H_
