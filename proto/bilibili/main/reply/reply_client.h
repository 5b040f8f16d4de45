// Client of the app API's comment service `bilibili.main.community.reply.v1.Reply`.
//
// The comment collector calls MainList and DetailList without waiting; every
// operation is also reached through the generated stub (`stub()`). Calls run
// through the connection's invoker like every other schema call
// (proto/support/call.h).
#ifndef PROTO_BILIBILI_MAIN_REPLY_REPLY_CLIENT_H_
#define PROTO_BILIBILI_MAIN_REPLY_REPLY_CLIENT_H_

#include <memory>
#include <string_view>

#include "proto/bilibili/main/reply/reply.grpc.pb.h"
#include "proto/support/call.h"

namespace bilibili::main::community::reply::v1 {

inline constexpr std::string_view kMainListMethod = "/bilibili.main.community.reply.v1.Reply/MainList";
inline constexpr std::string_view kDetailListMethod = "/bilibili.main.community.reply.v1.Reply/DetailList";

// Each call starts its unary call on the connection and the queue it is
// given, and runs `done` once with the reply or the call's error, as
// rpc::CallAsync says. It adds no retry,
// deadline or metadata of its own.
class ReplyClient {
 public:
  explicit ReplyClient(rpc::Connection connection);

  // A page of an area's comments, on `queue`.
  void MainListAsync(grpc::CompletionQueue& queue, const rpc::CallContext& context, const MainListReq& request,
                     rpc::ReplyDone<MainListReply> done);
  // A page of one comment's sub-replies, on `queue`.
  void DetailListAsync(grpc::CompletionQueue& queue, const rpc::CallContext& context, const DetailListReq& request,
                       rpc::ReplyDone<DetailListReply> done);

  Reply::Stub& stub() { return *stub_; }

 private:
  rpc::Connection connection_;
  std::unique_ptr<Reply::Stub> stub_;
};

std::unique_ptr<ReplyClient> NewReplyClient(rpc::Connection connection);

}  // namespace bilibili::main::community::reply::v1

#endif  // PROTO_BILIBILI_MAIN_REPLY_REPLY_CLIENT_H_
