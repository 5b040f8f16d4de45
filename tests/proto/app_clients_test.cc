// The app API's comment and dynamic-feed clients against the fake app API:
// the table each client is made from lists its service's operations as the
// schema declares them, and every operation reaches its method with the
// call's metadata, returns the reply the peer sent and returns the peer's
// error unchanged.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "fakes/app_api.h"
#include "proto/bilibili/app/dynamic/dynamic/dynamic_client.h"
#include "proto/bilibili/main/reply/reply_client.h"
#include "proto/support/call.h"
#include "support/queue_call.h"

namespace {

namespace reply = bilibili::main::community::reply::v1;
namespace v2 = bilibili::app::dynamic::v2;
using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::MessageFactory;
using google::protobuf::MethodDescriptor;
using google::protobuf::Reflection;
using google::protobuf::ServiceDescriptor;
using google::protobuf::util::MessageDifferencer;

// `message` with one field set to a value made from `text`, so that it never
// reads as an empty message: its first field, or an unknown field when it
// declares none (NoReq, NoReply).
void SetOneField(Message& message, const std::string& text) {
  // Finds the field through reflection so that one function serves every request and reply type
  // the two tables name, whatever its schema.
  const Reflection* reflection = message.GetReflection();
  // A message that declares no fields gets an unknown length-delimited field numbered 1 holding
  // `text`, so its serialised bytes are still not empty.
  if (message.GetDescriptor()->field_count() == 0) {
    reflection->MutableUnknownFields(&message)->AddLengthDelimited(1, text);
    return;
  }
  const FieldDescriptor* field = message.GetDescriptor()->field(0);
  const bool repeated = field->is_repeated();
  // Numeric and enum fields take the length of `text` as their value: an operation named "List"
  // sets 4.
  const int number = static_cast<int>(text.size());
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_STRING:
      repeated ? reflection->AddString(&message, field, text) : reflection->SetString(&message, field, text);
      break;
    case FieldDescriptor::CPPTYPE_INT32:
      repeated ? reflection->AddInt32(&message, field, number) : reflection->SetInt32(&message, field, number);
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      repeated ? reflection->AddInt64(&message, field, number) : reflection->SetInt64(&message, field, number);
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      repeated ? reflection->AddUInt32(&message, field, number) : reflection->SetUInt32(&message, field, number);
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      repeated ? reflection->AddUInt64(&message, field, number) : reflection->SetUInt64(&message, field, number);
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      repeated ? reflection->AddDouble(&message, field, number) : reflection->SetDouble(&message, field, number);
      break;
    case FieldDescriptor::CPPTYPE_FLOAT:
      repeated ? reflection->AddFloat(&message, field, number) : reflection->SetFloat(&message, field, number);
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      // A bool field is set true whatever `text` holds.
      repeated ? reflection->AddBool(&message, field, true) : reflection->SetBool(&message, field, true);
      break;
    case FieldDescriptor::CPPTYPE_ENUM:
      repeated ? reflection->AddEnumValue(&message, field, number) : reflection->SetEnumValue(&message, field, number);
      break;
    case FieldDescriptor::CPPTYPE_MESSAGE:
      // Present, and so written, though empty.
      repeated ? reflection->AddMessage(&message, field) : reflection->MutableMessage(&message, field);
      break;
  }
}

// A new message of `type` with SetOneField.
std::unique_ptr<Message> WithOneField(const Descriptor* type, const std::string& text) {
  // The generated factory's prototype for `type` makes a fresh message owned by the returned
  // pointer, so `type` must be compiled into this binary.
  std::unique_ptr<Message> message(MessageFactory::generated_factory()->GetPrototype(type)->New());
  SetOneField(*message, text);
  return message;
}

// What one call of an operation sent and got back.
struct Outcome {
  // Kept serialised so it can be compared byte for byte with what the fake recorded.
  std::string request;  // serialised
  // A copy of the decoded reply, or the call's error.
  absl::StatusOr<std::unique_ptr<Message>> reply;
};

// One row of a client's table, with the types of the method the client
// declares for it.
struct Row {
  std::string operation;
  const Descriptor* request;
  const Descriptor* reply;
  // Calls the method with a request that has SetOneField(operation) on a
  // queue this thread drives.
  std::function<Outcome(const rpc::CallContext&)> call;
};

