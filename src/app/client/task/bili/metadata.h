// The app-API call context: the request metadata that every call to the
// platform's app API carries, built for one account as if the caller were
// the platform's Android app. The comment and space-dynamic collectors and
// the access-key check build a new one for each call.
#ifndef APP_CLIENT_TASK_BILI_METADATA_H_
#define APP_CLIENT_TASK_BILI_METADATA_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "app/client/config/config.h"
#include "module/logger/logger.h"
#include "module/rng/random.h"
#include "proto/support/call.h"

namespace bili {

// Key of the scrambled user id ("x-bili-aurora-eid"), the same for every
// account.
inline constexpr char kUserIdScrambleKey[] = "ad1va46a7lza";

// The characters of `genRandomString`.
inline constexpr char kRandomAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";

// `n` characters, each drawn uniformly from kRandomAlphabet.
std::string genRandomString(int n, rng::Random& random = rng::ProcessRandom());

// A new trace id for a call made at `now`: 53 to 56 characters, ending in
// ":0:0".
std::string genTraceID(std::chrono::system_clock::time_point now = std::chrono::system_clock::now(),
                       rng::Random& random = rng::ProcessRandom());

// The user id XORed with kUserIdScrambleKey (repeated from its start every 12
// bytes), in standard padded Base64; empty for an empty id.
std::string ScrambleUserId(std::string_view user_id);

// Why a call context could not be built: the text entry `key`, built from
// the account of `user_id`, holds a byte that call metadata cannot carry.
// Names the user id only when it is printable itself.
std::string MetadataValueError(std::string_view key, std::string_view user_id);

// True when `text` is well-formed UTF-8.
bool IsValidUtf8(std::string_view text);

// How long one app-API call may take: a peer that accepts a call and never
// answers would otherwise hold its collector, and a reserved account, for
// good.
inline constexpr std::chrono::seconds kAppCallTimeout{60};

// The call context of one app-API call for `account`: the seventeen entries
// of the app's request metadata, and a deadline kAppCallTimeout after `now`.
// A message whose text is not
// valid UTF-8 is logged at error level and sent as an empty entry. The
// account's texts come from "cookies.json": when a text entry would hold a
// byte that gRPC refuses (it would end the process), the context is not
// built and the error (MetadataValueError) fails that one call instead.
absl::StatusOr<rpc::CallContext> NewBiliContext(
    const config::Account& account, logger::Logger& log,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now(),
    rng::Random& random = rng::ProcessRandom());

// The call contexts of the collectors' calls, for the account records of one
// pool: the entries of an account other than the trace id are built, their
// messages serialised and checked (and a failure logged) once per account,
// and shared by its calls; each call gets a new trace id and its deadline,
// as NewBiliContext gives them. Safe for concurrent use.
class CallContexts {
 public:
  // `log` must outlive this object.
  explicit CallContexts(logger::Logger& log);

  // What NewBiliContext gives for `account`, its account entries shared
  // (rpc::CallContext::shared). `account` is known by its address, so it
  // must be a record that lives as long as this object (a pool's, or its
  // empty account); a record whose texts changed is built again.
  absl::StatusOr<rpc::CallContext> For(const config::Account& account,
                                       std::chrono::system_clock::time_point now = std::chrono::system_clock::now(),
                                       rng::Random& random = rng::ProcessRandom());

 private:
  struct Made {
    bool built = false;
    // The texts it was built from.
    std::string user_id;
    std::string access_key;
    std::string buvid;
    absl::StatusOr<std::shared_ptr<const rpc::Metadata>> entries;
  };

  logger::Logger& log_;
  absl::Mutex mu_;
  absl::flat_hash_map<const config::Account*, Made> made_ ABSL_GUARDED_BY(mu_);
};

}  // namespace bili

#endif  // APP_CLIENT_TASK_BILI_METADATA_H_
