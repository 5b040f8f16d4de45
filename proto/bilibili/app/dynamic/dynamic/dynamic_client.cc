#include "proto/bilibili/app/dynamic/dynamic/dynamic_client.h"

#include <utility>

namespace bilibili::app::dynamic::v2 {

std::string DynamicMethod(std::string_view operation) {
  std::string method = "/";
  method += Dynamic::service_full_name();
  method += "/";
  method += operation;
  return method;
}

DynamicClient::DynamicClient(rpc::Connection connection) : connection_(std::move(connection)) {}

void DynamicClient::DynSpaceAsync(grpc::CompletionQueue& queue, const rpc::CallContext& context,
                                  const DynSpaceReq& request, rpc::ReplyDone<DynSpaceRsp> done) {
  rpc::CallAsync<DynSpaceRsp>(connection_, queue, kDynSpaceMethod, context, request, std::move(done));
}

std::unique_ptr<DynamicClient> NewDynamicClient(rpc::Connection connection) {
  return std::make_unique<DynamicClient>(std::move(connection));
}

}  // namespace bilibili::app::dynamic::v2
