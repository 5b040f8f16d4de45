// The hourly checks of the pool against the fake web API (HTTPS) and the fake
// app API (TLS gRPC), both on loopback.
#include "app/client/account/verify.h"

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/client/account/account.h"
#include "app/client/task/app_api_options.h"
#include "app/client/task/bili/client.h"
#include "app/client/task/web_api.h"
#include "fakes/app_api.h"
#include "fakes/web_server.h"
#include "module/logger/logger.h"
#include "support/accounts.h"
#include "support/log_entries.h"
#include "support/private_network.h"
#include "support/process.h"
#include "support/test_certs.h"

namespace account {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;
using task_testing::kNavPath;
using testing_support::CookieHeader;
using testing_support::NamedAccount;

// The request of every access-key check: size 100, session type 1, sort
// rule 1.
constexpr char kSessionsRequest[] = "\x18\x64\x20\x01\x38\x01";

std::vector<std::string> Secrets(const config::Account& a) {
  std::vector<std::string> secrets = {a.Cookies.SESSDATA, a.Cookies.BiliJct, a.Cookies.DedeUserIDCkMd5, a.Cookies.Sid,
                                      a.AccessKey};
  std::erase(secrets, "");
  return secrets;
}

fakes::WebReply Redirect(const std::string& location) {
  fakes::WebReply reply;
  reply.status = 302;
  reply.headers = {{"Location", location}};
  return reply;
}

// A 204 answer: no body and no content type.
fakes::WebReply NoContent() {
  fakes::WebReply reply;
  reply.status = 204;
  reply.content_type = "";
  return reply;
}

// The web API and (unless left out) the app API of the platform, with a
// logger and where the checks find the two.
class Platform {
 public:
  explicit Platform(bool with_app_api = true) {
    testing_support::ClearProxyEnvironment();
    // Without certificates the test fails and goes on with empty ones: the
    // web server then does not start and every check fails.
    absl::StatusOr<testing_support::TestCertificates> made = testing_support::MakeTestCertificates({"127.0.0.1"});
    EXPECT_TRUE(made.ok()) << made.status();
    const testing_support::TestCertificates certs = made.value_or(testing_support::TestCertificates{});
    absl::StatusOr<testing_support::CertificateFiles> files = testing_support::WriteCertificates(certs, dir_.path());
    EXPECT_TRUE(files.ok()) << files.status();
    web_ = std::make_unique<fakes::WebServer>(certs.cert_pem, certs.key_pem);
    const absl::Status started = web_->Start("127.0.0.1");
    EXPECT_TRUE(started.ok()) << started;
    urls_.main_api = web_->BaseUrl();
    http_.ca_file = files.value_or(testing_support::CertificateFiles{}).ca;

    if (with_app_api) {
      app_ = std::make_unique<fakes::AppApi>();
      EXPECT_TRUE(app_->started()) << app_->error();
      app_api_ = task_testing::AppApiConnection(*app_);
    }

    log_ = std::make_unique<logger::Logger>(LogPath(), /*silence=*/true, /*caller=*/true);
  }

  fakes::WebServer& web() { return *web_; }
  fakes::AppApi& app() { return *app_; }
  logger::Logger* log() { return log_.get(); }

  bool VerifyCookies(Account& pool) { return pool.VerifyCookies(urls_, http_); }
  request::WebResult<request::NavResp> Nav(const config::Account& a) { return nav(a, urls_, http_); }
  void VerifyAccessKey(Account& pool) { pool.VerifyAccessKey(app_api_); }

  std::string LogPath() const { return dir_.File("log/test.log"); }
  std::string LogText() const { return dir_.Read("log/test.log"); }
  std::vector<json> Entries() const { return testing_support::ReadLogEntries(LogPath()); }

