// The hourly account checks through the worker binary, started a few seconds
// before a full hour under libfaketime: the checks reach the fake web API and
// the fake app API at the platform's host names (a private hosts file, and
// the fakes' CAs as the system trust store, bind-mounted inside this test's
// private mount namespace), and the poll and the collectors follow their
// outcome.

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/client/task/web_api.h"
#include "e2e/worker.h"
#include "fakes/app_api.h"
#include "fakes/task_server.h"
#include "fakes/web_server.h"
#include "proto/service/private/private_client.h"
#include "support/accounts.h"
#include "support/private_network.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

using task_testing::kFanRecentPath;
using task_testing::kNavPath;
using testing_support::MidOf;

// The Cookie header of AccountEntry(mid)'s cookies.
std::string CookieHeader(const std::string& mid) {
  return "SESSDATA=sess-" + mid + ",1712345678,ab12c*21; bili_jct=jct-" + mid + "; DedeUserID=" + mid +
         "; DedeUserID__ckMd5=md5-" + mid + "; sid=sid-" + mid + "; Buvid=buvid-" + mid;
}

std::vector<std::string> Secrets(const std::string& mid) {
  return {"sess-" + mid, "jct-" + mid, "md5-" + mid, "sid-" + mid, "key-" + mid, "refresh-" + mid};
}

std::map<std::string, int64_t> Capacities(const private_::TaskReleaseReq& request) {
  return {request.max_count().begin(), request.max_count().end()};
}

// The six outcomes, logged at the full hour with the user id as their only
// field; each access key checked once.
void ExpectEachCheckLoggedAtTheFullHour(Worker& worker, const fakes::AppApi& app) {
  ASSERT_TRUE(testing_support::WaitUntil(
      [&] {
        std::set<std::string> checked;
        for (const json& e : worker.StdoutEntries()) {
          const std::string msg = e.value("msg", "");
          if (msg.find("验证") != std::string::npos) checked.insert(msg + " " + e.value("mid", ""));
        }
        return checked.size() == 6;
      },
      20s))
      << worker.process().Stdout();
  // Message and mid -> level and the minute of the hour it was written in
  // ("ts" reads 2024-05-01T11:00:00.123Z).
  std::map<std::string, std::string> outcomes;
  for (const json& e : worker.StdoutEntries()) {
    const std::string msg = e.value("msg", "");
    if (msg.find("验证") == std::string::npos) continue;
    EXPECT_EQ(e.size(), 5u) << "level, ts, caller, msg and mid alone: " << e.dump();
    outcomes[msg + " " + e.value("mid", "")] = e.value("level", "") + " :" + e.value("ts", "").substr(14, 2);
  }
  EXPECT_EQ(outcomes, (std::map<std::string, std::string>{{"登录验证成功 1", "INFO :00"},
                                                          {"cookies 验证失败 2", "ERROR :00"},
                                                          {"登录验证成功 3", "INFO :00"},
                                                          {"access_key 验证成功 1", "INFO :00"},
                                                          {"access_key 验证成功 2", "INFO :00"},
                                                          {"access_key 验证失败 3", "ERROR :00"}}));
  EXPECT_EQ(app.CallsOf(fakes::kGetSessionsMethod).size(), 3u);
}

// The first poll asked for no cookie-dependent task and no space-dynamic
// one; a poll after the checks asks for the configured counts and for one
// space-dynamic task per verified access key.
void ExpectThePollToFollowTheChecks(Worker& worker, const fakes::TaskServer& server) {
  const std::map<std::string, int64_t> after = {
      {"new_rank", 1},         {"old_rank", 2},       {"grab_list", 3},    {"regular_rank", 4},
      {"dynamic_reply", 0},    {"small_activity", 6}, {"big_activity", 7}, {"collection_holder_rank", 0},
      {"collection_owner", 0}, {"dan_mu", 0},         {"space_dynamic", 2}};
  ASSERT_TRUE(testing_support::WaitUntil(
      [&] { return !server.Releases().empty() && Capacities(server.Releases().back()) == after; }, 5s))
      << worker.process().Stdout();
  std::map<std::string, int64_t> first = Capacities(server.Releases().front());
  for (const char* gated :
       {"new_rank", "old_rank", "regular_rank", "small_activity", "big_activity", "space_dynamic"}) {
    ASSERT_TRUE(first.contains(gated)) << gated;
    EXPECT_EQ(first.at(gated), 0) << gated;
  }
}

