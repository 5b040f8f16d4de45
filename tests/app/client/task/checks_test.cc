// The hourly account checks as the task engine's scheduler runs them, on a
// clock that the test moves, against the fake web API and the fake app API;
// and what the poll and the web-API client do with their outcome.
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "absl/base/thread_annotations.h"
#include "absl/cleanup/cleanup.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "app/client/config/request_options.h"
#include "app/client/task/app_api_options.h"
#include "app/client/task/engine.h"
#include "app/client/task/web_api.h"
#include "fakes/app_api.h"
#include "module/scheduler/manual_clock.h"
#include "support/accounts.h"
#include "support/process.h"
#include "support/utc.h"

namespace {

using namespace std::chrono_literals;
using scheduler::TimePoint;
using task_testing::JsonReply;
using task_testing::kNavPath;
using testing_support::CookieHeader;
using testing_support::MidOf;
using testing_support::NamedAccount;

constexpr char kEmptyCookies[] = "SESSDATA=; bili_jct=; DedeUserID=; DedeUserID__ckMd5=; sid=; Buvid=";
constexpr auto kBound = 10s;  // upper bound of every wait

// The scheduler reads its expressions in local time and the tests give UTC
// times.
const bool kUtc = testing_support::SetUtc();

constexpr auto& At = testing_support::UtcOnMay1st2024;

// A task engine whose web-API client, login checks and app-API connections
// reach the fakes, and whose scheduler runs on a clock the test moves. The
// login check passes for the user ids in `logged_in` (until SetLoggedIn
// changes them) and the access-key check for those in `valid_keys`.
class Bench {
 public:
  Bench(std::vector<config::Account> accounts, std::set<std::string> logged_in, std::set<std::string> valid_keys,
        config::Threads threads = {})
      : logged_in_(std::move(logged_in)),
        engine_(threads, std::move(accounts), web_.request(), {}, AppApiConnection()) {
    // As at start-up: nothing is verified yet, so the empty account.
    web_.request()->UpdateCookies(request::ClientAccountOf(engine_.pool().RandomCookies()));
    web_.server().Route(kNavPath, [this](const fakes::WebRequest& r) {
      absl::MutexLock lock(&mu_);
      const bool in = logged_in_.count(MidOf(r.Header("Cookie"))) > 0;
      return JsonReply({{"code", in ? 0 : -101}});
    });
    web_.server().Answer(task_testing::kFanRecentPath, JsonReply({{"code", 0}}));
    app_.SetGetSessionsHandler([valid_keys](const fakes::AppApiCall& call, fakes::im::RspSessions*) {
      const bool valid = valid_keys.count(call.Metadata("x-bili-mid").value_or("")) > 0;
      return valid ? grpc::Status::OK : grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "invalid key");
    });
  }

  // Starts the scheduler with the clock at `t`.
  void StartAt(TimePoint t) {
    clock_.Set(t);
    ASSERT_TRUE(engine_.peer().Start(clock_).ok());
    ASSERT_TRUE(clock_.AwaitSleeper());
  }
  // Lets time pass until the clock reads `t`, and waits until the firings
  // it caused are over.
  void RunTo(TimePoint t) {
    MoveTo(t);
    ASSERT_TRUE(engine_.peer().WaitForJobs(kBound));
  }
  // Lets time pass until the clock reads `t`, without waiting for the
  // firings.
  void MoveTo(TimePoint t) {
    clock_.AdvanceTo(t);
    ASSERT_TRUE(clock_.AwaitSleeper());
  }

  // The user ids whose login checks pass from now on.
  void SetLoggedIn(std::set<std::string> logged_in) {
    absl::MutexLock lock(&mu_);
    logged_in_ = std::move(logged_in);
  }

  task_testing::WebApi& web() { return web_; }
  fakes::AppApi& app() { return app_; }
  task_testing::Engine& engine() { return engine_; }

  std::map<std::string, int64_t> LastCapacities() {
    const std::vector<private_::TaskReleaseReq> releases = engine_.server().Releases();
    if (releases.empty()) return {};
    return {releases.back().max_count().begin(), releases.back().max_count().end()};
  }
  // The cookies that the web-API client sends now.
  std::string ClientCookies() {
    web_.server().ClearRequests();
    web_.FanRecent(1);
    const std::vector<fakes::WebRequest> sent = web_.server().RequestsTo(task_testing::kFanRecentPath);
    return sent.size() == 1 ? sent[0].Header("Cookie") : "<" + std::to_string(sent.size()) + " requests>";
  }

