#include "proto/support/call.h"

namespace schema {

absl::Status FromGrpc(const grpc::Status& status) {
  if (status.ok()) return absl::OkStatus();
  return absl::Status(static_cast<absl::StatusCode>(status.error_code()), status.error_message());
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
