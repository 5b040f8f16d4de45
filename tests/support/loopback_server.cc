#include "support/loopback_server.h"

#include <string>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

namespace testing_support {

LoopbackServer::LoopbackServer(grpc::Service& service) {
  int port = 0;
  grpc::ServerBuilder builder;
  // Port 0 lets gRPC choose, and it writes the chosen port into `port` only during BuildAndStart.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  server_ = builder.BuildAndStart();
  if (server_ != nullptr) {
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  }
}

LoopbackServer::~LoopbackServer() {
  if (server_ != nullptr) server_->Shutdown();
}

}  // namespace testing_support