 private:
  testing_support::TempDir dir_;
  std::unique_ptr<fakes::WebServer> web_;
  std::unique_ptr<fakes::AppApi> app_;
  request::BaseUrls urls_;
  request::HttpOptions http_;
  bili::ConnectionOptions app_api_;
  std::unique_ptr<logger::Logger> log_;
};

// Level, message and "mid" of an entry.
using Outcome = std::tuple<std::string, std::string, std::string>;

// The outcome of every entry; each must carry "mid" as its only field.
std::vector<Outcome> Outcomes(const std::vector<json>& entries) {
  std::vector<Outcome> outcomes;
  for (const json& e : entries) {
    std::set<std::string> keys;
    for (const auto& [key, value] : e.items()) keys.insert(key);
    EXPECT_EQ(keys, (std::set<std::string>{"level", "ts", "caller", "msg", "mid"})) << e.dump();
    outcomes.emplace_back(e.value("level", ""), e.value("msg", ""), e.value("mid", "?"));
  }
  return outcomes;
}

// Four accounts, each meeting the platform differently, all checked once:
//   "1" is logged in and its key is valid;
//   "2" is logged out (code -101), its key valid;
//   "3" meets a 503 page at the web API, which says nothing about its
//       login and fails it, and its key is refused;
//   ""  has empty cookies and an empty key, both refused.
class FourAccountsChecked : public ::testing::Test {
 protected:
  FourAccountsChecked() {
    // A session cookie as the browser shows it, decoded: commas and a star
    // are part of the value.
    one_.Cookies.SESSDATA = "1a2b3c4d,1712345678,ab12c*21";
    records_ = {one_, two_, three_, empty_};
  }

  void SetUp() override {
    platform_.web().Route(kNavPath, [this](const fakes::WebRequest& r) {
      const std::string cookies = r.Header("Cookie");
      fakes::WebReply reply = fakes::JsonReply({{"code", -101}, {"message", "账号未登录"}, {"ttl", 1}});
      if (cookies == CookieHeader(one_)) {
        reply = fakes::JsonReply({{"code", 0}, {"data", {{"isLogin", true}, {"mid", 1}}}});
      }
      if (cookies == CookieHeader(three_)) reply = fakes::HtmlReply("<html>busy</html>", 503);
      // Each account's call has a client of its own: no other call sends this.
      reply.headers.push_back({"Set-Cookie", "stored=1; Path=/"});
      return reply;
    });
    platform_.app().SetGetSessionsHandler([](const fakes::AppApiCall& call, fakes::im::RspSessions*) {
      const std::string auth = call.Metadata("authorization").value_or("");
      if (auth == "identify_v1 key-1" || auth == "identify_v1 key-2") return grpc::Status::OK;
      return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "access key invalid");
    });

    pool_ = std::make_unique<Account>(records_, platform_.log());
    EXPECT_TRUE(platform_.VerifyCookies(*pool_));
    platform_.VerifyAccessKey(*pool_);
  }

  // Read by the fakes' threads, so declared before them.
  config::Account one_ = NamedAccount("1");
  const config::Account two_ = NamedAccount("2");
  const config::Account three_ = NamedAccount("3");
  const config::Account empty_;
  std::vector<config::Account> records_;
  Platform platform_;
  // Writes to the platform's log, so declared after it.
  std::unique_ptr<Account> pool_;
};

TEST_F(FourAccountsChecked, EachGetsTheOutcomeOfItsOwnChecks) {
  struct Want {
    std::string mid;
    bool cookies;
    bool access_key;
  };
  for (const Want& w :
       std::vector<Want>{{"1", true, true}, {"2", false, true}, {"3", false, false}, {"", false, false}}) {
    SCOPED_TRACE("mid \"" + w.mid + "\"");
    std::optional<Detail> d = pool_->Find(w.mid);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->CookiesActive, w.cookies);
    EXPECT_EQ(d->AccessKeyActive, w.access_key);
  }
}

TEST_F(FourAccountsChecked, EachOutcomeIsLoggedWithItsUserIdAndNoSecret) {
  EXPECT_THAT(
      Outcomes(platform_.Entries()),
      UnorderedElementsAre(Outcome("INFO", "登录验证成功", "1"), Outcome("ERROR", "cookies 验证失败", "2"),
                           Outcome("ERROR", "cookies 验证失败", "3"), Outcome("ERROR", "cookies 验证失败", ""),
                           Outcome("INFO", "access_key 验证成功", "1"), Outcome("INFO", "access_key 验证成功", "2"),
                           Outcome("ERROR", "access_key 验证失败", "3"), Outcome("ERROR", "access_key 验证失败", "")));
  const std::string log_text = platform_.LogText();
  for (const config::Account& a : records_) {
    for (const std::string& secret : Secrets(a)) EXPECT_EQ(log_text.find(secret), std::string::npos) << secret;
  }
}

