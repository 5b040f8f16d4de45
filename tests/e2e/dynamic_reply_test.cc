// One "dynamic_reply" task through the worker binary: dispatched by the fake
// task server, collected from the fake app API over TLS gRPC at the app
// gRPC host's name, and uploaded. The name resolves through a private hosts
// file and the fake's CA is the system trust store, both bind-mounted inside
// this test's private mount namespace.

#include <sys/types.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/worker.h"
#include "fakes/app_api.h"
#include "fakes/task_server.h"
#include "proto/bilibili/main/reply/reply.pb.h"
#include "proto/service/private/private_client.h"
#include "support/private_network.h"
#include "support/process.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
namespace reply = fakes::reply;

// Builds one comment for the fakes: its mid is id plus 1000, and its message and member name are
// "comment N" and "user N", so an uploaded record can be matched back by id. With
// announces_sub_replies set, it also fills the reply-control entry text; in these tests only
// comment 1 has it, and only comment 1's sub-reply list is expected to be fetched.
reply::ReplyInfo Comment(int64_t id, bool announces_sub_replies) {
  reply::ReplyInfo info;
  info.set_id(id);
  info.set_mid(id + 1000);
  info.mutable_content()->set_message("comment " + std::to_string(id));
  info.mutable_member()->set_name("user " + std::to_string(id));
  if (announces_sub_replies) info.mutable_reply_control()->set_sub_reply_entry_text("共1条回复");
  return info;
}

TEST(DynamicReply, OneTaskFromDispatchToUploadedComments) {
  REQUIRE_PRIVATE_NETWORK();
  fakes::AppApi api(AtTheAppHost());
  // If the fake could not start, error() says why.
  ASSERT_TRUE(api.started()) << api.error();
  fakes::MainListAnswer page;
  *page.reply.add_replies() = Comment(1, true);
  *page.reply.add_replies() = Comment(2, false);
  // With isend set, this page is the list's last, so the main list is asked for once. The call
  // count of exactly two below relies on that.
  page.reply.mutable_cursor()->set_isend(true);
  api.SetMainListPages({page});
  fakes::DetailListAnswer sub;
  *sub.reply.mutable_root()->add_replies() = Comment(11, false);
  sub.reply.mutable_cursor()->set_isend(true);
  // The detail-list pages are keyed by 1, the id of the comment that announced sub-replies.
  api.SetDetailListPages(1, {sub});

  PlatformHosts hosts(kAppHostEntry, api.ca_pem());
  ASSERT_EQ(hosts.error(), "");

  fakes::TaskServer server;
  private_::TaskStyle style;
  style.set_task_id("dyn-1");
  private_::DynamicReplyTask& task = *style.mutable_dynamic_reply_task();
  task.set_dynamic_id(900);
  // The task's mid of 5 is checked below as each record's up_mid.
  task.set_dynamic_type(2);
  task.set_oid(800);
  task.set_comment_type(11);
  task.set_mid(5);
  task.set_uname("up");
  server.SetTasks({style});

  Worker worker;
  // The last argument sets the dynamic_reply capacity to 1, so the worker announces room for one
  // such task.
  worker.dir().Write("client.yaml", ConfigFor(server.port(), "w1", "tok", "    dynamic_reply: 1\n"));
  worker.dir().Write("cookies.json", "[]");
  worker.Start();
  ASSERT_TRUE(server.WaitForCalls(private_::kResultUploadMethod, 1, 20s)) << worker.process().Stdout();
  // Emptying the task list after the upload stops later polls from dispatching the same task
  // again. A second run would add app calls and break the count checked below.
  server.SetTasks({});

  const private_::ResultUploadReq upload = server.Uploads().front();
  EXPECT_EQ(upload.client_name(), "w1");
  EXPECT_EQ(upload.result_style().task_id(), "dyn-1");
  EXPECT_EQ(upload.result_style().task_type(), "dynamic_reply");
  const private_::DynamicReplyResult& result = upload.result_style().dynamic_reply_result();
  EXPECT_EQ(result.dynamic_id(), 900);
  EXPECT_EQ(result.oid(), 800);
  ASSERT_EQ(result.dynamic_result_style_size(), 3);
  const int64_t want_ids[] = {1, 2, 11};  // main list first, then the sub-reply
  for (int i = 0; i < 3; ++i) {
    const private_::DynamicReply& record = result.dynamic_result_style(i).dynamic_reply();
    EXPECT_EQ(record.reply_id(), want_ids[i]);
    EXPECT_EQ(record.oid(), 800);
    EXPECT_EQ(record.up_mid(), 5);
    EXPECT_EQ(record.uname(), "user " + std::to_string(want_ids[i]));
    // Only checked to be set, since its value is taken when the comments are collected.
    EXPECT_GT(record.time().seconds(), 0);
  }

  // No account is verified yet: the calls act as the empty account.
  std::vector<fakes::AppApiCall> calls = api.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, fakes::kMainListMethod);
  EXPECT_EQ(calls[1].method, fakes::kDetailListMethod);
  for (const fakes::AppApiCall& call : calls) {
    auto value = [&](const std::string& key) {
      auto it = call.metadata.find(key);
      // "<missing>" tells an absent key from one sent with an empty value, so the empty x-bili-mid
      // below means the key was sent with an empty value.
      return it == call.metadata.end() ? std::string("<missing>") : it->second;
    };
    // The trailing space follows the scheme with nothing after it.
    EXPECT_EQ(value("authorization"), "identify_v1 ");
    EXPECT_EQ(value("x-bili-mid"), "");
    EXPECT_EQ(value("app-key"), "android64");
    EXPECT_EQ(value("x-bili-network-bin"), std::string("\x08\x01", 2));
  }
  // Both log entries must appear within 5 s of the upload, and the worker must still be running
  // afterwards.
  EXPECT_TRUE(worker.WaitForEntry("抓取评论完成", "INFO", 5s).has_value());
  EXPECT_TRUE(worker.WaitForEntry("任务提交完成", "INFO", 5s).has_value());
  EXPECT_TRUE(worker.process().Running());
}