// A task that calls the web API with cookies, started after the checks,
// acts as a cookie-verified account.
void ExpectACookieTaskToActAsAVerifiedAccount(Worker& worker, fakes::TaskServer& server, const fakes::WebServer& web) {
  private_::TaskStyle task;
  task.set_task_id("old-1");
  task.mutable_old_rank_task()->set_item_id(88);
  task.mutable_old_rank_task()->set_name("spring");
  server.SetTasks({task});
  ASSERT_TRUE(server.WaitForCalls(private_::kResultUploadMethod, 1, 10s)) << worker.process().Stdout();
  server.SetTasks({});
  const std::vector<fakes::WebRequest> ranks = web.RequestsTo(kFanRecentPath);
  ASSERT_FALSE(ranks.empty());
  for (const fakes::WebRequest& r : ranks) {
    const std::string cookies = r.Header("Cookie");
    EXPECT_TRUE(cookies == CookieHeader("1") || cookies == CookieHeader("3")) << cookies;
  }
}

// The worker still runs, and no secret of an account is in its output or
// its log file.
void ExpectTheWorkerRunningAndNoSecretLogged(Worker& worker) {
  EXPECT_TRUE(worker.process().Running());
  const std::string logged = worker.process().Stdout() + worker.dir().Read("log/client.log");
  for (const char* mid : {"1", "2", "3"}) {
    for (const std::string& secret : Secrets(mid)) EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
  }
}

// One run of the worker with three accounts, started eight seconds before a
// full hour and up to its first poll: "1" passes both checks, "2" only the
// access-key check, "3" only the cookie check. The checks of the run are the
// functions above, called in turn from one test: each case of the binary
// runs in a process of its own, so a test per check would wait for the full
// hour once per check.
class AccountChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PRIVATE_NETWORK();
    if (const std::string why = WhyNoFakeTime(); !why.empty()) GTEST_SKIP() << why;

    app_ = std::make_unique<fakes::AppApi>(AtTheAppHost());
    ASSERT_TRUE(app_->started()) << app_->error();
    app_->SetGetSessionsHandler([](const fakes::AppApiCall& call, fakes::im::RspSessions*) {
      const std::string auth = call.Metadata("authorization").value_or("");
      if (auth == "identify_v1 key-1" || auth == "identify_v1 key-2") return grpc::Status::OK;
      return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "invalid access key");
    });

    absl::StatusOr<WebApiAtItsHosts> web = StartWebApiAt({"api.bilibili.com"});
    ASSERT_TRUE(web.ok()) << web.status();
    web_ = std::move(web->server);
    web_->Route(kNavPath, [](const fakes::WebRequest& r) {
      const std::string mid = MidOf(r.Header("Cookie"));
      const bool logged_in = r.Header("Cookie") == CookieHeader(mid) && (mid == "1" || mid == "3");
      return fakes::JsonReply({{"code", logged_in ? 0 : -101}});
    });
    web_->Answer(kFanRecentPath, fakes::JsonReply({{"code", 0}, {"data", {{"rank", json::array()}}}}));

    hosts_ = std::make_unique<PlatformHosts>(kAppHostEntry + web->hosts_entry, app_->ca_pem() + web->ca_pem);
    ASSERT_EQ(hosts_->error(), "");

    worker_.dir().Write("client.yaml",
                        ConfigFor(server_.port(), "w1", "tok",
                                  "    new_rank: 1\n    old_rank: 2\n    grab_list: 3\n    regular_task: 4\n"
                                  "    small_activity: 6\n    big_activity: 7\n    space_dynamic: 11\n"));
    worker_.dir().Write("cookies.json", json::array({AccountEntry("1"), AccountEntry("2"), AccountEntry("3")}).dump());
    worker_.Start("", EightSecondsBeforeTheHour());

    // The checks run at the full hour, a few seconds after the start.
    ASSERT_TRUE(server_.WaitForCalls(private_::kTaskReleaseMethod, 1, 10s)) << worker_.process().Stdout();
  }

  std::unique_ptr<fakes::AppApi> app_;
  std::unique_ptr<fakes::WebServer> web_;
  std::unique_ptr<PlatformHosts> hosts_;
  fakes::TaskServer server_;
  Worker worker_;
};

TEST_F(AccountChecks, TheFirstFullHourVerifiesTheAccountsAndTheWorkerFollows) {
  ASSERT_NO_FATAL_FAILURE(ExpectEachCheckLoggedAtTheFullHour(worker_, *app_));
  ASSERT_NO_FATAL_FAILURE(ExpectThePollToFollowTheChecks(worker_, server_));
  ASSERT_NO_FATAL_FAILURE(ExpectACookieTaskToActAsAVerifiedAccount(worker_, server_, *web_));
  ExpectTheWorkerRunningAndNoSecretLogged(worker_);
}

}  // namespace
}  // namespace e2e