// One login check per account, with its six cookies exactly as the file
// holds them and nothing stored from another call.
TEST_F(FourAccountsChecked, EachLoginCheckSendsItsOwnSixCookiesAlone) {
  std::multiset<std::string> sent;
  for (const fakes::WebRequest& r : platform_.web().RequestsTo(kNavPath)) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, kNavPath);
    EXPECT_EQ(r.Values("User-Agent"), std::vector<std::string>{request::kUserAgent});
    EXPECT_EQ(r.Header("Referer"), "https://www.bilibili.com/");
    EXPECT_EQ(r.Values("Cookie").size(), 1u);
    sent.insert(r.Header("Cookie"));
  }
  EXPECT_EQ(sent, (std::multiset<std::string>{CookieHeader(one_), CookieHeader(two_), CookieHeader(three_),
                                              "SESSDATA=; bili_jct=; DedeUserID=; DedeUserID__ckMd5=; sid=; Buvid="}));
}

// One access-key call per account, each over a connection of its own,
// carrying the account's key and user id.
TEST_F(FourAccountsChecked, EachAccessKeyCheckHasAConnectionOfItsOwnAndItsAccountsIdentity) {
  const std::vector<fakes::AppApiCall> calls = platform_.app().CallsOf(fakes::kGetSessionsMethod);
  std::set<std::string> peers;
  std::multiset<std::pair<std::string, std::string>> identities;
  for (const fakes::AppApiCall& call : calls) {
    EXPECT_EQ(call.request, std::string(kSessionsRequest, sizeof kSessionsRequest - 1));
    peers.insert(call.peer);
    identities.emplace(call.Metadata("authorization").value_or("<none>"),
                       call.Metadata("x-bili-mid").value_or("<none>"));
  }
  EXPECT_EQ(peers.size(), records_.size());
  EXPECT_EQ(
      identities,
      (std::multiset<std::pair<std::string, std::string>>{
          {"identify_v1 key-1", "1"}, {"identify_v1 key-2", "2"}, {"identify_v1 key-3", "3"}, {"identify_v1 ", ""}}));
}

// What the rest of the worker now gets from the pool.
TEST_F(FourAccountsChecked, ThePoolHandsOutOnlyWhatPassed) {
  EXPECT_EQ(pool_->ExecuteOrNot(5), 5);
  EXPECT_EQ(pool_->GetAccessKeyActiveCount(), 2);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(pool_->RandomCookies().Cookies.DedeUserID, "1");
  std::set<std::string> reserved;
  for (int i = 0; i < 2; ++i) {
    auto [user, ok] = pool_->ApplyDynSpaceAccount();
    ASSERT_TRUE(ok);
    reserved.insert(user->Cookies.DedeUserID);
  }
  EXPECT_EQ(reserved, (std::set<std::string>{"1", "2"}));
  EXPECT_FALSE(pool_->ApplyDynSpaceAccount().second);
}

// An hour later the key of "1" is refused: its flag is cleared at once,
// while the space-dynamic task that holds it keeps it.
TEST_F(FourAccountsChecked, AKeyRefusedAnHourLaterIsClearedWhileItsSpaceTaskKeepsIt) {
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(pool_->ApplyDynSpaceAccount().second);
  ASSERT_TRUE(pool_->Find("1")->DynSpaceUsing);
  platform_.app().SetGetSessionsHandler([](const fakes::AppApiCall& call, fakes::im::RspSessions*) {
    const bool valid = call.Metadata("authorization") == "identify_v1 key-2";
    return valid ? grpc::Status::OK : grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "access key invalid");
  });
  platform_.VerifyAccessKey(*pool_);
  EXPECT_FALSE(pool_->Find("1")->AccessKeyActive);
  EXPECT_TRUE(pool_->Find("1")->DynSpaceUsing);
  EXPECT_TRUE(pool_->Find("2")->AccessKeyActive);
  EXPECT_EQ(pool_->GetAccessKeyActiveCount(), 1);
}

