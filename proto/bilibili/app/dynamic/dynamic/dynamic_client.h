// Client of the app API's dynamic-feed service `bilibili.app.dynamic.v2.Dynamic`.
//
// The space dynamic collector calls DynSpace without waiting; every other
// operation is reached through the generated stub (`Dynamic::NewStub`) with
// rpc::Call. Calls run through the connection's invoker like every other
// schema call (proto/support/call.h).
//
// Inside the scope of the generated `Dynamic::Stub` and `Dynamic::Service`,
// `DynTab` and `TopicList` name operations; the messages of those names are
// written `v2::DynTab` and `v2::TopicList` there.
#ifndef PROTO_BILIBILI_APP_DYNAMIC_DYNAMIC_DYNAMIC_CLIENT_H_
#define PROTO_BILIBILI_APP_DYNAMIC_DYNAMIC_DYNAMIC_CLIENT_H_

#include <memory>
#include <string>
#include <string_view>

#include "proto/bilibili/app/dynamic/dynamic/dynamic.grpc.pb.h"
#include "proto/support/call.h"

namespace bilibili::app::dynamic::v2 {

inline constexpr std::string_view kDynSpaceMethod = "/bilibili.app.dynamic.v2.Dynamic/DynSpace";

// The full method name of an operation of `Dynamic` ("DynSpace" gives
// kDynSpaceMethod).
std::string DynamicMethod(std::string_view operation);

// The call starts its unary call on the connection and the queue it is
// given, and runs `done` once with the reply or the call's error, as
// rpc::CallAsync says. It adds no retry, deadline or metadata of its own.
class DynamicClient {
 public:
  explicit DynamicClient(rpc::Connection connection);

  // One page of the dynamics in a user's space, on `queue`.
  void DynSpaceAsync(grpc::CompletionQueue& queue, const rpc::CallContext& context, const DynSpaceReq& request,
                     rpc::ReplyDone<DynSpaceRsp> done);

 private:
  rpc::Connection connection_;
};

std::unique_ptr<DynamicClient> NewDynamicClient(rpc::Connection connection);

}  // namespace bilibili::app::dynamic::v2

#endif  // PROTO_BILIBILI_APP_DYNAMIC_DYNAMIC_DYNAMIC_CLIENT_H_
