// Asynchronous client calls in tests: each call is started on a completion
// queue of its own, which the calling thread drives until the call has ended,
// as the worker's completion thread would.
//
//   absl::StatusOr<rpc::Decoded<DynSpaceRsp>> page =
//       testing_support::CallOnQueue(client, &DynamicClient::DynSpace, request);
#ifndef TESTS_SUPPORT_QUEUE_CALL_H_
#define TESTS_SUPPORT_QUEUE_CALL_H_

#include <chrono>
#include <optional>
#include <utility>

#include <grpcpp/completion_queue.h>

#include "absl/functional/function_ref.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "proto/support/call.h"

namespace testing_support {

// Completes each tag that `queue` gives (every one an rpc::AsyncTag) until
// `ended` holds or a minute has passed, then shuts the queue down and
// completes the tags left on it.
inline void DriveUntil(grpc::CompletionQueue& queue, absl::FunctionRef<bool()> ended) {
  const auto give_up = std::chrono::system_clock::now() + std::chrono::minutes(1);
  void* tag = nullptr;
  bool ok = false;
  while (!ended() && queue.AsyncNext(&tag, &ok, give_up) == grpc::CompletionQueue::NextStatus::GOT_EVENT) {
    static_cast<rpc::AsyncTag*>(tag)->Complete(ok);
  }
  queue.Shutdown();
  while (queue.Next(&tag, &ok)) static_cast<rpc::AsyncTag*>(tag)->Complete(ok);
}

// Calls `operation` of `client` and returns what it gave `done`, or
// DEADLINE_EXCEEDED when the call did not end within a minute.
template <class Client, class Request, class Reply>
absl::StatusOr<rpc::Decoded<Reply>> CallOnQueue(Client& client,
                                                void (Client::*operation)(grpc::CompletionQueue&,
                                                                          const rpc::CallContext&, const Request&,
                                                                          rpc::ReplyDone<Reply>),
                                                const Request& request, const rpc::CallContext& context = {}) {
  grpc::CompletionQueue queue;
  std::optional<absl::StatusOr<rpc::Decoded<Reply>>> outcome;
  (client.*operation)(queue, context, request,
                      [&](absl::StatusOr<rpc::Decoded<Reply>> reply) { outcome = std::move(reply); });
  DriveUntil(queue, [&] { return outcome.has_value(); });
  if (!outcome.has_value()) return absl::DeadlineExceededError("the call did not end within a minute");
  return *std::move(outcome);
}

}  // namespace testing_support

#endif  // TESTS_SUPPORT_QUEUE_CALL_H_
