/*
 * Tests a Request client against a local fake web server that stands in for all four API hosts.
 * Each test registers canned replies by path and makes calls through a blocking Await wrapper. It
 * then inspects the requests the server recorded and the returned WebResult, which holds the
 * error, the raw response and the decoded answer. The fixture builds a fresh client on each
 * Client() call over a fixed-seed random source, so generated cookie values can be replayed. Cases
 * cover request lines and headers, stored cookies, proxy routing, which replies get decoded,
 * answer size limits, a refused connection and cookie updates racing with calls.
 */
#include <atomic>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "absl/synchronization/notification.h"
#include "fakes/web_server.h"
#include "module/request/option.h"
#include "tls_peer.h"

namespace request {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The Cookie header TestAccount is expected to produce, in the same field order that
// CookieHeaderOf builds.
constexpr char kSixCookies[] = "SESSDATA=sess; bili_jct=jct; DedeUserID=42; DedeUserID__ckMd5=md5; sid=sid; Buvid=XY1";
// Smallest successful body: code 0 and no data, so every decoded list stays empty.
constexpr char kOk[] = R"({"code":0,"message":"0","ttl":1})";

// The first field is the access key; the other six become the six cookies of kSixCookies, in
// order.
ClientAccount TestAccount() { return {"key", "sess", "jct", "42", "md5", "sid", "XY1"}; }

ClientAccount NumberedAccount(const std::string& tag) {
  // For example, tag "a" gives key-a and values a1 to a6, so the headers of two tags never share a
  // value.
  return {"key-" + tag, tag + "1", tag + "2", tag + "3", tag + "4", tag + "5", tag + "6"};
}

// Builds the header of one whole account, so the racing test can check that no header mixes fields
// of two accounts.
std::string CookieHeaderOf(const ClientAccount& a) {
  return "SESSDATA=" + a.sessdata + "; bili_jct=" + a.bili_jct + "; DedeUserID=" + a.dede_user_id +
         "; DedeUserID__ckMd5=" + a.dede_user_id_ckmd5 + "; sid=" + a.sid + "; Buvid=" + a.buvid;
}

// Starts an asynchronous call and waits for its result, for at most 30 s.
template <class T>
WebResult<T> Await(const std::function<void(WebCompletion<T>)>& start) {
  // Shared ownership keeps the notification and the result alive if the wait times out and Await
  // returns before the completion runs.
  struct Shared {
    absl::Notification done;
    WebResult<T> result;
  };
  auto shared = std::make_shared<Shared>();
  start([shared](WebResult<T> result) {
    shared->result = std::move(result);
    shared->done.Notify();
  });
  // On timeout the failure is recorded and a default result is returned, so callers go on to fail
  // their own checks instead of hanging.
  if (!shared->done.WaitForNotificationWithTimeout(absl::Seconds(30))) {
    ADD_FAILURE() << "the call did not end within 30 s";
    return {};
  }
  // Reading the result is ordered after the write because Notify happens before the wait returns.
  return std::move(shared->result);
}

// The calls of the client, each waited for on the test thread.
WebResult<FanRecentResp> FanRecent(Request& r, int64_t item_id) {
  // Capturing by reference is fine here, because Await calls the lambda before it returns.
  return Await<FanRecentResp>([&](auto done) { r.FanRecent(item_id, std::move(done)); });
}
WebResult<SearchTypeResp> SearchType(Request& r, const std::string& keyword) {
  return Await<SearchTypeResp>([&](auto done) { r.SearchType(keyword, std::move(done)); });
}
WebResult<FeedSpaceResp> FeedSpace(Request& r, int64_t mid, const std::string& offset) {
  return Await<FeedSpaceResp>([&](auto done) { r.FeedSpace(mid, offset, std::move(done)); });
}
WebResult<DynamicV1DetailResp> DynamicV1Detail(Request& r, int64_t dynamic_id) {
  return Await<DynamicV1DetailResp>([&](auto done) { r.DynamicV1Detail(dynamic_id, std::move(done)); });
}
WebResult<SearchUserResp> SearchUser(Request& r, const std::string& name) {
  return Await<SearchUserResp>([&](auto done) { r.SearchUser(name, std::move(done)); });
}
WebResult<GrabListResp> GrabList(Request& r, int64_t pn, int64_t ps, int64_t vmid) {
  return Await<GrabListResp>([&](auto done) { r.GrabList(pn, ps, vmid, std::move(done)); });
}

// A client whose four API hosts are one fake server; the sites named in the
// headers keep the platform's names, as they are never contacted.
class RequestTest : public ::testing::Test {
 protected:
  void SetUp() override { server_ = request_test::StartServer(); }
  void TearDown() override {
    // The client must go first; the server would otherwise stop with the client's connections
    // still open.
    client_.reset();  // closes its connections before the server stops
    server_.reset();
  }

