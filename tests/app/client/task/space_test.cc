// The space dynamic collector against the fake app API over real TLS gRPC
// and the fake web API over HTTPS, uploading to the in-process fake task
// server.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/util/time_util.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "app/client/task/app_api_options.h"
#include "app/client/task/clock_steps.h"
#include "app/client/task/engine.h"
#include "app/client/task/task.h"
#include "fakes/app_api.h"
#include "fakes/task_server.h"
#include "proto/bilibili/app/dynamic/dynamic/dynamic.pb.h"
#include "proto/support/timestamp.h"
#include "support/process.h"
#include "web_api.h"

namespace task {
namespace {

using namespace std::chrono_literals;
namespace dynamic = fakes::dynamic;
using fakes::DynSpacePage;
using task_testing::ComesExactlyAfter;
using task_testing::JsonReply;
using task_testing::NanosOf;
using task_testing::Sequence;
using testing_support::ManualLoopClock;

constexpr char kUserId[] = "42";
constexpr char kAccessKey[] = "k3y";
constexpr char kFeedSpacePath[] = "/dynamic_svr/v1/dynamic_svr/space_history";
constexpr char kDetailPath[] = "/x/polymer/web-dynamic/v1/detail";
constexpr int64_t kSpaceMid = 7;

// A task engine whose dynamic-feed client reaches the fake app API, whose
// web client reaches the fake web API and whose uploads reach the fake task
// server (made with `server`); its pool holds one access-key-verified
// account. Pages tick every 20 ms, on `loop_clock` (which must outlive the
// bench).
class Bench {
 public:
  explicit Bench(fakes::TaskServer::Options server = {}, loop::Clock& loop_clock = loop::SystemClock())
      : engine_({}, {Account()}, web_.request(), std::move(server), task_testing::AppApiConnection(api_), loop_clock) {
    EXPECT_TRUE(api_.started()) << api_.error();
    engine_.pool().SetAccessKeyActive(kUserId, true);
    engine_.peer().timing().space_tick = 20ms;
    engine_.peer().timing().space_account_retry = 5ms;
    engine_.peer().timing().upload_retry = 50ms;
    // Unless a test says otherwise the web API has nothing to give.
    web_.server().Answer(kFeedSpacePath, JsonReply({{"code", -1}}));
  }

  fakes::AppApi& api() { return api_; }
  fakes::WebServer& web() { return web_.server(); }
  fakes::TaskServer& server() { return engine_.server(); }
  account::Account& pool() { return engine_.pool(); }
  Task& task() { return engine_.task(); }
  task::TaskTestPeer peer() { return engine_.peer(); }

  // Runs the collector as task `id` to its end and returns the records it
  // uploaded.
  std::vector<private_::SpaceDynamic> Run(const std::string& id = "s1") {
    peer().processingTask().InsertIfAbsent(id);
    private_::SpaceDynamicTask record;
    record.set_mid(kSpaceMid);
    RunTask(task().execSpaceDynamicTask(id, record));
    return UploadOf(id);
  }
  // Runs a collector or upload of the engine to its end.
  void RunTask(loop::Awaitable<void> task) { engine_.Run(std::move(task)); }
  // Starts the collector as task `id` and returns at once; the notification
  // comes as it ends (null: the loop refused it).
  std::shared_ptr<absl::Notification> Start(const std::string& id) {
    peer().processingTask().InsertIfAbsent(id);
    private_::SpaceDynamicTask record;
    record.set_mid(kSpaceMid);
    return task_testing::StartOnLoop(peer().loop(), task().execSpaceDynamicTask(id, record));
  }
  // The tries to reserve an account so far.
  size_t Tries() const { return EntriesWith("尝试从账号池中获取账号").size(); }

  std::vector<private_::SpaceDynamic> UploadOf(const std::string& id) {
    for (const private_::ResultUploadReq& upload : server().Uploads()) {
      if (upload.result_style().task_id() != id) continue;
      EXPECT_EQ(upload.result_style().task_type(), "space_dynamic");
      const auto& posts = upload.result_style().space_dynamic_result().space_dynamic();
      return {posts.begin(), posts.end()};
    }
    ADD_FAILURE() << "no upload of " << id;
    return {};
  }