// Request and Reply are deduced from the method pointer's parameters, so a row's descriptors are
// the types the client declares, not the ones the schema gives.
template <class Client, class Request, class Reply>
Row RowOf(Client& client, std::string operation,
          void (Client::*method)(grpc::CompletionQueue&, const rpc::CallContext&, const Request&,
                                 rpc::ReplyDone<Reply>)) {
  // The lambda holds `client` by reference, so the client must outlive the row; the fixture
  // declares its clients before `services_` for this.
  auto call = [&client, method, operation](const rpc::CallContext& context) {
    Request request;
    SetOneField(request, operation);
    // The call runs to completion on a completion queue that this thread drives, and only then
    // does the lambda return.
    absl::StatusOr<rpc::Decoded<Reply>> reply = testing_support::CallOnQueue(client, method, request, context);
    // A failed call keeps the error exactly as the client reported it, which the error test then
    // checks.
    if (!reply.ok()) return Outcome{request.SerializeAsString(), reply.status()};
    // The decoded reply is copied onto the heap so the outcome holds it as a plain Message
    // whatever its type.
    return Outcome{request.SerializeAsString(), std::make_unique<Reply>(**reply)};
  };
  return Row{std::move(operation), Request::descriptor(), Reply::descriptor(), std::move(call)};
}

std::vector<Row> ReplyRows(reply::ReplyClient& client) {
// Each entry of the operations list expands to a RowOf call followed by a comma, giving one row
// per operation in the list's order.
#define ROW(Operation, Request, Reply) RowOf(client, #Operation, &reply::ReplyClient::Operation),
  return {BILIBILI_REPLY_OPERATIONS(ROW)};
#undef ROW
}

// Built the same way as ReplyRows, from the dynamic service's list of operations.
std::vector<Row> DynamicRows(v2::DynamicClient& client) {
#define ROW(Operation, Request, Reply) RowOf(client, #Operation, &v2::DynamicClient::Operation),
  return {BILIBILI_DYNAMIC_OPERATIONS(ROW)};
#undef ROW
}

// A client's table beside the service that the schema declares.
struct Service {
  const ServiceDescriptor* descriptor;
  std::vector<Row> rows;
};

// gtest builds a new fixture for each test, so every test starts with a new fake API whose record
// of calls is empty.
class AppClientsTest : public testing::Test {
 protected:
  void SetUp() override {
    // Failing here stops the test before any client is used against an API that did not start.
    ASSERT_TRUE(api_.started()) << api_.error();
    // The generated pool returns null for a service name it does not hold, and the tests would
    // then dereference it.
    for (const Service& service : services_) ASSERT_NE(service.descriptor, nullptr);
  }

  // The channel trusts only the fake's CA, and overrides the TLS target name so the fake's
  // certificate for kAppGrpcName matches although it is reached at another address.
  static rpc::Connection ConnectionTo(const fakes::AppApi& api) {
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = api.ca_pem();
    grpc::ChannelArguments args;
    args.SetSslTargetNameOverride(fakes::kAppGrpcName);
    return rpc::Connection{grpc::CreateCustomChannel(api.target(), grpc::SslCredentials(ssl), args)};
  }

  // The full method name of `method` as the schema gives it.
  static std::string FullName(const MethodDescriptor& method) {
    // This is the path gRPC uses for a method, e.g. "/bilibili.app.dynamic.v2.Dynamic/" followed
    // by the method name, and it is the key the fake answers by.
    return "/" + method.service()->full_name() + "/" + method.name();
  }

  fakes::AppApi api_;
  // Declared after `api_`, so it is constructed after the fake and can connect to it.
  reply::ReplyClient comments_{ConnectionTo(api_)};
  v2::DynamicClient dynamics_{ConnectionTo(api_)};
  // Declared last so both clients already exist when their rows capture them.
  const std::vector<Service> services_ = {
      {DescriptorPool::generated_pool()->FindServiceByName("bilibili.main.community.reply.v1.Reply"),
       ReplyRows(comments_)},
      {DescriptorPool::generated_pool()->FindServiceByName("bilibili.app.dynamic.v2.Dynamic"), DynamicRows(dynamics_)},
  };
};

