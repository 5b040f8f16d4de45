// A plaintext gRPC server on 127.0.0.1 for one in-process service, with a
// channel to it, for tests of generated stubs.
#ifndef TESTS_SUPPORT_LOOPBACK_SERVER_H_
#define TESTS_SUPPORT_LOOPBACK_SERVER_H_

#include <memory>

#include <grpcpp/channel.h>
#include <grpcpp/server.h>

namespace testing_support {

class LoopbackServer {
 public:
  // Serves `service` (which must outlive the server) on a free port.
  explicit LoopbackServer(grpc::Service& service);
  ~LoopbackServer();

  bool started() const { return server_ != nullptr; }
  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }

 private:
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

}  // namespace testing_support

#endif  // TESTS_SUPPORT_LOOPBACK_SERVER_H_
