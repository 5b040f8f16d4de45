/*
 * Defines every ReplyClient operation from the BILIBILI_REPLY_OPERATIONS table. Each row expands
 * into a method that passes the connection, the caller's queue, the row's k<Operation>Method name,
 * the request and `done` to rpc::CallAsync, then returns at once.
 */
#include "proto/bilibili/main/reply/reply_client.h"

#include <utility>

namespace bilibili::main::community::reply::v1 {

ReplyClient::ReplyClient(rpc::Connection connection) : connection_(std::move(connection)) {}

#define REPLY_OPERATION(Operation, Request, Reply)                                                                   \
  void ReplyClient::Operation(grpc::CompletionQueue& queue, const rpc::CallContext& context, const Request& request, \
                              rpc::ReplyDone<Reply> done) {                                                          \
    rpc::CallAsync<Reply>(connection_, queue, k##Operation##Method, context, request, std::move(done));              \
  }
// Expands to one definition per row of the table, eleven in all, so a row added there gets its
// method here with no more code.
BILIBILI_REPLY_OPERATIONS(REPLY_OPERATION)
#undef REPLY_OPERATION

std::unique_ptr<ReplyClient> NewReplyClient(rpc::Connection connection) {
  return std::make_unique<ReplyClient>(std::move(connection));
}

}  // namespace bilibili::main::community::reply::v1
