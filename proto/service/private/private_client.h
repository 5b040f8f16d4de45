// Client stub of the task-server service `private.Private`.
//
// The generated code lives in namespace `private_` (the package name
// `private` is a C++ keyword); every wire name keeps the package as declared.
#ifndef PROTO_SERVICE_PRIVATE_PRIVATE_CLIENT_H_
#define PROTO_SERVICE_PRIVATE_PRIVATE_CLIENT_H_

#include <memory>
#include <string_view>

#include "absl/status/statusor.h"
#include "proto/service/private/private.grpc.pb.h"
#include "proto/support/call.h"

namespace private_ {

inline constexpr std::string_view kTaskReleaseMethod = "/private.Private/TaskRelease";
inline constexpr std::string_view kResultUploadMethod = "/private.Private/ResultUpload";
inline constexpr std::string_view kStatusReportMethod = "/private.Private/StatusReport";

// Each operation makes its unary call on the connection and returns the
// reply, or the call's error unchanged and no reply. It adds no retry,
// deadline or metadata of its own.
class PrivateClient {
 public:
  explicit PrivateClient(rpc::Connection connection);

  absl::StatusOr<TaskReleaseReply> TaskRelease(const rpc::CallContext& context, const TaskReleaseReq& request);
  absl::StatusOr<Status> ResultUpload(const rpc::CallContext& context, const ResultUploadReq& request);
  absl::StatusOr<Status> StatusReport(const rpc::CallContext& context, const StatusReportReq& request);
  // ResultUpload without waiting, on `queue`: `done` runs once with what
  // ResultUpload would return, as rpc::CallAsync says.
  void ResultUploadAsync(grpc::CompletionQueue& queue, const rpc::CallContext& context, const ResultUploadReq& request,
                         rpc::ReplyDone<Status> done);

 private:
  rpc::Connection connection_;
  std::unique_ptr<Private::Stub> stub_;
};

std::unique_ptr<PrivateClient> NewPrivateClient(rpc::Connection connection);

}  // namespace private_

#endif  // PROTO_SERVICE_PRIVATE_PRIVATE_CLIENT_H_
