#include "proto/support/call.h"

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/proto_buffer_reader.h>

#include "absl/base/thread_annotations.h"
#include "absl/container/node_hash_set.h"
#include "absl/strings/cord.h"
#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"

namespace rpc {
namespace {

// The status payload that keeps a failed call's bare gRPC message.
constexpr char kGrpcMessageUrl[] = "collector/grpc-message";

}  // namespace

absl::Status FromGrpc(const grpc::Status& status) {
  if (status.ok()) return absl::OkStatus();
  return absl::Status(static_cast<absl::StatusCode>(status.error_code()), status.error_message());
}

absl::Status RpcError(const absl::Status& status) {
  if (status.ok()) return status;
  const std::string message(status.message());
  absl::Status error(status.code(),
                     absl::StrCat("rpc error: code = ", absl::StatusCodeToString(status.code()), " desc = ", message));
  error.SetPayload(kGrpcMessageUrl, absl::Cord(message));
  return error;
}

std::optional<std::string> GrpcMessage(const absl::Status& status) {
  auto message = status.GetPayload(kGrpcMessageUrl);
  if (!message) return std::nullopt;
  return std::string(*message);
}

bool IsPrintableAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

bool IsValidMetadataKey(std::string_view key) {
  return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-' || c == '_' || c == '.';
  });
}

bool IsValidMetadataValue(std::string_view key, std::string_view value) {
  constexpr std::string_view kBinarySuffix = "-bin";
  return (key.size() >= kBinarySuffix.size() && key.substr(key.size() - kBinarySuffix.size()) == kBinarySuffix) ||
         IsPrintableAscii(value);
}

Metadata AllEntries(const CallContext& context) {
  Metadata entries;
  if (context.shared) entries = *context.shared;
  entries.insert(entries.end(), context.metadata.begin(), context.metadata.end());
  return entries;
}

absl::Status Prepare(const CallContext& context, grpc::ClientContext& grpc_context) {
  for (const auto& [key, value] : context.metadata) {
    if (!IsValidMetadataKey(key) || !IsValidMetadataValue(key, value)) {
      return absl::InvalidArgumentError(
          absl::StrCat("call not made: metadata \"", absl::CHexEscape(std::string(key)), "\" cannot be sent"));
    }
  }
  if (context.shared) {
    for (const auto& [key, value] : *context.shared) grpc_context.AddMetadata(key, value);
  }
  for (const auto& [key, value] : context.metadata) grpc_context.AddMetadata(key, value);
  if (context.deadline) grpc_context.set_deadline(*context.deadline);
  return absl::OkStatus();
}

absl::Status PlainInvoker::Invoke(std::string_view /*method*/, const CallContext& context,
                                  const google::protobuf::Message& /*request*/, Send send) {
  grpc::ClientContext grpc_context;
  if (absl::Status prepared = Prepare(context, grpc_context); !prepared.ok()) return prepared;
  return send(grpc_context);
}

void PlainInvoker::InvokeAsync(std::string_view /*method*/, const CallContext& context,
                               const google::protobuf::Message& /*request*/, SendAsync send, Done done) {
  StartPrepared(context, std::move(send), std::move(done));
}

void StartPrepared(const CallContext& context, SendAsync send, Done done) {
  auto grpc_context = std::make_unique<grpc::ClientContext>();
  if (absl::Status prepared = Prepare(context, *grpc_context); !prepared.ok()) {
    std::move(done)(std::move(prepared));
    return;
  }
  grpc::ClientContext& started = *grpc_context;
  std::move(send)(started,
                  [grpc_context = std::move(grpc_context), done = std::move(done)](absl::Status status) mutable {
                    std::move(done)(std::move(status));
                    grpc_context.reset();
                  });
}

namespace {

// The name of `method` in storage that lives as long as the process: gRPC
// keeps a pointer to the method name of every call it makes.
const std::string& MethodName(std::string_view method) {
  static absl::Mutex mu(absl::kConstInit);
  // Node-based, so a name never moves; never freed.
  static auto* names ABSL_GUARDED_BY(mu) = new absl::node_hash_set<std::string>();
  absl::MutexLock lock(&mu);
  return *names->emplace(method).first;
}

absl::Status Serialise(const google::protobuf::Message& message, grpc::ByteBuffer& bytes) {
  bool own = false;
  return FromGrpc(grpc::SerializationTraits<google::protobuf::MessageLite>::Serialize(message, &bytes, &own));
}

// False when the bytes are not a valid `message`, at the nesting limit of
// decode_limit.h.
bool Decode(grpc::ByteBuffer& bytes, google::protobuf::Message& message) {
  return grpc::SerializationTraits<google::protobuf::MessageLite>::Deserialize(&bytes, &message).ok();
}

// The end of one unary call on a queue of ours.
class UnaryTag : public AsyncTag {
 public:
  explicit UnaryTag(absl::AnyInvocable<void(grpc::Status) &&> done) : done_(std::move(done)) {}
  void Complete(bool /*ok*/) override {
    // A unary call's finish always comes, with its status.
    std::move(done_)(std::move(status));
    delete this;
  }
  std::unique_ptr<grpc::ClientAsyncResponseReader<grpc::ByteBuffer>> reader;
  grpc::Status status;

 private:
  absl::AnyInvocable<void(grpc::Status) &&> done_;
};

// Starts the unary call with the wire forms on `queue`; `done` runs once it
// has ended, on the thread that drives the queue.
void StartUnary(const std::shared_ptr<grpc::Channel>& channel, const std::string& method, grpc::ClientContext& context,
                const grpc::ByteBuffer& request, grpc::ByteBuffer* answer, grpc::CompletionQueue& queue,
                absl::AnyInvocable<void(grpc::Status) &&> done) {
  auto* tag = new UnaryTag(std::move(done));
  grpc::GenericStub stub(channel);
  tag->reader = stub.PrepareUnaryCall(&context, method, request, &queue);
  tag->reader->StartCall();
  tag->reader->Finish(answer, &tag->status, tag);
}

// The wire forms of one asynchronous call, which gRPC reads and writes until
// the call ends, and the reply decoded from them. The call holds them until
// it has ended.
struct AsyncUnary {
  grpc::ByteBuffer request;
  grpc::ByteBuffer answer;
  std::shared_ptr<google::protobuf::Message> reply;
};

}  // namespace

namespace internal {

void CallAsyncInto(const Connection& connection, grpc::CompletionQueue& queue, std::string_view method,
                   const CallContext& context, const google::protobuf::Message& request,
                   std::shared_ptr<google::protobuf::Message> reply, Done done) {
  auto call = std::make_shared<AsyncUnary>();
  call->reply = std::move(reply);
  if (absl::Status serialised = Serialise(request, call->request); !serialised.ok()) {
    std::move(done)(std::move(serialised));
    return;
  }
  const std::string& name = MethodName(method);
  connection.invoker->InvokeAsync(
      method, context, request,
      [channel = connection.channel, &name, &queue, call](grpc::ClientContext& grpc_context, Done sent) mutable {
        StartUnary(channel, name, grpc_context, call->request, &call->answer, queue,
                   [call, sent = std::move(sent)](grpc::Status status) mutable {
                     if (status.ok() && !Decode(call->answer, *call->reply)) {
                       std::move(sent)(absl::InternalError(kReplyDecodeError));
                       return;
                     }
                     std::move(sent)(FromGrpc(status));
                   });
      },
      std::move(done));
}

}  // namespace internal

}  // namespace rpc