  std::vector<nlohmann::json> EntriesWith(const std::string& msg) const { return engine_.EntriesWith(msg); }
  // The entries that carry the field `key`.
  std::vector<nlohmann::json> EntriesWithKey(const std::string& key) const {
    std::vector<nlohmann::json> found;
    for (nlohmann::json& entry : engine_.Entries()) {
      if (entry.contains(key)) found.push_back(std::move(entry));
    }
    return found;
  }

 private:
  // The pool's one account.
  static config::Account Account() {
    config::Account account;
    account.AccessKey = kAccessKey;
    account.Cookies.DedeUserID = kUserId;
    account.Cookies.Buvid = "XYbuvid";
    return account;
  }

  task_testing::WebApi web_;
  fakes::AppApi api_;
  task_testing::Engine engine_;
};

fakes::DynSpaceAnswer Failure() { return {grpc::Status(grpc::StatusCode::UNAVAILABLE, "space down"), {}}; }

// An item of an app-API page of a type in the initial table (no look-up).
dynamic::DynamicItem Item(const std::string& id, const std::string& text = "", int64_t dyn_type = 8) {
  dynamic::DynamicItem item;
  item.mutable_extend()->set_dyn_id_str(id);
  item.mutable_extend()->set_business_id("5" + id);
  item.mutable_extend()->set_dyn_type(dyn_type);
  if (!text.empty()) item.add_modules()->mutable_module_desc()->add_desc()->set_orig_text(text);
  return item;
}

nlohmann::json WebItem(const std::string& id_str, const std::string& text = "w", int64_t comment_type = 11) {
  return {{"id_str", id_str},
          {"basic", {{"comment_type", comment_type}}},
          {"modules", {{"module_author", {{"name", "web-up"}}}, {"module_dynamic", {{"desc", {{"text", text}}}}}}}};
}

fakes::WebReply WebPage(std::vector<nlohmann::json> items) {
  return JsonReply({{"code", 0}, {"data", {{"items", items}}}});
}

TEST(SpaceDynamic, FourFailedCallsEndTheTaskEvenWhenEveryFallbackWorks) {
  Bench bench;
  bench.web().Route(kFeedSpacePath, Sequence({WebPage({WebItem("101")}), WebPage({WebItem("102")}),
                                              WebPage({WebItem("103")}), WebPage({WebItem("104")})},
                                             WebPage({WebItem("199")})));
  bench.api().SetDynSpacePages({Failure(), Failure(), Failure(), Failure(), DynSpacePage({Item("1")}, false)});

  std::vector<private_::SpaceDynamic> posts = bench.Run();

  // Each fallback's records are kept, and each next call starts from the
  // last web id with the same page number.
  ASSERT_EQ(posts.size(), 4u);
  for (const auto& post : posts) EXPECT_EQ(post.oid(), post.opus_id());
  // Each fallback page came at a tick of its own.
  for (size_t i = 1; i < posts.size(); ++i) EXPECT_LT(posts[i - 1].time(), posts[i].time()) << i;
  std::vector<dynamic::DynSpaceReq> calls = bench.api().DynSpaceRequests();
  ASSERT_EQ(calls.size(), 4u);
  const std::vector<std::string> offsets = {"", "101", "102", "103"};
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].history_offset(), offsets[i]);
    EXPECT_EQ(calls[i].page(), 1);
    EXPECT_EQ(calls[i].host_uid(), kSpaceMid);
    EXPECT_EQ(calls[i].player_args().qn(), 32);
    EXPECT_EQ(calls[i].player_args().fnval(), 976);
    EXPECT_EQ(calls[i].local_time(), 8);
    EXPECT_EQ(calls[i].from(), "space");
  }
  std::vector<fakes::WebRequest> web_calls = bench.web().RequestsTo(kFeedSpacePath);
  ASSERT_EQ(web_calls.size(), 4u);
  for (size_t i = 0; i < web_calls.size(); ++i) {
    EXPECT_EQ(web_calls[i].Query("offset"), offsets[i]);
    EXPECT_EQ(web_calls[i].Query("host_mid"), "7");
  }
  std::vector<nlohmann::json> errors = bench.EntriesWithKey("error_count");
  ASSERT_EQ(errors.size(), 4u);
  for (size_t i = 0; i < errors.size(); ++i) {
    EXPECT_EQ(errors[i]["level"], "ERROR");
    EXPECT_NE(errors[i]["msg"].get<std::string>().find("space down"), std::string::npos) << errors[i];
    EXPECT_EQ(errors[i]["mid"], kSpaceMid);
    EXPECT_EQ(errors[i]["history_offset"], offsets[i]);
    EXPECT_EQ(errors[i]["error_count"], static_cast<int64_t>(i));
  }
  // The account is released whatever ended the paging.
  EXPECT_FALSE(bench.pool().Find(kUserId)->DynSpaceUsing);
}

