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

#include <google/protobuf/arena.h>
#include <google/protobuf/message.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/support/status.h>

#include "absl/functional/any_invocable.h"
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
  // Entries shared by many calls, sent before `metadata`; whoever made them
  // checked them by the rule below, and they are not checked again.
  std::shared_ptr<const Metadata> shared;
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

// What an asynchronous call is told once it has ended: OK or its error.
using Done = absl::AnyInvocable<void(absl::Status status) &&>;
// One prepared asynchronous call: it starts the call on the context it is
// given and runs `done` once the call has ended (CallAsync says where).
using SendAsync = absl::AnyInvocable<void(grpc::ClientContext& context, Done done) &&>;

// Runs every call made on a connection.
class Invoker {
 public:
  virtual ~Invoker() = default;
  // `method` is the full method name ("/private.Private/TaskRelease").
  virtual absl::Status Invoke(std::string_view method, const CallContext& context,
                              const google::protobuf::Message& request, Send send) = 0;
  // The same without waiting: returns at once and runs `done` exactly once
  // with the outcome, where `send` ends once the call has ended, or on the
  // calling thread before it returns when a layer refuses the call before
  // it starts. The gRPC context lives until `done` has run; `request` only
  // until InvokeAsync returns.
  virtual void InvokeAsync(std::string_view method, const CallContext& context,
                           const google::protobuf::Message& request, SendAsync send, Done done) = 0;
};

// Copies the context's metadata and deadline into a gRPC context and sends.
class PlainInvoker : public Invoker {
 public:
  absl::Status Invoke(std::string_view method, const CallContext& context, const google::protobuf::Message& request,
                      Send send) override;
  void InvokeAsync(std::string_view method, const CallContext& context, const google::protobuf::Message& request,
                   SendAsync send, Done done) override;
};

// The rule of call metadata: gRPC 1.51 ends the whole process when it is
// handed an entry it refuses, so every entry is checked before it is added.
// A key is made of 0-9 a-z - _ . only; a text value (key not ending in
// "-bin") holds printable ASCII only; "-bin" values may hold any byte.
bool IsPrintableAscii(std::string_view text);
bool IsValidMetadataKey(std::string_view key);
bool IsValidMetadataValue(std::string_view key, std::string_view value);

// Every entry of a call context: the shared ones, then its own.
Metadata AllEntries(const CallContext& context);

// Fills a gRPC context from a call context: metadata in order (the shared
// entries first), and the deadline when one is set. When an entry breaks the rule above, nothing is
// added and the call must not be made: InvalidArgument naming the key (never
// the value). Callers that log their own text check the rule first.
absl::Status Prepare(const CallContext& context, grpc::ClientContext& grpc_context);

// Fills a new gRPC context from `context` (Prepare) and starts `send` on it;
// `done` runs once with the outcome (the preparing error at once), and the
// gRPC context lives until it has run.
void StartPrepared(const CallContext& context, SendAsync send, Done done);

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

// A reply decoded by an asynchronous call, with the arena that all of its
// parts live in: decoding it takes a few blocks of memory instead of one
// allocation per part, and they all go back together with it.
template <class Reply>
class Decoded {
 public:
  Decoded() : arena_(std::make_unique<google::protobuf::Arena>(ArenaOptions())) {
    reply_ = google::protobuf::Arena::CreateMessage<Reply>(arena_.get());
  }
  Decoded(Decoded&&) = default;
  Decoded& operator=(Decoded&&) = default;

  Reply& operator*() { return *reply_; }
  const Reply& operator*() const { return *reply_; }
  Reply* operator->() { return reply_; }
  const Reply* operator->() const { return reply_; }

 private:
  // Blocks that grow from 4 KiB to 64 KiB: a page of comments takes a few.
  static google::protobuf::ArenaOptions ArenaOptions() {
    google::protobuf::ArenaOptions options;
    options.start_block_size = 4096;
    options.max_block_size = 65536;
    return options;
  }

  std::unique_ptr<google::protobuf::Arena> arena_;
  Reply* reply_ = nullptr;
};

// What the asynchronous unary call below hands its caller.
template <class Reply>
using ReplyDone = absl::AnyInvocable<void(absl::StatusOr<Decoded<Reply>> reply) &&>;

// An operation on a completion queue of ours: whoever drives the queue runs
// `Complete` once the operation has ended, for every tag it takes.
class AsyncTag {
 public:
  virtual ~AsyncTag() = default;
  // Runs once, on the driving thread, with what the queue reports of the
  // operation; the tag sees to its own lifetime.
  virtual void Complete(bool ok) = 0;
};

namespace internal {

// The part of CallAsync that is the same for every reply type, so that each
// operation of a client costs one small instantiation: decodes the answer
// into `reply`, which it keeps alive until the call has ended.
void CallAsyncInto(const Connection& connection, grpc::CompletionQueue& queue, std::string_view method,
                   const CallContext& context, const google::protobuf::Message& request,
                   std::shared_ptr<google::protobuf::Message> reply, Done done);

}  // namespace internal

// Makes one asynchronous unary call of `method` through the connection's
// invoker on `queue` and returns at once; `done` runs exactly once with the
// decoded reply or the call's error, where the invoker's InvokeAsync says:
// on the thread that drives the queue, which also decodes the
// reply, or at once when a layer refuses the call. A reply that fails to
// decode fails with INTERNAL and kReplyDecodeError, inside the invoker's
// layers as it does for Call.
template <class Reply>
void CallAsync(const Connection& connection, grpc::CompletionQueue& queue, std::string_view method,
               const CallContext& context, const google::protobuf::Message& request, ReplyDone<Reply> done) {
  auto reply = std::make_shared<Decoded<Reply>>();
  std::shared_ptr<google::protobuf::Message> into(reply, &**reply);
  internal::CallAsyncInto(connection, queue, method, context, request, std::move(into),
                          [reply, done = std::move(done)](absl::Status status) mutable {
                            if (!status.ok()) {
                              std::move(done)(std::move(status));
                              return;
                            }
                            std::move(done)(std::move(*reply));
                          });
}

}  // namespace rpc

#endif  // PROTO_SUPPORT_CALL_H_