  // Each call replaces client_, which destroys the previous client and its stored cookies. Because
  // every host is the same server, the path alone tells the calls apart.
  Request& Client(const std::vector<Option>& options = {WithAccount(TestAccount())}) {
    Settings settings;
    settings.urls.main_api = server_->BaseUrl();
    settings.urls.dynamic_api = server_->BaseUrl();
    settings.urls.live_api = server_->BaseUrl();
    settings.urls.app_api = server_->BaseUrl();
    settings.http = request_test::TestHttpOptions(server_->port());
    // random_ is declared before client_, so it outlives the client that borrows it.
    settings.random = &random_;
    client_ = NewRequest(settings, options);
    return *client_;
  }

  // Expects exactly one recorded request; the empty check keeps front() from running on an empty
  // vector after the expectation fails.
  fakes::WebRequest OnlyRequest() {
    const std::vector<fakes::WebRequest> requests = server_->Requests();
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? fakes::WebRequest{} : requests.front();
  }

  // Seed 7 is replayed by SearchTypeSendsOnlyANewBrowserIdCookie to predict the client's draws.
  rng::Random random_{7};
  std::unique_ptr<fakes::WebServer> server_;
  std::unique_ptr<Request> client_;
};

TEST_F(RequestTest, EachCallSendsItsRequestLineHeadersAndCookies) {
  struct Case {
    std::string name;
    std::function<absl::Status(Request&)> call;
    std::string line;
    std::string origin;  // "" when the call sends none
    std::string referer;
    std::string cookies;  // the whole "Cookie" header; "" when none is sent
  };
  const std::string main_referer = "https://www.bilibili.com/";
  // The table pins down the encoding rules. An empty offset is still sent as "offset=", and a
  // space becomes "+". UTF-8 text and "&" are percent-encoded, and negative and 64-bit ids pass
  // through as written. Only FeedSpace and DynamicV1Detail send an Origin, and GrabList sends no
  // cookies.
  for (const Case& c : std::vector<Case>{
           {"FanRecent", [](Request& r) { return FanRecent(r, 1234).error; },
            "GET /x/garb/rank/fan/recent?item_id=1234 HTTP/1.1", "", main_referer, kSixCookies},
           {"FeedSpace with an empty offset", [](Request& r) { return FeedSpace(r, 77, "").error; },
            "GET /dynamic_svr/v1/dynamic_svr/space_history?host_mid=77&offset= HTTP/1.1", "https://space.bilibili.com",
            "https://space.bilibili.com/77/dynamic", kSixCookies},
           {"FeedSpace with an offset", [](Request& r) { return FeedSpace(r, 77, "9 8").error; },
            "GET /dynamic_svr/v1/dynamic_svr/space_history?host_mid=77&offset=9+8 HTTP/1.1",
            "https://space.bilibili.com", "https://space.bilibili.com/77/dynamic", kSixCookies},
           {"DynamicV1Detail", [](Request& r) { return DynamicV1Detail(r, -5).error; },
            "GET /x/polymer/web-dynamic/v1/detail?id=-5 HTTP/1.1", "https://t.bilibili.com",
            "https://t.bilibili.com/-5", kSixCookies},
           {"SearchUser", [](Request& r) { return SearchUser(r, "名 a&b").error; },
            "GET /banned_service/v2/Silent/search_user?search=%E5%90%8D+a%26b HTTP/1.1", "", main_referer, kSixCookies},
           {"GrabList", [](Request& r) { return GrabList(r, 3, 50, 9000000000).error; },
            "GET /x/v2/space/garb/list?pn=3&ps=50&vmid=9000000000 HTTP/1.1", "", main_referer, ""},
       }) {
    SCOPED_TRACE(c.name);
    // Every path is answered on each pass, so whichever host path a case hits gets a reply.
    for (const char* path :
         {"/x/garb/rank/fan/recent", "/dynamic_svr/v1/dynamic_svr/space_history", "/x/polymer/web-dynamic/v1/detail",
          "/banned_service/v2/Silent/search_user", "/x/v2/space/garb/list"}) {
      server_->Answer(path, {.body = kOk});
    }
    // Clearing the log leaves OnlyRequest with just this case's request.
    server_->ClearRequests();
    const absl::Status status = c.call(Client());
    ASSERT_TRUE(status.ok()) << status;
    const fakes::WebRequest sent = OnlyRequest();
    EXPECT_EQ(sent.RequestLine(), c.line);
    EXPECT_THAT(sent.Values("user-agent"), ElementsAre(kUserAgent));
    // Values lists every value of the header; an empty vector means the header was not sent at
    // all.
    EXPECT_EQ(sent.Values("origin"), c.origin.empty() ? std::vector<std::string>{} : std::vector{c.origin});
    EXPECT_THAT(sent.Values("referer"), ElementsAre(c.referer));
    EXPECT_EQ(sent.Values("cookie"), c.cookies.empty() ? std::vector<std::string>{} : std::vector{c.cookies});
  }
}

TEST_F(RequestTest, SearchTypeSendsOnlyANewBrowserIdCookie) {
  server_->Answer("/x/web-interface/search/type", {.body = kOk});
  Request& client = Client();
  // A second source with the fixture's seed. The check below holds only if the client's draws from
  // random_ line up one-to-one with these draws.
  rng::Random same_seed(7);
  // A version-4 UUID in upper-case hex with variant 8, 9, A or B, then decimal digits, then
  // "infoc". Because regex_match must cover the whole header, none of the account's cookies may
  // appear.
  const std::regex shape("buvid3=([0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12})([0-9]+)infoc");
  std::set<std::string> uuids;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(SearchType(client, "some user").error.ok());
  const std::vector<fakes::WebRequest> sent = server_->Requests();
  ASSERT_EQ(sent.size(), 5u);
  for (const fakes::WebRequest& r : sent) {
    EXPECT_EQ(r.RequestLine(),
              "GET /x/web-interface/search/type?keyword=some+user&page=1&search_type=bili_user HTTP/1.1");
    EXPECT_THAT(r.Values("referer"), ElementsAre("https://www.bilibili.com/"));
    ASSERT_EQ(r.Values("cookie").size(), 1u);
    std::smatch match;
    const std::string cookie = r.Header("cookie");
    ASSERT_TRUE(std::regex_match(cookie, match, shape)) << cookie;
    uuids.insert(match[1]);
    // The numbers come from the fixed-seed source, drawn from 0 to 99998.
    EXPECT_EQ(match[2], std::to_string(same_seed.Uniform(99999)));
  }
  // Five distinct UUIDs show that each call makes a new one.
  EXPECT_EQ(uuids.size(), 5u);
}

// An empty account still sends all six cookie names, each with an empty value, and its access key
// reads back empty.
TEST_F(RequestTest, TheEmptyAccountSendsSixEmptyCookies) {
  server_->Answer("/x/garb/rank/fan/recent", {.body = kOk});
  Request& client = Client({WithAccount(ClientAccount{})});
  ASSERT_TRUE(FanRecent(client, 1).error.ok());
  EXPECT_THAT(OnlyRequest().Values("cookie"),
              ElementsAre("SESSDATA=; bili_jct=; DedeUserID=; DedeUserID__ckMd5=; sid=; Buvid="));
  EXPECT_EQ(client.AccessKey(), "");
}

// Trace: call 1 sends the six cookies and receives from_server=v1. Call 2 appends the stored
// cookie after the six. SearchType puts it after its own buvid3 value. GrabList, which sends no
// cookies of its own, sends only the stored one.
TEST_F(RequestTest, StoredCookiesFollowTheCallsOwn) {
  server_->Answer("/x/garb/rank/fan/recent", {.body = kOk, .headers = {{"Set-Cookie", "from_server=v1; Path=/"}}});
  server_->Answer("/x/web-interface/search/type", {.body = kOk});
  server_->Answer("/x/v2/space/garb/list", {.body = kOk});
  Request& client = Client();
  ASSERT_TRUE(FanRecent(client, 1).error.ok());
  ASSERT_TRUE(FanRecent(client, 1).error.ok());
  ASSERT_TRUE(SearchType(client, "x").error.ok());
  ASSERT_TRUE(GrabList(client, 1, 1, 1).error.ok());
  const std::vector<fakes::WebRequest> sent = server_->Requests();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_THAT(sent[0].Values("cookie"), ElementsAre(kSixCookies));
  EXPECT_THAT(sent[1].Values("cookie"), ElementsAre(std::string(kSixCookies) + "; from_server=v1"));
  EXPECT_THAT(sent[2].Header("cookie"), ::testing::EndsWith("infoc; from_server=v1"));
  EXPECT_THAT(sent[3].Values("cookie"), ElementsAre("from_server=v1"));
}

TEST_F(RequestTest, GrabListGoesToTheConfiguredAppProxyAsWritten) {
  // The API proxy points at a reserved .invalid host, so a call that used it could not succeed.
  const ProxyUrls proxies{.api = "https://api-proxy.invalid", .app = server_->BaseUrl() + "/proxy/"};
  // The proxy base ends in "/" and the call path starts with one, and the two are joined
  // unchanged; the double slash shows no normalization takes place.
  server_->Answer("/proxy//x/v2/space/garb/list", {.body = kOk});
  server_->Answer("/x/garb/rank/fan/recent", {.body = kOk});
  Request& client = Client({WithProxyUrls(proxies), WithAccount(TestAccount())});
  EXPECT_EQ(client.ApiProxyUrl(), proxies.api);
  EXPECT_EQ(client.AppProxyUrl(), proxies.app);
  ASSERT_TRUE(GrabList(client, 1, 2, 3).error.ok());
  // The API proxy is kept but no call uses it.
  ASSERT_TRUE(FanRecent(client, 4).error.ok());
  const std::vector<fakes::WebRequest> sent = server_->Requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].RequestLine(), "GET /proxy//x/v2/space/garb/list?pn=1&ps=2&vmid=3 HTTP/1.1");
  EXPECT_EQ(sent[1].RequestLine(), "GET /x/garb/rank/fan/recent?item_id=4 HTTP/1.1");
}

