// The worker's connection to the task server, shared by the task poll and
// every upload for the whole process.
//
// `Dial` builds it from the configured address, port and token: target
// "<addr>:<port>", TLS only on port 443, no limit on reply size, reconnect
// attempts at most kMaxReconnectBackoff apart (and a fifth more), the
// server's own health reports watched (health.h), and the call layers of
// layers.h around every call. It does not wait for the server: connecting
// starts in the background, and an unreachable server shows as failing calls.
#ifndef APP_CLIENT_TASKSERVER_CONNECTION_H_
#define APP_CLIENT_TASKSERVER_CONNECTION_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "module/breaker/breaker.h"
#include "proto/support/call.h"

namespace taskserver {

inline constexpr std::chrono::seconds kCallTimeout{60};
inline constexpr int64_t kTlsPort = 443;

// The pauses between attempts to reach the server once it is gone. gRPC
// waits kInitialReconnectBackoff after the first failed attempt and 1.6 times
// the last pause after each further one, up to kMaxReconnectBackoff; every
// pause but the first is then moved by up to 20 % either way, so a fleet of
// workers does not reconnect in step, and may last 6 s. With gRPC's own cap
// of 120 s a returned server went unpolled for up to two minutes; with 5 s,
// the next attempt and the poll after it (every second) come within 10 s of
// its return. (gRPC's "min reconnect back-off" is the time one attempt is
// given to connect, 20 s, not a pause; it keeps its default.)
inline constexpr std::chrono::milliseconds kInitialReconnectBackoff{1000};
inline constexpr std::chrono::milliseconds kMaxReconnectBackoff{5000};

// One connection to the one address. gRPC's own health checking is not
// used: it needs round_robin, which crashes gRPC 1.51 against a peer that
// answers in HTTP/1.1; health.h watches the server's health instead.
inline constexpr char kServiceConfig[] = R"({"loadBalancingConfig":[{"pick_first":{}}]})";

// Told after every call, whatever its outcome: the full method name, when the
// call started, how long it took and its final status. It never sees the
// token or any metadata.
using CallObserver = std::function<void(std::string_view method, std::chrono::system_clock::time_point start,
                                        std::chrono::nanoseconds duration, const absl::Status& status)>;

struct Options {
  std::string addr;
  int64_t port = 0;
  // Key of the bearer token's signature; may be empty.
  std::string token;

  // Deadline of every call, from its start.
  std::chrono::milliseconds timeout = kCallTimeout;
  CallObserver on_call;

  // Test hooks. TLS: trusted roots in PEM (empty: the system's) and a name
  // to check the server's certificate against in place of the target's.
  std::string pem_root_certs;
  std::string ssl_target_name_override;
  // Clock and draw of every operation's circuit breaker (empty: real ones).
  // One `breaker_random` serves every breaker, so it must be thread-safe.
  breaker::Clock breaker_clock;
  breaker::Random breaker_random;
  // Runs inside the call layers just before a call is sent.
  std::function<void(std::string_view method)> before_send;
};

// "<addr>:<port>".
std::string Target(std::string_view addr, int64_t port);

// True only for port 443; every other port is plaintext HTTP/2.
bool UseTls(int64_t port);

// Builds the connection. Fails only when it cannot be built at all (an empty
// or malformed address, a port outside 1..65535, unusable TLS settings).
absl::StatusOr<rpc::Connection> Dial(Options options);

}  // namespace taskserver

#endif  // APP_CLIENT_TASKSERVER_CONNECTION_H_
