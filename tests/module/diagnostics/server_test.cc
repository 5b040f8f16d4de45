/*
 * Tests the diagnostics Server end to end over real sockets: each ServerTest case gets a listener
 * on a port the system picks, serves it on a thread, and drives it with httplib clients or
 * RawClient sockets that misbehave on purpose. Fixture subclasses change `options_` in their
 * constructors, which run before SetUp passes the options to Listen. The profile cases share the
 * process-wide gperftools profiler and read its state to know when a profile is running or over.
 * The last cases run in death-test children (threadsafe style), where the listener may end the
 * process, and those children finish with std::_Exit.
 */
#include "module/diagnostics/server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gperftools/profiler.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "absl/cleanup/cleanup.h"
#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/synchronization/notification.h"
#include "absl/time/time.h"
#include "module/concurrency/spawner.h"
#include "module/diagnostics/connection.h"
#include "module/diagnostics/pprof_pages.h"
#include "module/diagnostics/raw_client.h"
#include "support/thread_refusals.h"

namespace diagnostics_test {
// Kept out of line so that it has a body of its own at the address the symbol cases resolve;
// calling it also checks its result, e.g. ServedFunction(1) gives 1 + 7 = 8.
__attribute__((noinline)) int ServedFunction(int x) { return x + 7; }
}  // namespace diagnostics_test