// The second entry shows that keys match regardless of case ("MID" fills mid) and that unknown
// keys such as "extra" are ignored.
TEST_F(RequestTest, ReturnsTheDecodedAnswerWithTheRawResponse) {
  const std::string body =
      R"({"code":0,"message":"0","ttl":1,"data":{"rank":[{"mid":5,"nickname":"n","avatar":"a","number":1},
          {"MID":6,"number":2,"extra":true}]}})";
  server_->Answer("/x/garb/rank/fan/recent", {.body = body});
  WebResult<FanRecentResp> result = FanRecent(Client(), 1);
  ASSERT_TRUE(result.error.ok()) << result.error;
  EXPECT_EQ(result.raw.status, 200);
  EXPECT_EQ(result.raw.body, body);
  ASSERT_EQ(result.answer.data.rank.size(), 2u);
  EXPECT_EQ(result.answer.data.rank[0].nickname, "n");
  EXPECT_EQ(result.answer.data.rank[1].mid, 6);
  EXPECT_EQ(result.answer.data.rank[1].number, 2);
}

// Replies of 412, 500 and 204 are not decoded and give no error, while a 201 is decoded. A 200
// that fails to decode is an error and keeps nothing decoded. A 200 XML body under an XML content
// type is decoded too.
TEST_F(RequestTest, DecodesOnlySuccessfulAnswersAndFailsOnUndecodableOnes) {
  struct Case {
    std::string name;
    fakes::WebReply reply;
    bool error;
    // Stays 0 whenever the answer is not decoded.
    int64_t code;  // of the answer record
  };
  for (const Case& c : std::vector<Case>{
           {"412 with an HTML body",
            {.status = 412, .content_type = "text/html", .body = "<html>blocked</html>"},
            false,
            0},
           {"500 with a JSON body", {.status = 500, .body = R"({"code":-500})"}, false, 0},
           {"204", {.status = 204, .content_type = "", .body = ""}, false, 0},
           {"200 that is not JSON", {.content_type = "text/html", .body = "<html>hello</html>"}, true, 0},
           {"200 with number as a string", {.body = R"({"code":0,"data":{"rank":[{"mid":1,"number":"1"}]}})"}, true, 0},
           {"201 with JSON", {.status = 201, .body = R"({"code":-403})"}, false, -403},
           {"200 with XML", {.content_type = "application/xml", .body = "<r><code>-101</code></r>"}, false, -101},
       }) {
    SCOPED_TRACE(c.name);
    server_->Answer("/x/garb/rank/fan/recent", c.reply);
    WebResult<FanRecentResp> result = FanRecent(Client(), 1);
    EXPECT_EQ(!result.error.ok(), c.error) << result.error;
    EXPECT_EQ(result.answer.code, c.code);
    EXPECT_THAT(result.answer.data.rank, IsEmpty());
    // The raw status and body are kept in every case, decoded or not.
    EXPECT_EQ(result.raw.status, c.reply.status);
    EXPECT_EQ(result.raw.body, c.reply.body);
  }
}

