// The metadata rule of every call: entries that gRPC would refuse (and end
// the process on) fail the call instead, and the call is never sent.
#include "proto/support/call.h"

#include <atomic>
#include <string>
#include <vector>

#include <grpcpp/server_context.h>
#include <gtest/gtest.h>

#include "proto/grpc/health/v1/health.grpc.pb.h"
#include "support/loopback_server.h"

namespace rpc {
namespace {

namespace health = grpc::health::v1;

// Counts the calls that reach it.
class CountingHealth : public health::Health::Service {
 public:
  // gRPC runs this handler on its own threads, which is why `calls` is atomic; the test reads it
  // from its own thread after each Call has returned.
  grpc::Status Check(grpc::ServerContext*, const health::HealthCheckRequest*,
                     health::HealthCheckResponse* response) override {
    ++calls;
    response->set_status(health::HealthCheckResponse::SERVING);
    return grpc::Status::OK;
  }
  // Number of Check handlers entered so far, compared after every case with the number of cases
  // expected to reach the server.
  std::atomic<int> calls{0};
};

// Each case carries a single entry, so a refusal can only come from that case's key or value, and
// the cases expected to be sent are listed first.
TEST(CallMetadata, EntriesGrpcWouldRefuseFailTheCallUnsent) {
  struct Case {
    std::string name;
    std::string key;
    std::string value;
    bool sent;
  };
  CountingHealth service;
  testing_support::LoopbackServer server(service);
  ASSERT_TRUE(server.started());
  // The Connection and the stub are both built on the loopback server's channel, so a call that
  // Call lets through reaches CountingHealth.
  Connection connection{server.channel()};
  auto stub = health::Health::NewStub(server.channel());
  int sent = 0;
  for (const Case& c : std::vector<Case>{
           {"plain entry", "x-md-global-client", "w1", true},
           {"every printable byte", "k", std::string("~ !\"#$%&'()*+,-./09:;<=>?@AZ[\\]^_`az{|}"), true},
           {"any byte in a -bin value", "trace-bin", std::string("\0\x01\xff", 3), true},
           {"upper-case key", "X-Client", "w1", false},
           {"empty key", "", "w1", false},
           {"NUL in a text value", "buvid", std::string("a\0b", 3), false},
           {"control byte", "buvid", "a\x01", false},
           {"line break", "buvid", "a\r\nb", false},
           {"byte 0x80 and above", "buvid", "\xc3\xa9", false},
       }) {
    SCOPED_TRACE(c.name);
    CallContext context;
    context.metadata.emplace_back(c.key, c.value);
    absl::StatusOr<health::HealthCheckResponse> reply =
        Call(connection, "/grpc.health.v1.Health/Check", &health::Health::Stub::Check, *stub, context,
             health::HealthCheckRequest());
    if (c.sent) {
      EXPECT_TRUE(reply.ok()) << reply.status();
      ++sent;
    } else {
      // A refused entry fails with kInvalidArgument from Call itself rather than from the server,
      // as the call count checked below shows.
      EXPECT_EQ(reply.status().code(), absl::StatusCode::kInvalidArgument) << reply.status();
      // find returns npos only when the offending value does not occur anywhere in the status
      // message.
      EXPECT_EQ(std::string(reply.status().message()).find(c.value.empty() ? "\x01" : c.value), std::string::npos)
          << "the error never quotes the value";
    }
    // `sent` rises only on accepted cases, so equality after every case shows that a refused entry
    // added no server call. For example, after the fourth case (upper-case key) both stay at 3.
    EXPECT_EQ(service.calls.load(), sent);
  }
}

}  // namespace
}  // namespace rpc
