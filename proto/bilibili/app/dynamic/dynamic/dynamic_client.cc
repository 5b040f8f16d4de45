/*
 * Defines every DynamicClient method by expanding the operation table with a single body that
 * starts an asynchronous call on the stored connection. A factory wraps a new client in a
 * unique_ptr.
 */
#include "proto/bilibili/app/dynamic/dynamic/dynamic_client.h"

#include <utility>

namespace bilibili::app::dynamic::v2 {

DynamicClient::DynamicClient(rpc::Connection connection) : connection_(std::move(connection)) {}

// For DynSpace, k##Operation##Method pastes into kDynSpaceMethod. `done` is moved into
// rpc::CallAsync, so the method keeps no callback of its own once the call starts.
#define DYNAMIC_OPERATION(Operation, Request, Reply)                                                                   \
  void DynamicClient::Operation(grpc::CompletionQueue& queue, const rpc::CallContext& context, const Request& request, \
                                rpc::ReplyDone<Reply> done) {                                                          \
    rpc::CallAsync<Reply>(connection_, queue, k##Operation##Method, context, request, std::move(done));                \
  }
BILIBILI_DYNAMIC_OPERATIONS(DYNAMIC_OPERATION)
#undef DYNAMIC_OPERATION

std::unique_ptr<DynamicClient> NewDynamicClient(rpc::Connection connection) {
  return std::make_unique<DynamicClient>(std::move(connection));
}

}  // namespace bilibili::app::dynamic::v2