TEST(AccountChecks, NoAccountPassingReportsFalse) {
  Platform platform;
  platform.web().Answer(kNavPath, fakes::JsonReply({{"code", -101}}));
  Account pool({NamedAccount("1"), NamedAccount("2")}, platform.log());
  pool.SetCookiesActive("1", true);
  EXPECT_FALSE(platform.VerifyCookies(pool));
  EXPECT_FALSE(pool.Find("1")->CookiesActive);
  EXPECT_EQ(pool.RandomCookies(), config::Account{});
}

// Each login check has a client of its own, which runs the call on the
// check's thread: the process has no more threads during a call than before.
// (No gRPC here: its thread pools grow and shrink on their own.)
TEST(AccountChecks, TheCookieCheckStartsNoThread) {
  Platform platform(/*with_app_api=*/false);
  // Both guarded by `mu`: at each call, the threads started since
  // `*started_since` (once it is set).
  std::mutex mu;
  std::vector<int> during;
  const std::set<int>* started_since = nullptr;
  platform.web().Route(kNavPath, [&](const fakes::WebRequest&) {
    std::lock_guard<std::mutex> lock(mu);
    if (started_since != nullptr) during.push_back(testing_support::ThreadsStartedSince(*started_since));
    return fakes::JsonReply({{"code", 0}});
  });
  Account pool({NamedAccount("1"), NamedAccount("2"), NamedAccount("3")}, platform.log());
  // The fake's thread pool is up once it has answered; the logger's
  // housekeeping thread runs only for the pass that opening the log asks for.
  ASSERT_TRUE(platform.Nav(NamedAccount("0")).error.ok());
  const std::set<int> before = testing_support::ThreadIds();
  platform.log()->Info("the log is open");
  ASSERT_TRUE(testing_support::WaitUntil([&] { return testing_support::ThreadsStartedSince(before) == 0; }, 5s));
  {
    std::lock_guard<std::mutex> lock(mu);
    during.clear();
    started_since = &before;
  }
  EXPECT_TRUE(platform.VerifyCookies(pool));
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(during, std::vector<int>(3, 0)) << "threads started since the log was open, at each call";
}

// The nav answer of a logged-in account, shaped as the platform sends it:
// `level_info` of an account at `level`, whose `next_exp` is an integer
// below the top level and the text "--" at the top.
json LoggedInNav(int level, json next_exp) {
  return {{"code", 0},
          {"message", "0"},
          {"ttl", 1},
          {"data",
           {{"isLogin", true},
            {"email_verified", 1},
            {"face", "https://i0.hdslb.com/bfs/face/member/noface.jpg"},
            {"level_info",
             {{"current_level", level}, {"current_min", 10800}, {"current_exp", 28000}, {"next_exp", next_exp}}},
            {"mid", 1},
            {"money", 123.5},
            {"moral", 70},
            {"uname", "someone"},
            {"vipStatus", 0},
            {"wallet", {{"mid", 1}, {"bcoin_balance", 0}, {"coupon_balance", 0}, {"coupon_due_time", 0}}},
            {"wbi_img",
             {{"img_url", "https://i0.hdslb.com/bfs/wbi/a.png"}, {"sub_url", "https://i0.hdslb.com/bfs/wbi/b.png"}}},
            {"is_jury", false}}}};
}

// One account, its cookies flagged the other way, is checked against
// `reply`: the check's verdict, the flag and the one entry all say whether
// it `passes`.
void ExpectCookieCheck(const fakes::WebReply& reply, bool passes) {
  Platform platform;
  platform.web().Answer(kNavPath, reply);
  Account pool({NamedAccount("1")}, platform.log());
  pool.SetCookiesActive("1", !passes);
  EXPECT_EQ(platform.VerifyCookies(pool), passes);
  EXPECT_EQ(pool.Find("1")->CookiesActive, passes);
  EXPECT_THAT(Outcomes(platform.Entries()),
              ElementsAre(passes ? Outcome("INFO", "登录验证成功", "1") : Outcome("ERROR", "cookies 验证失败", "1")));
}

