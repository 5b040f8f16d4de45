// Task-server calls through the connection's layers, against a real gRPC
// server on loopback.
#include "app/client/taskserver/connection.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/channel.h>
#include <gtest/gtest.h>

#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/synchronization/mutex.h"
#include "app/client/taskserver/errors.h"
#include "app/client/taskserver/layers.h"
#include "fakes/task_server.h"
#include "proto/service/private/private_client.h"
#include "support/process.h"
#include "support/raw_listener.h"

namespace taskserver {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
using Steady = std::chrono::steady_clock;

// Metadata key for the worker's name; tests read its values back from the calls the fake received.
constexpr char kClientKey[] = "x-md-global-client";

// Options for a connection to the fake on loopback; the token is also the HMAC key that
// ExpectSignedToken recomputes the signature with.
Options OptionsFor(const fakes::TaskServer& server) {
  Options options;
  options.addr = "127.0.0.1";
  options.port = server.port();
  options.token = "secret";
  return options;
}

// A call context whose metadata holds only the client name.
rpc::CallContext ClientNamed(std::string name) {
  rpc::CallContext context;
  context.metadata = {{kClientKey, std::move(name)}};
  return context;
}

// A failed dial marks the test failed and yields null, which every caller checks with ASSERT_NE
// before using the client.
std::unique_ptr<private_::PrivateClient> ClientOf(const Options& options) {
  absl::StatusOr<rpc::Connection> connection = Dial(options);
  EXPECT_TRUE(connection.ok()) << connection.status();
  if (!connection.ok()) return nullptr;
  return private_::NewPrivateClient(*connection);
}

// Every value the call carried under `key`, in the multimap's order; duplicates are kept, so a
// test can check that a key was sent exactly once.
std::vector<std::string> Values(const fakes::ReceivedCall& call, const std::string& key) {
  std::vector<std::string> values;
  auto [begin, end] = call.metadata.equal_range(key);
  for (auto it = begin; it != end; ++it) values.push_back(it->second);
  return values;
}

// Counts received calls of one method by adding each comparison's bool.
size_t CallsOf(const fakes::TaskServer& server, std::string_view method) {
  size_t count = 0;
  for (const fakes::ReceivedCall& call : server.Calls()) count += call.method == method;
  return count;
}

// A minimal upload request; its text form is what the recovery test looks for in the logged line.
private_::ResultUploadReq Upload() {
  private_::ResultUploadReq request;
  request.set_client_name("worker-1");
  request.mutable_result_style()->set_task_id("t-1");
  return request;
}

// Holds the port of a task server that is away: it accepts every connection
// and hangs up at once, so each reconnect attempt fails as it would against
// a closed port, and the test sees when it came.
class HangUpListener {
 public:
  explicit HangUpListener(int port) : listener_(port) {}

  bool ok() const { return listener_.ok(); }
  // Waits at most `timeout` for the next connection and hangs up on it;
  // false when none came.
  bool HangUpOnNext(std::chrono::milliseconds timeout) const {
    // A negative descriptor means no connection came within `timeout`.
    const int connection = listener_.Accept(timeout);
    if (connection < 0) return false;
    close(connection);
    return true;
  }
  // Frees the port for the server's return.
  void Close() { listener_.Close(); }

 private:
  testing_support::RawListener listener_;
};

// A task server whose health service starts as `health`, and a client of a
// connection to it.
struct WatchedServer {
  static fakes::TaskServer::Options WithHealth(fakes::Health health) {
    fakes::TaskServer::Options options;
    options.health = health;
    return options;
  }

  // The client stays null when the server did not start, which tests assert before calling
  // Release.
  explicit WatchedServer(fakes::Health health) : server(WithHealth(health)) {
    if (server.started()) client = ClientOf(OptionsFor(server));
  }

  absl::StatusOr<private_::TaskReleaseReply> Release() {
    return client->TaskRelease(ClientNamed("w"), private_::TaskReleaseReq());
  }