 private:
  bili::ConnectionOptions AppApiConnection() const {
    EXPECT_TRUE(app_.started()) << app_.error();
    return task_testing::AppApiConnection(app_);
  }

  // Read by the web fake's threads, so declared before it.
  absl::Mutex mu_;
  std::set<std::string> logged_in_ ABSL_GUARDED_BY(mu_);
  task_testing::WebApi web_;
  fakes::AppApi app_;
  scheduler::ManualClock clock_{At(0, 0, 0)};
  task_testing::Engine engine_;
};

TEST(HourlyChecks, RunSideBySideAtTheTopOfTheHourAndThePollFollowsThem) {
  config::Threads threads;
  threads.NewRank = 1;
  threads.OldRank = 2;
  threads.GrabList = 3;
  threads.RegularTask = 4;
  threads.SmallActivity = 6;
  threads.BigActivity = 7;
  threads.SpaceDynamic = 11;  // not used: the pool decides
  Bench bench({NamedAccount("1"), NamedAccount("2"), NamedAccount("3")}, /*logged_in=*/{"1"},
              /*valid_keys=*/{"1", "2"}, threads);
  bench.StartAt(At(10, 59, 58));

  bench.RunTo(At(10, 59, 59));
  EXPECT_TRUE(bench.web().server().RequestsTo(kNavPath).empty());
  EXPECT_TRUE(bench.app().CallsOf(fakes::kGetSessionsMethod).empty());
  const std::map<std::string, int64_t> before = bench.LastCapacities();
  for (const char* gated :
       {"new_rank", "old_rank", "regular_rank", "small_activity", "big_activity", "space_dynamic"}) {
    EXPECT_EQ(before.at(gated), 0) << gated;
  }

  bench.RunTo(At(11, 0, 0));
  EXPECT_EQ(bench.web().server().RequestsTo(kNavPath).size(), 3u);
  // One new connection per account, none shared with the engine's own
  // app-API connections, which are open to the same host.
  std::set<std::string> peers;
  for (const fakes::AppApiCall& call : bench.app().CallsOf(fakes::kGetSessionsMethod)) peers.insert(call.peer);
  EXPECT_EQ(peers.size(), 3u);
  EXPECT_EQ(bench.app().CallsOf(fakes::kGetSessionsMethod).size(), 3u);

  bench.RunTo(At(11, 0, 1));
  EXPECT_EQ(bench.LastCapacities(), (std::map<std::string, int64_t>{{"new_rank", 1},
                                                                    {"old_rank", 2},
                                                                    {"grab_list", 3},
                                                                    {"regular_rank", 4},
                                                                    {"dynamic_reply", 0},
                                                                    {"small_activity", 6},
                                                                    {"big_activity", 7},
                                                                    {"collection_holder_rank", 0},
                                                                    {"collection_owner", 0},
                                                                    {"dan_mu", 0},
                                                                    {"space_dynamic", 2}}));
  auto [reserved, ok] = bench.engine().pool().ApplyDynSpaceAccount();
  ASSERT_TRUE(ok);
  EXPECT_TRUE(reserved->Cookies.DedeUserID == "1" || reserved->Cookies.DedeUserID == "2");
  // The web-API client, given the empty account at start, now acts as the
  // verified one.
  EXPECT_EQ(bench.ClientCookies(), CookieHeader("1"));
}

// Which account the web-API client holds after the hourly cookie check.
TEST(HourlyChecks, TheCookieJobSettlesTheWebClientsAccount) {
  struct Case {
    std::string name;
    std::set<std::string> logged_in;
    std::optional<std::string> held;  // the client's account before; none: the empty account
    std::string want;                 // the cookies the client sends after
  };
  for (const Case& c : std::vector<Case>{
           {"none passes: the empty account", {}, std::nullopt, kEmptyCookies},
           {"none passes: the account held is replaced by the empty one", {}, "1", kEmptyCookies},
           {"one passes: the empty account is replaced by it", {"2"}, std::nullopt, CookieHeader("2")},
           {"both pass: the account held is kept", {"1", "2"}, "1", CookieHeader("1")},
       }) {
    SCOPED_TRACE(c.name);
    Bench bench({NamedAccount("1"), NamedAccount("2")}, c.logged_in, {});
    if (c.held) {
      bench.web().request()->UpdateCookies(request::ClientAccountOf(*bench.engine().pool().Find(*c.held)->User));
    }
    bench.StartAt(At(10, 59, 59));
    bench.RunTo(At(11, 0, 0));
    EXPECT_EQ(bench.ClientCookies(), c.want);
    if (c.held && !c.logged_in.empty()) {
      // Kept, not picked again.
      for (const char* mid : {"1", "2"}) EXPECT_FALSE(bench.engine().pool().Find(mid)->RequestUsing) << mid;
    }
  }
}