namespace diagnostics {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Every recorded call gets the current time and a fixed 2000 µs duration; only the method and
// status differ between calls.
TracedCall Call(std::string method, std::string status) {
  return TracedCall{std::move(method), std::chrono::system_clock::now(), std::chrono::microseconds(2000),
                    std::move(status)};
}

// A fresh client per request; the 20 s read time-out leaves room for the 1 s and 2 s profiles
// these cases ask for. A failed connection or time-out gives a false Result, whose error the cases
// print.
httplib::Result Get(const std::string& host, int port, const std::string& path) {
  httplib::Client client(host, port);
  client.set_read_timeout(seconds(20));
  return client.Get(path.c_str());
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Waits (bounded) until the process-wide CPU profiler runs.
bool WaitForProfiler() {
  // 500 tries 10 ms apart give about five seconds before giving up; the state is process-wide, so
  // it turns on whichever request started the profile.
  for (int i = 0; i < 500; ++i) {
    ProfilerState state{};
    ProfilerGetCurrentState(&state);
    if (state.enabled) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return false;
}

// A listener on a free port of every interface, served on a thread.
class ServerTest : public testing::Test {
 protected:
  // The calls are recorded in this order so the trace pages case can check newest-first order
  // (ResultUpload before TaskRelease) and that only the failing call reaches /debug/events. Port 0
  // lets the system pick a free port, read back through server_->port(); Serve's status lands in
  // `served_` once it returns.
  void SetUp() override {
    trace_.Record(Call("/private.Private/TaskRelease", kCallOk));
    trace_.Record(Call("/private.Private/ResultUpload", "rpc error: code = Unavailable desc = connection refused"));
    absl::StatusOr<std::unique_ptr<Server>> server = Server::Listen("", 0, &trace_, options_);
    ASSERT_TRUE(server.ok()) << server.status();
    server_ = std::move(*server);
    serving_ = std::thread([this] { served_ = server_->Serve(); });
  }

  // The listener is stopped before the profile client is joined, since the stop is what cuts a
  // long profile short; Serve is expected to report Cancelled, as it does after Stop.
  void TearDown() override {
    if (serving_.joinable()) StopAndJoin();
    if (profile_client_.joinable()) profile_client_.join();
    EXPECT_TRUE(absl::IsCancelled(served_)) << served_;
  }

  // Serve only returns after Stop, so Stop must come first or the join blocks forever; TearDown
  // calls this only while `serving_` is still joinable.
  void StopAndJoin() {
    server_->Stop();
    serving_.join();
  }

  httplib::Result Get(const std::string& path, const std::string& host = "127.0.0.1") {
    return diagnostics::Get(host, server_->port(), path);
  }

  // Asks for a CPU profile of `seconds` from a client thread and waits until
  // the profiler runs. When a check fails before ProfileClientAnswer, TearDown
  // joins the thread once the listener's stop has cut the profile short.
  bool StartProfileClient(int seconds) {
    // The thread alone writes `profile_`; it is read only after the join in ProfileClientAnswer.
    profile_client_ =
        std::thread([this, seconds] { profile_ = Get(absl::StrCat("/debug/pprof/profile?seconds=", seconds)); });
    return WaitForProfiler();
  }

  // The answer to StartProfileClient's request, once it is in.
  const httplib::Result& ProfileClientAnswer() {
    // Joining first makes `profile_` hold the answer; this joins the thread, so it is called once
    // per StartProfileClient.
    profile_client_.join();
    return *profile_;
  }

  // Read by SetUp, so subclasses set it in their constructors.
  ListenerOptions options_;
  // Passed to Listen by pointer; declared before `server_`, so it is destroyed after the server
  // that points at it.
  CallTrace trace_;
  std::unique_ptr<Server> server_;
  std::thread serving_;
  absl::Status served_;
  std::thread profile_client_;
  // Empty until the profile client thread has finished its request.
  std::optional<httplib::Result> profile_;
};

// Content types are compared as prefixes: rfind(prefix, 0) == 0 holds when the header starts with
// the prefix, and an empty prefix matches any header, even a missing one, which reads as "".
TEST_F(ServerTest, ServesTheProfilingPages) {
  struct Case {
    std::string path;
    int status;
    std::string content_type;  // prefix
    std::vector<std::string> parts;
  };
  for (const Case& c : std::vector<Case>{
           {"/debug/pprof/",
            200,
            "text/html",
            {"href=\"cmdline\"", "href=\"profile?seconds=30\"", "href=\"symbol\"", "href=\"trace\""}},
           {"/debug/pprof/symbol", 200, "text/plain", {"num_symbols: 1\n"}},
           {"/debug/pprof/trace", 501, "text/plain", {"not available"}},
           {"/debug/pprof/heap", 404, "", {}},
           {"/debug/vars", 404, "", {}},
       }) {
    httplib::Result res = Get(c.path);
    ASSERT_TRUE(res) << c.path << ": " << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status) << c.path;
    EXPECT_EQ(res->get_header_value("Content-Type").rfind(c.content_type, 0), 0u) << c.path;
    for (const std::string& part : c.parts) {
      EXPECT_TRUE(Contains(res->body, part)) << c.path << " lacks " << part << ":\n" << res->body;
    }
  }
}

// The body is argv[0] alone, or argv[0] followed by a NUL and further arguments; the last byte
// must not be NUL, so arguments are separated, not terminated, by NULs.
TEST_F(ServerTest, CmdlineHoldsTheProgramsArguments) {
  httplib::Result res = Get("/debug/pprof/cmdline");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  const std::string argv0 = program_invocation_name;
  EXPECT_TRUE(res->body == argv0 || res->body.rfind(argv0 + '\0', 0) == 0) << res->body;
  ASSERT_FALSE(res->body.empty());
  EXPECT_NE(res->body.back(), '\0');
}

TEST_F(ServerTest, SymbolResolvesAddressesByQueryAndByBody) {
  // %#x writes the address as 0x-prefixed hex, the same form the symbol page uses in its answer
  // line.
  const auto address = reinterpret_cast<uintptr_t>(&diagnostics_test::ServedFunction);
  const std::string want = absl::StrFormat("num_symbols: 1\n%#x diagnostics_test::ServedFunction(int)\n", address);

  httplib::Result by_query = Get(absl::StrFormat("/debug/pprof/symbol?%#x", address));
  ASSERT_TRUE(by_query) << httplib::to_string(by_query.error());
  EXPECT_EQ(by_query->body, want);

  httplib::Client client("127.0.0.1", server_->port());
  // The body lists addresses joined by '+'; the expected answer is the same as by query, so the
  // unresolvable 0x1 adds no line of its own.
  httplib::Result by_body = client.Post("/debug/pprof/symbol", absl::StrFormat("%#x+0x1", address), "text/plain");
  ASSERT_TRUE(by_body) << httplib::to_string(by_body.error());
  EXPECT_EQ(by_body->body, want);
  // Calls the function so that its address and result are used; 1 + 7 = 8.
  EXPECT_EQ(diagnostics_test::ServedFunction(1), 8);
}

TEST_F(ServerTest, ProfileReturnsAGperftoolsCpuProfile) {
  httplib::Result res = Get("/debug/pprof/profile?seconds=1");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/octet-stream");
  // The header of the legacy CPU profile: 0, 3 header words, version 0, the
  // sampling period in microseconds, 0.
  ASSERT_GE(res->body.size(), 5 * sizeof(uintptr_t));
  // Copied out with memcpy because the body's bytes need not be aligned for uintptr_t; words have
  // the width of a pointer in this process.
  uintptr_t words[5];
  std::memcpy(words, res->body.data(), sizeof(words));
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], 3u);
  EXPECT_EQ(words[2], 0u);
  EXPECT_GT(words[3], 0u);
  EXPECT_EQ(words[4], 0u);
}

// 601 is just past the 600 s bound, and the 20-digit value is past the 64-bit range, so a length
// that overflows is refused with 400 too rather than wrapping to a small value.
TEST_F(ServerTest, ProfileRefusesALengthPastTheLongest) {
  for (const char* seconds : {"601", "999999", "99999999999999999999"}) {
    httplib::Result res = Get(std::string("/debug/pprof/profile?seconds=") + seconds);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 400) << '"' << seconds << '"';
    EXPECT_TRUE(Contains(res->body, "at most 600")) << res->body;
  }
}

// A short default profile, so that taking it is quick.
class ShortDefaultProfileTest : public ServerTest {
 protected:
  // Set before SetUp, so Listen sees the 500 ms default.
  static constexpr milliseconds kDefault{500};
  ShortDefaultProfileTest() { options_.default_profile = absl::FromChrono(kDefault); }
};