  fakes::TaskServer server;
  std::unique_ptr<private_::PrivateClient> client;
};

// Checks a compact HS256 token on its own: header and payload decoded, the
// signature recomputed with OpenSSL.
void ExpectSignedToken(const std::string& token, const std::string& key) {
  // A compact token is exactly three dot-separated parts, each web-safe base64.
  std::vector<std::string> parts = absl::StrSplit(token, '.');
  ASSERT_EQ(parts.size(), 3u) << token;
  std::string header, payload, signature;
  ASSERT_TRUE(absl::WebSafeBase64Unescape(parts[0], &header));
  ASSERT_TRUE(absl::WebSafeBase64Unescape(parts[1], &payload));
  ASSERT_TRUE(absl::WebSafeBase64Unescape(parts[2], &signature));
  EXPECT_EQ(header, R"({"alg":"HS256","typ":"JWT"})");
  EXPECT_EQ(payload, "{}");
  // Base64 padding would show as '='; the token must carry none.
  EXPECT_EQ(token.find('='), std::string::npos) << token;
  const std::string signed_part = parts[0] + "." + parts[1];
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // HMAC-SHA256 over "header.payload" under the key; a zero-length key is still accepted here,
  // which the empty-token case relies on.
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(), mac, &size);
  EXPECT_EQ(signature, std::string(reinterpret_cast<const char*>(mac), size));
}

TEST(ConnectionTest, CallCarriesClientNameBearerTokenAndDeadline) {
  struct Case {
    std::string token;
    std::optional<std::chrono::seconds> caller_deadline;
    std::chrono::seconds want_timeout;
  };
  // Without a caller deadline the layers set one 60 s after the call; a caller's 5 s deadline is
  // earlier and is kept unchanged.
  for (const Case& c : std::vector<Case>{
           {"secret", std::nullopt, 60s},
           {"", std::nullopt, 60s},  // an empty token still signs
           {"secret", 5s, 5s},       // a caller's earlier deadline stands
       }) {
    fakes::TaskServer server;
    ASSERT_TRUE(server.started());
    Options options = OptionsFor(server);
    options.token = c.token;
    auto client = ClientOf(options);
    ASSERT_NE(client, nullptr);

    rpc::CallContext context;
    // The layers send every key in lower case.
    context.metadata = {{"X-Md-Global-Client", "worker-1"}};
    const auto before = Clock::now();
    if (c.caller_deadline) context.deadline = before + *c.caller_deadline;
    absl::StatusOr<private_::TaskReleaseReply> reply = client->TaskRelease(context, private_::TaskReleaseReq());
    const auto after = Clock::now();
    ASSERT_TRUE(reply.ok()) << reply.status();

    // Exactly one call reached the fake, so the layers sent no retry or extra call.
    std::vector<fakes::ReceivedCall> calls = server.Calls();
    ASSERT_EQ(calls.size(), 1u);
    const fakes::ReceivedCall& call = calls[0];
    EXPECT_EQ(call.method, private_::kTaskReleaseMethod);
    EXPECT_EQ(Values(call, kClientKey), std::vector<std::string>{"worker-1"});
    for (const auto& [key, value] : call.metadata) EXPECT_EQ(key, absl::AsciiStrToLower(key));

    std::vector<std::string> authorization = Values(call, "authorization");
    ASSERT_EQ(authorization.size(), 1u);
    ASSERT_TRUE(absl::StartsWith(authorization[0], "Bearer ")) << authorization[0];
    // Drops the seven characters of "Bearer " and checks the rest as a token signed with this
    // case's key.
    ExpectSignedToken(authorization[0].substr(7), c.token);

    ASSERT_TRUE(call.deadline.has_value());
    // The deadline must lie between before + want − 1 s and after + want + 1 s; e.g. with 5 s and
    // a call taking 20 ms, anything from 4 s to 6.02 s after `before` passes.
    EXPECT_GE(*call.deadline, before + c.want_timeout - 1s);
    EXPECT_LE(*call.deadline, after + c.want_timeout + 1s);
  }
}

