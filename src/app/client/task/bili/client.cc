#include "app/client/task/bili/client.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "module/memory/memory.h"

namespace bili {
namespace {

// Makes the call as it stands and gives a failure the text of a gRPC error,
// code and message.
class AppInvoker : public rpc::Invoker {
 public:
  absl::Status Invoke(std::string_view method, const rpc::CallContext& context,
                      const google::protobuf::Message& request, rpc::Send send) override {
    return Ended(plain_.Invoke(method, context, request, send));
  }

  void InvokeAsync(std::string_view method, const rpc::CallContext& context, const google::protobuf::Message& request,
                   rpc::SendAsync send, rpc::Done done) override {
    plain_.InvokeAsync(method, context, request, std::move(send),
                       [done = std::move(done)](absl::Status status) mutable { std::move(done)(Ended(status)); });
  }

 private:
  static absl::Status Ended(const absl::Status& status) {
    // A reply past kMaxReplyBytes was read whole before it was refused, and
    // is freed by now: hand that memory back.
    if (status.code() == absl::StatusCode::kResourceExhausted) memory::Release();
    return rpc::RpcError(status);
  }

  rpc::PlainInvoker plain_;
};

}  // namespace

absl::StatusOr<rpc::Connection> connection(const ConnectionOptions& options) {
  if (options.target.empty() || options.target.find(':') == std::string::npos) {
    return absl::InvalidArgumentError("invalid app-API target \"" + options.target + "\"");
  }
  grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = options.pem_root_certs;
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(kMaxReplyBytes);
  if (!options.ssl_target_name_override.empty()) {
    args.SetSslTargetNameOverride(options.ssl_target_name_override);
  }
  // Credentials of its own: channels made with separate credentials objects
  // never share a transport, so this connection shares none.
  std::shared_ptr<grpc::Channel> channel = grpc::CreateCustomChannel(options.target, grpc::SslCredentials(ssl), args);
  if (channel == nullptr) return absl::InternalError("cannot create the app-API channel");
  // Start connecting now, in the background.
  channel->GetState(/*try_to_connect=*/true);
  return rpc::Connection{std::move(channel), std::make_shared<AppInvoker>()};
}

absl::StatusOr<rpc::Connection> NewDynamicConnection(const ConnectionOptions& options) { return connection(options); }

absl::StatusOr<rpc::Connection> NewReplyConnection(const ConnectionOptions& options) { return connection(options); }

}  // namespace bili
