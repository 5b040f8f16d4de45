// The task poll against a real task server on loopback.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "absl/strings/match.h"
#include "app/client/task/engine.h"
#include "support/manual_loop_clock.h"

namespace {

using task_testing::Engine;
using namespace std::chrono_literals;

// Builds a task with the given id; `member` picks which kind is set: 0 sets none, 3 grab_list, 4
// regular_rank, 8 collection_holder_rank, and any other number also sets none.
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

// Takes the ids by value and gives them back sorted, so a set's ids compare equal whatever order
// the set yields them in.
std::vector<std::string> Sorted(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST(TaskPoll, CapacitiesFollowTheSettingsAndThePool) {
  // Each setting gets its own value, so a capacity in a request shows which setting it came from.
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
  // The second account differs from the first only in its DedeUserID, "1" against "2".
  config::Account b = a;
  b.Cookies.DedeUserID = "2";
  Engine engine(threads, {a, b});

  // This poll runs before any account is active, so its request shows which capacities depend on
  // the pool: those come out 0, and the rest equal their settings.
  engine.task().getTask();
  // Account "1" gets both cookies and access key active, and account "2" only its access key,
  // before the second poll.
  engine.pool().SetCookiesActive("1", true);
  engine.pool().SetAccessKeyActive("1", true);
  engine.pool().SetAccessKeyActive("2", true);
  engine.task().getTask();

  // One release request per poll, so the two polls give exactly two.
  std::vector<private_::TaskReleaseReq> requests = engine.server().Releases();
  ASSERT_EQ(requests.size(), 2u);
  // max_count is a protobuf map; copying it into std::map gives an order-independent comparison.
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
  // With the pool active every kind reaches its setting, except space_dynamic, which follows the
  // pool: 2 here, not its setting of 11.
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
  // The same two polls are the only calls, and the first carries the client header set by the
  // engine.
  ASSERT_EQ(engine.server().Calls().size(), 2u);
  auto metadata = engine.server().Calls()[0].metadata;
  ASSERT_EQ(metadata.count("x-md-global-client"), 1u);
  EXPECT_EQ(metadata.find("x-md-global-client")->second, "w1");
}

TEST(TaskPoll, InProgressSetFollowsTheServersList) {
  Engine engine;
  auto& set = engine.peer().processingTask();

  // Listed twice, a kind without a collector, a task without a kind.
  engine.server().SetTasks({Task("a", 8), Task("a", 8), Task("r", 4), Task("c", 8), Task("none", 0)});
  engine.task().getTask();
  // The duplicate "a" is kept once, while "r" (no collector) and "none" (no kind) still join the
  // set.
  EXPECT_EQ(Sorted(set.Ids()), (std::vector<std::string>{"a", "c", "none", "r"}));

  // Ids the server no longer lists leave the set.
  engine.server().SetTasks({Task("r", 4)});
  // The set becomes the server's new list: "a", "c" and "none" drop out because they are no longer
  // listed.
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
  // From here every poll fails with this status, so the two polls below both fail.
  engine.server().FailWith(grpc::StatusCode::UNAVAILABLE, "going away");
  engine.task().getTask();
  engine.task().getTask();

  // A failed poll leaves the set as the last successful poll left it.
  EXPECT_EQ(engine.peer().processingTask().Ids(), std::vector<std::string>{"a"});
  std::vector<nlohmann::json> errors;
  for (const nlohmann::json& entry : engine.Entries()) {
    if (entry["level"] == "ERROR") errors.push_back(entry);
  }
  // One error entry per failed poll, so two polls give two.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0]["msg"], "going away") << "the stub returns the server's status text";
  // Only the fields every entry carries: the failure adds none of its own.
  EXPECT_EQ(errors[0].size(), 4u) << "no fields";
}

// When the system refuses a new loop's thread, the poll puts the tasks on a
// loop whose thread runs, past its room, and says so at most once a minute.
TEST(TaskPoll, ARefusedLoopThreadSendsTheTasksPastARunningLoopsRoom) {
  // The first loop's thread is made; every later one is refused.
  concurrency::Spawner loop_spawner(
      [asked = std::make_shared<std::atomic<int>>(0)] { return ++*asked == 1 ? 0 : EAGAIN; });
  // On a clock that moves only by hand, every comment collector waits at its
  // first tick.
  testing_support::ManualLoopClock clock;
  // The DynamicReply capacity of 2000 is far above the task counts below, so capacity never holds
  // a task back.
  Engine engine({.DynamicReply = 2000}, {}, nullptr, {}, std::nullopt, clock, &loop_spawner);
  // An hour-long comment tick keeps every collector waiting, so the counts below stay stable.
  engine.peer().timing().comment_tick = 1h;
  std::vector<private_::TaskStyle> listed;
  // Grows the list to `tasks` entries, ids "d1", "d2", …, each with its own oid, keeping earlier
  // ones; then sets the list on the server and polls once.
  auto list = [&](size_t tasks) {
    while (listed.size() < tasks) {
      private_::TaskStyle& style = listed.emplace_back();
      style.set_task_id("d" + std::to_string(listed.size()));
      style.mutable_dynamic_reply_task()->set_oid(static_cast<int64_t>(listed.size()));
    }
    engine.server().SetTasks(listed);
    engine.task().getTask();
  };
  // Collects the error entries whose message starts with the refusal prefix.
  auto refusals = [&] {
    std::vector<nlohmann::json> found;
    for (const nlohmann::json& entry : engine.Entries()) {
      if (entry["level"] == "ERROR" && absl::StartsWith(entry.value("msg", ""), "cannot start a task: ")) {
        found.push_back(entry);
      }
    }
    return found;
  };

  // Fifty more tasks than one loop holds, so a second loop is needed, and its thread is refused.
  list(task::kLaneRoom + 50);
  EXPECT_EQ(engine.peer().Collectors(), task::kLaneRoom + 50) << "no task is held back";
  EXPECT_EQ(engine.peer().FirstLoopCollectors(), task::kLaneRoom + 50) << "all on the loop whose thread runs";
  EXPECT_EQ(engine.peer().processingTask().Ids().size(), task::kLaneRoom + 50);
  std::vector<nlohmann::json> logged = refusals();
  ASSERT_EQ(logged.size(), 1u);
  // The entry reports no task left unstarted, since all of them went past the first loop's room.
  EXPECT_EQ(logged[0]["tasks_not_started"], 0) << logged[0];

  // Within the minute, more tasks go the same way without another entry.
  clock.Advance(59s);
  list(task::kLaneRoom + 60);
  EXPECT_EQ(engine.peer().FirstLoopCollectors(), task::kLaneRoom + 60);
  EXPECT_EQ(refusals().size(), 1u) << "at most one entry a minute";

  // This brings the total to 60 s since the first entry, so the next refusal is logged again.
  clock.Advance(1s);
  list(task::kLaneRoom + 70);
  EXPECT_EQ(engine.peer().FirstLoopCollectors(), task::kLaneRoom + 70);
  EXPECT_EQ(refusals().size(), 2u) << "a minute on, the refusal is logged again";
}

}  // namespace
