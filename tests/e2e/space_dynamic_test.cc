// One "space_dynamic" task through the worker binary, started a few seconds
// before a full hour under libfaketime: the task is dispatched at once, waits
// for an access-key-verified account, and once the hourly check has verified
// one, pages through the user's space over the app API as that account and
// uploads the records. The app host's name resolves through a private hosts
// file and the fake's CA is the system trust store, both bind-mounted inside
// this test's private mount namespace.

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <google/protobuf/util/time_util.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/worker.h"
#include "fakes/app_api.h"
#include "fakes/task_server.h"
#include "proto/bilibili/app/dynamic/dynamic/dynamic.pb.h"
#include "proto/service/private/private_client.h"
#include "support/private_network.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
namespace dynamic = fakes::dynamic;

constexpr int64_t kSpaceMid = 77;

// An app-API item of a type whose comment-area type is known beforehand, so
// that no web look-up is needed.
dynamic::DynamicItem Item(const std::string& id, int64_t dyn_type, const std::string& text) {
  dynamic::DynamicItem item;
  item.mutable_extend()->set_dyn_id_str(id);
  item.mutable_extend()->set_business_id("9" + id);
  item.mutable_extend()->set_dyn_type(dyn_type);
  item.add_modules()->mutable_module_author()->mutable_author()->set_name("up-77");
  item.add_modules()->mutable_module_desc()->add_desc()->set_orig_text(text);
  return item;
}

// Account "1" passes the access-key check, account "2" fails it.
TEST(SpaceDynamic, ATaskListedBeforeTheFirstCheckRunsAsTheAccountItVerifies) {
  REQUIRE_PRIVATE_NETWORK();
  if (const std::string why = WhyNoFakeTime(); !why.empty()) GTEST_SKIP() << why;

  fakes::AppApi api(AtTheAppHost());
  ASSERT_TRUE(api.started()) << api.error();
  api.SetGetSessionsHandler([](const fakes::AppApiCall& call, fakes::im::RspSessions*) {
    if (call.Metadata("authorization") == "identify_v1 key-1") return grpc::Status::OK;
    return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "invalid access key");
  });
  api.SetDynSpacePages({fakes::DynSpacePage({Item("101", 8, "first"), Item("102", 2, "second")}, true, "offset-1"),
                        fakes::DynSpacePage({Item("103", 64, "third")}, true, "offset-2"),
                        fakes::DynSpacePage({Item("104", 256, "fourth")}, false, "")});

  PlatformHosts hosts(kAppHostEntry, api.ca_pem());
  ASSERT_EQ(hosts.error(), "");

  fakes::TaskServer server;
  private_::TaskStyle style;
  style.set_task_id("space-1");
  style.mutable_space_dynamic_task()->set_mid(kSpaceMid);
  server.SetTasks({style});

  Worker worker;
  worker.dir().Write("client.yaml", ConfigFor(server.port(), "w1", "tok", "    space_dynamic: 1\n"));
  worker.dir().Write("cookies.json", nlohmann::json::array({AccountEntry("1"), AccountEntry("2")}).dump());
  worker.Start("", EightSecondsBeforeTheHour());

  // Dispatched in the last seconds of the hour, before any account is
  // verified ("ts" reads 2024-05-01T10:59:53.123Z).
  std::optional<nlohmann::json> started = worker.WaitForEntry("开始抓取用户动态", "INFO", 10s);
  ASSERT_TRUE(started.has_value()) << worker.process().Stdout();
  EXPECT_EQ(started->value("ts", "").substr(14, 2), "59") << started->dump();
  EXPECT_EQ(started->value("task_id", ""), "space-1");

  ASSERT_TRUE(server.WaitForCalls(private_::kResultUploadMethod, 1, 30s)) << worker.process().Stdout();
  server.SetTasks({});

  const private_::ResultUploadReq upload = server.Uploads().front();
  EXPECT_EQ(upload.result_style().task_id(), "space-1");
  EXPECT_EQ(upload.result_style().task_type(), "space_dynamic");
  const auto& records = upload.result_style().space_dynamic_result().space_dynamic();
  struct Want {
    int64_t opus_id;
    int64_t dynamic_type;
    int64_t comment_type;
    const char* text;
  };
  const Want want[] = {{101, 8, 1, "first"}, {102, 2, 11, "second"}, {103, 64, 12, "third"}, {104, 256, 14, "fourth"}};
  ASSERT_EQ(records.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    const private_::SpaceDynamic& record = records[i];
    EXPECT_EQ(record.opus_id(), want[i].opus_id) << i;
    EXPECT_EQ(record.oid(), std::stoll("9" + std::to_string(want[i].opus_id))) << i;
    EXPECT_EQ(record.mid(), kSpaceMid) << i;
    EXPECT_EQ(record.dynamic_type(), want[i].dynamic_type) << i;
    EXPECT_EQ(record.comment_type(), want[i].comment_type) << i;
    EXPECT_EQ(record.uname(), "up-77") << i;
    EXPECT_EQ(record.original_text(), want[i].text) << i;
    EXPECT_GT(record.time().seconds(), 0) << i;
  }

  // Every page was asked for as the verified account, and only after the
  // access-key check had verified it (the check of the other account may
  // still be under way).
  const std::vector<fakes::AppApiCall> checks = api.CallsOf(fakes::kGetSessionsMethod);
  ASSERT_EQ(checks.size(), 2u);
  const auto check_of_1 = std::find_if(
      checks.begin(), checks.end(), [](const fakes::AppApiCall& call) { return call.Metadata("x-bili-mid") == "1"; });
  ASSERT_NE(check_of_1, checks.end());
  const std::vector<fakes::AppApiCall> pages = api.CallsOf(fakes::kDynSpaceMethod);
  ASSERT_EQ(pages.size(), 3u);
  for (const fakes::AppApiCall& call : pages) {
    EXPECT_EQ(call.Metadata("x-bili-mid").value_or("<missing>"), "1");
    EXPECT_EQ(call.Metadata("authorization").value_or("<missing>"), "identify_v1 key-1");
    EXPECT_GT(call.received, check_of_1->received);
  }
  // The first page takes the tick held while the collector waited, at once
  // after the reservation; the next ones come a tick of 3 s apart. Each
  // record is stamped with its page's tick (records 1 and 2 are page 1's,
  // 3 page 2's, 4 page 3's): the worker's own times, which a loaded machine
  // may delay but never brings closer, as it may the calls' arrival at the
  // fake when an earlier call is held up on its way.
  auto stamp = [&](int record) {
    return std::chrono::nanoseconds(google::protobuf::util::TimeUtil::TimestampToNanoseconds(records[record].time()));
  };
  EXPECT_GE(stamp(3) - stamp(2), 3s - 1ms) << "page 3";
  const std::vector<dynamic::DynSpaceReq> requests = api.DynSpaceRequests();
  ASSERT_EQ(requests.size(), 3u);
  const char* offsets[] = {"", "offset-1", "offset-2"};
  for (size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].host_uid(), kSpaceMid);
    EXPECT_EQ(requests[i].page(), static_cast<int64_t>(i + 1));
    EXPECT_EQ(requests[i].history_offset(), offsets[i]);
  }

  EXPECT_TRUE(worker.WaitForEntry("任务提交完成", "DEBUG", 5s).has_value()) << worker.process().Stdout();
  EXPECT_TRUE(worker.process().Running());
  const std::string logged = worker.process().Stdout() + worker.dir().Read("log/client.log");
  EXPECT_EQ(logged.find("key-1"), std::string::npos);
}

}  // namespace
}  // namespace e2e
