/*
 * Checks the address and port, then picks TLS credentials on port 443 (with optional test roots)
 * or plaintext on any other port, and builds one gRPC channel with no reply-size limit, the
 * pick_first config and the short reconnect back-off. A channel that gRPC has already shut down
 * counts as a failure to build. The finished connection pairs the channel with a LayeredInvoker
 * that owns the options and a HealthWatch on the same channel.
 */
#include "app/client/taskserver/connection.h"

#include <algorithm>
#include <memory>
#include <utility>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "app/client/taskserver/layers.h"

namespace taskserver {

namespace {

// Accepts printable ASCII without the space: a space, a control byte, DEL or any byte above 0x7f
// fails, whether char is signed or not.
bool IsPlainAddressChar(char c) { return c > 0x20 && c < 0x7f; }

absl::Status CheckTarget(std::string_view addr, int64_t port) {
  if (addr.empty() || !std::all_of(addr.begin(), addr.end(), IsPlainAddressChar)) {
    // CHexEscape keeps bad bytes readable in the message, so a tab shows as \t.
    return absl::InvalidArgumentError(
        absl::StrCat("malformed task-server address \"", absl::CHexEscape(std::string(addr)), "\""));
  }
  if (port < 1 || port > 65535) {
    return absl::InvalidArgumentError(absl::StrCat("task-server port ", port, " is outside 1..65535"));
  }
  return absl::OkStatus();
}

}  // namespace

std::string Target(std::string_view addr, int64_t port) { return absl::StrCat(std::string(addr), ":", port); }

bool UseTls(int64_t port) { return port == kTlsPort; }

absl::StatusOr<rpc::Connection> Dial(Options options) {
  if (absl::Status valid = CheckTarget(options.addr, options.port); !valid.ok()) return valid;
  const std::string target = Target(options.addr, options.port);

  std::shared_ptr<grpc::ChannelCredentials> credentials;
  if (UseTls(options.port)) {
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = options.pem_root_certs;
    credentials = grpc::SslCredentials(ssl);
  } else {
    credentials = grpc::InsecureChannelCredentials();
  }
  if (credentials == nullptr) {
    return absl::InvalidArgumentError(absl::StrCat("cannot set up TLS for the task server at ", target));
  }

  grpc::ChannelArguments args;
  // -1 lifts gRPC's limit on the size of received messages.
  args.SetMaxReceiveMessageSize(-1);
  args.SetServiceConfigJSON(kServiceConfig);
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, static_cast<int>(kInitialReconnectBackoff.count()));
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, static_cast<int>(kMaxReconnectBackoff.count()));
  if (!options.ssl_target_name_override.empty()) {
    args.SetSslTargetNameOverride(options.ssl_target_name_override);
  }
  std::shared_ptr<grpc::Channel> channel = grpc::CreateCustomChannel(target, credentials, args);
  // gRPC hands out a channel that fails every call (already shut down) when
  // it cannot build a real one.
  if (channel == nullptr || channel->GetState(/*try_to_connect=*/true) == GRPC_CHANNEL_SHUTDOWN) {
    return absl::InvalidArgumentError(absl::StrCat("cannot build the connection to the task server at ", target));
  }

  rpc::Connection connection;
  connection.channel = std::move(channel);
  auto health = std::make_unique<HealthWatch>(connection.channel);
  // The options are moved only here, after every field of them has been read.
  connection.invoker = std::make_shared<LayeredInvoker>(std::move(options), std::move(health));
  return connection;
}

}  // namespace taskserver