TEST(ConnectionTest, ServerAndTransportFailuresKeepTheRpcErrorText) {
  fakes::TaskServer server;
  ASSERT_TRUE(server.started());
  auto client = ClientOf(OptionsFor(server));
  ASSERT_NE(client, nullptr);
  // Makes the fake fail the calls it receives with this gRPC code and text.
  server.FailWith(grpc::StatusCode::NOT_FOUND, "no such task");
  absl::StatusOr<private_::Status> failed = client->ResultUpload(ClientNamed("w"), Upload());
  EXPECT_EQ(failed.status().code(), absl::StatusCode::kNotFound);
  // The gRPC code maps to the absl code of the same name, and the text keeps gRPC's "rpc error"
  // form.
  EXPECT_EQ(failed.status().message(), "rpc error: code = NOT_FOUND desc = no such task");

  // Nothing listens on the port of a stopped server.
  Options gone = OptionsFor(server);
  // A short limit keeps the call against the stopped server brief.
  gone.timeout = 5s;
  server.Stop();
  // Dialing still succeeds with nothing listening, so the failure shows only on the call.
  auto unreachable = ClientOf(gone);
  ASSERT_NE(unreachable, nullptr);
  absl::StatusOr<private_::TaskReleaseReply> reply =
      unreachable->TaskRelease(ClientNamed("w"), private_::TaskReleaseReq());
  EXPECT_EQ(reply.status().code(), absl::StatusCode::kUnavailable);
  EXPECT_TRUE(absl::StartsWith(reply.status().message(), "rpc error: code = UNAVAILABLE desc = ")) << reply.status();
}

TEST(ConnectionTest, UnsendableClientNameFailsTheCallNotTheProcess) {
  fakes::TaskServer server;
  ASSERT_TRUE(server.started());
  auto client = ClientOf(OptionsFor(server));
  ASSERT_NE(client, nullptr);

  const std::string name = "\xe9\x87\x87\xe9\x9b\x86-1";  // typed by the user, UTF-8
  absl::StatusOr<private_::TaskReleaseReply> reply = client->TaskRelease(ClientNamed(name), private_::TaskReleaseReq());
  // A non-ASCII metadata value is refused before sending: the error names the key but leaves the
  // value out of its text, and no call reaches the fake.
  EXPECT_EQ(reply.status().code(), absl::StatusCode::kInternal);
  EXPECT_NE(reply.status().message().find(kClientKey), std::string::npos) << reply.status();
  EXPECT_EQ(reply.status().message().find(name), std::string::npos) << reply.status();
  EXPECT_TRUE(server.Calls().empty());

  // The connection stays usable.
  EXPECT_TRUE(client->TaskRelease(ClientNamed("worker-1"), private_::TaskReleaseReq()).ok());
}

