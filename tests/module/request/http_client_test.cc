/*
 * Tests HttpClient against local fake servers: a TLS fakes::WebServer trusted through
 * TestHttpOptions, a plain-HTTP one, and raw sockets that answer by hand. Most tests send through
 * GetAsync by way of Answered, which turns the completion into a wait of at most a minute. Others
 * use Completions and AnswerGate to see when, where and how often completions run. The cases cover
 * gzip, the answer size limit, the life of the I/O thread, redirects and their schemes, cookies,
 * time limits, parallel requests, and what completions see when the client closes or cannot start
 * its thread. Thread counts compare the process's thread ids before and after.
 */
#include "module/request/http_client.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "absl/strings/match.h"
#include "absl/strings/str_replace.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "fakes/web_server.h"
#include "module/concurrency/spawner.h"
#include "support/process.h"
#include "support/raw_listener.h"
#include "support/thread_refusals.h"
#include "tls_peer.h"

namespace request {
namespace {

using request_test::kApiHost;
using request_test::kOtherHost;
using request_test::StartServer;
using request_test::TestHttpOptions;
using request_test::UrlOf;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;

// windowBits 15 + 16 makes deflate write a gzip wrapper rather than zlib's. The output buffer is
// compressBound plus slack, so one Z_FINISH call finishes the stream, and it is then cut to
// total_out. EXPECT is used instead of ASSERT because the function returns a value.
std::string Gzip(const std::string& text) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(compressBound(text.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Sends `request` with GetAsync and waits for the end of it, for at most a
// minute: OK or the failure, with the response as the completion had it.
absl::Status Answered(HttpClient& client, HttpRequest request, HttpResponse* response) {
  // Held by shared_ptr so that a completion running after the one-minute wait has given up still
  // writes into live memory.
  struct Shared {
    absl::Notification done;
    absl::Status error;
    HttpResponse response;
  };
  auto shared = std::make_shared<Shared>();
  client.GetAsync(std::move(request), [shared](absl::Status error, HttpResponse answer) {
    shared->error = std::move(error);
    shared->response = std::move(answer);
    shared->done.Notify();
  });
  // On timeout the completion may still run later. The caller gets DeadlineExceeded and leaves
  // `response` untouched.
  if (!shared->done.WaitForNotificationWithTimeout(absl::Minutes(1))) {
    return absl::DeadlineExceededError("the request did not end within a minute");
  }
  *response = std::move(shared->response);
  return shared->error;
}

// The same, for cases that have no use for a cut answer.
absl::StatusOr<HttpResponse> Answered(HttpClient& client, HttpRequest request) {
  // On failure the partial response is dropped and only the status is returned.
  HttpResponse response;
  absl::Status error = Answered(client, std::move(request), &response);
  if (!error.ok()) return error;
  return response;
}

TEST(HttpClientTest, AsksForGzipAloneAndUnpacksTheAnswer) {
  auto server = StartServer();
  // 2000 repeated bytes compress well, and 525 checks that the packed body is smaller. So a body
  // equal to `text` can only come from unpacking.
  const std::string text = R"({"code":0,"message":")" + std::string(2000, 'x') + R"("})";
  const std::string packed = Gzip(text);
  ASSERT_LT(packed.size(), text.size());
  server->Answer(
      "/packed",
      {.content_type = "application/octet-stream", .body = packed, .headers = {{"Content-Encoding", "gzip"}}});
  HttpClient client(TestHttpOptions(server->port()));
  absl::StatusOr<HttpResponse> response = Answered(client, {.url = server->BaseUrl() + "/packed"});
  ASSERT_TRUE(response.ok()) << response.status();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, text);
  ASSERT_EQ(server->Requests().size(), 1u);
  // Exactly one Accept-Encoding value, and that value is "gzip" alone.
  EXPECT_EQ(server->Requests()[0].Values("Accept-Encoding"), std::vector<std::string>{"gzip"});
}

// A server answering "/a", whose own threads and libcurl's start-up have
// come before the thread count is read.
std::unique_ptr<fakes::WebServer> StartWarmServer() {
  // The warm-up request lets the server's threads and the library's one-time set-up start before a
  // test takes its thread snapshot.
  auto server = StartServer();
  server->Answer("/a", {.content_type = "application/json", .body = R"({"code":0})"});
  HttpClient warm_up(TestHttpOptions(server->port()));
  EXPECT_TRUE(Answered(warm_up, {.url = server->BaseUrl() + "/a"}).ok());
  return server;
}

// The thread counts leave out the threads of the warm-up, whose client's I/O
// thread may still be leaving: its destructor waits for the thread's work,
// not for the thread's end.
TEST(HttpClientTest, TheFirstRequestStartsOneIoThreadForAllRequests) {
  auto server = StartWarmServer();
  const std::set<int> before = testing_support::ThreadIds();
  HttpClient client(TestHttpOptions(server->port()));
  // Building the client starts no thread. The thread starts with the first request.
  EXPECT_EQ(testing_support::ThreadsStartedSince(before), 0) << "no thread before the first request";
  for (int i = 0; i < 3; ++i) {
    absl::StatusOr<HttpResponse> response = Answered(client, {.url = server->BaseUrl() + "/a"});
    ASSERT_TRUE(response.ok()) << response.status();
  }
  EXPECT_EQ(testing_support::ThreadsStartedSince(before), 1) << "one I/O thread for every request";
}

TEST(HttpClientTest, AnIdleClientHoldsNoThread) {
  constexpr auto kLife = std::chrono::milliseconds(20);
  auto server = StartWarmServer();
  const std::set<int> before = testing_support::ThreadIds();
  HttpOptions options = TestHttpOptions(server->port());
  // The I/O thread leaves after 20 ms without work.
  options.idle_thread_life = absl::FromChrono(kLife);
  HttpClient client(options);
  auto get = [&] {
    absl::StatusOr<HttpResponse> response = Answered(client, {.url = server->BaseUrl() + "/a"});
    ASSERT_TRUE(response.ok()) << response.status();
    EXPECT_EQ(response->body, R"({"code":0})");
  };

  // The thread leaves once its idle life is over, and the next request
  // starts it again.
  for (int round = 0; round < 2; ++round) {
    ASSERT_NO_FATAL_FAILURE(get());
    // Polls for up to 5 s until no thread started since `before` remains, that is, until the I/O
    // thread has left.
    const bool left = testing_support::WaitUntil([&] { return testing_support::ThreadsStartedSince(before) == 0; },
                                                 std::chrono::seconds(5));
    EXPECT_TRUE(left) << "round " << round;
  }
  // Requests around the end of the idle life meet the thread still there,
  // leaving, or gone: each is answered.
  for (int i = 0; i < 40; ++i) {
    // Sleeps from 15 ms up to 15 + 39 × 0.25 = 24.75 ms, which straddles the 20 ms idle life. So
    // some requests arrive just before the thread leaves, some while it leaves and some after it
    // has gone.
    std::this_thread::sleep_for(kLife - std::chrono::milliseconds(5) + std::chrono::microseconds(250 * i));
    ASSERT_NO_FATAL_FAILURE(get()) << "after " << i;
  }
}

// A body in which a byte's value depends on its place, so that a cut in the
// wrong place shows.
std::string Patterned(size_t size) {
  std::string text(size, '\0');
  // A period of 251 does not line up with power-of-two buffer sizes, so a piece copied to a
  // shifted place differs from the expected bytes.
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>(i % 251);
  return text;
}

TEST(HttpClientTest, CutsAnAnswerPastTheSizeLimitAndFailsIt) {
  struct Case {
    std::string name;
    size_t size;  // unpacked
    bool gzip;
    bool ok;
  };
  // One byte past the limit. Each case takes its prefix, so a cut body can be compared with the
  // start of `full`.
  const std::string full = Patterned(kMaxAnswerBytes + 1);
  for (const Case& c : std::vector<Case>{
           {"plain, one byte under", kMaxAnswerBytes - 1, false, true},
           {"plain, one byte past", kMaxAnswerBytes + 1, false, false},
           // Some 70 KB on the wire: the limit counts unpacked bytes.
           {"gzip, at the limit", kMaxAnswerBytes, true, true},
           {"gzip, one byte past", kMaxAnswerBytes + 1, true, false},
       }) {
    SCOPED_TRACE(c.name);
    auto server = StartServer();
    const std::string text = full.substr(0, c.size);
    // cpp-httplib gzips text and JSON answers itself when asked; an octet
    // stream goes as given.
    fakes::WebReply reply{.content_type = "application/octet-stream"};
    if (c.gzip) {
      reply.body = Gzip(text);
      reply.headers = {{"Content-Encoding", "gzip"}};
    } else {
      reply.body = text;
    }
    server->Answer("/big", std::move(reply));
    HttpClient client(TestHttpOptions(server->port()));
    HttpResponse response;
    // The query is part of the request, but the error message at 640 quotes the URL without it.
    const absl::Status status = Answered(client, {.url = server->BaseUrl() + "/big?token=secret"}, &response);
    // A failed answer still reports its status and content type.
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.content_type, "application/octet-stream");
    // Compared whole, not printed: a failure would print 32 MiB.
    if (c.ok) {
      ASSERT_TRUE(status.ok()) << status;
      EXPECT_EQ(response.body.size(), text.size());
      EXPECT_TRUE(response.body == text);
    } else {
      EXPECT_EQ(status.code(), absl::StatusCode::kResourceExhausted);
      EXPECT_EQ(status.message(), "Get \"" + server->BaseUrl() + "/big\": answer larger than 32 MiB");
      // The body kept is cut to exactly kMaxAnswerBytes and holds the first bytes of the answer.
      ASSERT_EQ(response.body.size(), kMaxAnswerBytes);
      EXPECT_TRUE(response.body == std::string_view(full).substr(0, kMaxAnswerBytes));
    }
  }
}

TEST(HttpClientTest, StopsReadingAnAnswerOnceItPassesTheSizeLimit) {
  // A plain-HTTP peer that announces 256 MiB and writes for as long as the
  // client reads.
  constexpr size_t kAnnounced = size_t{256} << 20;
  testing_support::RawListener listener;
  ASSERT_TRUE(listener.ok());
  const int port = listener.port();

  // Counts the bytes the peer got into the socket. The test reads it after join.
  std::atomic<size_t> sent{0};
  std::thread peer([&] {
    const int fd = listener.Accept(std::chrono::seconds(5));
    if (fd < 0) return;
    // Five-second send and receive limits let the peer's calls give up if the client stops reading
    // without closing.
    const timeval limit{.tv_sec = 5, .tv_usec = 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string request;
    char buffer[4096];
    // Reads until the blank line that ends the request head, or until 64 KiB, whichever comes
    // first.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<size_t>(n));
    }
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(kAnnounced) +
        "\r\n\r\n";
    // MSG_NOSIGNAL makes a send to a closed socket return an error instead of raising SIGPIPE. The
    // loop then ends.
    if (send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size())) {
      const std::string piece(size_t{1} << 20, 'x');
      // Each round sends at least a byte or ends the loop.
      while (sent.load() < kAnnounced) {
        // The last piece is cut so the peer never sends more than it announced.
        const ssize_t n = send(fd, piece.data(), std::min(piece.size(), kAnnounced - sent.load()), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
    }
    close(fd);
  });

  absl::Status status;
  HttpResponse response;
  {
    HttpClient client(TestHttpOptions(port));
    // The inner scope makes the client's destructor close the socket, which ends the peer's
    // blocked send before join.
    status = Answered(client, {.url = "http://127.0.0.1:" + std::to_string(port) + "/"}, &response);
  }  // closes its connections
  peer.join();
  EXPECT_EQ(status.message(), "Get \"http://127.0.0.1:" + std::to_string(port) + "/\": answer larger than 32 MiB");
  EXPECT_EQ(response.body.size(), kMaxAnswerBytes);
  // Beyond what the client read, the kernel's socket buffers hold a few MiB.
  EXPECT_GT(sent.load(), kMaxAnswerBytes);
  // More than the limit went out, but less than limit + 16 MiB, far short of the 256 MiB
  // announced. So the client stopped reading rather than draining the whole answer.
  EXPECT_LT(sent.load(), kMaxAnswerBytes + (size_t{16} << 20));
}

TEST(HttpClientTest, OffersHttp11ThenH2) {
  auto server = StartServer();
  server->Answer("/h", {});
  HttpClient client(TestHttpOptions(server->port()));
  absl::StatusOr<HttpResponse> response = Answered(client, {.url = server->BaseUrl() + "/h"});
  ASSERT_TRUE(response.ok()) << response.status();
  EXPECT_EQ(response->status, 200);
  // One TLS handshake, offering http/1.1 first and then h2.
  EXPECT_THAT(server->AlpnOffers(), ElementsAre(ElementsAre("http/1.1", "h2")));
}

TEST(HttpClientTest, SendsTheHeadersGivenAndOurUserAgentOnly) {
  auto server = StartServer();
  server->Answer("/h", {});
  HttpClient client(TestHttpOptions(server->port()));
  ASSERT_TRUE(Answered(client, {.url = server->BaseUrl() + "/h", .headers = {{"referer", "https://r/"}}}).ok());
  // The second request gives a user-agent header itself. 719 still expects exactly one User-Agent
  // value, equal to kUserAgent.
  ASSERT_TRUE(Answered(client, {.url = server->BaseUrl() + "/h", .headers = {{"user-agent", kUserAgent}}}).ok());
  const std::vector<fakes::WebRequest> requests = server->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].RequestLine(), "GET /h HTTP/1.1");
  EXPECT_EQ(requests[0].Header("referer"), "https://r/");
  for (const fakes::WebRequest& r : requests) {
    EXPECT_EQ(r.Values("User-Agent"), std::vector<std::string>{kUserAgent});
    // With no cookies given or stored, no Cookie header is sent at all.
    EXPECT_TRUE(r.Values("Cookie").empty());
  }
}

TEST(HttpClientTest, FollowsTenRedirectsAndStopsAtTheEleventh) {
  struct Case {
    int redirects;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{1, true}, {10, true}, {11, false}}) {
    SCOPED_TRACE(c.redirects);
    auto server = StartServer();
    for (int i = 0; i < c.redirects; ++i) {
      // /r<i> redirects to /r<i+1>, alternating 302 and 307 so that both codes are followed.
      server->Answer("/r" + std::to_string(i),
                     {.status = i % 2 == 0 ? 302 : 307, .headers = {{"Location", "/r" + std::to_string(i + 1)}}});
    }
    server->Answer("/r" + std::to_string(c.redirects), {.body = "landed"});
    HttpClient client(TestHttpOptions(server->port()));
    absl::StatusOr<HttpResponse> response = Answered(client, {.url = server->BaseUrl() + "/r0"});
    if (c.ok) {
      ASSERT_TRUE(response.ok()) << response.status();
      EXPECT_EQ(response->body, "landed");
      EXPECT_EQ(server->Requests().size(), static_cast<size_t>(c.redirects + 1));
    } else {
      ASSERT_FALSE(response.ok());
      EXPECT_THAT(std::string(response.status().message()), EndsWith("stopped after 10 redirects"));
      // With 11 redirects the server sees /r0 through /r10, 11 requests in all. The redirect from
      // /r10 to /r11 is the eleventh and is not followed.
      EXPECT_EQ(server->Requests().size(), 11u);  // the eleventh redirect is not followed
    }
  }
}