TEST_F(RequestTest, AnAnswerPastTheSizeLimitIsAnErrorWithItsBodyCut) {
  // Valid JSON whose code would read -1 if it were decoded.
  const std::string body = R"({"code":-1,"message":")" + std::string(kMaxAnswerBytes, 'x') + R"("})";
  server_->Answer("/x/garb/rank/fan/recent", {.body = body});
  WebResult<FanRecentResp> result = FanRecent(Client(), 1);
  EXPECT_EQ(result.error.message(),
            "Get \"" + server_->BaseUrl() + "/x/garb/rank/fan/recent\": answer larger than 32 MiB");
  // Code 0 rather than -1 shows the cut body was not decoded.
  EXPECT_EQ(result.answer.code, 0);
  EXPECT_EQ(result.raw.status, 200);
  // The raw body keeps exactly the first kMaxAnswerBytes bytes.
  ASSERT_EQ(result.raw.body.size(), kMaxAnswerBytes);
  EXPECT_TRUE(result.raw.body == std::string_view(body).substr(0, kMaxAnswerBytes));  // not printed: 32 MiB
}

TEST_F(RequestTest, UserSearchesTakeAtMostOneMebibyteOfAnswerAndTheOtherCallsTheirThirtyTwo) {
  // Valid JSON of 2 MiB that every record decodes (code 0, nothing listed).
  const std::string body = R"({"code":0,"message":")" + std::string(size_t{2} << 20, 'x') + R"("})";
  struct Case {
    std::string name;
    std::string path;
    std::function<WebResult<int>(Request&)> call;  // the error and raw response only
    bool cut;
  };
  // Reduces the differently typed results to WebResult<int>, keeping the raw response and the
  // error and setting the answer to 0.
  auto keep = [](const auto& result) { return WebResult<int>{0, result.raw, result.error}; };
  for (const Case& c : std::vector<Case>{
           {"typed search", "/x/web-interface/search/type", [&](Request& r) { return keep(SearchType(r, "n")); }, true},
           {"site-wide search", "/banned_service/v2/Silent/search_user",
            [&](Request& r) { return keep(SearchUser(r, "n")); }, true},
           {"rank", "/x/garb/rank/fan/recent", [&](Request& r) { return keep(FanRecent(r, 1)); }, false},
           {"decoration list", "/x/v2/space/garb/list", [&](Request& r) { return keep(GrabList(r, 1, 50, 5)); }, false},
       }) {
    SCOPED_TRACE(c.name);
    server_->Answer(c.path, {.body = body});
    WebResult<int> result = c.call(Client());
    if (c.cut) {
      // An over-limit search answer is reported as kResourceExhausted.
      EXPECT_EQ(result.error.code(), absl::StatusCode::kResourceExhausted);
      EXPECT_EQ(result.error.message(), "Get \"" + server_->BaseUrl() + c.path + "\": answer larger than 1 MiB");
      EXPECT_EQ(result.raw.body.size(), kMaxSearchAnswerBytes);
    } else {
      EXPECT_TRUE(result.error.ok()) << result.error;
      EXPECT_EQ(result.raw.body.size(), body.size());
    }
  }
}