TEST(ConnectionTest, ExceptionInsideTheLayersBecomesTheRecoveryError) {
  fakes::TaskServer server;
  ASSERT_TRUE(server.started());
  Options options = OptionsFor(server);
  std::atomic<bool> throwing{true};
  // Runs inside the layers before each send; while `throwing` is set it throws, and the layers
  // must catch it and return an error instead.
  options.before_send = [&](std::string_view) {
    if (throwing) throw std::runtime_error("boom");
  };
  const auto frozen = std::chrono::steady_clock::now();
  // A frozen clock keeps every failure inside the breaker's window, and a random draw of 0.0 makes
  // the breaker refuse as soon as its odds allow.
  options.breaker_clock = [frozen] { return frozen; };
  options.breaker_random = [] { return 0.0; };
  auto client = ClientOf(options);
  ASSERT_NE(client, nullptr);

  // The recovered exception is logged to stderr; capturing it lets the test find the line.
  testing::internal::CaptureStderr();
  absl::StatusOr<private_::Status> reply = client->ResultUpload(ClientNamed("w"), Upload());
  std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_EQ(reply.status().code(), absl::StatusCode::kUnknown);
  EXPECT_EQ(reply.status().message(),
            "error: code = 500 reason = UNKNOWN message = unknown request error metadata = map[] "
            "cause = <nil>");
  std::vector<std::string> lines = absl::StrSplit(logged, '\n', absl::SkipEmpty());
  // Finds the logged line by its level and the exception text; any other stderr lines are ignored.
  auto line = std::find_if(lines.begin(), lines.end(),
                           [](const std::string& l) { return absl::StartsWith(l, "ERROR msg=boom "); });
  ASSERT_NE(line, lines.end()) << logged;
  // The logged line carries the request in text form and a stack field.
  EXPECT_NE(line->find(R"( req="client_name: \"worker-1\" result_style { task_id: \"t-1\" }")"), std::string::npos)
      << *line;
  EXPECT_NE(line->find(" stack=\""), std::string::npos) << *line;
  EXPECT_TRUE(server.Calls().empty());

  // Each recovered call counts as a failure of its operation.
  testing::internal::CaptureStderr();
  // With the call above this makes 100 recovered failures in the frozen window, so the call after
  // the hook stops throwing is refused by the breaker.
  for (int i = 1; i < 100; ++i) (void)client->ResultUpload(ClientNamed("w"), Upload());
  (void)testing::internal::GetCapturedStderr();
  throwing = false;
  reply = client->ResultUpload(ClientNamed("w"), Upload());
  // A breaker refusal is recognised by the message built from the breaker's reason and text
  // constants.
  EXPECT_EQ(reply.status().message(), LayerError(503, kBreakerReason, kBreakerMessage).message());
  EXPECT_TRUE(server.Calls().empty());
}

TEST(ConnectionTest, BreakerShedsOnlyTheOperationThatKeepsFailing) {
  struct Case {
    grpc::StatusCode code;
    bool trips;
  };
  // Only the unavailable, internal and deadline-exceeded failures trip the breaker; not-found and
  // permission-denied calls keep going out.
  for (const Case& c : std::vector<Case>{
           {grpc::StatusCode::UNAVAILABLE, true},
           {grpc::StatusCode::INTERNAL, true},
           {grpc::StatusCode::DEADLINE_EXCEEDED, true},
           {grpc::StatusCode::NOT_FOUND, false},
           {grpc::StatusCode::PERMISSION_DENIED, false},
       }) {
    // Labels any failure with the case's numeric code.
    SCOPED_TRACE(static_cast<int>(c.code));
    fakes::TaskServer server;
    ASSERT_TRUE(server.started());
    server.FailWith(c.code, "failing");
    std::atomic<int64_t> elapsed_ms{0};
    // The breaker's clock is this base plus a counter the test advances, so time moves only when
    // the test says.
    const auto base = std::chrono::steady_clock::now();
    Options options = OptionsFor(server);
    // Captured by reference, so a later `elapsed_ms += 3000` shifts what the breaker sees.
    options.breaker_clock = [&] { return base + std::chrono::milliseconds(elapsed_ms.load()); };
    options.breaker_random = [] { return 0.0; };  // refuse whenever the odds allow
    auto client = ClientOf(options);
    ASSERT_NE(client, nullptr);

    // A hundred failed calls inside the window; each one still reaches the fake and comes back as
    // an rpc error.
    for (int i = 0; i < 100; ++i) {
      absl::StatusOr<private_::TaskReleaseReply> reply =
          client->TaskRelease(ClientNamed("w"), private_::TaskReleaseReq());
      ASSERT_FALSE(reply.ok());
      ASSERT_TRUE(absl::StartsWith(reply.status().message(), "rpc error: ")) << reply.status();
    }
    ASSERT_EQ(CallsOf(server, private_::kTaskReleaseMethod), 100u);

    absl::StatusOr<private_::TaskReleaseReply> next = client->TaskRelease(ClientNamed("w"), private_::TaskReleaseReq());
    // A non-tripping code lets the 101st call through, so the fake's count grows.
    if (!c.trips) {
      EXPECT_EQ(CallsOf(server, private_::kTaskReleaseMethod), 101u);
      continue;
    }
    EXPECT_EQ(next.status().code(), absl::StatusCode::kUnavailable);
    EXPECT_EQ(next.status().message(),
              "error: code = 503 reason = CIRCUITBREAKER message = request failed due to circuit "
              "breaker triggered metadata = map[] cause = <nil>");
    // The refused call never reached the fake.
    EXPECT_EQ(CallsOf(server, private_::kTaskReleaseMethod), 100u);

    // The other operation has a breaker of its own.
    absl::StatusOr<private_::Status> upload = client->ResultUpload(ClientNamed("w"), Upload());
    EXPECT_TRUE(absl::StartsWith(upload.status().message(), "rpc error: ")) << upload.status();
    EXPECT_EQ(CallsOf(server, private_::kResultUploadMethod), 1u);

    // Once the failures leave the 3-second window, calls go out again.
    elapsed_ms += 3000;
    // Code OK with empty text makes the fake answer normally again.
    server.FailWith(grpc::StatusCode::OK, "");
    EXPECT_TRUE(client->TaskRelease(ClientNamed("w"), private_::TaskReleaseReq()).ok());
    EXPECT_EQ(CallsOf(server, private_::kTaskReleaseMethod), 101u);
  }
}

TEST(ConnectionTest, CallsReachTheServerOnlyWhileItReportsServing) {
  fakes::TaskServer::Options server_options;
  // The fake's health service starts as NOT_SERVING, so the first call must be held back without
  // reaching it.
  server_options.health = fakes::Health::kNotServing;
  fakes::TaskServer server(server_options);
  ASSERT_TRUE(server.started());
  Options options = OptionsFor(server);
  options.timeout = 5s;
  absl::StatusOr<rpc::Connection> connection = Dial(options);
  ASSERT_TRUE(connection.ok()) << connection.status();
  auto client = private_::NewPrivateClient(*connection);
  // The same call every time, so only the server's reported health changes between attempts.
  auto release = [&] { return client->TaskRelease(ClientNamed("w"), private_::TaskReleaseReq()); };

  absl::StatusOr<private_::TaskReleaseReply> reply = release();
  EXPECT_EQ(reply.status().code(), absl::StatusCode::kUnavailable) << reply.status();
  EXPECT_EQ(reply.status().message(), std::string("rpc error: code = UNAVAILABLE desc = ") + kNotServingMessage);
  EXPECT_TRUE(server.Calls().empty());
  // The connection opened a health watch stream, which is where it learned NOT_SERVING.
  EXPECT_TRUE(server.WaitForCalls(fakes::kHealthWatchMethod, 1, 5s));

  server.SetHealth(fakes::Health::kServing);
  // Polls until a release succeeds within 5 s of the fake switching to SERVING.
  ASSERT_TRUE(testing_support::WaitUntil([&] { return release().ok(); }, 5s)) << "calls go out again at once";
  const size_t sent = CallsOf(server, private_::kTaskReleaseMethod);
  EXPECT_GE(sent, 1u);

  server.SetHealth(fakes::Health::kNotServing);
  // The switch back reaches the client over the same watch, so polling stops at the first refused
  // call.
  ASSERT_TRUE(testing_support::WaitUntil([&] { return !release().ok(); }, 5s));
  const size_t before = CallsOf(server, private_::kTaskReleaseMethod);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(release().status().code(), absl::StatusCode::kUnavailable);
  EXPECT_EQ(CallsOf(server, private_::kTaskReleaseMethod), before) << "held back calls never reach the server";
  // Three health changes were seen over a single watch call.
  EXPECT_EQ(server.HealthCalls().size(), 1u) << "one watch, not one check per call";
}

TEST(ConnectionTest, AFailedWatchHoldsCallsBackUntilANewStreamReportsServing) {
  // Each watch stream is denied, so the connection keeps opening new streams with growing pauses.
  WatchedServer watched(fakes::Health::kDenied);
  ASSERT_NE(watched.client, nullptr);
  fakes::TaskServer& server = watched.server;
  auto release = [&] { return watched.Release(); };

  // The expected text joins the watch-failed message with the fake's denial text, so a match
  // proves the hold came from the failed stream.
  const std::string held_back =
      std::string("rpc error: code = UNAVAILABLE desc = ") + kWatchFailedMessage + fakes::kHealthDenied;
  // Polls because the first stream must fail before calls carry this text.
  ASSERT_TRUE(testing_support::WaitUntil([&] { return release().status().message() == held_back; }, 5s));
  EXPECT_EQ(CallsOf(server, private_::kTaskReleaseMethod), 0u);

  // The second stream comes a second after the first, the third two seconds
  // later, and finds the server serving.
  ASSERT_TRUE(server.WaitForCalls(fakes::kHealthWatchMethod, 2, 5s));
  server.SetHealth(fakes::Health::kServing);
  // No calls meanwhile: a hundred held-back calls within the breaker's
  // window would make it shed the first calls after the server is back.
  ASSERT_TRUE(server.WaitForCalls(fakes::kHealthWatchMethod, 3, 5s));
  ASSERT_TRUE(testing_support::WaitUntil([&] { return release().ok(); }, 5s));
  EXPECT_EQ(server.HealthCalls().size(), 3u) << "the pause doubles while streams keep failing";
}

TEST(ConnectionTest, AfterAStreamThatReportedServingFailsThePausesStartAgainFromTheFirst) {
  WatchedServer watched(fakes::Health::kDenied);
  ASSERT_NE(watched.client, nullptr);
  fakes::TaskServer& server = watched.server;
  auto release = [&] { return watched.Release(); };

  // Two streams fail without a report, which grows the pause to 4 s; the
  // third reports SERVING, then fails as the server stops serving its health.
  ASSERT_TRUE(server.WaitForCalls(fakes::kHealthWatchMethod, 2, 5s));
  server.SetHealth(fakes::Health::kServing);
  // The third stream finds the fake serving and reports it.
  ASSERT_TRUE(server.WaitForCalls(fakes::kHealthWatchMethod, 3, 5s));
  ASSERT_TRUE(testing_support::WaitUntil([&] { return release().ok(); }, 5s)) << "the third stream reported";
  // Taken just before the third stream is made to fail; the fourth stream's pause is measured from
  // here.
  const Clock::time_point failed = Clock::now();
  server.SetHealth(fakes::Health::kDenied);
  // Waits for two more streams, after their 1 s and 2 s pauses.
  ASSERT_TRUE(server.WaitForCalls(fakes::kHealthWatchMethod, 5, 10s));

  // Each stream comes its pause after the last one ended, and before the
  // pause after it would have passed.
  const std::vector<fakes::ReceivedCall> watches = server.HealthCalls();
  struct Case {
    std::string name;
    Clock::duration got;
    std::chrono::seconds pause;
  };
  // Each gap must be at least its pause and below twice it; e.g. the third stream must come 2 s to
  // 4 s after the second, so a pause that did not double or did not reset fails.
  for (const Case& c : std::vector<Case>{
           {"second stream, after the first failed", watches[1].received - watches[0].received, 1s},
           {"third stream, after the second failed", watches[2].received - watches[1].received, 2s},
           {"fourth stream, after the third reported and failed", watches[3].received - failed, 1s},
           {"fifth stream, after the fourth failed", watches[4].received - watches[3].received, 2s},
       }) {
    const auto got_ms = std::chrono::duration_cast<std::chrono::milliseconds>(c.got).count();
    EXPECT_GE(c.got, c.pause) << c.name << ": " << got_ms << " ms";
    EXPECT_LT(c.got, 2 * c.pause) << c.name << ": " << got_ms << " ms";
  }
}

// The back-off the worker runs with, as numbers.
TEST(ConnectionTest, ReconnectBackOffIsTheWorkersOwn) {
  EXPECT_EQ(kInitialReconnectBackoff.count(), 1000);
  EXPECT_EQ(kMaxReconnectBackoff.count(), 5000);
}

TEST(ConnectionTest, CallsSucceedSoonAfterALongGoneServerReturns) {
  fakes::TaskServer::Options server_options;
  server_options.health = fakes::Health::kServing;
  auto server = std::make_unique<fakes::TaskServer>(server_options);
  ASSERT_TRUE(server->started());
  // Keeps the port so the hang-up listener and the returning server bind the same one.
  server_options.port = server->port();
  Options options = OptionsFor(*server);
  options.timeout = 5s;
  auto client = ClientOf(options);
  ASSERT_NE(client, nullptr);
  auto release = [&] { return client->TaskRelease(ClientNamed("w"), private_::TaskReleaseReq()); };
  // Waits for a success, so the connection was up before the server goes away.
  ASSERT_TRUE(testing_support::WaitUntil([&] { return release().ok(); }, 5s));

  // The server is stopped and destroyed first, so its port is free for the listener.
  server->Stop();
  server.reset();
  HangUpListener away(server_options.port);
  ASSERT_TRUE(away.ok());
  // Away for some 20 s, until its seventh failed attempt, after which gRPC's
  // default back-off (1 s, then 1.6 times the last pause, 20 % either way)
  // waits 13.4 s to 20.2 s; every pause before it is shorter than the wait
  // for each attempt here.
  constexpr size_t kFailedAttempts = 7;
  std::vector<Steady::time_point> attempts;
  while (attempts.size() < kFailedAttempts) {
    ASSERT_TRUE(away.HangUpOnNext(15s)) << "attempt " << attempts.size() + 1 << " did not come";
    // Steady-clock times, so the measured pauses are unaffected by wall-clock changes.
    attempts.push_back(Steady::now());
  }
  std::vector<int64_t> pauses_ms;
  // Six pauses from seven attempts, printed only when the test fails.
  for (size_t i = 1; i < attempts.size(); ++i) {
    pauses_ms.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(attempts[i] - attempts[i - 1]).count());
  }

  // The server returns just after an attempt failed: the longest wait for
  // the next one.
  away.Close();
  // Built from the saved options, so it listens on the port the client keeps retrying.
  server = std::make_unique<fakes::TaskServer>(server_options);
  ASSERT_TRUE(server->started());
  const Steady::time_point back = Steady::now();
  // One call every 100 ms keeps the breaker well below its hundred calls in
  // three seconds.
  bool succeeded = false;
  // Gives up after 25 s, beyond the longest wait of up to 20.2 s that the last failed attempt may
  // have started.
  while (!succeeded && Steady::now() - back < 25s) {
    succeeded = release().ok();
    if (!succeeded) std::this_thread::sleep_for(100ms);
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - back);
  ASSERT_TRUE(succeeded) << "pauses between the attempts (ms): " << absl::StrJoin(pauses_ms, " ");
  // gRPC's jitter may take a pause a fifth past the cap; the second more
  // covers connecting and the first health report.
  EXPECT_LE(took, kMaxReconnectBackoff * 6 / 5 + 1s)
      << "first success " << took.count()
      << " ms after the return; pauses between the attempts (ms): " << absl::StrJoin(pauses_ms, " ");
}

