#include "proto/bilibili/main/reply/reply_client.h"

#include <utility>

namespace bilibili::main::community::reply::v1 {

ReplyClient::ReplyClient(rpc::Connection connection)
    : connection_(std::move(connection)), stub_(Reply::NewStub(connection_.channel)) {}

void ReplyClient::MainListAsync(grpc::CompletionQueue& queue, const rpc::CallContext& context,
                                const MainListReq& request, rpc::ReplyDone<MainListReply> done) {
  rpc::CallAsync<MainListReply>(connection_, queue, kMainListMethod, context, request, std::move(done));
}

void ReplyClient::DetailListAsync(grpc::CompletionQueue& queue, const rpc::CallContext& context,
                                  const DetailListReq& request, rpc::ReplyDone<DetailListReply> done) {
  rpc::CallAsync<DetailListReply>(connection_, queue, kDetailListMethod, context, request, std::move(done));
}

std::unique_ptr<ReplyClient> NewReplyClient(rpc::Connection connection) {
  return std::make_unique<ReplyClient>(std::move(connection));
}

}  // namespace bilibili::main::community::reply::v1