// With room for one more thread and none beyond it, the collector runs both
// lists on the event loop's one thread: nothing is refused, nothing lost.
TEST(DynamicReply, UnderAThreadLimitOfOneBothListsRunOnTheLoopsThread) {
  REQUIRE_PRIVATE_NETWORK();
  fakes::AppApi api(AtTheAppHost());
  ASSERT_TRUE(api.started()) << api.error();
  // Unlike fixed pages, handlers answer every call the same way, so the warm-up task and the
  // limited task both get the same three comments.
  api.SetMainListHandler([](const reply::MainListReq&, reply::MainListReply* page) {
    *page->add_replies() = Comment(1, true);
    *page->add_replies() = Comment(2, false);
    page->mutable_cursor()->set_isend(true);
    return grpc::Status::OK;
  });
  api.SetDetailListHandler([](const reply::DetailListReq&, reply::DetailListReply* page) {
    *page->mutable_root()->add_replies() = Comment(11, false);
    page->mutable_cursor()->set_isend(true);
    return grpc::Status::OK;
  });
  PlatformHosts hosts(kAppHostEntry, api.ca_pem());
  ASSERT_EQ(hosts.error(), "");

  fakes::TaskServer server;
  auto task = [](const std::string& id) {
    private_::TaskStyle style;
    style.set_task_id(id);
    style.mutable_dynamic_reply_task()->set_dynamic_id(900);
    style.mutable_dynamic_reply_task()->set_oid(800);
    style.mutable_dynamic_reply_task()->set_comment_type(11);
    return style;
  };
  Worker worker;
  worker.dir().Write("client.yaml", ConfigFor(server.port(), "w1", "tok", "    dynamic_reply: 1\n"));
  worker.dir().Write("cookies.json", "[]");
  worker.Start();
  // Two polls first, so the worker is up and polling before any task is offered or any limit is
  // set.
  ASSERT_TRUE(server.WaitForCalls(private_::kTaskReleaseMethod, 2, 10s));
  const pid_t pid = worker.process().pid();

  // A first task sets up the app-API connection while threads are free.
  server.SetTasks({task("warm-up")});
  ASSERT_TRUE(server.WaitForCalls(private_::kResultUploadMethod, 1, 20s)) << worker.process().Stdout();
  server.SetTasks({});
  // The loop's thread leaves with its last task; the connection's stay.
  int threads = testing_support::ThreadCount(pid);
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(250ms);
    const int now = testing_support::ThreadCount(pid);
    if (now == threads) break;
    threads = now;
  }

  ThreadLimit limit(pid);
  if (!limit.available()) GTEST_SKIP() << "no writable pids cgroup on this machine";
  // The limit is opened again only after the second upload, so the whole task runs under it.
  ASSERT_TRUE(limit.Close(1));
  server.SetTasks({task("dyn-1")});
  ASSERT_TRUE(server.WaitForCalls(private_::kResultUploadMethod, 2, 20s)) << worker.process().Stdout();
  server.SetTasks({});
  ASSERT_TRUE(limit.Open());

  // The warm-up's upload comes first, so this task's upload is the last one.
  const private_::ResultUploadReq upload = server.Uploads().back();
  EXPECT_EQ(upload.result_style().task_id(), "dyn-1");
  const auto& records = upload.result_style().dynamic_reply_result().dynamic_result_style();
  ASSERT_EQ(records.size(), 3);
  const int64_t want_ids[] = {1, 2, 11};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(records[i].dynamic_reply().reply_id(), want_ids[i]);
  // No ERROR entry over the whole run: no thread the collector asked for was refused.
  for (const nlohmann::json& entry : worker.StdoutEntries()) {
    EXPECT_NE(entry["level"], "ERROR") << entry;
  }
  EXPECT_TRUE(worker.process().Running());
}

}  // namespace
}  // namespace e2e