TEST(ConnectionTest, ServerWithoutTheHealthServiceCountsAsHealthy) {
  fakes::TaskServer server;  // offers no health service
  ASSERT_TRUE(server.started());
  absl::StatusOr<rpc::Connection> connection = Dial(OptionsFor(server));
  ASSERT_TRUE(connection.ok()) << connection.status();
  auto client = private_::NewPrivateClient(*connection);
  // With no health service the connection treats the server as serving, so all three calls go out.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(client->TaskRelease(ClientNamed("w"), private_::TaskReleaseReq()).ok());
  }
  // All three calls reached the fake.
  EXPECT_EQ(CallsOf(server, private_::kTaskReleaseMethod), 3u);
}

TEST(ConnectionTest, ObserverHearsOfEveryCall) {
  struct Seen {
    std::string method;
    Clock::time_point start;
    std::chrono::nanoseconds duration;
    absl::Status status;
  };
  absl::Mutex mu;
  std::vector<Seen> seen;
  fakes::TaskServer server;
  ASSERT_TRUE(server.started());
  Options options = OptionsFor(server);
  // The lock guards `seen` in case the observer runs off the test's thread.
  options.on_call = [&](std::string_view method, Clock::time_point start, std::chrono::nanoseconds duration,
                        const absl::Status& status) {
    absl::MutexLock lock(&mu);
    seen.push_back({std::string(method), start, duration, status});
  };
  auto client = ClientOf(options);
  ASSERT_NE(client, nullptr);

  // Lower bound for the start time of all three reported calls.
  const auto before = Clock::now();
  (void)client->TaskRelease(ClientNamed("w"), private_::TaskReleaseReq());
  server.FailWith(grpc::StatusCode::ABORTED, "busy");
  (void)client->ResultUpload(ClientNamed("w"), Upload());
  (void)client->ResultUpload(ClientNamed("\x01"), Upload());  // refused before sending
  const auto after = Clock::now();

  absl::MutexLock lock(&mu);
  // One report per call, including the call refused before sending, which reports kInternal.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, private_::kTaskReleaseMethod);
  EXPECT_TRUE(seen[0].status.ok());
  EXPECT_EQ(seen[1].method, private_::kResultUploadMethod);
  EXPECT_EQ(seen[1].status.message(), "rpc error: code = ABORTED desc = busy");
  EXPECT_EQ(seen[2].status.code(), absl::StatusCode::kInternal);
  for (const Seen& s : seen) {
    EXPECT_GE(s.start, before);
    // Each call's span must fit between `before` and `after`, with 1 ms of slack at the end.
    EXPECT_LE(s.start + s.duration, after + 1ms);
  }
}

}  // namespace
}  // namespace taskserver
