// The error texts, outcome codes, metadata checks and dial settings of the
// task-server connection, without a server.
#include "app/client/taskserver/layers.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "absl/strings/match.h"
#include "app/client/taskserver/connection.h"
#include "app/client/taskserver/errors.h"

namespace taskserver {
namespace {

// The server-failure form wraps a status as "rpc error: code = NAME desc = message" and keeps its
// code, while an OK status passes through unchanged; LayerErrorCode finds no number in the wrapped
// form, which keeps it apart from a layer error.
TEST(ErrorTextTest, ServerFailureAndLayerErrorHaveTheirExactForm) {
  absl::Status rpc = RpcError(absl::UnavailableError("connection refused"));
  EXPECT_EQ(rpc.code(), absl::StatusCode::kUnavailable);
  EXPECT_EQ(rpc.message(), "rpc error: code = UNAVAILABLE desc = connection refused");
  EXPECT_EQ(RpcError(absl::DeadlineExceededError("Deadline Exceeded")).message(),
            "rpc error: code = DEADLINE_EXCEEDED desc = Deadline Exceeded");
  EXPECT_TRUE(RpcError(absl::OkStatus()).ok());
  EXPECT_FALSE(LayerErrorCode(rpc).has_value());

  // A layer error writes its number into the text and takes its status code from it: 503 gives
  // kUnavailable here, while 500 below gives kUnknown rather than kInternal.
  absl::Status refused = LayerError(503, kBreakerReason, kBreakerMessage);
  EXPECT_EQ(refused.code(), absl::StatusCode::kUnavailable);
  EXPECT_EQ(refused.message(),
            "error: code = 503 reason = CIRCUITBREAKER message = request failed due to circuit "
            "breaker triggered metadata = map[] cause = <nil>");
  EXPECT_EQ(LayerErrorCode(refused), 503);

  absl::Status recovered = LayerError(500, kUnknownReason, kRecoveredMessage);
  EXPECT_EQ(recovered.code(), absl::StatusCode::kUnknown);
  EXPECT_EQ(recovered.message(),
            "error: code = 500 reason = UNKNOWN message = unknown request error metadata = map[] "
            "cause = <nil>");
}

// Each case pairs a status with its outcome code and with whether the breaker counts that code as
// a failure; in this table only 504, 503 and 500 count, so client errors such as 400, 404 or 429
// never count.
TEST(OutcomeTest, CodesAndWhatTheBreakerCountsAsFailure) {
  struct Case {
    absl::Status status;
    int code;
    bool failure;
  };
  for (const Case& c : std::vector<Case>{
           {absl::OkStatus(), 200, false},
           {absl::CancelledError(""), 499, false},
           {absl::InvalidArgumentError(""), 400, false},
           {absl::FailedPreconditionError(""), 400, false},
           {absl::OutOfRangeError(""), 400, false},
           {absl::DeadlineExceededError(""), 504, true},
           {absl::NotFoundError(""), 404, false},
           {absl::AlreadyExistsError(""), 409, false},
           {absl::AbortedError(""), 409, false},
           {absl::PermissionDeniedError(""), 403, false},
           {absl::ResourceExhaustedError(""), 429, false},
           {absl::UnimplementedError(""), 501, false},
           {absl::UnavailableError(""), 503, true},
           {absl::UnauthenticatedError(""), 401, false},
           {absl::InternalError(""), 500, true},
           {absl::UnknownError(""), 500, true},
           {absl::DataLossError(""), 500, true},
           {RpcError(absl::NotFoundError("gone")), 404, false},
           // A layer error keeps its own code, whatever its status code.
           {LayerError(503, kBreakerReason, kBreakerMessage), 503, true},
           {LayerError(401, "UNAUTHORIZED", "no"), 401, false},
       }) {
    // A wrapped server failure maps by the status code it kept, so RpcError around NotFound still
    // gives 404; the status is streamed so a failing case is named in the output.
    EXPECT_EQ(OutcomeCode(c.status), c.code) << c.status;
    // CountsAsFailure sees only the number, so for a layer error its own code decides, not its
    // status code.
    EXPECT_EQ(CountsAsFailure(OutcomeCode(c.status)), c.failure) << c.status;
  }
}

// A key must be non-empty and use only lowercase letters, digits and "_.-"; a plain value must be
// printable ASCII, so tab, DEL, NUL and UTF-8 bytes are refused and an empty value passes, while a
// "-bin" key may carry any bytes.
TEST(MetadataCheckTest, RefusesWhatGrpcWouldAbortOn) {
  struct Case {
    std::string key;
    std::string value;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{
           {"x-md-global-client", "worker-1", true},
           {"x-md-global-client", "", true},
           {"authorization", "Bearer a.b.c", true},
           {"x-md-global-client", "\xe5\xb7\xa5\xe4\xbd\x9c", false},  // UTF-8 text
           {"x-md-global-client", std::string("a\0b", 3), false},
           {"x-md-global-client", "tab\there", false},
           {"x-md-global-client", "del\x7f", false},
           {"trace-bin", std::string("\0\xff\n", 3), true},  // bytes are fine in -bin
           {"X-Upper", "v", false},
           {"with space", "v", false},
           {"", "v", false},
           {"ok_key.1-2", "v", true},
       }) {
    absl::Status status = CheckMetadata(c.key, c.value);
    EXPECT_EQ(status.ok(), c.ok) << "key " << c.key << ": " << status;
    if (status.ok()) continue;
    // A refusal takes the server-failure form with INTERNAL, as a failed call would.
    EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
    EXPECT_TRUE(absl::StartsWith(status.message(), "rpc error: code = INTERNAL desc = metadata")) << status;
    // A refused value is named by its key and never shown.
    if (CheckMetadata(c.key, "v").ok()) {
      EXPECT_NE(std::string(status.message()).find(c.key), std::string::npos) << status;
      EXPECT_EQ(std::string(status.message()).find(c.value), std::string::npos) << status;
    }
  }
}

// Values that hold spaces, quotes or newlines, and empty values, are quoted with backslash
// escapes; plain values stay bare, and each line ends in a newline.
TEST(StderrLineTest, LevelThenKeyValuesOnOneLine) {
  EXPECT_EQ(StderrLine("ERROR", {{"msg", "boom"}, {"req", ""}}), "ERROR msg=boom req=\"\"\n");
  EXPECT_EQ(StderrLine("ERROR", {{"msg", "bad value"}, {"stack", "a\nb \"c\""}}),
            "ERROR msg=\"bad value\" stack=\"a\\nb \\\"c\\\"\"\n");
}

// Target joins host and port with a colon; TLS depends on the exact number 443, so near misses
// such as 4430, 44 or 8443 stay plaintext.
TEST(DialSettingsTest, TargetAndTlsOnlyOnPort443) {
  EXPECT_EQ(Target("127.0.0.1", 50051), "127.0.0.1:50051");
  EXPECT_EQ(Target("tasks.example", 443), "tasks.example:443");
  struct Case {
    int64_t port;
    bool tls;
  };
  for (const Case& c :
       std::vector<Case>{{443, true}, {8443, false}, {50051, false}, {80, false}, {4430, false}, {44, false}}) {
    EXPECT_EQ(UseTls(c.port), c.tls) << c.port;
  }
}

// Dial builds the connection without reaching the server, so port 1 with nothing listening still
// succeeds; it fails on an empty host, a host containing whitespace, or a port outside 1 to 65535.
TEST(DialTest, FailsOnlyWhenTheConnectionCannotBeBuilt) {
  struct Case {
    std::string addr;
    int64_t port;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{
           // Nothing listens there: building still succeeds.
           {"127.0.0.1", 1, true},
           {"localhost", 443, true},
           {"", 50051, false},
           {"bad host", 50051, false},
           {"tab\thost", 50051, false},
           {"127.0.0.1", 0, false},
           {"127.0.0.1", 65536, false},
           {"127.0.0.1", -1, false},
       }) {
    Options options;
    options.addr = c.addr;
    options.port = c.port;
    absl::StatusOr<rpc::Connection> connection = Dial(options);
    EXPECT_EQ(connection.ok(), c.ok) << c.addr << ":" << c.port << " " << connection.status();
    if (connection.ok()) {
      // A successful dial must leave both the channel and the invoker set.
      EXPECT_NE(connection->channel, nullptr);
      EXPECT_NE(connection->invoker, nullptr);
    }
  }
}

}  // namespace
}  // namespace taskserver
