// Replies nest up to 10,000 levels, the outermost counting as level 1; one
// level more fails the call. Proven on real calls over loopback.
#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "proto/support/call.h"
#include "support/loopback_server.h"
#include "tests/proto/nesting.grpc.pb.h"

namespace {

class DeepService final : public nesting::Nesting::Service {
  // Builds a chain of `levels` messages in which the reply itself is level 1 and each loop pass
  // adds one child. For levels = 3 the chain is reply, child, grandchild; for levels 1 or less the
  // reply stays bare.
  grpc::Status Deep(grpc::ServerContext*, const nesting::Depth* request, nesting::Nest* reply) override {
    nesting::Nest* level = reply;
    for (int i = 1; i < request->levels(); ++i) level = level->mutable_child();
    return grpc::Status::OK;
  }
};

class DecodeLimitTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.started()); }

  // Shadows rpc::Call inside the fixture. Every call builds a fresh Connection on the fixture's
  // channel and sends an empty CallContext.
  absl::StatusOr<nesting::Nest> Call(int levels) {
    nesting::Depth request;
    request.set_levels(levels);
    return rpc::Call(rpc::Connection{server_.channel()}, "/nesting.Nesting/Deep", &nesting::Nesting::Stub::Deep, *stub_,
                     rpc::CallContext{}, request);
  }

  // Counts the same way DeepService builds: the outermost message is 1, and each `child` present
  // adds one, so a reply built for n levels counts n.
  static int Levels(const nesting::Nest& nest) {
    int levels = 1;
    for (const nesting::Nest* n = &nest; n->has_child(); n = &n->child()) ++levels;
    return levels;
  }

  DeepService service_;
  // Members initialize in declaration order, so service_ exists before server_ takes it, and
  // server_ exists before stub_ asks it for a channel.
  testing_support::LoopbackServer server_{service_};
  std::unique_ptr<nesting::Nesting::Stub> stub_ = nesting::Nesting::NewStub(server_.channel());
};

TEST_F(DecodeLimitTest, TenThousandLevelsDecode) {
  absl::StatusOr<nesting::Nest> reply = Call(schema::kMaxNestedLevels);
  ASSERT_TRUE(reply.ok()) << reply.status();
  EXPECT_EQ(Levels(*reply), 10000);
}

TEST_F(DecodeLimitTest, OneLevelMoreFailsTheCallAsUndecodable) {
  // kMaxNestedLevels + 1 levels is one level past the limit, so decoding the reply fails.
  absl::StatusOr<nesting::Nest> reply = Call(schema::kMaxNestedLevels + 1);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.status().code(), absl::StatusCode::kInternal);
  // The failure carries the fixed kReplyDecodeError text, not the parser's own message.
  EXPECT_EQ(reply.status().message(), rpc::kReplyDecodeError);
}

TEST_F(DecodeLimitTest, ShallowRepliesAreUnaffected) {
  // 102 is above the default nesting limit of 100, so this call succeeds only because the raised
  // limit applies.
  absl::StatusOr<nesting::Nest> reply = Call(102);
  ASSERT_TRUE(reply.ok()) << reply.status();
  EXPECT_EQ(Levels(*reply), 102) << "protobuf's default limit of 100 no longer applies";
}

}  // namespace