// The web-API client across two hourly checks: the account the job gave it
// stays while it passes, and is replaced once it fails while another passes.
TEST(HourlyChecks, TheWebClientFollowsItsAccountAcrossChecks) {
  struct Case {
    std::string name;
    std::set<std::string> second;  // logged in at the second check
    std::string want;              // the cookies the client sends after it
  };
  for (const Case& c : std::vector<Case>{
           {"the account held fails while another passes: the other", {"2"}, CookieHeader("2")},
           {"the account held passes again beside the others: kept", {"1", "2", "3", "4"}, CookieHeader("1")},
       }) {
    SCOPED_TRACE(c.name);
    Bench bench({NamedAccount("1"), NamedAccount("2"), NamedAccount("3"), NamedAccount("4")},
                /*logged_in=*/{"1"}, {});
    bench.StartAt(At(10, 59, 59));
    bench.RunTo(At(11, 0, 0));
    ASSERT_EQ(bench.ClientCookies(), CookieHeader("1"));

    bench.SetLoggedIn(c.second);
    bench.RunTo(At(12, 0, 0));
    EXPECT_EQ(bench.ClientCookies(), c.want);
    // Kept, not picked again: none of the others was handed out.
    if (c.want == CookieHeader("1")) {
      for (const char* mid : {"2", "3", "4"}) EXPECT_FALSE(bench.engine().pool().Find(mid)->RequestUsing) << mid;
    }
  }
}

TEST(HourlyChecks, ACheckStillRunningAtTheNextHourIsNotStartedAgain) {
  Bench bench({NamedAccount("1")}, {"1"}, {"1"});
  auto gate = std::make_shared<absl::Notification>();
  bench.app().SetGetSessionsHandler([gate](const fakes::AppApiCall&, fakes::im::RspSessions*) {
    gate->WaitForNotificationWithTimeout(absl::Seconds(10));
    return grpc::Status::OK;
  });
  absl::Cleanup release = [gate] {
    if (!gate->HasBeenNotified()) gate->Notify();
  };
  auto passed_cookie_checks = [&] { return bench.engine().EntriesWith("登录验证成功").size(); };

  bench.StartAt(At(10, 59, 59));
  bench.MoveTo(At(11, 0, 0));
  ASSERT_TRUE(bench.app().WaitForCalls(fakes::kGetSessionsMethod, 1, kBound));
  ASSERT_TRUE(testing_support::WaitUntil([&] { return passed_cookie_checks() == 1; }, kBound));
  // The cookie check goes on a moment after its entry; once it is over, only
  // the access-key check runs.
  ASSERT_TRUE(testing_support::WaitUntil([&] { return bench.engine().peer().RunningJobs() == 1; }, kBound));

  // The access-key check still waits for its answer: at 12:00 only the
  // cookie check runs again.
  bench.MoveTo(At(12, 0, 0));
  ASSERT_TRUE(testing_support::WaitUntil([&] { return passed_cookie_checks() == 2; }, kBound));
  gate->Notify();
  ASSERT_TRUE(bench.engine().peer().WaitForJobs(kBound));
  EXPECT_EQ(bench.app().CallsOf(fakes::kGetSessionsMethod).size(), 1u);
  EXPECT_EQ(bench.engine().EntriesWith("access_key 验证成功").size(), 1u);

  // The dropped firing is not made up later; the next hour checks again.
  bench.RunTo(At(12, 0, 1));
  EXPECT_EQ(bench.app().CallsOf(fakes::kGetSessionsMethod).size(), 1u);
  bench.RunTo(At(13, 0, 0));
  EXPECT_EQ(bench.app().CallsOf(fakes::kGetSessionsMethod).size(), 2u);
}

}  // namespace