TEST_F(AppClientsTest, TablesListEveryOperationOfTheServiceInOrderWithItsTypes) {
  for (const Service& service : services_) {
    SCOPED_TRACE(service.descriptor->full_name());
    EXPECT_EQ(service.rows.size(), static_cast<size_t>(service.descriptor->method_count()));
    for (int i = 0; i < service.descriptor->method_count(); ++i) {
      const MethodDescriptor& method = *service.descriptor->method(i);
      SCOPED_TRACE(method.name());
      // Guards the index before `rows` is read, so a table that is too short fails here rather
      // than reading past its end.
      ASSERT_LT(static_cast<size_t>(i), service.rows.size()) << "the table ends before this operation";
      const Row& row = service.rows[i];
      EXPECT_EQ(row.operation, method.name());
      EXPECT_EQ(row.request->full_name(), method.input_type()->full_name());
      EXPECT_EQ(row.reply->full_name(), method.output_type()->full_name());
      // The rows only make unary calls, so every declared method must be unary.
      EXPECT_FALSE(method.client_streaming() || method.server_streaming());
    }
  }
}

TEST_F(AppClientsTest, EveryOperationReachesItsMethodAndReturnsTheReplySent) {
  for (const Service& service : services_) {
    for (size_t i = 0; i < service.rows.size(); ++i) {
      const Row& row = service.rows[i];
      SCOPED_TRACE(row.operation);
      ASSERT_LT(i, static_cast<size_t>(service.descriptor->method_count())) << "the service declares no more";
      const MethodDescriptor& method = *service.descriptor->method(static_cast<int>(i));
      const std::string full_name = FullName(method);
      // The reply is built from the schema's output type and carries the operation's name, so that
      // a reply delivered to the wrong operation would differ.
      const std::unique_ptr<Message> sent = WithOneField(method.output_type(), row.operation);
      // The answer is set as raw bytes, so the client has to decode it itself.
      api_.SetWireAnswer(full_name, fakes::WireAnswer{grpc::Status::OK, sent->SerializeAsString()});

      rpc::CallContext context;
      // The shared metadata and the per-call metadata are both checked on arrival, so neither
      // source may be dropped when they are merged.
      context.shared = std::make_shared<const rpc::Metadata>(rpc::Metadata{{"x-shared", "every call"}});
      context.metadata = {{"x-operation", row.operation}};
      const Outcome outcome = row.call(context);

      ASSERT_TRUE(outcome.reply.ok()) << outcome.reply.status();
      const Message& received = **outcome.reply;
      ASSERT_EQ(received.GetDescriptor(), method.output_type());
      EXPECT_TRUE(MessageDifferencer::Equals(received, *sent));
      const std::vector<fakes::AppApiCall> calls = api_.CallsOf(full_name);
      // Exactly one call is expected, since each operation is called once on a fresh fake.
      ASSERT_EQ(calls.size(), 1u) << "calls of " << full_name;
      EXPECT_EQ(calls[0].Metadata("x-operation"), std::optional<std::string>(row.operation));
      EXPECT_EQ(calls[0].Metadata("x-shared"), std::optional<std::string>("every call"));
      // The bytes the fake received must equal those the client serialised.
      EXPECT_EQ(calls[0].request, outcome.request);
    }
  }
  // Nothing reached a method outside the two services' tables.
  EXPECT_EQ(api_.Calls().size(), services_[0].rows.size() + services_[1].rows.size());
}

TEST_F(AppClientsTest, EveryOperationReturnsThePeersErrorUnchanged) {
  for (const Service& service : services_) {
    for (size_t i = 0; i < service.rows.size(); ++i) {
      const Row& row = service.rows[i];
      SCOPED_TRACE(row.operation);
      ASSERT_LT(i, static_cast<size_t>(service.descriptor->method_count())) << "the service declares no more";
      // Codes 1 to 16 in turn, OK left out.
      const auto code = static_cast<grpc::StatusCode>(1 + i % 16);
      const std::string message = row.operation + " refused";
      // The answer has an error status and an empty body, so no reply should be decoded.
      api_.SetWireAnswer(FullName(*service.descriptor->method(static_cast<int>(i))),
                         fakes::WireAnswer{grpc::Status(code, message), ""});

      // An empty context, since metadata is not checked here.
      const Outcome outcome = row.call(rpc::CallContext{});

      ASSERT_FALSE(outcome.reply.ok());
      // The codes are compared as integers because gRPC's and absl's status codes are distinct
      // enum types that share these numbers.
      EXPECT_EQ(static_cast<int>(outcome.reply.status().code()), static_cast<int>(code));
      EXPECT_EQ(outcome.reply.status().message(), message);
    }
  }
}

}  // namespace
