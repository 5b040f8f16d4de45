#include "proto/support/call.h"

#include "absl/strings/cord.h"
#include "absl/strings/str_cat.h"

namespace schema {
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
  absl::Status error(status.code(), absl::StrCat("rpc error: code = ",
                                                 absl::StatusCodeToString(status.code()),
                                                 " desc = ", message));
  error.SetPayload(kGrpcMessageUrl, absl::Cord(message));
  return error;
}

std::optional<std::string> GrpcMessage(const absl::Status& status) {
  auto message = status.GetPayload(kGrpcMessageUrl);
  if (!message) return std::nullopt;
  return std::string(*message);
}

void Prepare(const CallContext& context, grpc::ClientContext& grpc_context) {
  for (const auto& [key, value] : context.metadata) {
    grpc_context.AddMetadata(key, value);
  }
  if (context.deadline) grpc_context.set_deadline(*context.deadline);
}

absl::Status PlainInvoker::Invoke(std::string_view /*method*/, const CallContext& context,
                                  const google::protobuf::Message& /*request*/, Send send) {
  grpc::ClientContext grpc_context;
  Prepare(context, grpc_context);
  return send(grpc_context);
}

}  // namespace schema