TEST_F(ShortDefaultProfileTest, ProfileWithoutAUsableLengthTakesTheDefault) {
  // Missing, empty, zero, negative and non-numeric lengths each fall back to the default; a
  // duration of at least 500 ms shows that the whole default profile was taken.
  for (const char* query : {"", "?seconds", "?seconds=", "?seconds=0", "?seconds=-5", "?seconds=abc"}) {
    const auto start = std::chrono::steady_clock::now();
    httplib::Result res = Get(std::string("/debug/pprof/profile") + query);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(res) << query << ": " << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200) << query << ": " << res->body;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/octet-stream") << query;
    EXPECT_GE(took, kDefault) << query;
    // Far below the 30 s that the listener takes without the setting.
    EXPECT_LT(took, seconds(20)) << query;
  }
}

// The profile cases join their client threads through a cleanup or in
// TearDown, so that a failed check fails the case rather than ending the
// whole binary with a joinable std::thread.

TEST_F(ServerTest, ProfileTakesOneProfileAtATime) {
  // A 2 s profile is still running when the 1 s request arrives, so the second request is refused
  // with 500 and "already" while the first succeeds.
  ASSERT_TRUE(StartProfileClient(2));
  httplib::Result second = Get("/debug/pprof/profile?seconds=1");
  const httplib::Result& first = ProfileClientAnswer();

  ASSERT_TRUE(second) << httplib::to_string(second.error());
  EXPECT_EQ(second->status, 500);
  EXPECT_TRUE(Contains(second->body, "already")) << second->body;
  ASSERT_TRUE(first) << httplib::to_string(first.error());
  EXPECT_EQ(first->status, 200);
}

TEST_F(ServerTest, ProfileEndsWhenItsClientHangsUp) {
  {
    // The block scope ends the client and its thread before the profiler state is polled.
    httplib::Client client("127.0.0.1", server_->port());
    client.set_read_timeout(std::chrono::milliseconds(300));  // gives up long before the profile ends
    std::thread give_up([&] { client.Get("/debug/pprof/profile?seconds=600"); });
    // Runs even when the ASSERT below returns early; the join ends after the 300 ms read time-out,
    // when the client drops the connection.
    absl::Cleanup join_give_up = [&] { give_up.join(); };  // when the block ends
    ASSERT_TRUE(WaitForProfiler());
  }
  bool stopped = false;
  // Up to 500 polls 10 ms apart, about five seconds for the listener to notice the hang-up and
  // stop the profiler.
  for (int i = 0; i < 500 && !stopped; ++i) {
    ProfilerState state{};
    ProfilerGetCurrentState(&state);
    stopped = !state.enabled;
    if (!stopped) std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_TRUE(stopped) << "profiling stops with its client";
  // The ended profile still hands its bytes back for a moment; the next one
  // is refused only that long.
  httplib::Result next = Get("/debug/pprof/profile?seconds=1");
  // Retries for up to 100 × 20 ms, about two seconds, only while the answer is the "already"
  // refusal; any other answer ends the loop and is checked below.
  for (int i = 0; i < 100 && next && next->status == 500 && Contains(next->body, "already"); ++i) {
    std::this_thread::sleep_for(milliseconds(20));
    next = Get("/debug/pprof/profile?seconds=1");
  }
  ASSERT_TRUE(next) << httplib::to_string(next.error());
  EXPECT_EQ(next->status, 200) << next->body;
}

TEST_F(ServerTest, StopCutsARunningProfileShort) {
  std::thread client([&] { Get("/debug/pprof/profile?seconds=600"); });
  // Stops the listener and then joins the client, also when the ASSERT below returns early;
  // TearDown then finds `serving_` joined.
  absl::Cleanup stop = [&] {
    StopAndJoin();
    client.join();
  };
  ASSERT_TRUE(WaitForProfiler());
  auto start = std::chrono::steady_clock::now();
  // Invoking an rvalue Cleanup runs it now and disarms it, so it does not run again at scope end;
  // the time covers stop, Serve's return and the client's answer.
  std::move(stop).Invoke();
  // Ten seconds is far below the 600 s asked for, so the stop cut the profile short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(10));
}

TEST_F(ServerTest, TracePagesShowRecordedCallsToLocalClients) {
  // Over IPv4 the dual-stack listener sees "::ffff:127.0.0.1".
  for (const std::string host : {"127.0.0.1", "::1"}) {
    httplib::Result requests = Get("/debug/requests", host);
    ASSERT_TRUE(requests) << host << ": " << httplib::to_string(requests.error());
    EXPECT_EQ(requests->status, 200) << host;
    // If ResultUpload were missing, `upload` would be npos and the EXPECT_LT below would fail.
    const std::size_t upload = requests->body.find("/private.Private/ResultUpload");
    const std::size_t release = requests->body.find("/private.Private/TaskRelease");
    EXPECT_NE(release, std::string::npos) << requests->body;
    EXPECT_LT(upload, release) << "newest first:\n" << requests->body;
    EXPECT_TRUE(Contains(requests->body, "connection refused")) << requests->body;

    httplib::Result events = Get("/debug/events", host);
    ASSERT_TRUE(events) << host << ": " << httplib::to_string(events.error());
    EXPECT_EQ(events->status, 200) << host;
    EXPECT_TRUE(Contains(events->body, "/private.Private/ResultUpload")) << events->body;
    EXPECT_FALSE(Contains(events->body, "/private.Private/TaskRelease")) << events->body;
  }
}

// Four idle sockets stay well under the default bound of 64, so none is closed to make room; the
// real request is answered beside them.
TEST_F(ServerTest, IdleConnectionsDoNotHoldTheListenerForLong) {
  // Clients that connect and never send hold only their sockets; a real
  // request behind them is still answered.
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(std::make_unique<RawClient>(server_->port()));
    ASSERT_TRUE(idle.back()->connected());
  }
  const auto start = std::chrono::steady_clock::now();
  httplib::Result index = Get("/debug/pprof/");
  ASSERT_TRUE(index) << httplib::to_string(index.error());
  EXPECT_EQ(index->status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(15));
}

