#include "proto/support/call.h"

#include <algorithm>

#include "absl/strings/cord.h"
#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"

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

absl::Status Prepare(const CallContext& context, grpc::ClientContext& grpc_context) {
  for (const auto& [key, value] : context.metadata) {
    if (!IsValidMetadataKey(key) || !IsValidMetadataValue(key, value)) {
      return absl::InvalidArgumentError(
          absl::StrCat("call not made: metadata \"", absl::CHexEscape(std::string(key)), "\" cannot be sent"));
    }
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

}  // namespace rpc
