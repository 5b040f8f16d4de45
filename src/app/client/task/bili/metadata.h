// The app-API call context: the request metadata that every call to the
// platform's app API carries, built for one account as if the caller were
// the platform's Android app. The comment and space-dynamic collectors and
// the access-key check build a new one for each call.
#ifndef APP_CLIENT_TASK_BILI_METADATA_H_
#define APP_CLIENT_TASK_BILI_METADATA_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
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

}  // namespace bili

#endif  // APP_CLIENT_TASK_BILI_METADATA_H_
