// The task poll against a real task server on loopback.
#include <algorithm>

#include <gtest/gtest.h>

#include "app/client/task/engine.h"

namespace {

using task_testing::Engine;

private_::TaskStyle Task(const std::string& id, int member) {
  private_::TaskStyle task;
  task.set_task_id(id);
  switch (member) {
    case 0:
      break;
    case 3:
      task.mutable_grab_list_task()->set_mid(1);
      break;
    case 4:
      task.mutable_regular_rank_task()->set_item_id(1);
      break;
    case 8:
      task.mutable_collection_holder_rank_task()->set_mid(1);
      break;
  }
  return task;
}

std::vector<std::string> Sorted(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST(TaskPoll, CapacitiesFollowTheSettingsAndThePool) {
  config::Threads threads;
  threads.NewRank = 1;
  threads.OldRank = 2;
  threads.GrabList = 3;
  threads.RegularTask = 4;
  threads.DynamicReply = 5;
  threads.SmallActivity = 6;
  threads.BigActivity = 7;
  threads.CollectionHolderRank = 8;
  threads.CollectionOwner = 9;
  threads.DanMu = 10;
  threads.SpaceDynamic = 11;
  config::Account a;
  a.AccessKey = "k";
  a.Cookies.DedeUserID = "1";
  config::Account b = a;
  b.Cookies.DedeUserID = "2";
  Engine engine(threads, {a, b});

  engine.task().getTask();
  engine.pool().SetCookiesActive("1", true);
  engine.pool().SetAccessKeyActive("1", true);
  engine.pool().SetAccessKeyActive("2", true);
  engine.task().getTask();

  std::vector<private_::TaskReleaseReq> requests = engine.server().Releases();
  ASSERT_EQ(requests.size(), 2u);
  std::map<std::string, int64_t> before(requests[0].max_count().begin(), requests[0].max_count().end());
  std::map<std::string, int64_t> after(requests[1].max_count().begin(), requests[1].max_count().end());
  EXPECT_EQ(before, (std::map<std::string, int64_t>{{"new_rank", 0},
                                                    {"old_rank", 0},
                                                    {"grab_list", 3},
                                                    {"regular_rank", 0},
                                                    {"dynamic_reply", 5},
                                                    {"small_activity", 0},
                                                    {"big_activity", 0},
                                                    {"collection_holder_rank", 8},
                                                    {"collection_owner", 9},
                                                    {"dan_mu", 10},
                                                    {"space_dynamic", 0}}));
  EXPECT_EQ(after, (std::map<std::string, int64_t>{{"new_rank", 1},
                                                   {"old_rank", 2},
                                                   {"grab_list", 3},
                                                   {"regular_rank", 4},
                                                   {"dynamic_reply", 5},
                                                   {"small_activity", 6},
                                                   {"big_activity", 7},
                                                   {"collection_holder_rank", 8},
                                                   {"collection_owner", 9},
                                                   {"dan_mu", 10},
                                                   {"space_dynamic", 2}}));
  ASSERT_EQ(engine.server().Calls().size(), 2u);
  auto metadata = engine.server().Calls()[0].metadata;
  ASSERT_EQ(metadata.count("x-md-global-client"), 1u);
  EXPECT_EQ(metadata.find("x-md-global-client")->second, "w1");
}

TEST(TaskPoll, InProgressSetFollowsTheServersList) {
  Engine engine;
  auto& set = engine.task().processingTask();

  // Listed twice, a kind without a collector, a task without a kind.
  engine.server().SetTasks({Task("a", 8), Task("a", 8), Task("r", 4), Task("c", 8), Task("none", 0)});
  engine.task().getTask();
  EXPECT_EQ(Sorted(set.Ids()), (std::vector<std::string>{"a", "c", "none", "r"}));

  // Ids the server no longer lists leave the set.
  engine.server().SetTasks({Task("r", 4)});
  engine.task().getTask();
  EXPECT_EQ(set.Ids(), std::vector<std::string>{"r"});
  EXPECT_TRUE(engine.server().Uploads().empty()) << "a regular_rank task uploads nothing";

  engine.server().SetTasks({});
  engine.task().getTask();
  EXPECT_TRUE(set.Ids().empty()) << "an empty reply empties the set";
}

TEST(TaskPoll, FailedPollLogsOneErrorAndKeepsTheSet) {
  Engine engine;
  engine.server().SetTasks({Task("a", 4)});
  engine.task().getTask();
  engine.server().FailWith(grpc::StatusCode::UNAVAILABLE, "going away");
  engine.task().getTask();
  engine.task().getTask();

  EXPECT_EQ(engine.task().processingTask().Ids(), std::vector<std::string>{"a"});
  std::vector<nlohmann::json> errors;
  for (const nlohmann::json& entry : engine.Entries()) {
    if (entry["level"] == "ERROR") errors.push_back(entry);
  }
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0]["msg"], "going away") << "the stub returns the server's status text";
  EXPECT_EQ(errors[0].size(), 4u) << "no fields";
}

}  // namespace
