// Client of the app API's comment service `bilibili.main.community.reply.v1.Reply`.
//
// The comment collector calls MainList and DetailList; the client offers
// every operation of the service, one method each under the operation's
// name, made from the table BILIBILI_REPLY_OPERATIONS below. Calls run through the
// connection's invoker like every other schema call (proto/support/call.h).
#ifndef PROTO_BILIBILI_MAIN_REPLY_REPLY_CLIENT_H_
#define PROTO_BILIBILI_MAIN_REPLY_REPLY_CLIENT_H_

#include <memory>
#include <string_view>

#include "proto/bilibili/main/reply/reply.pb.h"
#include "proto/support/call.h"

// The operations of `Reply` in the schema's order, each as
// X(operation, request, reply). tests/proto/app_clients_test.cc holds the
// table to the service's descriptor.
#define BILIBILI_REPLY_OPERATIONS(X)                                 \
  X(MainList, MainListReq, MainListReply)                            \
  X(DetailList, DetailListReq, DetailListReply)                      \
  X(DialogList, DialogListReq, DialogListReply)                      \
  X(PreviewList, PreviewListReq, PreviewListReply)                   \
  X(SearchItemPreHook, SearchItemPreHookReq, SearchItemPreHookReply) \
  X(SearchItem, SearchItemReq, SearchItemReply)                      \
  X(AtSearch, AtSearchReq, AtSearchReply)                            \
  X(ReplyInfo, ReplyInfoReq, ReplyInfoReply)                         \
  X(UserCallback, UserCallbackReq, UserCallbackReply)                \
  X(ShareRepliesInfo, ShareRepliesInfoReq, ShareRepliesInfoResp)     \
  X(SuggestEmotes, SuggestEmotesReq, SuggestEmotesResp)

namespace bilibili::main::community::reply::v1 {

// Full method names, one per operation: kMainListMethod is
// "/bilibili.main.community.reply.v1.Reply/MainList".
#define REPLY_METHOD_NAME(Operation, Request, Reply) \
  inline constexpr std::string_view k##Operation##Method = "/bilibili.main.community.reply.v1.Reply/" #Operation;
BILIBILI_REPLY_OPERATIONS(REPLY_METHOD_NAME)
#undef REPLY_METHOD_NAME

// Each operation starts its unary call on the connection and the queue it is
// given, and runs `done` once with the reply or the call's error unchanged,
// as rpc::CallAsync says. It adds no retry, deadline or metadata of its own.
//
// Inside the class the methods ReplyInfo and SearchItem hide the messages of
// those names; write them `v1::ReplyInfo` there.
class ReplyClient {
 public:
  explicit ReplyClient(rpc::Connection connection);

#define REPLY_OPERATION(Operation, Request, Reply)                                                      \
  void Operation(grpc::CompletionQueue& queue, const rpc::CallContext& context, const Request& request, \
                 rpc::ReplyDone<Reply> done);
  BILIBILI_REPLY_OPERATIONS(REPLY_OPERATION)
#undef REPLY_OPERATION

 private:
  rpc::Connection connection_;
};

std::unique_ptr<ReplyClient> NewReplyClient(rpc::Connection connection);

}  // namespace bilibili::main::community::reply::v1

#endif  // PROTO_BILIBILI_MAIN_REPLY_REPLY_CLIENT_H_