TEST(SpaceDynamic, OnlyASuccessfulAppCallResetsTheCountAndTheLastPageEndsIt) {
  Bench bench;
  bench.api().SetDynSpacePages({Failure(), Failure(), Failure(), DynSpacePage({Item("11"), Item("12")}, true, "next"),
                                Failure(), Failure(), Failure(), DynSpacePage({Item("13")}, false, "never")});

  std::vector<private_::SpaceDynamic> posts = bench.Run();

  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(posts[2].opus_id(), 13);  // the last page's records are kept
  // The records of a page carry the time of its tick.
  EXPECT_EQ(posts[0].time(), posts[1].time());
  EXPECT_LT(posts[1].time(), posts[2].time());
  std::vector<dynamic::DynSpaceReq> calls = bench.api().DynSpaceRequests();
  ASSERT_EQ(calls.size(), 8u);
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].page(), i < 4 ? 1 : 2) << i;
    EXPECT_EQ(calls[i].history_offset(), i < 4 ? "" : "next") << i;
  }
  // One page line, for the page with more; none for the last.
  std::vector<nlohmann::json> pages = bench.EntriesWith("抓取到动态");
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0]["level"], "INFO");
  EXPECT_EQ(pages[0]["mid"], kSpaceMid);
  EXPECT_EQ(pages[0]["history_offset"], "12");
  EXPECT_EQ(pages[0]["count"], 2);
  EXPECT_EQ(pages[0]["error_count"], 3);
  EXPECT_FALSE(bench.pool().Find(kUserId)->DynSpaceUsing);
}

TEST(SpaceDynamic, AFailedFallbackKeepsTheOffsetAndIsLogged) {
  Bench bench;
  // Refused by status, then by code; the third works.
  bench.web().Route(kFeedSpacePath,
                    Sequence({JsonReply({{"code", 0}}, 412), JsonReply({{"code", -352}})}, WebPage({WebItem("301")})));
  bench.api().SetDynSpacePages({Failure(), Failure(), Failure(), DynSpacePage({Item("1")}, false)});

  std::vector<private_::SpaceDynamic> posts = bench.Run();

  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].opus_id(), 301);
  EXPECT_EQ(posts[1].opus_id(), 1);
  std::vector<dynamic::DynSpaceReq> calls = bench.api().DynSpaceRequests();
  ASSERT_EQ(calls.size(), 4u);
  const std::vector<std::string> offsets = {"", "", "", "301"};
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].history_offset(), offsets[i]) << i;
    EXPECT_EQ(calls[i].page(), 1) << i;
  }
  std::vector<nlohmann::json> refused = bench.EntriesWith("请求失败");
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused[0]["level"], "ERROR");
  EXPECT_EQ(nlohmann::json::parse(refused[0]["response"].get<std::string>()), nlohmann::json({{"code", 0}}));
  EXPECT_EQ(nlohmann::json::parse(refused[1]["response"].get<std::string>())["code"], -352);
}