// Clients that send their request one byte a second, from a thread of
// their own, until the object goes.
class TricklingClients {
 public:
  // The clients connect here, on the test's thread, before the sender starts.
  TricklingClients(int port, int count) {
    for (int i = 0; i < count; ++i) clients_.push_back(std::make_unique<RawClient>(port));
    sender_ = std::thread([this] {
      const std::string request = "GET /debug/pprof/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
      // Each step first waits up to a second for done_, so the first byte goes after one second
      // and a notification stops the loop before the next byte.
      for (std::size_t i = 0; i < request.size() && !done_.WaitForNotificationWithTimeout(absl::Seconds(1)); ++i) {
        for (auto& client : clients_) client->Send(request.substr(i, 1));
      }
    });
  }
  // Notify and join before the members go, so the sender never touches a destroyed client;
  // `clients_` is destroyed after `sender_`.
  ~TricklingClients() {
    done_.Notify();
    sender_.join();
  }

 private:
  std::vector<std::unique_ptr<RawClient>> clients_;
  absl::Notification done_;
  std::thread sender_;
};

// The time a well-behaved GET of the index takes to be answered.
std::optional<std::chrono::steady_clock::duration> TimeIndexGet(int port) {
  // Empty when the request fails or is not answered with 200; otherwise the wall time the answer
  // took.
  const auto start = std::chrono::steady_clock::now();
  httplib::Result index = Get("127.0.0.1", port, "/debug/pprof/");
  if (!index || index->status != 200) return std::nullopt;
  return std::chrono::steady_clock::now() - start;
}

// Pins the default limits, so a change to any of them shows up here.
TEST(ListenerDefaultsTest, AreTheseNumbers) {
  const ListenerOptions defaults;
  EXPECT_EQ(defaults.head_timeout, absl::Seconds(5));
  EXPECT_EQ(defaults.max_connections, 64u);
  EXPECT_EQ(defaults.default_profile, absl::Seconds(30));
  EXPECT_EQ(defaults.symbol_pages_bytes, 16u * 1024 * 1024);
  EXPECT_EQ(kMaxBodyBytes, 64u * 1024);
}

// 300 idle connections, then three clients that send a byte a second, well
// inside their head time-out: a well-behaved GET is still answered at once.
void ExpectPromptAnswersAmidIdleAndTricklingClients(int port) {
  // In ServerTest the default bound is 64, so most of these 300 force the listener to close older
  // ones; with room for 1000 all stay open.
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 300; ++i) {
    idle.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(idle.back()->connected());
  }
  // After 1.5 s each trickling client has sent its first byte and is far inside its head time-out.
  TricklingClients trickling(port, 3);
  std::this_thread::sleep_for(milliseconds(1500));  // each has sent a byte or two

  for (int i = 0; i < 3; ++i) {
    std::optional<std::chrono::steady_clock::duration> took = TimeIndexGet(port);
    ASSERT_TRUE(took.has_value());
    EXPECT_LT(*took, seconds(1));
  }
}

TEST_F(ServerTest, IdleAndTricklingClientsDoNotKeepThePagesFromOthers) {
  // Most of the idle clients are past the connection bound.
  ExpectPromptAnswersAmidIdleAndTricklingClients(server_->port());
}

// Room for every client, so none is closed to make room.
class RoomyListenerTest : public ServerTest {
 protected:
  // More than the 300 idle and 3 trickling clients together.
  RoomyListenerTest() { options_.max_connections = 1000; }
};

TEST_F(RoomyListenerTest, IdleAndTricklingClientsHeldOpenDoNotKeepThePagesFromOthers) {
  ExpectPromptAnswersAmidIdleAndTricklingClients(server_->port());
}

// A short head time-out and few connections, so the limits show at once.
class TightListenerTest : public ServerTest {
 protected:
  // Designated initializers replace the whole struct: fields not named here take their default
  // member values, so this test still uses the default profile length.
  TightListenerTest() { options_ = {.head_timeout = absl::Milliseconds(300), .max_connections = 4}; }
};

