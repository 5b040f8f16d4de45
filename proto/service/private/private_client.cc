#include "proto/service/private/private_client.h"

#include <utility>

namespace private_ {

PrivateClient::PrivateClient(schema::Connection connection)
    : connection_(std::move(connection)), stub_(Private::NewStub(connection_.channel)) {}

absl::StatusOr<TaskReleaseReply> PrivateClient::TaskRelease(const schema::CallContext& context,
                                                            const TaskReleaseReq& request) {
  return schema::Call(connection_, kTaskReleaseMethod, &Private::Stub::TaskRelease, *stub_,
                      context, request);
}

absl::StatusOr<Status> PrivateClient::ResultUpload(const schema::CallContext& context,
                                                   const ResultUploadReq& request) {
  return schema::Call(connection_, kResultUploadMethod, &Private::Stub::ResultUpload, *stub_,
                      context, request);
}

absl::StatusOr<Status> PrivateClient::StatusReport(const schema::CallContext& context,
                                                   const StatusReportReq& request) {
  return schema::Call(connection_, kStatusReportMethod, &Private::Stub::StatusReport, *stub_,
                      context, request);
}

std::unique_ptr<PrivateClient> NewPrivateClient(schema::Connection connection) {
  return std::make_unique<PrivateClient>(std::move(connection));
}

}  // namespace private_
