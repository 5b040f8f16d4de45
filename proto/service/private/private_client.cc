/*
 * Implements PrivateClient. Each blocking operation hands the generated stub method, its full name
 * and the request to rpc::Call, which runs it through the connection's invoker and returns the
 * decoded reply or the error. ResultUploadAsync goes through rpc::CallAsync on the caller's queue
 * instead, and does not use the generated stub.
 */
#include "proto/service/private/private_client.h"

#include <utility>

namespace private_ {

// stub_ is built from connection_.channel, which works only because connection_ is declared first
// and so already holds the moved-in connection when this initialiser runs.
PrivateClient::PrivateClient(rpc::Connection connection)
    : connection_(std::move(connection)), stub_(Private::NewStub(connection_.channel)) {}

absl::StatusOr<TaskReleaseReply> PrivateClient::TaskRelease(const rpc::CallContext& context,
                                                            const TaskReleaseReq& request) {
  return rpc::Call(connection_, kTaskReleaseMethod, &Private::Stub::TaskRelease, *stub_, context, request);
}

absl::StatusOr<Status> PrivateClient::ResultUpload(const rpc::CallContext& context, const ResultUploadReq& request) {
  return rpc::Call(connection_, kResultUploadMethod, &Private::Stub::ResultUpload, *stub_, context, request);
}

void PrivateClient::ResultUploadAsync(grpc::CompletionQueue& queue, const rpc::CallContext& context,
                                      const ResultUploadReq& request, rpc::ReplyDone<Status> done) {
  // Uses the same method name as the blocking ResultUpload, so both forms reach the same server
  // operation.
  rpc::CallAsync<Status>(connection_, queue, kResultUploadMethod, context, request, std::move(done));
}

absl::StatusOr<Status> PrivateClient::StatusReport(const rpc::CallContext& context, const StatusReportReq& request) {
  return rpc::Call(connection_, kStatusReportMethod, &Private::Stub::StatusReport, *stub_, context, request);
}

std::unique_ptr<PrivateClient> NewPrivateClient(rpc::Connection connection) {
  return std::make_unique<PrivateClient>(std::move(connection));
}

}  // namespace private_
