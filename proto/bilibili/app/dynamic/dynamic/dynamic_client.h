// Client of the app API's dynamic-feed service `bilibili.app.dynamic.v2.Dynamic`.
//
// The space dynamic collector calls DynSpace; every other operation is
// reached through `Call` with its generated stub method. Calls run through
// the connection's invoker like every other schema call (proto/support/call.h).
//
// Inside the scope of the generated `Dynamic::Stub` and `Dynamic::Service`,
// `DynTab` and `TopicList` name operations; the messages of those names are
// written `v2::DynTab` and `v2::TopicList` there.
#ifndef PROTO_BILIBILI_APP_DYNAMIC_DYNAMIC_DYNAMIC_CLIENT_H_
#define PROTO_BILIBILI_APP_DYNAMIC_DYNAMIC_DYNAMIC_CLIENT_H_

#include <memory>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "proto/bilibili/app/dynamic/dynamic/dynamic.grpc.pb.h"
#include "proto/support/call.h"

namespace bilibili::app::dynamic::v2 {

inline constexpr std::string_view kDynSpaceMethod = "/bilibili.app.dynamic.v2.Dynamic/DynSpace";

// The full method name of an operation of `Dynamic` ("DynSpace" gives
// kDynSpaceMethod).
std::string DynamicMethod(std::string_view operation);

// Each call makes its unary call on the connection and returns the reply, or
// the call's error unchanged and no reply. It adds no retry, deadline or
// metadata of its own.
class DynamicClient {
 public:
  explicit DynamicClient(rpc::Connection connection);

  // One page of the dynamics in a user's space.
  absl::StatusOr<DynSpaceRsp> DynSpace(const rpc::CallContext& context, const DynSpaceReq& request);
  // The same without waiting, on `queue`: `done` runs once with what
  // DynSpace would return, as rpc::CallAsync says.
  void DynSpaceAsync(grpc::CompletionQueue& queue, const rpc::CallContext& context, const DynSpaceReq& request,
                     rpc::ReplyDone<DynSpaceRsp> done);

  // Any operation, by its name and its stub method:
  //   client.Call("FetchTabSetting", &Dynamic::Stub::FetchTabSetting, context, NoReq())
  template <class Request, class Reply>
  absl::StatusOr<Reply> Call(std::string_view operation,
                             grpc::Status (Dynamic::Stub::*rpc)(grpc::ClientContext*, const Request&, Reply*),
                             const rpc::CallContext& context, const Request& request) {
    return rpc::Call(connection_, DynamicMethod(operation), rpc, *stub_, context, request);
  }

 private:
  rpc::Connection connection_;
  std::unique_ptr<Dynamic::Stub> stub_;
};

std::unique_ptr<DynamicClient> NewDynamicClient(rpc::Connection connection);

}  // namespace bilibili::app::dynamic::v2

#endif  // PROTO_BILIBILI_APP_DYNAMIC_DYNAMIC_DYNAMIC_CLIENT_H_
