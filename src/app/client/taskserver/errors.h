// The error texts of task-server calls.
//
// A call's error reaches its caller with the text below as the status
// message, so callers log `status.message()` as it is. A failure of the server
// or the transport reads "rpc error: code = <NAME> desc = <message>"; an error
// made by the connection's own call layers reads "error: code = <number>
// reason = <REASON> message = <text> metadata = map[] cause = <nil>".
#ifndef APP_CLIENT_TASKSERVER_ERRORS_H_
#define APP_CLIENT_TASKSERVER_ERRORS_H_

#include <optional>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "proto/support/call.h"

namespace taskserver {

// Codes of the errors made by the call layers.
inline constexpr int kUnknownErrorCode = 500;
inline constexpr int kUnavailableCode = 503;

// A failure of the server or the transport gets its text from
// rpc::RpcError.
using rpc::RpcError;

// An error made by a call layer. Its status code follows `code` (503 is
// UNAVAILABLE, every other code UNKNOWN), and the layer's own code is kept
// with the status for `LayerErrorCode`.
absl::Status LayerError(int code, std::string_view reason, std::string_view message);

// The code that `LayerError` gave `status`, or nothing for other statuses.
std::optional<int> LayerErrorCode(const absl::Status& status);

}  // namespace taskserver

#endif  // APP_CLIENT_TASKSERVER_ERRORS_H_
