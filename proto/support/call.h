// Unary calls through generated gRPC stubs, in the worker's error form.
//
// A `Connection` is a gRPC channel together with the `Invoker` that runs every
// call made on it: the plain invoker makes the call as it stands; the
// task-server connection wraps it in its call layers (metadata, recovery,
// breaker, token, deadline). Client stubs such as `PrivateClient` are made
// over a `Connection` and add nothing of their own.
#ifndef PROTO_SUPPORT_CALL_H_
#define PROTO_SUPPORT_CALL_H_

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <google/protobuf/message.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include "absl/functional/function_ref.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "proto/support/decode_limit.h"

namespace rpc {

// Outgoing call metadata, in order. Keys are lower case; a key ending in
// "-bin" carries bytes, every other key text.
using Metadata = std::vector<std::pair<std::string, std::string>>;

// What the caller gives a call besides its request.
struct CallContext {
  Metadata metadata;
  // No deadline unless set; the task-server connection adds its own.
  std::optional<std::chrono::system_clock::time_point> deadline;
};

// The message a gRPC call fails with when its reply did not decode.
inline constexpr char kReplyDecodeError[] = "grpc: failed to decode the reply message (malformed or nested too deeply)";

// Turns a gRPC status into the worker's error form, code and message kept.
absl::Status FromGrpc(const grpc::Status& status);

// Gives a failed call's status the worker's text of a gRPC failure,
// "rpc error: code = <NAME> desc = <message>", so callers log
// `status.message()` as it is. The code is kept, and so is the bare message
// for `GrpcMessage`. An OK status stays OK.
absl::Status RpcError(const absl::Status& status);

// The bare gRPC message of a status made by `RpcError`; nothing for any
// other status (a failure that did not come from a call).
std::optional<std::string> GrpcMessage(const absl::Status& status);

// One prepared call: it sends the request on the context it is given.
using Send = absl::FunctionRef<absl::Status(grpc::ClientContext&)>;

// Runs every call made on a connection.
class Invoker {
 public:
  virtual ~Invoker() = default;
  // `method` is the full method name ("/private.Private/TaskRelease").
  virtual absl::Status Invoke(std::string_view method, const CallContext& context,
                              const google::protobuf::Message& request, Send send) = 0;
};

// Copies the context's metadata and deadline into a gRPC context and sends.
class PlainInvoker : public Invoker {
 public:
  absl::Status Invoke(std::string_view method, const CallContext& context, const google::protobuf::Message& request,
                      Send send) override;
};

// The rule of call metadata: gRPC 1.51 ends the whole process when it is
// handed an entry it refuses, so every entry is checked before it is added.
// A key is made of 0-9 a-z - _ . only; a text value (key not ending in
// "-bin") holds printable ASCII only; "-bin" values may hold any byte.
bool IsPrintableAscii(std::string_view text);
bool IsValidMetadataKey(std::string_view key);
bool IsValidMetadataValue(std::string_view key, std::string_view value);

// Fills a gRPC context from a call context: metadata in order, and the
// deadline when one is set. When an entry breaks the rule above, nothing is
// added and the call must not be made: InvalidArgument naming the key (never
// the value). Callers that log their own text check the rule first.
absl::Status Prepare(const CallContext& context, grpc::ClientContext& grpc_context);

struct Connection {
  std::shared_ptr<grpc::Channel> channel;
  std::shared_ptr<Invoker> invoker = std::make_shared<PlainInvoker>();
};

// Makes one synchronous unary call with a generated stub method and returns
// the decoded reply, or the call's error unchanged. A reply that fails to
// decode (gRPC reports it as UNIMPLEMENTED "No message returned for unary
// request") fails with INTERNAL and kReplyDecodeError instead.
template <class Stub, class Request, class Reply>
absl::Status SendUnary(grpc::Status (Stub::*method_of)(grpc::ClientContext*, const Request&, Reply*), Stub& stub,
                       grpc::ClientContext& context, const Request& request, Reply& reply) {
  schema::last_decode_failed = false;
  grpc::Status status = (stub.*method_of)(&context, request, &reply);
  if (!status.ok() && schema::last_decode_failed) {
    return absl::InternalError(kReplyDecodeError);
  }
  return FromGrpc(status);
}

// A unary call through the connection's invoker.
template <class Stub, class Request, class Reply>
absl::StatusOr<Reply> Call(const Connection& connection, std::string_view method,
                           grpc::Status (Stub::*method_of)(grpc::ClientContext*, const Request&, Reply*), Stub& stub,
                           const CallContext& context, const Request& request) {
  Reply reply;
  absl::Status status = connection.invoker->Invoke(method, context, request, [&](grpc::ClientContext& grpc_context) {
    reply.Clear();
    return SendUnary(method_of, stub, grpc_context, request, reply);
  });
  if (!status.ok()) return status;
  return reply;
}

}  // namespace rpc

#endif  // PROTO_SUPPORT_CALL_H_