// The check reads the answer's code alone: an account at the top level,
// whose answer says "--" for the experience of a next level, passes like
// one below it; a logged-out answer fails.
TEST(AccountChecks, TheLoginCheckIsDecidedByTheCodeAtEveryLevel) {
  struct Case {
    std::string name;
    json answer;
    bool passes;
  };
  for (const Case& c : std::vector<Case>{
           {"logged in at the top level", LoggedInNav(6, "--"), true},
           {"logged in at level 5", LoggedInNav(5, 28800), true},
           {"logged out",
            {{"code", -101}, {"message", "账号未登录"}, {"ttl", 1}, {"data", {{"isLogin", false}}}},
            false},
       }) {
    SCOPED_TRACE(c.name);
    ExpectCookieCheck(fakes::JsonReply(c.answer), c.passes);
  }
}

// LoggedInNav(5, 28800) with the value at `pointer` (a JSON pointer) set to
// `value`, as answered with `status`.
fakes::WebReply LoggedInWith(const std::string& pointer, json value, int status = 200) {
  json answer = LoggedInNav(5, 28800);
  answer[json::json_pointer(pointer)] = std::move(value);
  return fakes::JsonReply(answer, status);
}

// An answer of `content_type` with `body` at status 200.
fakes::WebReply Reply(std::string content_type, std::string body) {
  fakes::WebReply reply;
  reply.content_type = std::move(content_type);
  reply.body = std::move(body);
  return reply;
}

// The check decodes the answer's code alone: members it never reads pass in
// any type, at any depth, while the code itself, the body and the status
// are judged as strictly as before. An answer that gives no code says
// nothing about the login, whatever else it holds, and fails.
TEST(AccountChecks, TheCookieCheckDecodesOnlyTheCode) {
  struct Case {
    std::string name;
    fakes::WebReply reply;
    bool passes;
  };
  fakes::WebReply cut_short;
  cut_short.body = R"({"code":0,"data":{"isLogin":true)";
  for (const Case& c : std::vector<Case>{
           {"isLogin as the integer 1", LoggedInWith("/data/isLogin", 1), true},
           {"has_shop as the integer 0", LoggedInWith("/data/has_shop", 0), true},
           {"money as text", LoggedInWith("/data/money", "12.5"), true},
           {"vip.due_date as a float", LoggedInWith("/data/vip/due_date", 1.7e12), true},
           {"wallet as a list", LoggedInWith("/data/wallet", json::array({1, 2})), true},
           {"level_info as null", LoggedInWith("/data/level_info", nullptr), true},
           {"level_info as text", LoggedInWith("/data/level_info", "6"), true},
           {"data as null", LoggedInWith("/data", nullptr), true},
           {"the code's key in capitals, isLogin as 1", fakes::JsonReply({{"Code", 0}, {"data", {{"isLogin", 1}}}}),
            true},
           {"logged out, isLogin as 0 and money as text",
            fakes::JsonReply({{"code", -101}, {"data", {{"isLogin", 0}, {"money", "0"}}}}), false},
           {"a body cut short", cut_short, false},
           {"code as the text \"0\"", LoggedInWith("/code", "0"), false},
           {"code as 0.5", LoggedInWith("/code", 0.5), false},
           {"code as 0.0", LoggedInWith("/code", 0.0), false},
           {"a 412 page in HTML", fakes::HtmlReply("<html>412 Precondition Failed</html>", 412), false},
           {"a 503 whose body reads code 0", LoggedInWith("/data/isLogin", 1, 503), false},
           {"a 204 without a body", NoContent(), false},
           {"logged out without a code",
            fakes::JsonReply(json::object({{"message", "账号未登录"}, {"data", {{"isLogin", false}}}})), false},
           {"an empty object", fakes::JsonReply(json::object()), false},
           {"code as null", LoggedInWith("/code", nullptr), false},
           {"the document null", fakes::JsonReply(nullptr), false},
           {"a logged-in account's data without a code",
            fakes::JsonReply(json::object({{"data", LoggedInNav(5, 28800)["data"]}})), false},
           {"an XHTML page", Reply("application/xhtml+xml", R"(<?xml version="1.0" encoding="UTF-8"?>
<html xmlns="http://www.w3.org/1999/xhtml"><head><title>登录</title></head><body><p>isLogin</p></body></html>)"),
            false},
           {"an XML answer with code 0", Reply("application/xml", "<response><code>0</code></response>"), true},
           {"an XML answer with an empty code", Reply("application/xml", "<response><code/></response>"), false},
       }) {
    SCOPED_TRACE(c.name);
    ExpectCookieCheck(c.reply, c.passes);
  }
}

