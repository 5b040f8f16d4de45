// One app-API call from a task of the event loop, as one account: the call
// context for the account (CallContexts), then the client's asynchronous
// operation, awaited.
//
//   absl::StatusOr<MainListReply> page = co_await bili::CallAs(
//       loop, contexts, pool.RandomCookies(), client, &ReplyClient::MainList, queue, request);
#ifndef APP_CLIENT_TASK_BILI_CALL_H_
#define APP_CLIENT_TASK_BILI_CALL_H_

#include <utility>

#include "absl/status/statusor.h"
#include "app/client/config/config.h"
#include "app/client/task/bili/metadata.h"
#include "module/loop/loop.h"
#include "proto/support/call.h"

namespace bili {

// A context that cannot be built for the account fails the call without
// making it, with the context's error.
template <class Reply, class Client, class Request>
loop::Awaitable<absl::StatusOr<rpc::Decoded<Reply>>> CallAs(
    loop::Loop& loop, CallContexts& contexts, const config::Account& account, Client& client,
    void (Client::*operation)(grpc::CompletionQueue&, const rpc::CallContext&, const Request&, rpc::ReplyDone<Reply>),
    grpc::CompletionQueue& queue, const Request& request) {
  absl::StatusOr<rpc::CallContext> context = contexts.For(account);
  if (!context.ok()) co_return context.status();
  co_return co_await loop.Await<absl::StatusOr<rpc::Decoded<Reply>>>(
      [&](auto done) { (client.*operation)(queue, *context, request, std::move(done)); });
}

}  // namespace bili

#endif  // APP_CLIENT_TASK_BILI_CALL_H_