TEST_F(TightListenerTest, AClientIsCutWhenItsHeadIsNotInByTheTimeOut) {
  struct Case {
    std::string name;
    milliseconds byte_interval;  // 0: sends nothing
  };
  // Each byte comes well inside any per-byte time-out; the head as a whole
  // would take over a second.
  for (const Case& c : std::vector<Case>{{"idle", milliseconds(0)}, {"trickling", milliseconds(40)}}) {
    // A fresh connection per case, so the two cases are timed independently.
    RawClient client(server_->port());
    ASSERT_TRUE(client.connected()) << c.name;
    const auto start = std::chrono::steady_clock::now();
    const std::string head = "GET /debug/pprof/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    bool closed = false;
    if (c.byte_interval.count() == 0) {
      // Sends nothing and only waits up to 2 s to be closed.
      closed = client.ReadUntilClosed(seconds(2));
    } else {
      // One byte, then up to 40 ms waiting for the close; the header has dozens of bytes, so
      // sending all of them would take well over the 300 ms time-out.
      for (std::size_t i = 0; i < head.size() && !closed; ++i) {
        client.Send(head.substr(i, 1));
        closed = client.ReadUntilClosed(c.byte_interval);
      }
    }
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(closed) << c.name;
    // 250 to 1000 ms brackets the 300 ms head time-out, so the cut comes from the time-out as a
    // whole and not from the client's gaps.
    EXPECT_GE(took, milliseconds(250)) << c.name;
    EXPECT_LT(took, milliseconds(1000)) << c.name;
  }
}

TEST_F(TightListenerTest, AClientPastTheBoundTakesThePlaceOfTheLongestWaiting) {
  std::vector<std::unique_ptr<RawClient>> idle;
  // Fills every one of the four places with clients that never send.
  for (std::size_t i = 0; i < options_.max_connections; ++i) {
    idle.push_back(std::make_unique<RawClient>(server_->port()));
    ASSERT_TRUE(idle.back()->connected());
  }
  std::optional<std::chrono::steady_clock::duration> took = TimeIndexGet(server_->port());
  ASSERT_TRUE(took.has_value());
  // Faster than the 300 ms head time-out, so no idle connection was waited out.
  EXPECT_LT(*took, milliseconds(250)) << "answered without waiting for the head time-out";
  // The oldest idle connection is the one closed.
  EXPECT_TRUE(idle.front()->ReadUntilClosed(milliseconds(100))) << "the first idle client made room";
  for (std::size_t i = 1; i < idle.size(); ++i) {
    // A 0 ms wait polls once: false means nothing came and the socket is still open.
    EXPECT_FALSE(idle[i]->ReadUntilClosed(milliseconds(0))) << "idle client " << i << " stays";
  }
}

// Four connections, and the usual head time-out.
class FewConnectionsTest : public ServerTest {
 protected:
  FewConnectionsTest() { options_.max_connections = 4; }
};

TEST_F(FewConnectionsTest, AConnectionKeptAliveMakesRoomBeforeOnesThatWaitForTheirFirstRequest) {
  std::vector<std::unique_ptr<RawClient>> idle;
  // Three idle clients plus `kept` fill all four places.
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<RawClient>(server_->port()));
    ASSERT_TRUE(idle.back()->connected());
  }
  // Youngest of all, but it has had its answer.
  RawClient kept(server_->port());
  ASSERT_TRUE(kept.Send("GET /debug/pprof/trace HTTP/1.1\r\nHost: a\r\n\r\n"));
  std::string answer;
  // "HTTP/1.1 501" is 12 bytes, so this returns once the status line of the trace answer is in;
  // the rest stays unread until ReadUntilClosed.
  ASSERT_TRUE(kept.ReadAtLeast(12, milliseconds(10000), &answer));

  // The fifth connection needs a place.
  httplib::Result index = Get("/debug/pprof/");
  ASSERT_TRUE(index) << httplib::to_string(index.error());
  EXPECT_EQ(index->status, 200);
  // Well before its two seconds of keep-alive are over.
  EXPECT_TRUE(kept.ReadUntilClosed(milliseconds(1000))) << "the kept-alive connection made room";
  // The older idle clients, still waiting for their first request, are not chosen over the
  // kept-alive one.
  for (std::size_t i = 0; i < idle.size(); ++i) {
    EXPECT_FALSE(idle[i]->ReadUntilClosed(milliseconds(0))) << "idle client " << i << " stays";
  }
}

TEST_F(ServerTest, AProfileInProgressDoesNotHoldUpOtherPages) {
  // The 2 s profile is still running while the three pages are fetched.
  ASSERT_TRUE(StartProfileClient(2));
  for (const char* path : {"/debug/pprof/", "/debug/pprof/cmdline", "/debug/requests"}) {
    const auto start = std::chrono::steady_clock::now();
    httplib::Result res = Get(path);
    ASSERT_TRUE(res) << path << ": " << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200) << path;
    // 500 ms is far below the profile's 2 s, so the pages did not wait for it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(500)) << path;
  }
  ProfilerState state{};
  ProfilerGetCurrentState(&state);
  EXPECT_TRUE(state.enabled) << "the pages were served while the profile ran";
  const httplib::Result& profile = ProfileClientAnswer();
  ASSERT_TRUE(profile) << httplib::to_string(profile.error());
  EXPECT_EQ(profile->status, 200);
}

// One connection at a time: a profile in progress fills the listener.
class OneConnectionTest : public ServerTest {
 protected:
  // Set before SetUp, so Listen allows one connection.
  OneConnectionTest() { options_.max_connections = 1; }
};

