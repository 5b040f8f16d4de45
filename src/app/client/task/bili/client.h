// Connections to the platform's app API: gRPC over TLS on port 443 to the app
// gRPC host, with the system's trust store. The task engine opens two at
// start-up (one for the dynamic-feed client, one for the comment client);
// the hourly access-key check opens one per account and closes it after.
#ifndef APP_CLIENT_TASK_BILI_CLIENT_H_
#define APP_CLIENT_TASK_BILI_CLIENT_H_

#include <optional>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "proto/support/call.h"

namespace bili {

// The app gRPC host and port.
inline constexpr char kAppGrpcHost[] = "grpc.biliapi.net";
inline constexpr int kAppGrpcPort = 443;
// Largest reply accepted on these connections. gRPC reads a larger reply
// whole before it refuses it, so the memory it took is handed back after
// the refusal; no channel setting stops the read earlier without failing
// other calls too (a memory quota cancels whichever open calls it picks).
inline constexpr int kMaxReplyBytes = 4 * 1024 * 1024;

struct ConnectionOptions {
  std::string target = std::string(kAppGrpcHost) + ":" + std::to_string(kAppGrpcPort);
  // Test hooks: trusted roots in PEM (empty: the system's) and the name to
  // check the server's certificate against (empty: the target's host).
  std::string pem_root_certs;
  std::string ssl_target_name_override;
};

// Opens a connection without waiting for it: it is set up in the background
// and again after a loss, and an unreachable host shows as failing calls. It
// fails only when the target or the options are invalid. Each connection
// is a transport of its own, never shared with another connection to the
// same host, and it closes when its last user lets it go.
//
// A call on it that fails keeps the gRPC code, and its message reads
// "rpc error: code = <NAME> desc = <message>" (rpc::RpcError), so callers
// log `status.message()` as it is; rpc::GrpcMessage gives back the bare
// message.
absl::StatusOr<rpc::Connection> connection(const ConnectionOptions& options = {});

absl::StatusOr<rpc::Connection> NewDynamicConnection(const ConnectionOptions& options = {});
absl::StatusOr<rpc::Connection> NewReplyConnection(const ConnectionOptions& options = {});

}  // namespace bili

#endif  // APP_CLIENT_TASK_BILI_CLIENT_H_