TEST(SpaceDynamic, EveryCallCarriesTheReservedAccount) {
  Bench bench;
  bench.api().SetDynSpacePages({Failure(), DynSpacePage({Item("1")}, false)});
  bench.Run();
  std::vector<fakes::AppApiCall> calls = bench.api().Calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const fakes::AppApiCall& call : calls) {
    EXPECT_EQ(call.Metadata("x-bili-mid"), kUserId);
    EXPECT_EQ(call.Metadata("authorization"), std::string("identify_v1 ") + kAccessKey);
  }
  ASSERT_EQ(bench.EntriesWith("开始抓取用户动态").size(), 1u);
  EXPECT_EQ(bench.EntriesWith("开始抓取用户动态")[0]["task_id"], "s1");
  ASSERT_EQ(bench.EntriesWith("从账号池中获取账号成功").size(), 1u);
  EXPECT_EQ(bench.EntriesWith("从账号池中获取账号成功")[0]["mid"], kUserId);
}

// A task that finds the only account held tries again exactly every retry
// wait (on the loop's clock) and calls nothing meanwhile; it takes the
// account at the first try after its release and pages at its first tick,
// counted from its start.
TEST(SpaceDynamic, ASecondTaskWaitsForTheOnlyAccount) {
  constexpr auto kTick = 1000ms;
  constexpr auto kRetry = 30ms;
  ManualLoopClock clock;
  Bench bench({}, clock);
  bench.peer().timing().space_tick = kTick;
  bench.peer().timing().space_account_retry = kRetry;
  loop::Loop& loop = bench.peer().loop();
  bench.api().SetDynSpacePages({DynSpacePage({Item("1")}, false)});
  // Another task holds the only verified account.
  ASSERT_TRUE(bench.pool().ApplyDynSpaceAccount().second);

  const std::chrono::system_clock::time_point wall_start = clock.WallNow();
  std::shared_ptr<absl::Notification> ended = bench.Start("s2");
  ASSERT_NE(ended, nullptr);
  ASSERT_TRUE(testing_support::WaitUntil([&] { return bench.Tries() == 1; }, 10s));
  for (size_t tried = 2; tried <= 5; ++tried) {
    SCOPED_TRACE(tried);
    ASSERT_TRUE(ComesExactlyAfter(clock, loop, kRetry, [&] { return bench.Tries() == tried; }));
  }
  EXPECT_EQ(bench.api().CallCount(fakes::kDynSpaceMethod), 0u);
  EXPECT_FALSE(ended->HasBeenNotified());

  bench.pool().UpdateDynSpaceUsingState(kUserId);
  ASSERT_TRUE(ComesExactlyAfter(clock, loop, kRetry, [&] {
    return !bench.EntriesWith("从账号池中获取账号成功").empty();
  })) << "reserved at the next try";
  ASSERT_TRUE(ComesExactlyAfter(clock, loop, kTick - 5 * kRetry, [&] {
    return bench.api().CallCount(fakes::kDynSpaceMethod) == 1;
  })) << "the first page at the first tick";
  ASSERT_TRUE(ended->WaitForNotificationWithTimeout(absl::Seconds(10)));
  const std::vector<private_::SpaceDynamic> posts = bench.UploadOf("s2");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(NanosOf(posts[0].time()), NanosOf(wall_start + kTick));
  std::vector<fakes::AppApiCall> calls = bench.api().Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Metadata("x-bili-mid"), kUserId);
  EXPECT_FALSE(bench.pool().Find(kUserId)->DynSpaceUsing);
}

