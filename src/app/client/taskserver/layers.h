// The layers that every task-server call passes through, outermost first:
//   1. metadata copying: the call context's metadata becomes the request
//      header;
//   2. recovery: an exception thrown inside the layers below is caught,
//      written as one line to standard error and turned into the error
//      500 "UNKNOWN" "unknown request error";
//   3. circuit breaker, one per method, created at its first call: a refused
//      call fails at once with 503 "CIRCUITBREAKER";
//   4. bearer token: "Authorization" = "Bearer <jwt>" signed with the token;
//   5. sending: while the server reports that it is not serving (health.h)
//      the call fails at once with UNAVAILABLE; otherwise every header entry
//      becomes outgoing metadata with a lower-case key, the call gets its
//      deadline and is made.
// The deadline is counted from the start of the call in layer 1.
#ifndef APP_CLIENT_TASKSERVER_LAYERS_H_
#define APP_CLIENT_TASKSERVER_LAYERS_H_

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "app/client/taskserver/connection.h"
#include "app/client/taskserver/health.h"
#include "module/breaker/breaker.h"
#include "proto/support/call.h"

namespace taskserver {

inline constexpr char kAuthorizationKey[] = "Authorization";
inline constexpr char kUnknownReason[] = "UNKNOWN";
inline constexpr char kRecoveredMessage[] = "unknown request error";
inline constexpr char kBreakerReason[] = "CIRCUITBREAKER";
inline constexpr char kBreakerMessage[] = "request failed due to circuit breaker triggered";
// Most of a stack trace written by the recovery layer.
inline constexpr size_t kMaxStackBytes = 64 * 1024;

// The HTTP-like code of a call's outcome: a layer error's own code, 200 for
// success, and otherwise the code mapped from the status code.
int OutcomeCode(const absl::Status& status);
// Whether the breaker counts an outcome as a failure (500, 503 and 504).
bool CountsAsFailure(int code);

// Fails when gRPC would refuse (and abort the process on) a metadata entry:
// a key not made of 0-9 a-z - _ . only, or a text value (key not ending in
// "-bin") with bytes outside printable ASCII. The error names the key, never
// the value.
absl::Status CheckMetadata(std::string_view key, std::string_view value);

// One line of the minimal standard-error log: the level name, then
// " key=value" for each field; values with blanks, quotes, '=' or bytes
// outside printable ASCII are quoted and escaped, so the entry stays on one
// line.
std::string StderrLine(std::string_view level,
                       std::initializer_list<std::pair<std::string_view, std::string_view>> fields);

class LayeredInvoker : public rpc::Invoker {
 public:
  // Uses the token, timeout, observer and test hooks of `options`. `health`
  // (may be null: every call goes out) gates the calls.
  explicit LayeredInvoker(Options options, std::unique_ptr<HealthWatch> health = nullptr);

  absl::Status Invoke(std::string_view method, const rpc::CallContext& context,
                      const google::protobuf::Message& request, rpc::Send send) override;
  // The same layers without waiting. The health gate does not wait for a
  // first report (HealthWatch::AdmitNow); an exception raised by the layers
  // is caught as in Invoke.
  void InvokeAsync(std::string_view method, const rpc::CallContext& context, const google::protobuf::Message& request,
                   rpc::SendAsync send, rpc::Done done) override;

 private:
  struct AsyncCall;

  // Records the outcome of an asynchronous call in its breaker and tells the
  // observer and the caller; once.
  void Finish(AsyncCall& call, absl::Status status);
  // Layers 3 to 5 of an asynchronous call.
  void StartLayers(const std::shared_ptr<AsyncCall>& call, rpc::Metadata header,
                   std::chrono::system_clock::time_point deadline, rpc::SendAsync send);
  // The recovery layer's line on standard error.
  static void WriteRecovered(const std::string& what, const google::protobuf::Message& request);
  absl::Status Recovering(std::string_view method, rpc::Metadata& header,
                          std::chrono::system_clock::time_point deadline, const google::protobuf::Message& request,
                          rpc::Send send);
  absl::Status Breaking(std::string_view method, rpc::Metadata& header, std::chrono::system_clock::time_point deadline,
                        rpc::Send send);
  absl::Status Signing(std::string_view method, rpc::Metadata& header, std::chrono::system_clock::time_point deadline,
                       rpc::Send send);
  absl::Status Sending(std::string_view method, const rpc::Metadata& header,
                       std::chrono::system_clock::time_point deadline, rpc::Send send);

  breaker::Breaker& BreakerFor(std::string_view method);
  // Layer 4: puts the bearer token into the header, in place of any other.
  absl::Status AddToken(rpc::Metadata& header) const;
  // Layer 5's outgoing metadata: the header with lower-case keys, every entry
  // checked, and the deadline.
  static absl::StatusOr<rpc::CallContext> Outgoing(const rpc::Metadata& header,
                                                   std::chrono::system_clock::time_point deadline);

  const Options options_;
  const std::unique_ptr<HealthWatch> health_;

  absl::Mutex mu_;
  absl::flat_hash_map<std::string, std::unique_ptr<breaker::Breaker>> breakers_ ABSL_GUARDED_BY(mu_);
};

}  // namespace taskserver

#endif  // APP_CLIENT_TASKSERVER_LAYERS_H_