TEST(HttpClientTest, RedirectsNeverLeaveHttpsForAnotherScheme) {
  struct Case {
    std::string name;
    // Each hop redirects to the next; the last answers "landed". "{tls}"
    // and "{plain}" stand for the base URLs of an HTTPS and a plain-HTTP
    // server, "{plain_port}" for the latter's port.
    std::vector<std::string> hops;
    size_t requested;   // hops that reach their server
    std::string error;  // "" when the last hop answers
  };
  // The error names the hop that redirected and the refused target, with the target's query left
  // out. HTTPS may only go on to HTTPS, while plain HTTP may go on to HTTP or HTTPS.
  for (
      const Case& c : std::vector<Case>{
          {"HTTPS to HTTPS", {"{tls}/h0", "{tls}/h1"}, 2, ""},
          {"HTTPS to plain HTTP",
           {"{tls}/h0?id=1", "{plain}/debug/pprof/profile?seconds=999999"},
           1,
           R"(Get "{tls}/h0": redirect to "{plain}/debug/pprof/profile" refused: HTTPS redirects only to HTTPS)"},
          {"HTTPS to plain HTTP in capitals",
           {"{tls}/h0", "HTTP://127.0.0.1:{plain_port}/h1"},
           1,
           R"(Get "{tls}/h0": redirect to "{plain}/h1" refused: HTTPS redirects only to HTTPS)"},
          {"HTTPS to FTP",
           {"{tls}/h0", "ftp://127.0.0.1:{plain_port}/h1"},
           1,
           R"(Get "{tls}/h0": redirect to "ftp://127.0.0.1:{plain_port}/h1" refused: HTTPS redirects only to HTTPS)"},
          {"HTTPS to a file",
           {"{tls}/h0", "file:///etc/passwd"},
           1,
           R"(Get "{tls}/h0": redirect to "file:///etc/passwd" refused: HTTPS redirects only to HTTPS)"},
          {"plain HTTP to HTTPS", {"{plain}/h0", "{tls}/h1"}, 2, ""},
          {"plain HTTP to plain HTTP", {"{plain}/h0", "{plain}/h1"}, 2, ""},
          {"plain HTTP to HTTPS and back",
           {"{plain}/h0", "{tls}/h1", "{plain}/h2"},
           2,
           R"(Get "{tls}/h1": redirect to "{plain}/h2" refused: HTTPS redirects only to HTTPS)"},
          {"plain HTTP to FTP",
           {"{plain}/h0", "ftp://127.0.0.1:{plain_port}/h1"},
           1,
           R"(Get "{plain}/h0": redirect to "ftp://127.0.0.1:{plain_port}/h1" refused: HTTP redirects only to HTTP or HTTPS)"},
      }) {
    SCOPED_TRACE(c.name);
    auto tls = StartServer();
    auto plain = request_test::StartPlainServer();
    const auto fill = [&](const std::string& text) {
      return absl::StrReplaceAll(
          text,
          {{"{tls}", tls->BaseUrl()}, {"{plain}", plain->BaseUrl()}, {"{plain_port}", std::to_string(plain->port())}});
    };
    // The server and path that a hop names, if it names one of ours.
    struct Target {
      fakes::WebServer* server = nullptr;
      std::string path;
    };
    std::vector<Target> targets;
    for (size_t i = 0; i < c.hops.size(); ++i) {
      const std::string url = fill(c.hops[i]);
      Target target;
      for (fakes::WebServer* server : {tls.get(), plain.get()}) {
        if (absl::StartsWith(url, server->BaseUrl() + "/")) {
          // When the URL has no '?', find returns npos and substr takes the rest of the URL as the
          // path.
          target = {server, url.substr(server->BaseUrl().size(), url.find('?') - server->BaseUrl().size())};
        }
      }
      // Hops that name neither server (ftp, file, the capitalised scheme) get no route. The client
      // must refuse them before sending anything.
      if (target.server != nullptr) {
        fakes::WebReply reply{.body = "landed"};
        // Each hop but the last answers with a 302 to the next hop, and the last one answers
        // "landed".
        if (i + 1 < c.hops.size()) reply = {.status = 302, .headers = {{"Location", fill(c.hops[i + 1])}}};
        target.server->Answer(target.path, reply);
      }
      targets.push_back(target);
    }

    HttpClient client(TestHttpOptions(tls->port()));
    HttpResponse response;
    const absl::Status status = Answered(client, {.url = fill(c.hops[0])}, &response);
    if (c.error.empty()) {
      ASSERT_TRUE(status.ok()) << status;
      EXPECT_EQ(response.body, "landed");
    } else {
      EXPECT_EQ(status.message(), fill(c.error));
      // A refused redirect gives no answer at all: status 0 and an empty body, not the 302.
      EXPECT_EQ(response.status, 0);
      EXPECT_EQ(response.body, "");
    }
    size_t tls_requests = 0;
    size_t plain_requests = 0;
    for (size_t i = 0; i < targets.size(); ++i) {
      if (targets[i].server == nullptr) continue;
      // Only the first `requested` hops may have reached their server, each exactly once.
      const size_t want = i < c.requested ? 1 : 0;
      EXPECT_EQ(targets[i].server->RequestsTo(targets[i].path).size(), want) << c.hops[i];
      (targets[i].server == tls.get() ? tls_requests : plain_requests) += want;
    }
    // Nothing else reached either server, not even another path.
    EXPECT_EQ(tls->Requests().size(), tls_requests);
    EXPECT_EQ(plain->Requests().size(), plain_requests);
  }
}

TEST(HttpClientTest, SendsOurCookiesFirstThenStoredOnesInOneHeader) {
  auto server = StartServer();
  // "elsewhere" has Path=/other, so it must not go to /read.
  server->Answer("/set", {.headers = {{"Set-Cookie", "stored=1; Path=/"},
                                      {"Set-Cookie", "second=2"},
                                      {"Set-Cookie", "elsewhere=3; Path=/other"}}});
  server->Answer("/read", {});
  HttpClient client(TestHttpOptions(server->port()));
  ASSERT_TRUE(Answered(client, {.url = server->BaseUrl() + "/set"}).ok());
  ASSERT_TRUE(Answered(client, {.url = server->BaseUrl() + "/read", .cookies = {{"own", "a"}, {"empty", ""}}}).ok());
  ASSERT_TRUE(Answered(client, {.url = server->BaseUrl() + "/read"}).ok());
  const std::vector<fakes::WebRequest> reads = server->RequestsTo("/read");
  ASSERT_EQ(reads.size(), 2u);
  // The request's own cookies, including an empty value, come first in one header, followed by the
  // stored ones in the order they were set.
  EXPECT_THAT(reads[0].Values("Cookie"), ElementsAre("own=a; empty=; stored=1; second=2"));
  EXPECT_THAT(reads[1].Values("Cookie"), ElementsAre("stored=1; second=2"));
}

// A cookie goes out as given, but for the bytes that would end the header
// (CR, LF, NUL) or split the value (";"), and "=" in a name.
TEST(HttpClientTest, SendsCookieValuesAsGivenButForBytesThatWouldBreakTheHeader) {
  struct Case {
    std::string name;
    Cookie cookie;
    std::string sent;
  };
  // CR, LF, NUL and ";" are dropped from a value ("x; b=2" becomes "x b=2"). "=" is dropped from a
  // name only, and kept in a value. Every other byte, including blanks, quotes, backslash and
  // UTF-8, goes out as given.
  for (const Case& c : std::vector<Case>{
           {"a session cookie in its decoded form",
            {"SESSDATA", "1a2b3c4d,1712345678,ab12c*21"},
            "SESSDATA=1a2b3c4d,1712345678,ab12c*21"},
           {"blanks, quotes, backslash and UTF-8", {"a", "\"x y\"\\\xc3\xa9"}, "a=\"x y\"\\\xc3\xa9"},
           {"a header smuggled after a line break", {"a", "x\r\nInjected: 1"}, "a=xInjected: 1"},
           {"a second cookie after a semicolon", {"a", "x; b=2"}, "a=x b=2"},
           {"a NUL byte", {"a", std::string("x\0y", 3)}, "a=xy"},
           {"an equals sign in the name and the value", {"a=b", "c=d"}, "ab=c=d"},
       }) {
    SCOPED_TRACE(c.name);
    auto server = StartServer();
    server->Answer("/read", {});
    HttpClient client(TestHttpOptions(server->port()));
    ASSERT_TRUE(Answered(client, {.url = server->BaseUrl() + "/read", .cookies = {c.cookie}}).ok());
    ASSERT_EQ(server->Requests().size(), 1u);
    EXPECT_THAT(server->Requests()[0].Values("Cookie"), ElementsAre(c.sent));
    // A line break inside a value must never become a header of its own.
    EXPECT_TRUE(server->Requests()[0].Values("Injected").empty());
  }
}

TEST(HttpClientTest, KeepsOurCookiesOffRedirectsToOtherHosts) {
  auto server = StartServer();
  const int port = server->port();
  server->Answer("/same", {.status = 302, .headers = {{"Location", "/landing"}}});
  // /away sends the client to kOtherHost on the same port. The same server sees both landings and
  // tells them apart by their Host header.
  server->Answer("/away", {.status = 301, .headers = {{"Location", UrlOf(kOtherHost, port) + "/landing"}}});
  server->Answer("/landing", {});
  HttpClient client(TestHttpOptions(port));
  ASSERT_TRUE(Answered(client, {.url = UrlOf(kApiHost, port) + "/same", .cookies = {{"own", "a"}}}).ok());
  ASSERT_TRUE(Answered(client, {.url = UrlOf(kApiHost, port) + "/away", .cookies = {{"own", "a"}}}).ok());
  const std::vector<fakes::WebRequest> landings = server->RequestsTo("/landing");
  ASSERT_EQ(landings.size(), 2u);
  EXPECT_EQ(landings[0].Header("Host"), std::string(kApiHost) + ":" + std::to_string(port));
  EXPECT_THAT(landings[0].Values("Cookie"), ElementsAre("own=a"));
  EXPECT_EQ(landings[1].Header("Host"), std::string(kOtherHost) + ":" + std::to_string(port));
  // The request's own cookies stay with the first host and are dropped when a redirect leads to
  // another host.
  EXPECT_TRUE(landings[1].Values("Cookie").empty());
}

TEST(HttpClientTest, AnyStatusIsAnAnswer) {
  // 301 without a Location header is answered like any other status, not followed, and no status
  // turns into an error.
  for (const int status : {204, 301, 404, 412, 500}) {
    SCOPED_TRACE(status);
    auto server = StartServer();
    server->Answer("/s", {.status = status, .content_type = "text/html", .body = status == 204 ? "" : "<html/>"});
    HttpClient client(TestHttpOptions(server->port()));
    absl::StatusOr<HttpResponse> response = Answered(client, {.url = server->BaseUrl() + "/s"});
    ASSERT_TRUE(response.ok()) << response.status();
    EXPECT_EQ(response->status, status);
    if (status != 204) {
      EXPECT_EQ(response->content_type, "text/html");
    }
  }
}

TEST(HttpClientTest, FailsWhenTheServerIsNotTrusted) {
  auto server = StartServer();
  server->Answer("/s", {});
  HttpOptions options = TestHttpOptions(server->port());
  options.ca_file.clear();  // the system's store does not know the test CA
  HttpClient client(options);
  absl::StatusOr<HttpResponse> response = Answered(client, {.url = server->BaseUrl() + "/s"});
  EXPECT_FALSE(response.ok());
  EXPECT_THAT(std::string(response.status().message()), HasSubstr(server->BaseUrl()));
  // The handshake fails before any request can reach the server.
  EXPECT_TRUE(server->Requests().empty());
}

TEST(HttpClientTest, EndsARequestAtItsTimeLimit) {
  // The answer waits until the request has ended (or 10 s), so only the
  // client's own limit can end the request.
  absl::Notification ended;
  auto server = StartServer();
  server->Route("/slow", [&](const fakes::WebRequest&) {
    ended.WaitForNotificationWithTimeout(absl::Seconds(10));
    return fakes::WebReply{};
  });
  HttpOptions options = TestHttpOptions(server->port());
  // The handler holds the answer for up to 10 s, so only this 150 ms limit can end the request in
  // time.
  options.timeout = absl::Milliseconds(150);
  HttpClient client(options);
  const auto start = std::chrono::steady_clock::now();
  absl::StatusOr<HttpResponse> response = Answered(client, {.url = server->BaseUrl() + "/slow"});
  const auto took = std::chrono::steady_clock::now() - start;
  ended.Notify();
  EXPECT_EQ(response.status().code(), absl::StatusCode::kDeadlineExceeded) << response.status();
  EXPECT_LT(took, std::chrono::seconds(5)) << "at its own limit, long before the answer";
}

TEST(HttpClientTest, CountsTheTlsHandshakeInTheConnectLimit) {
  // A listener that never answers: the kernel completes the TCP handshake,
  // and the TLS handshake then waits for ever.
  testing_support::RawListener listener;
  ASSERT_TRUE(listener.ok());
  const int port = listener.port();

  HttpOptions options = TestHttpOptions(port);
  options.connect_timeout = absl::Milliseconds(200);
  // Without the handshake in the connect limit, this one would end it.
  options.timeout = absl::Seconds(10);
  HttpClient client(options);
  const auto start = std::chrono::steady_clock::now();
  absl::StatusOr<HttpResponse> response = Answered(client, {.url = UrlOf("127.0.0.1", port) + "/"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(response.ok());
  // At least 150 ms, allowing some slack under the 200 ms connect limit.
  EXPECT_GE(took, std::chrono::milliseconds(150));
  EXPECT_LT(took, std::chrono::seconds(5)) << "at the connect limit, long before the whole request's";
}

// A client made for one call runs it on the caller's thread: it starts no
// thread of its own, and still follows redirects and keeps its cookies.
TEST(HttpClientTest, AOneCallClientCostsNoThread) {
  auto server = StartServer();
  // Both guarded by `mu`: threads started since `before`, seen by the last
  // call that reached "/second".
  absl::Mutex mu;
  std::set<int> before;
  int started_during = -1;
  // /first both sets a cookie and redirects, so the second request to /second must carry it.
  server->Answer("/first", {.status = 302, .headers = {{"Location", "/second"}, {"Set-Cookie", "hop=1"}}});
  server->Route("/second", [&](const fakes::WebRequest&) {
    absl::MutexLock lock(&mu);
    started_during = testing_support::ThreadsStartedSince(before);
    return fakes::WebReply{.body = "landed"};
  });
  HttpOptions options = TestHttpOptions(server->port());
  options.on_calling_thread = true;
  // A first call lets the server's thread pool start.
  {
    HttpClient first(options);
    // This first call reaches /second too, which is why 1011 counts two requests there.
    ASSERT_TRUE(Answered(first, {.url = server->BaseUrl() + "/second"}).ok());
  }

  {
    absl::MutexLock lock(&mu);
    before = testing_support::ThreadIds();
  }
  HttpClient client(options);
  absl::StatusOr<HttpResponse> response =
      Answered(client, {.url = server->BaseUrl() + "/first", .cookies = {{"own", "a"}}});
  ASSERT_TRUE(response.ok()) << response.status();
  {
    absl::MutexLock lock(&mu);
    // No thread started between the snapshot and the moment the redirected call reached /second.
    EXPECT_EQ(started_during, 0);
  }
  EXPECT_EQ(response->body, "landed");
  ASSERT_EQ(server->RequestsTo("/second").size(), 2u);
  // The request's own cookie comes first, then hop=1, stored from the redirect's answer.
  EXPECT_THAT(server->RequestsTo("/second")[1].Values("Cookie"), ElementsAre("own=a; hop=1"));
}

TEST(HttpClientTest, RunsRequestsFromManyThreadsSideBySide) {
  auto server = StartServer();
  std::atomic<int> in_flight{0};
  std::atomic<int> most{0};
  // Records the most requests seen in the handler at once. On failure compare_exchange_weak
  // reloads `seen`, so the loop ends once `most` is at least `now`.
  server->Route("/work", [&](const fakes::WebRequest& r) {
    const int now = ++in_flight;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    // The 60 ms hold lets requests from different threads overlap in the handler.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    --in_flight;
    // Echoing the target lets each caller check that it got the answer to its own request.
    return fakes::WebReply{.body = r.target};
  });
  HttpClient client(TestHttpOptions(server->port()));
  constexpr int kThreads = 6;
  constexpr int kEach = 4;
  std::atomic<int> right{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string target = "/work?t=" + std::to_string(t) + "&i=" + std::to_string(i);
        absl::StatusOr<HttpResponse> response = Answered(client, {.url = server->BaseUrl() + target});
        if (response.ok() && response->body == target) ++right;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(right.load(), kThreads * kEach);
  // A peak above one proves that at least two requests were in the handler at the same time.
  EXPECT_GT(most.load(), 1);
}

// What the completions of asynchronous requests saw, one slot per request.
class Completions {
 public:
  // `runs` counts the calls to one slot's completion, so a completion that runs twice shows up as
  // 2.
  struct Ended {
    absl::Status error;
    HttpResponse response;
    std::thread::id thread;
    int runs = 0;
  };

  explicit Completions(size_t count) : ended_(count) {}

  // The completion captures `this`, so the Completions object must outlive every call the client
  // makes to it.
  HttpClient::Completion For(size_t i) {
    return [this, i](absl::Status error, HttpResponse response) {
      absl::MutexLock lock(&mu_);
      Ended& ended = ended_[i];
      ended.error = std::move(error);
      ended.response = std::move(response);
      ended.thread = std::this_thread::get_id();
      ++ended.runs;
      ++runs_;
    };
  }

  // True once every slot's completion has run, within `timeout`.
  bool WaitForAll(absl::Duration timeout) {
    absl::MutexLock lock(&mu_);
    // Returns whether AllRan held within the timeout. A zero timeout only checks the current state
    // without waiting (see 1225 and 1295).
    return mu_.AwaitWithTimeout(absl::Condition(this, &Completions::AllRan), timeout);
  }

  std::vector<Ended> Seen() {
    absl::MutexLock lock(&mu_);
    return ended_;
  }

 private:
  // runs_ counts runs over all slots, so the tests also check each slot's own runs.
  bool AllRan() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return runs_ >= ended_.size(); }

  absl::Mutex mu_;
  std::vector<Ended> ended_ ABSL_GUARDED_BY(mu_);
  size_t runs_ ABSL_GUARDED_BY(mu_) = 0;
};

// Holds every answer until all the requests have reached the server and the
// test has handed them all over, at most until a deadline: requests that
// reach it one after another, or a GetAsync that waits for its answer, find
// the gate shut until the deadline.
class AnswerGate {
 public:
  AnswerGate(int requests, absl::Time deadline) : requests_(requests), deadline_(deadline) {}

  // In the server's handler: true when the request was answered with every
  // request there and handed over, false when the deadline opened the gate.
  bool Pass() {
    absl::MutexLock lock(&mu_);
    ++arrived_;
    // Returns false when the deadline passes with the gate still shut. The handler then answers
    // "alone".
    return mu_.AwaitWithDeadline(absl::Condition(this, &AnswerGate::Open), deadline_);
  }

  void HandedOver() {
    absl::MutexLock lock(&mu_);
    handed_over_ = true;
  }

 private:
  // The gate opens only when all `requests_` have arrived and HandedOver has been called.
  bool Open() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return arrived_ == requests_ && handed_over_; }

  const int requests_;
  const absl::Time deadline_;
  absl::Mutex mu_;
  int arrived_ ABSL_GUARDED_BY(mu_) = 0;
  bool handed_over_ ABSL_GUARDED_BY(mu_) = false;
};

TEST(HttpClientTest, RunsAsyncRequestsSideBySideOnItsIoThread) {
  constexpr int kRequests = 20;
  AnswerGate gate(kRequests, absl::Now() + absl::Seconds(10));
  auto server = StartServer(kRequests + 4);
  server->Route("/slow", [&](const fakes::WebRequest& r) {
    // The body tells whether the request found all the others in flight.
    return fakes::WebReply{.body = gate.Pass() ? r.target : "alone"};
  });
  HttpClient client(TestHttpOptions(server->port()));
  Completions completions(kRequests);

  for (int i = 0; i < kRequests; ++i) {
    client.GetAsync({.url = server->BaseUrl() + "/slow?i=" + std::to_string(i)}, completions.For(i));
  }
  // Completions are counted before the hand-over. The gate keeps every answer back until then, so
  // any completion seen here would mean GetAsync had waited for an answer.
  int ran_before_hand_over = 0;
  for (const Completions::Ended& ended : completions.Seen()) ran_before_hand_over += ended.runs;
  gate.HandedOver();
  ASSERT_TRUE(completions.WaitForAll(absl::Seconds(20)));

  EXPECT_EQ(ran_before_hand_over, 0) << "GetAsync does not wait for the answer";
  std::set<std::thread::id> threads;
  const std::vector<Completions::Ended> seen = completions.Seen();
  for (int i = 0; i < kRequests; ++i) {
    EXPECT_TRUE(seen[i].error.ok()) << seen[i].error;
    EXPECT_EQ(seen[i].response.status, 200);
    // A body equal to the request's own target means the gate opened with all 20 requests in
    // flight at once.
    EXPECT_EQ(seen[i].response.body, "/slow?i=" + std::to_string(i)) << "side by side, not one after another";
    EXPECT_EQ(seen[i].runs, 1);
    threads.insert(seen[i].thread);
  }
  EXPECT_EQ(threads.size(), 1u) << "every completion runs on the one I/O thread";
  EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
}

TEST(HttpClientTest, ACompletionMayStartTheNextRequest) {
  // Runs the same check with and without the client's own I/O thread.
  for (const bool on_calling_thread : {false, true}) {
    SCOPED_TRACE(on_calling_thread ? "client on the calling thread" : "client with an I/O thread");
    auto server = StartServer();
    server->Answer("/first", {.body = "1"});
    server->Answer("/second", {.body = "2"});
    HttpOptions options = TestHttpOptions(server->port());
    options.on_calling_thread = on_calling_thread;
    HttpClient client(options);
    absl::Mutex mu;
    std::vector<std::string> bodies;
    std::vector<std::thread::id> threads;
    auto record = [&](const absl::Status& error, const HttpResponse& response) {
      EXPECT_TRUE(error.ok()) << error;
      absl::MutexLock lock(&mu);
      bodies.push_back(response.body);
      threads.push_back(std::this_thread::get_id());
    };
    absl::Notification second_done;
    // The first completion starts the second request from inside itself.
    client.GetAsync({.url = server->BaseUrl() + "/first"}, [&](absl::Status error, HttpResponse response) {
      record(error, response);
      client.GetAsync({.url = server->BaseUrl() + "/second"}, [&](absl::Status error, HttpResponse response) {
        record(error, response);
        second_done.Notify();
      });
    });
    if (on_calling_thread) {
      // On the calling thread, the outer GetAsync runs both requests and both completions before
      // it returns.
      EXPECT_TRUE(second_done.HasBeenNotified()) << "both completions ran before GetAsync returned";
    }
    ASSERT_TRUE(second_done.WaitForNotificationWithTimeout(absl::Seconds(10)));
    absl::MutexLock lock(&mu);
    EXPECT_THAT(bodies, ElementsAre("1", "2"));
    ASSERT_EQ(threads.size(), 2u);
    EXPECT_EQ(threads[0], threads[1]);
    // Both completions run on one thread: the caller's in one mode, and the I/O thread in the
    // other.
    EXPECT_EQ(threads[0] == std::this_thread::get_id(), on_calling_thread);
  }
}

TEST(HttpClientTest, TheDestructorFailsWhatIsInFlightAndRunsEachCompletionOnce) {
  constexpr int kRequests = 6;
  // Before the server, so that it outlives the server's handlers.
  absl::Notification release;
  auto server = StartServer(kRequests + 4);
  server->Route("/hang", [&](const fakes::WebRequest&) {
    release.WaitForNotificationWithTimeout(absl::Seconds(10));
    return fakes::WebReply{};
  });
  // Kept behind unique_ptr so that the destructor runs exactly at 1220. `closing` lets the first
  // completion reach the client while it is being destroyed.
  auto client = std::make_unique<HttpClient>(TestHttpOptions(server->port()));
  HttpClient* const closing = client.get();
  // Slot kRequests: a request that the first completion starts while the
  // client closes.
  Completions completions(kRequests + 1);
  for (int i = 0; i < kRequests; ++i) {
    HttpClient::Completion done = completions.For(i);
    if (i == 0) {
      // Wraps the first completion so that, while the client closes, it starts one more request
      // before recording its own end. That request must be refused with Unavailable on the same
      // I/O thread and never reach the server.
      done = [&, first = std::move(done)](absl::Status error, HttpResponse response) mutable {
        closing->GetAsync({.url = server->BaseUrl() + "/after"}, completions.For(kRequests));
        std::move(first)(std::move(error), std::move(response));
      };
    }
    client->GetAsync({.url = server->BaseUrl() + "/hang"}, std::move(done));
  }
  // Waits until all six requests are held inside the server's handler, so that they are truly in
  // flight when the client closes.
  ASSERT_TRUE(testing_support::WaitUntil([&] { return server->RequestsTo("/hang").size() == kRequests; },
                                         std::chrono::seconds(5)));

  const auto start = std::chrono::steady_clock::now();
  client.reset();
  const auto took = std::chrono::steady_clock::now() - start;
  // The handlers are released only after the destructor has returned, so the destructor could not
  // have waited for their answers.
  release.Notify();

  EXPECT_LT(took, std::chrono::seconds(5)) << "the destructor does not wait for the answers, held for 10 s";
  // A zero-duration wait only checks the state, which proves every completion ran before reset
  // returned.
  ASSERT_TRUE(completions.WaitForAll(absl::ZeroDuration())) << "every completion ran before the destructor returned";
  const std::vector<Completions::Ended> seen = completions.Seen();
  for (int i = 0; i < kRequests; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].runs, 1);
    EXPECT_EQ(seen[i].error.code(), absl::StatusCode::kCancelled) << seen[i].error;
    EXPECT_THAT(std::string(seen[i].error.message()), HasSubstr("the HTTP client is closed"));
    EXPECT_EQ(seen[i].response.status, 0);
    EXPECT_EQ(seen[i].thread, seen[0].thread) << "on the I/O thread";
  }
  EXPECT_NE(seen[0].thread, std::this_thread::get_id());
  const Completions::Ended& refused = seen[kRequests];
  EXPECT_EQ(refused.runs, 1);
  EXPECT_EQ(refused.error.code(), absl::StatusCode::kUnavailable) << refused.error;
  EXPECT_THAT(std::string(refused.error.message()), HasSubstr("the HTTP client is not running"));
  EXPECT_EQ(refused.thread, seen[0].thread) << "refused at once, on the thread that asked";
  EXPECT_TRUE(server->RequestsTo("/after").empty());
}

TEST(HttpClientTest, AnAsyncRequestThatCannotBeSentStillCompletesOnce) {
  auto server = StartServer();
  server->Answer("/a", {});
  auto gone = StartServer();
  // The port was just in use and has now been closed, so connecting to it fails.
  const int closed_port = gone->port();
  gone->Stop();
  HttpOptions no_time = TestHttpOptions(server->port());
  // A zero time limit has already passed when the request would start, so it is never sent
  // (checked at 1275).
  no_time.timeout = absl::ZeroDuration();
  struct Case {
    std::string name;
    HttpOptions options;
    std::string url;
    absl::StatusCode code;
  };
  for (const Case& c : std::vector<Case>{
           {"its time limit has passed before it starts", no_time, server->BaseUrl() + "/a",
            absl::StatusCode::kDeadlineExceeded},
           {"nothing listens", TestHttpOptions(closed_port), UrlOf("127.0.0.1", closed_port) + "/a",
            absl::StatusCode::kUnavailable},
       }) {
    SCOPED_TRACE(c.name);
    HttpClient client(c.options);
    Completions completions(1);
    client.GetAsync({.url = c.url}, completions.For(0));
    ASSERT_TRUE(completions.WaitForAll(absl::Seconds(5)));
    const Completions::Ended ended = completions.Seen()[0];
    EXPECT_EQ(ended.runs, 1);
    EXPECT_EQ(ended.error.code(), c.code) << ended.error;
    // Each failure message includes the URL it was for.
    EXPECT_THAT(std::string(ended.error.message()), HasSubstr(c.url));
    EXPECT_NE(ended.thread, std::this_thread::get_id()) << "on the I/O thread";
  }
  EXPECT_TRUE(server->Requests().empty());
}

TEST(HttpClientTest, ARefusedIoThreadFailsOnlyTheRequestThatAskedForIt) {
  auto server = StartServer();
  server->Answer("/a", {.body = "a"});
  // The 1st and the 3rd I/O thread are refused.
  concurrency::Spawner spawner(testing_support::RefuseThreads({.first = 1, .every = 2}));
  HttpOptions options = TestHttpOptions(server->port());
  options.idle_thread_life = absl::Milliseconds(20);
  options.spawner = &spawner;
  HttpClient client(options);
  const std::string url = server->BaseUrl() + "/a";

  // The first request starts the thread; the second, after it has left
  // when idle, starts it again.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Completions completions(1);
    client.GetAsync({.url = url}, completions.For(0));
    // A refused thread fails the request right away: its completion runs on the caller's thread
    // before GetAsync returns.
    ASSERT_TRUE(completions.WaitForAll(absl::ZeroDuration())) << "completed before GetAsync returned";
    const Completions::Ended refused = completions.Seen()[0];
    EXPECT_EQ(refused.runs, 1);
    EXPECT_EQ(refused.error.code(), absl::StatusCode::kResourceExhausted) << refused.error;
    EXPECT_EQ(refused.error.message(), "Get \"" + url +
                                           "\": cannot start the HTTP client's thread: cannot start a task: "
                                           "Resource temporarily unavailable");
    EXPECT_EQ(refused.thread, std::this_thread::get_id());

    // The 2nd and 4th thread starts succeed, so the next request after each refusal is answered.
    absl::StatusOr<HttpResponse> answered = Answered(client, {.url = url});
    ASSERT_TRUE(answered.ok()) << "the next request tries again: " << answered.status();
    EXPECT_EQ(answered->body, "a");
    // Waiting until the thread has left when idle makes the next round's first request ask the
    // spawner again, and the spawner refuses the 3rd start.
    ASSERT_TRUE(spawner.WaitIdle(std::chrono::seconds(5))) << "the thread leaves when idle";
  }
  // Only the two answered requests reached the server, one per round.
  EXPECT_EQ(server->RequestsTo("/a").size(), 2u) << "the refused requests never went out";
}

}  // namespace
}  // namespace request