// Pages come one app-API call per tick, exactly a tick apart (on the loop's
// clock), a failed one with its web fallback included; each page's records
// carry its tick.
TEST(SpaceDynamic, PagesComeOneCallPerTick) {
  constexpr auto kTick = 200ms;
  ManualLoopClock clock;
  Bench bench({}, clock);
  bench.peer().timing().space_tick = kTick;
  bench.web().Answer(kFeedSpacePath, WebPage({WebItem("201")}));
  bench.api().SetDynSpacePages(
      {DynSpacePage({Item("1")}, true, "n1"), Failure(), DynSpacePage({Item("3"), Item("4")}, false)});
  const std::chrono::system_clock::time_point wall_start = clock.WallNow();
  std::shared_ptr<absl::Notification> ended = bench.Start("s1");
  ASSERT_NE(ended, nullptr);
  ASSERT_TRUE(testing_support::WaitUntil([&] { return !bench.EntriesWith("从账号池中获取账号成功").empty(); }, 10s));
  for (size_t call = 1; call <= 3; ++call) {
    SCOPED_TRACE(call);
    ASSERT_TRUE(ComesExactlyAfter(clock, bench.peer().loop(), kTick,
                                  [&] { return bench.api().CallCount(fakes::kDynSpaceMethod) == call; }));
  }
  ASSERT_TRUE(ended->WaitForNotificationWithTimeout(absl::Seconds(10)));

  const std::vector<private_::SpaceDynamic> posts = bench.UploadOf("s1");
  ASSERT_EQ(posts.size(), 4u);
  const std::vector<std::pair<int64_t, int>> want = {{1, 1}, {201, 2}, {3, 3}, {4, 3}};  // id, tick
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(posts[i].opus_id(), want[i].first) << i;
    EXPECT_EQ(NanosOf(posts[i].time()), NanosOf(wall_start + want[i].second * kTick)) << i;
  }
}

TEST(SpaceDynamic, ThePollStartsAListedTask) {
  Bench bench;
  bench.api().SetDynSpacePages({DynSpacePage({Item("1")}, false)});
  private_::TaskStyle style;
  style.set_task_id("polled");
  style.mutable_space_dynamic_task()->set_mid(kSpaceMid);
  bench.server().SetTasks({style});

  bench.task().getTask();

  ASSERT_TRUE(testing_support::WaitUntil([&] { return !bench.server().Uploads().empty(); }, 5s));
  EXPECT_EQ(bench.UploadOf("polled").size(), 1u);
  ASSERT_EQ(bench.api().DynSpaceRequests().size(), 1u);
  EXPECT_EQ(bench.api().DynSpaceRequests()[0].host_uid(), kSpaceMid);
}

TEST(SpaceDynamic, RecordsFromAnAppPage) {
  Bench bench;
  auto summary = [](dynamic::DynamicItem& item, std::vector<std::string> nodes) {
    dynamic::Paragraph& paragraph = *item.add_modules()->mutable_module_opus_summary()->mutable_summary();
    for (const std::string& node : nodes) paragraph.mutable_text()->add_nodes()->set_raw_text(node);
  };
  dynamic::DynamicItem desc_then_summary = Item("21", "desc");
  summary(desc_then_summary, {"sum", "mary"});
  dynamic::DynamicItem summary_then_desc = Item("22");
  summary(summary_then_desc, {"sum"});
  summary_then_desc.add_modules()->mutable_module_desc()->add_desc()->set_orig_text("d1");
  summary_then_desc.mutable_modules(1)->mutable_module_desc()->add_desc()->set_orig_text("d2");
  dynamic::DynamicItem picture_summary = Item("23", "kept");
  picture_summary.add_modules()->mutable_module_opus_summary()->mutable_summary()->mutable_pic();
  picture_summary.add_modules()->mutable_module_author()->mutable_author()->set_name("up");
  dynamic::DynamicItem bad_id = Item("x24", "skipped");
  dynamic::DynamicItem split_id = Item(std::string("2\n\0z", 4), "skipped");
  dynamic::DynamicItem no_extend;
  dynamic::DynamicItem bad_business = Item("25");
  bad_business.mutable_extend()->set_business_id("b25");
  dynamic::DynamicItem huge_business = Item("26");
  huge_business.mutable_extend()->set_business_id("99999999999999999999");
  dynamic::DynamicItem typed = Item("27", "", 2);
  bench.api().SetDynSpacePages({DynSpacePage({desc_then_summary, summary_then_desc, picture_summary, bad_id, split_id,
                                              no_extend, bad_business, huge_business, typed},
                                             false)});

  const google::protobuf::Timestamp before = schema::NowTimestamp();
  testing::internal::CaptureStderr();
  std::vector<private_::SpaceDynamic> posts = bench.Run();
  const std::string err = testing::internal::GetCapturedStderr();
  const google::protobuf::Timestamp after = schema::NowTimestamp();
  // Id failures go to standard error, one bare line each, whatever bytes the
  // id holds.
  for (const std::string line :
       {"ERROR msg=parsing \"x24\": invalid syntax\n", "ERROR msg=parsing \"2\\n\\x00z\": invalid syntax\n",
        "ERROR msg=parsing \"\": invalid syntax\n", "ERROR msg=parsing \"b25\": invalid syntax\n",
        "ERROR msg=parsing \"99999999999999999999\": value out of range\n"}) {
    EXPECT_NE(err.find(line), std::string::npos) << line << " in " << err;
  }

  struct Want {
    int64_t opus_id, oid, dynamic_type, comment_type;
    std::string uname, text;
  };
  const std::vector<Want> want = {
      {21, 521, 8, 1, "", "summary"},
      {22, 522, 8, 1, "", "d1d2"},
      {23, 523, 8, 1, "up", "kept"},
      {25, 0, 8, 1, "", ""},
      {26, std::numeric_limits<int64_t>::max(), 8, 1, "", ""},
      {27, 527, 2, 11, "", ""},
  };
  ASSERT_EQ(posts.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(posts[i].opus_id(), want[i].opus_id) << i;
    EXPECT_EQ(posts[i].oid(), want[i].oid) << i;
    EXPECT_EQ(posts[i].mid(), kSpaceMid) << i;
    EXPECT_EQ(posts[i].dynamic_type(), want[i].dynamic_type) << i;
    EXPECT_EQ(posts[i].comment_type(), want[i].comment_type) << i;
    EXPECT_EQ(posts[i].uname(), want[i].uname) << i;
    EXPECT_EQ(posts[i].original_text(), want[i].text) << i;
    EXPECT_EQ(posts[i].time(), posts[0].time()) << i;  // one page, one tick
  }
  EXPECT_LE(before, posts[0].time());
  EXPECT_LE(posts[0].time(), after);
  // Known types need no look-up.
  EXPECT_TRUE(bench.web().RequestsTo(kDetailPath).empty());
}