TEST_F(OneConnectionTest, WhenEveryConnectionIsBeingAnsweredANewClientWaitsItsTurn) {
  // The profile's request holds the one connection for about a second.
  ASSERT_TRUE(StartProfileClient(1));
  // The profile's connection is not taken from it; the index waits for it.
  httplib::Result index = Get("/debug/pprof/");
  // Read after the index answer: if the profiler is already off, the index waited for the
  // profile's connection instead of taking it.
  ProfilerState state{};
  ProfilerGetCurrentState(&state);
  EXPECT_FALSE(state.enabled) << "the index was answered only after the profile";
  ASSERT_TRUE(index) << httplib::to_string(index.error());
  EXPECT_EQ(index->status, 200);
  const httplib::Result& profile = ProfileClientAnswer();
  ASSERT_TRUE(profile) << httplib::to_string(profile.error());
  EXPECT_EQ(profile->status, 200);
}

TEST_F(ServerTest, RequestsPastTheLimitsAreRefused) {
  struct Case {
    std::string name;
    std::string request;
    std::string status_line;  // prefix of the answer
  };
  // kMaxRequestLineBytes digits alone fill the limit, so the whole request line is past it.
  const std::string long_target = "/debug/pprof/symbol?" + std::string(kMaxRequestLineBytes, '1');
  // The single field is longer than the limit for the whole head.
  const std::string big_field = "X-Filler: " + std::string(kMaxHeadBytes, 'a') + "\r\n";
  // Expected refusals: 414 for the request line, 400 for a long head, a missing colon or an
  // unknown method, and 413 for a declared Content-Length one past kMaxBodyBytes, whose body is
  // never sent.
  for (const Case& c : std::vector<Case>{
           {"request line too long", "GET " + long_target + " HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 414 "},
           {"head too long", "GET /debug/pprof/ HTTP/1.1\r\n" + big_field + "\r\n", "HTTP/1.1 400 "},
           {"body too long",
            absl::StrCat("POST /debug/pprof/symbol HTTP/1.1\r\nContent-Length: ", kMaxBodyBytes + 1, "\r\n\r\n"),
            "HTTP/1.1 413 "},
           {"malformed", "GET /debug/pprof/ HTTP/1.1\r\nno colon\r\n\r\n", "HTTP/1.1 400 "},
           {"unknown method", "BREW /debug/pprof/ HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 400 "},
       }) {
    // Refused alone, and after a request that kept the connection alive: the
    // refusal closes the connection either way.
    for (const std::string before : {"", "GET /debug/pprof/trace HTTP/1.1\r\nHost: a\r\n\r\n"}) {
      // The earlier trace request is answered with a kept-alive 501 first, so the refusal is the
      // second answer on the connection.
      const std::string name = c.name + (before.empty() ? "" : ", after a kept-alive request");
      RawClient client(server_->port());
      ASSERT_TRUE(client.connected()) << name;
      client.Send(before + c.request);
      std::string answers;
      EXPECT_TRUE(client.ReadUntilClosed(seconds(5), &answers)) << name;
      // Searching from 1 skips the status line at 0 and finds the next one, the refusal; alone,
      // the refusal starts at 0.
      const std::size_t refusal = before.empty() ? 0 : answers.find("HTTP/1.1 ", 1);
      ASSERT_NE(refusal, std::string::npos) << name << ":\n" << answers.substr(0, 400);
      const std::string answer = answers.substr(refusal);
      EXPECT_EQ(answer.rfind(c.status_line, 0), 0u) << name << ":\n" << answer.substr(0, 200);
      // Only the head, up to the first blank line, is searched for the close header.
      EXPECT_TRUE(Contains(answer.substr(0, answer.find("\r\n\r\n")), "Connection: close")) << name << ":\n"
                                                                                            << answer.substr(0, 200);
    }
  }
}

