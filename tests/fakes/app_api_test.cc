// The fake app API against a real gRPC client on loopback, in both of its
// forms: the list operations answered on the server's pool of threads, and
// on gRPC's own threads. Wire answers of every operation are used by
// tests/proto/app_clients_test.cc.
#include "fakes/app_api.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "proto/bilibili/main/reply/reply.grpc.pb.h"

namespace {

using namespace std::chrono_literals;
namespace reply = fakes::reply;

std::unique_ptr<reply::Reply::Stub> StubFor(const fakes::AppApi& api) {
  grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = api.ca_pem();
  grpc::ChannelArguments args;
  args.SetSslTargetNameOverride(fakes::kAppGrpcName);
  return reply::Reply::NewStub(grpc::CreateCustomChannel(api.target(), grpc::SslCredentials(ssl), args));
}

// A call context with one metadata entry and a deadline that a call left
// unanswered runs into.
std::unique_ptr<grpc::ClientContext> Context() {
  auto context = std::make_unique<grpc::ClientContext>();
  context->AddMetadata("x-case", "marked");
  context->set_deadline(std::chrono::system_clock::now() + 10s);
  return context;
}

TEST(AppApi, EitherFormAnswersTheListsFromScriptOrHandlerAndRecordsEachCall) {
  for (bool on_grpc_threads : {false, true}) {
    SCOPED_TRACE(on_grpc_threads ? "lists on gRPC's threads" : "lists on the server's pool");
    fakes::AppApi::Options options;
    options.lists_on_grpc_threads = on_grpc_threads;
    fakes::AppApi api(options);
    ASSERT_TRUE(api.started()) << api.error();
    fakes::MainListAnswer page;
    page.reply.add_replies()->set_id(41);
    api.SetMainListPages({page});
    api.SetDetailListHandler([](const reply::DetailListReq& request, reply::DetailListReply* response) {
      response->mutable_root()->set_id(request.root());
      return grpc::Status::OK;
    });
    std::unique_ptr<reply::Reply::Stub> stub = StubFor(api);

    reply::MainListReq main_request;
    main_request.set_oid(7);
    reply::MainListReply main_reply;
    grpc::Status status = stub->MainList(Context().get(), main_request, &main_reply);
    ASSERT_TRUE(status.ok()) << status.error_message();
    ASSERT_EQ(main_reply.replies_size(), 1);
    EXPECT_EQ(main_reply.replies(0).id(), 41);
    // The script is used up.
    status = stub->MainList(Context().get(), main_request, &main_reply);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(status.error_message(), fakes::kNoScriptedAnswer);

    reply::DetailListReq detail_request;
    detail_request.set_root(99);
    reply::DetailListReply detail_reply;
    status = stub->DetailList(Context().get(), detail_request, &detail_reply);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(detail_reply.root().id(), 99);

    // The other operations are refused in either form when no answer is set.
    reply::DialogListReply dialog_reply;
    EXPECT_EQ(stub->DialogList(Context().get(), reply::DialogListReq(), &dialog_reply).error_code(),
              grpc::StatusCode::UNIMPLEMENTED);

    EXPECT_EQ(api.CallCount(fakes::kMainListMethod), 2u);
    EXPECT_EQ(api.CallCount(fakes::kDetailListMethod), 1u);
    ASSERT_EQ(api.MainListRequests().size(), 2u);
    EXPECT_EQ(api.MainListRequests()[0].oid(), 7);
    ASSERT_EQ(api.CallsOf(fakes::kDetailListMethod).size(), 1u);
    EXPECT_EQ(api.CallsOf(fakes::kDetailListMethod)[0].Metadata("x-case"), std::optional<std::string>("marked"));
    EXPECT_EQ(api.Calls().size(), 4u);

    // A wire answer takes the place of the handler.
    reply::DetailListReply wired;
    wired.mutable_root()->set_id(5);
    api.SetWireAnswer(fakes::kDetailListMethod, {grpc::Status::OK, wired.SerializeAsString()});
    status = stub->DetailList(Context().get(), detail_request, &detail_reply);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(detail_reply.root().id(), 5);
  }
}

}  // namespace