TEST(SpaceDynamic, RecordsFromAWebPage) {
  Bench bench;
  bench.web().Route(kFeedSpacePath,
                    Sequence({JsonReply({{"code", -352}}),
                              WebPage({WebItem("301", std::string("a\0b", 3), 17), WebItem("3x2"), WebItem("303")})},
                             WebPage({})));
  bench.api().SetDynSpacePages({Failure(), Failure(), DynSpacePage({}, false)});

  std::vector<private_::SpaceDynamic> posts = bench.Run();

  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].opus_id(), 301);
  EXPECT_EQ(posts[0].oid(), 301);
  EXPECT_EQ(posts[0].dynamic_type(), 0);
  EXPECT_EQ(posts[0].comment_type(), 17);
  EXPECT_EQ(posts[0].uname(), "web-up");
  EXPECT_EQ(posts[0].original_text(), "ab");
  EXPECT_EQ(posts[1].opus_id(), 303);
  // A failed fallback keeps the offset; the item with a bad id still moves it.
  std::vector<dynamic::DynSpaceReq> calls = bench.api().DynSpaceRequests();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].history_offset(), "");
  EXPECT_EQ(calls[2].history_offset(), "303");
  std::vector<nlohmann::json> failed = bench.EntriesWith("请求失败");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0]["response"].get<std::string>().find("-352"), std::string::npos);
  std::vector<nlohmann::json> found = bench.EntriesWith("抓取到动态");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0]["level"], "DEBUG");
  EXPECT_EQ(found[0]["uid"], kSpaceMid);
  EXPECT_EQ(found[0]["dynamic_id"], 301);
  EXPECT_EQ(found[0]["oid"], 301);
  EXPECT_EQ(found[0]["dynamic_type"], 0);
}