TEST_F(ServerTest, AKeptAliveConnectionAnswersRequestsInTurn) {
  RawClient client(server_->port());
  ASSERT_TRUE(client.connected());
  // Two requests at once, the second one closing; HEAD gives the length alone.
  client.Send(
      "GET /debug/pprof/trace HTTP/1.1\r\nHost: a\r\n\r\n"
      "HEAD /debug/pprof/trace HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  std::string answers;
  // Returns once the listener closes after the second request, which asked for that.
  ASSERT_TRUE(client.ReadUntilClosed(seconds(5), &answers));
  const std::string body = kTraceNotAvailable;
  const std::string length = absl::StrCat("Content-Length: ", body.size(), "\r\n");
  // The second answer's status line, searched from 1 so the first one at 0 is skipped.
  const std::size_t second = answers.find("HTTP/1.1 501", 1);
  ASSERT_NE(second, std::string::npos) << answers;
  EXPECT_EQ(answers.rfind("HTTP/1.1 501", 0), 0u) << answers;
  // The first answer keeps the connection open and states its limits.
  EXPECT_TRUE(Contains(answers.substr(0, second), "Keep-Alive: timeout=2, max=20")) << answers;
  // The first answer's body ends just before the second status line.
  EXPECT_EQ(answers.substr(second - body.size(), body.size()), body) << answers;
  const std::string last = answers.substr(second);
  EXPECT_TRUE(Contains(last, length)) << last;
  EXPECT_TRUE(Contains(last, "Connection: close")) << last;
  // HEAD gets the same Content-Length but its answer stops after the head's blank line.
  EXPECT_EQ(last.substr(last.size() - 4), "\r\n\r\n") << "no body after the head:\n" << last;
}

// The answer that follows any interim "100 Continue" answers in `received`.
std::string FinalAnswer(std::string received) {
  // Taken by value, so erasing the interim answers leaves the caller's string as it was.
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  while (received.rfind(interim, 0) == 0) received.erase(0, interim.size());
  return received;
}

TEST_F(ServerTest, AClientThatClosesItsSendingSideAfterItsRequestGetsTheAnswer) {
  const std::string address = absl::StrFormat("%#x", reinterpret_cast<uintptr_t>(&diagnostics_test::ServedFunction));
  for (const std::string& request : std::vector<std::string>{
           std::string("GET /debug/pprof/profile?seconds=1 HTTP/1.1\r\nHost: a\r\n\r\n"),
           std::string("GET /debug/pprof/ HTTP/1.1\r\nHost: a\r\n\r\n"),
           absl::StrCat("POST /debug/pprof/symbol HTTP/1.1\r\nHost: a\r\nContent-Length: ", address.size(), "\r\n\r\n",
                        address),
       }) {
    // The method and target, used to name the failing case.
    const std::string name = request.substr(0, request.find(" HTTP/"));
    RawClient client(server_->port());
    ASSERT_TRUE(client.connected()) << name;
    ASSERT_TRUE(client.Send(request)) << name;
    // Shuts down writing only; the listener must still answer and then close.
    client.CloseSending();
    std::string received;
    // 20 s leaves room for the 1 s profile.
    EXPECT_TRUE(client.ReadUntilClosed(seconds(20), &received)) << name;
    // Any "100 Continue" answers before the final answer are dropped before the status is checked.
    const std::string answer = FinalAnswer(received);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << name << ":\n" << received.substr(0, 300);
  }
  // Keeps ServedFunction used; 0 + 7 = 7.
  EXPECT_EQ(diagnostics_test::ServedFunction(0), 7);
}

TEST(ServerListenTest, ATakenPortFailsToListen) {
  // `holder` keeps the port for the whole loop; a null trace is accepted.
  absl::StatusOr<std::unique_ptr<Server>> holder = Server::Listen("", 0, nullptr);
  ASSERT_TRUE(holder.ok()) << holder.status();
  const int port = (*holder)->port();
  // The empty host, IPv4 loopback and the IPv6 any-address all collide with the held port.
  for (const std::string host : {"", "127.0.0.1", "::"}) {
    absl::StatusOr<std::unique_ptr<Server>> second = Server::Listen(host, port, nullptr);
    ASSERT_FALSE(second.ok()) << '"' << host << "\" shared port " << port;
    EXPECT_TRUE(Contains(std::string(second.status().message()), "Address already in use")) << second.status();
  }
}

TEST(ServerListenTest, StopBeforeServeMakesServeReturnAtOnce) {
  absl::StatusOr<std::unique_ptr<Server>> server = Server::Listen("127.0.0.1", 0, nullptr);
  ASSERT_TRUE(server.ok()) << server.status();
  (*server)->Stop();
  EXPECT_TRUE(absl::IsCancelled((*server)->Serve()));
}

// Bounded wait in a death-test child that is expected to end on its own.
[[noreturn]] void WaitThenExit(int status) {
  // About ten seconds (1000 × 10 ms) for the listener to end the process; otherwise the child
  // exits with `status`, which the exit check then sees.
  for (int i = 0; i < 1000; ++i) std::this_thread::sleep_for(milliseconds(10));
  std::_Exit(status);
}

TEST(ListenerExitTest, AListenerThatCannotStartEndsTheProcess) {
  // The threadsafe style runs the child as a fresh run of this test, so `holder` is made again
  // there and still holds the port the child's listener asks for.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  absl::StatusOr<std::unique_ptr<Server>> holder = Server::Listen("127.0.0.1", 0, nullptr);
  ASSERT_TRUE(holder.ok()) << holder.status();
  const int port = (*holder)->port();
  EXPECT_EXIT(
      {
        StartListener(nullptr, {.host = "127.0.0.1", .port = port});
        WaitThenExit(0);
      },
      testing::ExitedWithCode(kListenerExitStatus), "cannot listen on 127.0.0.1:[0-9]+: Address already in use");
}

TEST(ListenerExitTest, AListenerThatStopsEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Stop while ServeOrExit serves: the child is expected to end with kListenerExitStatus and the
  // message instead of returning from join.
  EXPECT_EXIT(
      {
        absl::StatusOr<std::unique_ptr<Server>> server = Server::Listen("127.0.0.1", 0, nullptr);
        if (!server.ok()) std::_Exit(1);
        std::thread serving([&] { ServeOrExit(**server); });
        (*server)->Stop();
        serving.join();
      },
      testing::ExitedWithCode(kListenerExitStatus), "diagnostics listener stopped");
}

// A port that was free a moment ago.
int FreePort() {
  // The holder is destroyed on return, freeing the port; 0 when Listen failed.
  absl::StatusOr<std::unique_ptr<Server>> holder = Server::Listen("127.0.0.1", 0, nullptr);
  return holder.ok() ? (*holder)->port() : 0;
}

TEST(ListenerExitTest, AListenerWhoseThreadIsRefusedServesOnceOneIsHad) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child exits 0 only if the index is answered with 200, and its stderr must show the logged
  // retry.
  EXPECT_EXIT(
      {
        const int port = FreePort();
        concurrency::Spawner spawner(testing_support::RefuseThreads({.first = 3}));
        StartListener(nullptr, {.host = "127.0.0.1", .port = port, .spawner = &spawner});
        httplib::Result index = Get("127.0.0.1", port, "/debug/pprof/");
        std::_Exit(index && index->status == 200 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "cannot start a task: .*; trying again");
}

TEST(ListenerStartTest, WithoutAThreadTheWorkerGoesOnWithoutTheListener) {
  const int port = FreePort();
  // The listener runs in this process, so StartListener must return after giving up, within the
  // 100 ms retry window.
  concurrency::Spawner spawner(testing_support::RefuseThreads({.every = 1}));
  testing::internal::CaptureStderr();
  StartListener(
      nullptr,
      {.host = "127.0.0.1", .port = port, .spawner = &spawner, .thread_retry_window = absl::Milliseconds(100)});
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(Contains(said, "trying again")) << said;
  EXPECT_TRUE(Contains(said, "goes on without its diagnostics port")) << said;
  // A connection attempt to the port is refused afterwards.
  EXPECT_FALSE(RawClient(port).connected()) << "the port is closed again";
}

// Whether this process may make a network namespace of its own.
bool CanUnshareNetwork() {
  // Tried in a child, so the test process stays in its own network namespace.
  pid_t child = fork();
  if (child < 0) return false;
  // _exit in the child skips atexit handlers and test teardown.
  if (child == 0) _exit(unshare(CLONE_NEWNET) == 0 ? 0 : 1);
  int status = 0;
  return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

[[noreturn]] void Fail(const std::string& why) {
  // Used inside death-test children, where the message on stderr and exit code 1 make EXPECT_EXIT
  // fail.
  std::fprintf(stderr, "%s\n", why.c_str());
  std::_Exit(1);
}

// In a private network namespace, with two non-local addresses on its
// loopback device: the default listener, on port 9090 of every interface,
// serves the profiling pages to every client and the trace pages only to
// local ones.
void CheckDefaultListenerInPrivateNetwork() {
  // Only this child leaves the host network; the added addresses on lo stand for non-local
  // clients.
  if (unshare(CLONE_NEWNET) != 0) Fail(std::string("unshare: ") + std::strerror(errno));
  if (std::system("ip link set lo up && ip addr add 198.51.100.1/32 dev lo && "
                  "ip addr add 2001:db8::1/128 dev lo nodad") != 0) {
    Fail("cannot set up the private network");
  }
  CallTrace trace;
  trace.Record(Call("/private.Private/TaskRelease", kCallOk));
  // Default options, so it listens on kPort on every interface.
  StartListener(&trace);

  bool up = false;
  // Up to 500 tries 10 ms apart, about five seconds for the listener thread to start.
  for (int i = 0; i < 500 && !up; ++i) {
    up = static_cast<bool>(Get("127.0.0.1", kPort, "/debug/pprof/"));
    if (!up) std::this_thread::sleep_for(milliseconds(10));
  }
  if (!up) Fail("the listener does not answer on 127.0.0.1:9090");

  struct Case {
    std::string host;
    std::string path;
    int status;
    std::string body_part;  // "" : any body
  };
  // Loopback clients get the trace pages; the two added addresses get 401 there but are still
  // served the profiling pages.
  for (const Case& c : std::vector<Case>{
           {"127.0.0.1", "/debug/requests", 200, "/private.Private/TaskRelease"},
           {"::1", "/debug/requests", 200, "/private.Private/TaskRelease"},
           {"198.51.100.1", "/debug/requests", 401, ""},
           {"198.51.100.1", "/debug/events", 401, ""},
           {"2001:db8::1", "/debug/requests", 401, ""},
           {"2001:db8::1", "/debug/events", 401, ""},
           {"198.51.100.1", "/debug/pprof/cmdline", 200, program_invocation_name},
           {"2001:db8::1", "/debug/pprof/", 200, "href=\"cmdline\""},
       }) {
    httplib::Result res = Get(c.host, kPort, c.path);
    const std::string what = c.host + " " + c.path;
    if (!res) Fail(what + ": " + httplib::to_string(res.error()));
    if (res->status != c.status) Fail(what + ": status " + std::to_string(res->status));
    // A 401 must carry exactly "not allowed" as its body.
    if (c.status == 401 && res->body != "not allowed") Fail(what + ": body " + res->body);
    // An empty body_part always matches, since find("") returns 0.
    if (!Contains(res->body, c.body_part)) Fail(what + ": body " + res->body);
  }
  // _Exit ends the child without joining or destroying the listener's threads, while `trace` is
  // still alive.
  std::_Exit(0);
}

TEST(ListenerNetworkTest, DefaultListenerServesEveryInterfaceAndTracePagesOnlyLocally) {
  // Skipped rather than failed where the system refuses new network namespaces.
  if (!CanUnshareNetwork()) GTEST_SKIP() << "no permission to make a network namespace";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The whole check runs in the death-test child, so only that process changes namespace; the
  // empty pattern accepts any stderr.
  EXPECT_EXIT(CheckDefaultListenerInPrivateNetwork(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace diagnostics
