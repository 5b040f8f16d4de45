// A "grab_list" and an "old_rank" task through the worker binary: dispatched
// by the fake task server, collected from the fake web API over HTTPS at the
// platform's own host names, and uploaded. The names resolve through a
// private hosts file and the fake's CA is the system trust store, both
// bind-mounted inside this test's private mount namespace.

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/worker.h"
#include "fakes/task_server.h"
#include "fakes/web_server.h"
#include "proto/service/private/private_client.h"
#include "support/private_network.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The platform's web-API hosts that these two task kinds call.
const std::vector<std::string> kWebApiHosts = {"api.bilibili.com", "api.live.bilibili.com", "app.bilibili.com"};

int64_t SerialOf(int64_t page, int64_t index) { return page * 1000 + index; }
int64_t ItemOf(int64_t page, int64_t index) { return page * 100 + index; }

// Pages 1 and 2 are full (50 decorations, count 50), page 3 holds three.
fakes::WebReply DecorationPage(int64_t page) {
  const int64_t size = page <= 2 ? 50 : page == 3 ? 3 : 0;
  json list = json::array();
  for (int64_t i = 0; i < size; ++i) {
    char serial[32];
    std::snprintf(serial, sizeof serial, "No.%06lld", static_cast<long long>(SerialOf(page, i)));
    list.push_back({{"garb_title", "suit " + std::to_string(i)},
                    {"fans_number", serial},
                    {"button",
                     {{"title", "go"},
                      {"uri", "https://www.bilibili.com/h5/mall/suit/detail?id=" + std::to_string(ItemOf(page, i)) +
                                  "&navhide=1"}}}});
  }
  return fakes::JsonReply({{"code", 0}, {"message", "0"}, {"ttl", 1}, {"data", {{"list", list}, {"count", size}}}});
}

// The grab-list upload: the task's user, and every decoration of the three
// pages in page order, each owned by that user.
void ExpectGrabListUpload(const private_::ResultUploadReq& upload) {
  const private_::ResultStyle& grab = upload.result_style();
  EXPECT_EQ(upload.client_name(), "w1");
  EXPECT_EQ(grab.task_type(), "grab_list");
  EXPECT_EQ(grab.grab_list_result().mid(), 42);
  EXPECT_EQ(grab.grab_list_result().uname(), "alice");
  ASSERT_EQ(grab.grab_list_result().suit_owner_size(), 103);
  int at = 0;
  for (int64_t page = 1; page <= 3; ++page) {
    for (int64_t i = 0; i < (page <= 2 ? 50 : 3); ++i, ++at) {
      const private_::SuitOwner& owner = grab.grab_list_result().suit_owner(at);
      EXPECT_EQ(owner.number(), SerialOf(page, i));
      EXPECT_EQ(owner.item_id(), ItemOf(page, i));
      EXPECT_EQ(owner.mid(), 42);
      EXPECT_EQ(owner.uname(), "alice");
      EXPECT_TRUE(owner.has_time());
    }
  }
}

// The old-rank upload: the task's item, and the ranked owners that one of
// the two user searches found, the already known number 2 left out.
void ExpectOldRankUpload(const private_::ResultUploadReq& upload) {
  const private_::ResultStyle& old = upload.result_style();
  EXPECT_EQ(old.task_type(), "old_rank");
  EXPECT_EQ(old.old_rank_result().item_id(), 88);
  EXPECT_EQ(old.old_rank_result().count(), 50);
  EXPECT_EQ(old.old_rank_result().name(), "spring");
  ASSERT_EQ(old.old_rank_result().suit_owner_size(), 2);
  EXPECT_EQ(old.old_rank_result().suit_owner(0).number(), 3);
  EXPECT_EQ(old.old_rank_result().suit_owner(0).mid(), 300) << "found by the site-wide search";
  EXPECT_EQ(old.old_rank_result().suit_owner(1).number(), 1);
  EXPECT_EQ(old.old_rank_result().suit_owner(1).mid(), 100) << "found by the typed search";
}