// The comment-area types known from start-up, each given without a look-up.
// A look-up would answer 99, so a type missing from the table shows.
TEST(SpaceDynamic, TheElevenKnownTypesNeedNoLookUp) {
  struct Known {
    int64_t dynamic_type, comment_type;
  };
  const std::vector<Known> known = {{0, 0},    {1, 17},    {2, 11},    {4, 17},    {8, 1},    {64, 12},
                                    {256, 14}, {2048, 17}, {2049, 17}, {4305, 17}, {4308, 17}};
  Bench bench;
  bench.web().Answer(kDetailPath, JsonReply({{"code", 0}, {"data", {{"item", {{"basic", {{"comment_type", 99}}}}}}}}));
  std::vector<dynamic::DynamicItem> items;
  for (size_t i = 0; i < known.size(); ++i) items.push_back(Item(std::to_string(60 + i), "", known[i].dynamic_type));
  bench.api().SetDynSpacePages({DynSpacePage(items, false)});

  std::vector<private_::SpaceDynamic> posts = bench.Run();

  ASSERT_EQ(posts.size(), known.size());
  for (size_t i = 0; i < known.size(); ++i) {
    EXPECT_EQ(posts[i].dynamic_type(), known[i].dynamic_type);
    EXPECT_EQ(posts[i].comment_type(), known[i].comment_type) << "dynamic type " << known[i].dynamic_type;
  }
  EXPECT_TRUE(bench.web().RequestsTo(kDetailPath).empty());
}

TEST(SpaceDynamic, AnUnknownTypeIsLookedUpUntilALookUpWorks) {
  Bench bench;
  // The cache lives as long as the process: each run takes a type that no
  // earlier run taught it.
  static std::atomic<int64_t> next_type{9901};
  const int64_t dyn_type = next_type++;
  const fakes::WebReply teaches = JsonReply({{"code", 0}, {"data", {{"item", {{"basic", {{"comment_type", 33}}}}}}}});
  bench.web().Route(kDetailPath, Sequence({JsonReply({{"code", 0}}, 412), JsonReply({{"code", -404}}), teaches},
                                          JsonReply({{"code", 0}})));
  bench.api().SetDynSpacePages({DynSpacePage(
      {Item("41", "", dyn_type), Item("42", "", dyn_type), Item("43", "", dyn_type), Item("44", "", dyn_type)},
      false)});

  std::vector<private_::SpaceDynamic> posts = bench.Run();

  ASSERT_EQ(posts.size(), 4u);
  EXPECT_EQ(posts[0].comment_type(), 0);   // refused (412): nothing cached
  EXPECT_EQ(posts[1].comment_type(), 0);   // failed look-up: nothing cached
  EXPECT_EQ(posts[2].comment_type(), 33);  // learnt
  EXPECT_EQ(posts[3].comment_type(), 33);  // from the cache
  std::vector<fakes::WebRequest> lookups = bench.web().RequestsTo(kDetailPath);
  ASSERT_EQ(lookups.size(), 3u);
  EXPECT_EQ(lookups[0].Query("id"), "41");
  EXPECT_EQ(lookups[1].Query("id"), "42");
  EXPECT_EQ(lookups[2].Query("id"), "43");
  EXPECT_EQ(bench.EntriesWith("请求失败").size(), 2u);
  std::vector<nlohmann::json> learnt = bench.EntriesWith("获取到新的动态类型");
  ASSERT_EQ(learnt.size(), 1u);
  EXPECT_EQ(learnt[0]["dynamic_type"], dyn_type);
  EXPECT_EQ(learnt[0]["comment_type"], 33);
}