TEST_F(RequestTest, AFailedConnectionIsAnErrorWithNoResponse) {
  Request& client = Client();
  // The server stops after the client is built, so the call's connection is refused.
  server_->Stop();
  WebResult<FanRecentResp> result = FanRecent(client, 1);
  EXPECT_FALSE(result.error.ok());
  // No response arrived, so the raw status stays 0 and the body empty.
  EXPECT_EQ(result.raw.status, 0);
  EXPECT_EQ(result.raw.body, "");
}

TEST_F(RequestTest, CallsDuringUpdateCookiesSendEitherTheOldOrTheNewSix) {
  server_->Answer("/x/garb/rank/fan/recent", {.body = kOk});
  const ClientAccount a = NumberedAccount("a");
  const ClientAccount b = NumberedAccount("b");
  Request& client = Client({WithAccount(a)});
  EXPECT_EQ(client.AccessKey(), "key-a");

  // Four callers of 25 calls each give 100 requests, plus the final call checked below for 101.
  std::atomic<int> callers_left{4};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 25; ++i) EXPECT_TRUE(FanRecent(client, i).error.ok());
      --callers_left;
    });
  }
  int updates = 0;
  // The loop alternates b and a while any caller is still running. The cap of 100000 bounds the
  // loop if a caller never finishes.
  while (callers_left.load() > 0 && updates < 100000) {
    client.UpdateCookies(updates % 2 == 0 ? b : a);
    ++updates;
  }
  for (std::thread& t : callers) t.join();
  // After the callers join, a last update to b must be seen by both AccessKey and the next call's
  // cookies.
  client.UpdateCookies(b);
  EXPECT_EQ(client.AccessKey(), "key-b");
  ASSERT_TRUE(FanRecent(client, 0).error.ok());

  const std::set<std::string> allowed = {CookieHeaderOf(a), CookieHeaderOf(b)};
  const std::vector<fakes::WebRequest> sent = server_->Requests();
  ASSERT_EQ(sent.size(), 101u);
  for (const fakes::WebRequest& r : sent) {
    ASSERT_EQ(r.Values("cookie").size(), 1u);
    // Each header must equal one account's whole header; a mix of old and new fields would match
    // neither.
    EXPECT_TRUE(allowed.count(r.Header("cookie"))) << r.Header("cookie");
  }
  EXPECT_EQ(sent.back().Header("cookie"), CookieHeaderOf(b));
}

}  // namespace
}  // namespace request