// Each call reached the platform host it belongs to, the decoration pages
// from the first on.
void ExpectEachCallAtItsHost(const fakes::WebServer& web) {
  std::vector<std::string> pages;
  for (const fakes::WebRequest& request : web.RequestsTo("/x/v2/space/garb/list")) {
    EXPECT_EQ(request.Header("Host"), "app.bilibili.com");
    pages.push_back(request.Query("pn"));
  }
  EXPECT_EQ(std::vector<std::string>(pages.begin(), pages.begin() + std::min<size_t>(pages.size(), 3)),
            (std::vector<std::string>{"1", "2", "3"}));
  for (const fakes::WebRequest& request : web.RequestsTo("/x/garb/rank/fan/recent")) {
    EXPECT_EQ(request.Header("Host"), "api.bilibili.com");
  }
  for (const fakes::WebRequest& request : web.RequestsTo("/banned_service/v2/Silent/search_user")) {
    EXPECT_EQ(request.Header("Host"), "api.live.bilibili.com");
  }
}

// One run of the worker with a grab-list and an old-rank task listed, up to
// the first upload of each. The checks of the run are the functions above,
// called from one test: each case of the binary runs in a process of its
// own, so a test per check would start the worker once per check.
class Decorations : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PRIVATE_NETWORK();
    absl::StatusOr<WebApiAtItsHosts> web = StartWebApiAt(kWebApiHosts);
    ASSERT_TRUE(web.ok()) << web.status();
    web_ = std::move(web->server);
    web_->Route("/x/v2/space/garb/list",
                [](const fakes::WebRequest& request) { return DecorationPage(std::stoll(request.Query("pn"))); });
    web_->Answer("/x/garb/rank/fan/recent",
                 fakes::JsonReply({{"code", 0},
                                   {"data",
                                    {{"rank", json::array({{{"mid", 1}, {"nickname", "cat"}, {"number", 3}},
                                                           {{"mid", 1}, {"nickname", "bob"}, {"number", 2}},
                                                           {{"mid", 1}, {"nickname", "amy"}, {"number", 1}}})}}}}));
    web_->Route("/x/web-interface/search/type", [](const fakes::WebRequest& request) {
      json result = json::array();
      if (request.Query("keyword") == "amy") result.push_back({{"mid", 100}, {"uname", "amy"}});
      return fakes::JsonReply({{"code", 0}, {"data", {{"result", result}}}});
    });
    web_->Route("/banned_service/v2/Silent/search_user", [](const fakes::WebRequest& request) {
      json items = json::array();
      if (request.Query("search") == "cat") items.push_back({{"uid", 300}, {"uname", "cat"}});
      return fakes::JsonReply({{"code", 0}, {"data", {{"items", items}}}});
    });

    hosts_ = std::make_unique<PlatformHosts>(web->hosts_entry, web->ca_pem);
    ASSERT_EQ(hosts_->error(), "");

    std::vector<private_::TaskStyle> tasks(2);
    tasks[0].set_task_id("grab-1");
    tasks[0].mutable_grab_list_task()->set_mid(42);
    tasks[0].mutable_grab_list_task()->set_uname("alice");
    tasks[1].set_task_id("old-1");
    private_::OldRankTask& old_rank = *tasks[1].mutable_old_rank_task();
    old_rank.set_item_id(88);
    old_rank.set_count(50);
    old_rank.set_name("spring");
    old_rank.add_exist_number(2);
    server_.SetTasks(tasks);

    worker_.dir().Write("client.yaml", ConfigFor(server_.port()));
    worker_.dir().Write("cookies.json", "[]");
    worker_.Start();
    const bool both = testing_support::WaitUntil(
        [&] {
          for (const private_::ResultUploadReq& upload : server_.Uploads()) {
            first_.emplace(upload.result_style().task_id(), upload);
          }
          return first_.size() == 2;
        },
        20s);
    server_.SetTasks({});  // a listed grab-list task would run again
    ASSERT_TRUE(both) << worker_.process().Stdout();
  }

  std::unique_ptr<fakes::WebServer> web_;
  std::unique_ptr<PlatformHosts> hosts_;
  fakes::TaskServer server_;
  Worker worker_;
  std::map<std::string, private_::ResultUploadReq> first_;  // by task id
};

TEST_F(Decorations, GrabListAndOldRankRunFromDispatchToUpload) {
  EXPECT_NO_FATAL_FAILURE(ExpectGrabListUpload(first_["grab-1"]));
  EXPECT_NO_FATAL_FAILURE(ExpectOldRankUpload(first_["old-1"]));
  EXPECT_NO_FATAL_FAILURE(ExpectEachCallAtItsHost(*web_));
}

}  // namespace
}  // namespace e2e