// A failed login check, whatever the reason, counts like code -101: only a
// decoded answer with code 0 passes. An answer that is not decoded (any
// status outside 2xx, and 204) reads as code 0 and still fails.
TEST(AccountChecks, AnUnusableAnswerFailsTheCookieCheck) {
  struct Case {
    std::string name;
    fakes::WebReply reply;
  };
  for (const Case& c : std::vector<Case>{
           {"a 503 page", fakes::HtmlReply("<html>busy</html>", 503)},
           {"the rate limit's 412, its body reading code 0", fakes::JsonReply({{"code", 0}}, 412)},
           {"a 204 without a body", NoContent()},
           {"a 200 page that is not JSON", fakes::HtmlReply("<html></html>", 200)},
           {"code given as text", fakes::JsonReply({{"code", "0"}})},
           {"too many redirects", Redirect(kNavPath)},
       }) {
    SCOPED_TRACE(c.name);
    Platform platform;
    platform.web().Answer(kNavPath, c.reply);
    Account pool({NamedAccount("1")}, platform.log());
    pool.SetCookiesActive("1", true);
    EXPECT_FALSE(platform.VerifyCookies(pool));
    EXPECT_FALSE(pool.Find("1")->CookiesActive);
    EXPECT_THAT(Outcomes(platform.Entries()), ElementsAre(Outcome("ERROR", "cookies 验证失败", "1")));
  }
}

// Texts from the account file that gRPC would refuse as call metadata (it
// would end the process) fail that account's check, and no call is made for
// it; the other accounts are checked as usual.
TEST(AccountChecks, MetadataThatGrpcWouldRefuseFailsThatAccountOnly) {
  struct Case {
    std::string name;
    void (*spoil)(config::Account&);
  };
  for (const Case& c : std::vector<Case>{
           {"a line break in the access key", [](config::Account& a) { a.AccessKey = "key\r\nx-injected: 1"; }},
           {"a byte of 0x80 or more in the browser id", [](config::Account& a) { a.Cookies.Buvid = "buvid\xc3\xa9"; }},
           {"a control character in the user id", [](config::Account& a) { a.Cookies.DedeUserID = "7\x01"; }},
       }) {
    SCOPED_TRACE(c.name);
    Platform platform;
    config::Account bad = NamedAccount("7");
    c.spoil(bad);
    const std::string bad_mid = bad.Cookies.DedeUserID;
    Account pool({bad, NamedAccount("8")}, platform.log());
    pool.SetAccessKeyActive(bad_mid, true);

    platform.VerifyAccessKey(pool);
    EXPECT_FALSE(pool.Find(bad_mid)->AccessKeyActive);
    EXPECT_TRUE(pool.Find("8")->AccessKeyActive);
    EXPECT_THAT(Outcomes(platform.Entries()), UnorderedElementsAre(Outcome("ERROR", "access_key 验证失败", bad_mid),
                                                                   Outcome("INFO", "access_key 验证成功", "8")));
    const std::vector<fakes::AppApiCall> calls = platform.app().CallsOf(fakes::kGetSessionsMethod);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].Metadata("x-bili-mid"), "8");
  }
}

// With no account there is nothing to check: no entry, no request, and no
// connection (an invalid target, which would be fatal, is never used).
TEST(AccountChecks, AnEmptyPoolChecksNothing) {
  Platform platform;
  bili::ConnectionOptions invalid;
  invalid.target = "no-port";
  Account empty({}, platform.log());
  EXPECT_FALSE(platform.VerifyCookies(empty));
  empty.VerifyAccessKey(invalid);
  EXPECT_TRUE(platform.Entries().empty());
  EXPECT_TRUE(platform.web().Requests().empty());
}

TEST(AccountChecks, AnAppApiConnectionThatCannotBeOpenedIsFatal) {
  testing_support::TempDir dir;
  const std::string log_path = dir.File("fatal.log");
  bili::ConnectionOptions invalid;
  invalid.target = "no-port";
  testing_support::ExpectFatal(
      dir.path(), "",
      [&] {
        logger::Logger log(log_path, true, true);
        Account pool({NamedAccount("1")}, &log);
        pool.VerifyAccessKey(invalid);
      },
      log_path, "invalid app-API target \"no-port\"");
}

}  // namespace
}  // namespace account
