// When the worker's jobs fire, through the worker binary: under libfaketime,
// the hourly account checks after its wall clock is set forward to just
// before a full hour while the worker runs, and at the local full hours that
// its log shows under zones whose full hours are not UTC's or that abseil
// reads otherwise than the C library; and the poll every second under a
// leap-second zone.

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/client/task/web_api.h"
#include "e2e/worker.h"
#include "fakes/task_server.h"
#include "fakes/web_server.h"
#include "proto/service/private/private_client.h"
#include "support/private_network.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr char kCookiesPassed[] = "登录验证成功";

// libfaketime's form of a clock that runs `to - now` seconds ahead of the
// real one ("+N", or "-N" behind it).
std::string OffsetFromNow(std::time_t to) {
  const long long offset = static_cast<long long>(to - std::time(nullptr));
  return (offset >= 0 ? "+" : "") + std::to_string(offset);
}

// The worker with one account whose cookies the fake web API finds logged
// in; the access-key check finds no app API and fails, which matters not
// here. Its clock is libfaketime's, moved through a file.
class CheckTimes : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PRIVATE_NETWORK();
    if (const std::string why = WhyNoFakeTime(); !why.empty()) GTEST_SKIP() << why;

    absl::StatusOr<WebApiAtItsHosts> web = StartWebApiAt({"api.bilibili.com"});
    ASSERT_TRUE(web.ok()) << web.status();
    web_ = std::move(web->server);
    web_->Answer(task_testing::kNavPath, fakes::JsonReply({{"code", 0}}));
    hosts_ = std::make_unique<PlatformHosts>(kAppHostEntry + web->hosts_entry, web->ca_pem);
    ASSERT_EQ(hosts_->error(), "");

    worker_.dir().Write("client.yaml", ConfigFor(server_.port()));
    worker_.dir().Write("cookies.json", json::array({AccountEntry("1")}).dump());
  }

  // Starts the worker with its clock at `fake_start` and the zone `tz` (no
  // TZ: /etc/localtime); the clock reads the file `faketime` of the working
  // folder again each second.
  void StartAt(std::time_t fake_start, const std::optional<std::string>& tz) {
    SetClockTo(fake_start);
    std::vector<std::string> env = {std::string("LD_PRELOAD=") + kFakeTimeLibrary,
                                    "FAKETIME_TIMESTAMP_FILE=" + worker_.dir().path() + "/faketime",
                                    "FAKETIME_CACHE_DURATION=1", "FAKETIME_DONT_FAKE_MONOTONIC=1"};
    if (tz) env.push_back("TZ=" + *tz);
    worker_.Start("", std::move(env));
    ASSERT_TRUE(server_.WaitForCalls(private_::kTaskReleaseMethod, 1, 10s)) << worker_.process().Stdout();
  }

  // Sets the worker's clock to `t`, as one step: the file is replaced whole.
  void SetClockTo(std::time_t t) {
    worker_.dir().Write("faketime.new", OffsetFromNow(t) + "\n");
    ASSERT_EQ(
        std::rename((worker_.dir().path() + "/faketime.new").c_str(), (worker_.dir().path() + "/faketime").c_str()), 0);
  }

  // The "ts" of the first passed cookie check, waiting at most `timeout`.
  std::string CheckedAt(std::chrono::milliseconds timeout) {
    std::optional<json> entry = worker_.WaitForEntry(kCookiesPassed, "INFO", timeout);
    if (!entry) return "no cookie check in " + std::to_string(timeout.count()) + " ms";
    return entry->value("ts", "");
  }

  std::unique_ptr<fakes::WebServer> web_;
  std::unique_ptr<PlatformHosts> hosts_;
  fakes::TaskServer server_;
  Worker worker_;
};

// "2024-05-01T11:00:00" of an entry's "ts", to the second.
std::string ToTheSecond(const std::string& ts) { return ts.substr(0, 19); }

std::string UtcText(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  return text;
}

TEST_F(CheckTimes, AWallClockSetForwardBringsTheChecksAtTheComingFullHour) {
  // Started five seconds past the current hour, whose checks have gone.
  const std::time_t now = std::time(nullptr);
  const std::time_t hour = now - now % 3600;
  ASSERT_NO_FATAL_FAILURE(StartAt(hour + 5, "UTC"));
  EXPECT_FALSE(worker_.WaitForEntry(kCookiesPassed, "", 1s)) << "the checks came before the step";

  // Three seconds before the next full hour: the checks come at it, not an
  // hour later.
  SetClockTo(hour + 3600 - 3);
  const std::string checked = CheckedAt(15s);
  const std::string want = UtcText(hour + 3600);
  EXPECT_TRUE(ToTheSecond(checked) == want || ToTheSecond(checked) == UtcText(hour + 3601))
      << checked << ", not at " << want << "\n"
      << worker_.process().Stdout();
}