// The ticker starts before the reservation (on the loop's clock): the first
// page comes one tick after the start, or at once at a reservation that took
// longer, with the tick that fell due while the account was held.
TEST(SpaceDynamic, TheFirstPageComesAtTheFirstTickOrAtOnceAfterALongerReservation) {
  constexpr auto kTick = 100ms;
  constexpr auto kRetry = 30ms;
  struct Case {
    std::string name;
    size_t held_tries;  // tries that find the account held by another task
  };
  for (const Case& c : std::vector<Case>{
           {"an account free at once", 0},
           {"the account held for over two ticks", 7},
       }) {
    SCOPED_TRACE(c.name);
    ManualLoopClock clock;
    Bench bench({}, clock);
    bench.peer().timing().space_tick = kTick;
    bench.peer().timing().space_account_retry = kRetry;
    loop::Loop& loop = bench.peer().loop();
    bench.api().SetDynSpacePages({DynSpacePage({Item("1")}, false)});
    if (c.held_tries > 0) {
      ASSERT_TRUE(bench.pool().ApplyDynSpaceAccount().second);
    }
    auto paged = [&] { return bench.api().CallCount(fakes::kDynSpaceMethod) == 1; };

    const std::chrono::system_clock::time_point wall_start = clock.WallNow();
    std::shared_ptr<absl::Notification> ended = bench.Start("s1");
    ASSERT_NE(ended, nullptr);
    ASSERT_TRUE(testing_support::WaitUntil([&] { return bench.Tries() == 1; }, 10s));
    if (c.held_tries == 0) {
      ASSERT_TRUE(ComesExactlyAfter(clock, loop, kTick, paged)) << "at the first tick";
    } else {
      for (size_t tried = 2; tried <= c.held_tries + 1; ++tried) {
        clock.Advance(kRetry);
        ASSERT_TRUE(testing_support::WaitUntil([&] { return bench.Tries() == tried; }, 10s)) << tried;
      }
      bench.pool().UpdateDynSpaceUsingState(kUserId);
      ASSERT_TRUE(ComesExactlyAfter(clock, loop, kRetry, paged))
          << "at once at the reservation, " << (c.held_tries + 1) * kRetry.count() << " ms after the start";
    }
    ASSERT_TRUE(ended->WaitForNotificationWithTimeout(absl::Seconds(10)));
    const std::vector<private_::SpaceDynamic> posts = bench.UploadOf("s1");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(NanosOf(posts[0].time()), NanosOf(wall_start + kTick)) << "stamped with the first tick";
  }
}

// The account goes back to the pool before the upload is sent, so a task
// waiting for it need not wait for the task server too.
TEST(SpaceDynamic, TheAccountIsFreeWhenTheUploadIsSent) {
  struct Seen {
    absl::Mutex mu;
    account::Account* pool ABSL_GUARDED_BY(mu) = nullptr;
    std::vector<bool> reserved_at_upload ABSL_GUARDED_BY(mu);
  };
  auto seen = std::make_shared<Seen>();
  fakes::TaskServer::Options server;
  server.on_call = [seen](fakes::TaskServer&, const fakes::ReceivedCall& call) {
    if (call.method != private_::kResultUploadMethod) return;
    absl::MutexLock lock(&seen->mu);
    std::optional<account::Detail> detail = seen->pool->Find(kUserId);
    seen->reserved_at_upload.push_back(detail && detail->DynSpaceUsing);
  };
  Bench bench(std::move(server));
  {
    absl::MutexLock lock(&seen->mu);
    seen->pool = &bench.pool();
  }
  bench.api().SetDynSpacePages({DynSpacePage({Item("1")}, false)});

  EXPECT_EQ(bench.Run().size(), 1u);
  absl::MutexLock lock(&seen->mu);
  EXPECT_EQ(seen->reserved_at_upload, std::vector<bool>{false});
}

// An item whose id is not a number is skipped, but the paging still moves
// past it when it is the last of its page, on an app page and on a web one.
TEST(SpaceDynamic, ABadIdLastOnItsPageStillMovesTheOffset) {
  {
    SCOPED_TRACE("app page");
    Bench bench;
    bench.api().SetDynSpacePages({DynSpacePage({Item("61"), Item("x62")}, true, "next"), DynSpacePage({}, false)});
    testing::internal::CaptureStderr();
    std::vector<private_::SpaceDynamic> posts = bench.Run();
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].opus_id(), 61);
    std::vector<nlohmann::json> pages = bench.EntriesWith("抓取到动态");
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0]["history_offset"], "x62");
  }
  {
    SCOPED_TRACE("web page");
    Bench bench;
    bench.web().Answer(kFeedSpacePath, WebPage({WebItem("501"), WebItem("5x2")}));
    bench.api().SetDynSpacePages({Failure(), DynSpacePage({}, false)});
    std::vector<private_::SpaceDynamic> posts = bench.Run();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].opus_id(), 501);
    std::vector<dynamic::DynSpaceReq> calls = bench.api().DynSpaceRequests();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].history_offset(), "5x2");
  }
}

}  // namespace
}  // namespace task
