// The app-API call context: the request metadata that every call to the
// platform's app API carries, built for one account as if the caller were
// the platform's Android app. The comment and space-dynamic collectors and
// the access-key check build a new one for each call.
#ifndef APP_CLIENT_TASK_BILI_METADATA_H_
#define APP_CLIENT_TASK_BILI_METADATA_H_

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "app/client/config/config.h"
#include "module/logger/logger.h"
#include "proto/support/call.h"

namespace bili {

// Key of the scrambled user id ("x-bili-aurora-eid"), the same for every
// account.
inline constexpr char kUserIdScrambleKey[] = "ad1va46a7lza";

// The characters of `genRandomString`.
inline constexpr char kRandomAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";

// A pseudo-random source seeded unpredictably: the random part of the trace
// id. Safe for concurrent use. The process has one (`ProcessRandom`); tests
// make their own with a chosen seed.
class SeededRandom {
 public:
  // Seeded from the system's entropy source.
  SeededRandom();
  explicit SeededRandom(uint64_t seed) : engine_(seed) {}
  SeededRandom(const SeededRandom&) = delete;
  SeededRandom& operator=(const SeededRandom&) = delete;

  // A number drawn uniformly from 0 to n - 1; n must be positive.
  int64_t Uniform(int64_t n);

 private:
  absl::Mutex mu_;
  std::mt19937_64 engine_ ABSL_GUARDED_BY(mu_);
};

// The process's one unpredictably seeded source.
SeededRandom& ProcessRandom();

// `n` characters, each drawn uniformly from kRandomAlphabet.
std::string genRandomString(int n, SeededRandom& random = ProcessRandom());

// A new trace id for a call made at `now`: 53 to 56 characters, ending in
// ":0:0".
std::string genTraceID(std::chrono::system_clock::time_point now = std::chrono::system_clock::now(),
                       SeededRandom& random = ProcessRandom());

// The user id XORed with kUserIdScrambleKey (repeated from its start every 12
// bytes), in standard padded Base64; empty for an empty id.
std::string ScrambleUserId(std::string_view user_id);

// Why a call context could not be built: the text entry `key`, built from
// the account of `user_id`, holds a byte that call metadata cannot carry.
// Names the user id only when it is printable itself.
std::string MetadataValueError(std::string_view key, std::string_view user_id);

// True when `text` is well-formed UTF-8.
bool IsValidUtf8(std::string_view text);

// The call context of one app-API call for `account`: the seventeen entries
// of the app's request metadata, no deadline. A message whose text is not
// valid UTF-8 is logged at error level and sent as an empty entry. The
// account's texts come from "cookies.json": when a text entry would hold a
// byte that gRPC refuses (it would end the process), the context is not
// built and the error (MetadataValueError) fails that one call instead.
absl::StatusOr<schema::CallContext> NewBiliContext(
    const config::Account& account, logger::Logger& log,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now(),
    SeededRandom& random = ProcessRandom());

}  // namespace bili

#endif  // APP_CLIENT_TASK_BILI_METADATA_H_
