// The task-server stub against a real server on loopback.
#include "proto/service/private/private_client.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "fakes/task_server.h"

namespace {

// Each test gets a fresh fixture, so each test starts with a new fake server and a new client, and
// calls and failures recorded in one test do not show up in another.
class PrivateClientTest : public testing::Test {
 protected:
  PrivateClientTest()
      : client_(private_::NewPrivateClient(
            rpc::Connection{grpc::CreateChannel(server_.target(), grpc::InsecureChannelCredentials())})) {}

  // server_ is declared before client_, so it is constructed first and its target() is ready when
  // client_'s initializer builds the channel; destruction runs in reverse, so the client goes
  // before the server.
  fakes::TaskServer server_;
  std::unique_ptr<private_::PrivateClient> client_;
};

TEST_F(PrivateClientTest, TaskReleaseReturnsTheServersTasks) {
  private_::TaskStyle task;
  task.set_task_id("t1");
  task.mutable_grab_list_task()->set_mid(42);
  server_.SetTasks({task});

  private_::TaskReleaseReq request;
  (*request.mutable_max_count())["grab_list"] = 1;
  // The empty braces pass a default call context, with no metadata and no deadline.
  absl::StatusOr<private_::TaskReleaseReply> reply = client_->TaskRelease({}, request);
  ASSERT_TRUE(reply.ok()) << reply.status();
  ASSERT_EQ(reply->task_style_size(), 1);
  EXPECT_EQ(reply->task_style(0).grab_list_task().mid(), 42);

  // This checks what the server actually received, not only what came back, so a stub that rewrote
  // the capacity map would fail here.
  ASSERT_EQ(server_.Releases().size(), 1u);
  EXPECT_EQ(server_.Releases()[0].max_count().at("grab_list"), 1);
}

TEST_F(PrivateClientTest, StubAddsNoMetadataOrDeadlineOfItsOwn) {
  rpc::CallContext context;
  context.metadata = {{"x-md-global-client", "w1"}};
  ASSERT_TRUE(client_->ResultUpload(context, private_::ResultUploadReq()).ok());
  std::vector<fakes::ReceivedCall> calls = server_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, private_::kResultUploadMethod);
  // The context set no deadline, and none may appear on the wire.
  EXPECT_FALSE(calls[0].deadline.has_value());
  EXPECT_EQ(calls[0].metadata.count("x-md-global-client"), 1u);
  // The only header the test supplies is the client name, so finding no authorization header shows
  // the stub adds no credentials itself.
  EXPECT_EQ(calls[0].metadata.count("authorization"), 0u);
}

TEST_F(PrivateClientTest, FailedCallReturnsItsErrorUnchanged) {
  struct Case {
    grpc::StatusCode code;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{{grpc::StatusCode::UNAVAILABLE, "down for maintenance"},
                                         {grpc::StatusCode::PERMISSION_DENIED, "bad token"},
                                         {grpc::StatusCode::INTERNAL, "boom"}}) {
    // One fixture serves all three cases, so each case sets its failure before its own call.
    server_.FailWith(c.code, c.message);
    absl::StatusOr<private_::TaskReleaseReply> reply = client_->TaskRelease({}, private_::TaskReleaseReq());
    ASSERT_FALSE(reply.ok());
    // The two status enums are distinct types, so the codes are compared as integers; this expects
    // the numeric code to pass through unchanged.
    EXPECT_EQ(static_cast<int>(reply.status().code()), static_cast<int>(c.code));
    EXPECT_EQ(reply.status().message(), c.message);
  }
}

TEST_F(PrivateClientTest, UnreachableServerFailsAsUnavailable) {
  server_.Stop();
  rpc::CallContext context;
  // The deadline only limits the wait; the test expects UNAVAILABLE, not DEADLINE_EXCEEDED, so the
  // failure must come from the lost connection before five seconds pass.
  context.deadline = std::chrono::system_clock::now() + std::chrono::seconds(5);
  absl::StatusOr<private_::Status> reply = client_->StatusReport(context, private_::StatusReportReq());
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.status().code(), absl::StatusCode::kUnavailable);
}

}  // namespace