// A zone in which the checks must come at the local full hours that the log
// shows.
struct ZoneCase {
  const char* name;
  std::optional<std::string> tz;  // nothing: /etc/localtime
  // The zone file bound over /etc/localtime for the worker, if any.
  std::optional<std::string> localtime;
  // How far the log's local time runs ahead of UTC, in seconds, and the
  // offset it writes.
  std::time_t ahead;
  const char* offset;
};

// Named by its name, in test output and in CTest's names of the cases.
void PrintTo(const ZoneCase& c, std::ostream* out) { *out << c.name; }

class CheckTimesInZone : public CheckTimes, public ::testing::WithParamInterface<ZoneCase> {};

TEST_P(CheckTimesInZone, TheChecksComeAtTheLocalFullHourThatTheLogShows) {
  const ZoneCase& c = GetParam();
  std::unique_ptr<testing_support::ScopedBindMount> localtime;
  if (c.localtime) {
    if (access("/etc/localtime", F_OK) != 0) GTEST_SKIP() << "this machine has no /etc/localtime";
    localtime = std::make_unique<testing_support::ScopedBindMount>(*c.localtime, "/etc/localtime");
    ASSERT_TRUE(localtime->mounted()) << localtime->error();
  }
  // Started eight seconds before the next local full hour.
  const std::time_t now = std::time(nullptr);
  const std::time_t local_hour = now - (now + c.ahead) % 3600 + 3600;
  ASSERT_NO_FATAL_FAILURE(StartAt(local_hour - 8, c.tz));

  const std::string checked = CheckedAt(20s);
  // The log writes local time with its offset: "2024-05-01T16:00:00.123+0530".
  ASSERT_GE(checked.size(), 19u) << checked;
  EXPECT_TRUE(checked.substr(14, 5) == "00:00" || checked.substr(14, 5) == "00:01") << checked << "\n"
                                                                                    << worker_.process().Stdout();
  EXPECT_TRUE(checked.ends_with(c.offset)) << checked;
}

INSTANTIATE_TEST_SUITE_P(Zones, CheckTimesInZone,
                         ::testing::Values(
                             // IST-5:30: a bare rule, whose full hours come at half past UTC's.
                             ZoneCase{"BareRuleWithAFractionalOffset", "IST-5:30", std::nullopt, 19800, "+0530"},
                             // Leap-second zone files, which the C library reads 27 s behind
                             // their offset, from TZ and as the system's zone.
                             ZoneCase{"LeapSecondZone", "right/Asia/Kolkata", std::nullopt, 19800 - 27, "+0530"},
                             ZoneCase{"LeapSecondZoneAsTheSystemsZone", std::nullopt,
                                      "/usr/share/zoneinfo/right/Asia/Kolkata", 19800 - 27, "+0530"},
                             // Names that the C library opens no zone file for, and so reads as
                             // UTC, where abseil would read +05:30.
                             ZoneCase{"FixedOffsetName", "Fixed/UTC+05:30:00", std::nullopt, 0, "Z"},
                             ZoneCase{"FileName", "file:Asia/Kolkata", std::nullopt, 0, "Z"},
                             ZoneCase{"FilePath", "file:/usr/share/zoneinfo/Asia/Kolkata", std::nullopt, 0, "Z"}),
                         [](const ::testing::TestParamInfo<ZoneCase>& info) { return std::string(info.param.name); });

TEST(PollTimes, ALeapSecondZonePollsEverySecond) {
  // The C library reads right/UTC 27 s behind UTC: each of its local
  // seconds still comes once a second.
  REQUIRE_PRIVATE_NETWORK();
  fakes::TaskServer server;
  Worker worker;
  worker.dir().Write("client.yaml", ConfigFor(server.port()));
  worker.dir().Write("cookies.json", "[]");
  worker.Start("", {"TZ=right/UTC"});
  ASSERT_TRUE(server.WaitForCalls(private_::kTaskReleaseMethod, 1, 10s)) << worker.process().Stdout();
  const auto first = std::chrono::steady_clock::now();
  EXPECT_TRUE(server.WaitForCalls(private_::kTaskReleaseMethod, 5, 10s)) << worker.process().Stdout();
  EXPECT_LT(std::chrono::steady_clock::now() - first, 6s) << "four more polls, a second apart";
}

}  // namespace
}  // namespace e2e
