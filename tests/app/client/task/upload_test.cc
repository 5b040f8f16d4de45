// Result uploads against a real task server on loopback, with the retry wait
// shortened.
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/util/time_util.h>
#include <gtest/gtest.h>

#include "app/client/task/clock_steps.h"
#include "app/client/task/engine.h"
#include "module/memory/memory.h"
#include "support/process.h"
#include "support/trim_probe.h"

namespace {

using namespace std::chrono_literals;
using task_testing::Engine;
using testing_support::ManualLoopClock;

// The mid is ten times the number. For example, Owner(2) has number 2 and mid 20, so a swapped
// field would show up in the uploads.
private_::SuitOwner Owner(int64_t number) {
  private_::SuitOwner owner;
  owner.set_number(number);
  owner.set_mid(number * 10);
  return owner;
}

TEST(Upload, SuccessSendsTheResultAndTakesTheIdOut) {
  Engine engine;
  // The id must be in progress, or the upload is dropped without a call (see
  // DroppedWhenTheIdLeftTheSet).
  engine.peer().processingTask().InsertIfAbsent("g1");
  private_::GrabListTask task;
  task.set_mid(42);
  task.set_uname("alice");
  // `Run` blocks until the upload's awaitable has completed.
  engine.Run(engine.task().uploadGrabListResult("g1", task, {Owner(1), Owner(2)}));

  std::vector<private_::ResultUploadReq> uploads = engine.server().Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  const private_::ResultStyle& style = uploads[0].result_style();
  EXPECT_EQ(uploads[0].client_name(), "w1");
  EXPECT_EQ(style.task_id(), "g1");
  EXPECT_EQ(style.task_type(), "grab_list");
  EXPECT_TRUE(style.has_time());
  EXPECT_EQ(style.grab_list_result().mid(), 42);
  EXPECT_EQ(style.grab_list_result().uname(), "alice");
  ASSERT_EQ(style.grab_list_result().suit_owner_size(), 2);
  // The owners arrive in the order given: index 1 is Owner(2).
  EXPECT_EQ(style.grab_list_result().suit_owner(1).number(), 2);
  // A successful grab-list upload removes its id from the in-progress set, unlike the one-off rank
  // upload below.
  EXPECT_FALSE(engine.peer().processingTask().Contains("g1"));
}

// An upload hands back the memory its records took, on the trim thread: the
// loop that uploads never waits for a trim.
TEST(Upload, TheTrimAfterAnUploadRunsOnTheTrimThreadNotTheLoops) {
  Engine engine;
  engine.peer().processingTask().InsertIfAbsent("g1");
  // Waiting here first keeps a release left over from earlier work from recording a trim after the
  // list is cleared.
  memory::WaitReleased();
  testing_support::ClearTrims();
  engine.Run(engine.task().uploadGrabListResult("g1", private_::GrabListTask(), {Owner(1)}));
  ASSERT_EQ(engine.server().Uploads().size(), 1u);
  // The release follows the upload by a short wait on the loop.
  EXPECT_TRUE(testing_support::WaitUntil([] { return !testing_support::TrimThreads().empty(); }, 10s))
      << "no trim after the upload";
  // Lets any trim still running finish, so the list read next is complete.
  memory::WaitReleased();
  const std::vector<std::string> trims = testing_support::TrimThreads();
  for (const std::string& thread : trims) EXPECT_EQ(thread, "trim");
}

TEST(Upload, OneOffRankReadKeepsItsId) {
  Engine engine;
  engine.peer().processingTask().InsertIfAbsent("o1");
  private_::OldRankTask task;
  task.set_item_id(7);
  task.set_count(50);
  task.set_name("old");
  engine.Run(engine.task().uploadOldRankResult("o1", task, {Owner(3)}));

  ASSERT_EQ(engine.server().Uploads().size(), 1u);
  EXPECT_EQ(engine.server().Uploads()[0].result_style().old_rank_result().count(), 50);
  // A one-off rank read keeps its id in the set after a successful upload.
  EXPECT_TRUE(engine.peer().processingTask().Contains("o1"));
}

TEST(Upload, DroppedWhenTheIdLeftTheSet) {
  Engine engine;
  // "gone" was never inserted, so the upload returns without calling the server and without
  // logging anything.
  engine.Run(engine.task().uploadSpaceDynamicResult("gone", private_::SpaceDynamicTask(), {}));
  EXPECT_TRUE(engine.server().Calls().empty());
  EXPECT_TRUE(engine.Entries().empty()) << "a dropped result leaves no trace";
}

// Runs one upload on a thread of its own, as a collector would, and waits for
// it to return.
class Uploader {
 public:
  // `std::launch::async` runs the upload on a new thread at once. The future is kept so the thread
  // can be joined.
  explicit Uploader(std::function<void()> upload) : done_(std::async(std::launch::async, std::move(upload))) {}
  // Returns true only if the upload finished within `timeout`. On false, the upload keeps running.
  bool Returned(std::chrono::milliseconds timeout) { return done_.wait_for(timeout) == std::future_status::ready; }
  // Joins the upload's thread. Each test declares its Uploader after its Engine, so the thread
  // ends before the engine it captured by reference is destroyed.
  ~Uploader() { done_.wait(); }

 private:
  std::future<void> done_;
};

TEST(Upload, FailedAttemptIsRetriedWithANewTime) {
  Engine engine;
  // A 50ms retry lets three failed attempts arrive well within the 5s wait.
  engine.peer().timing().upload_retry = 50ms;
  engine.peer().processingTask().InsertIfAbsent("d1");
  engine.server().FailWith(grpc::StatusCode::UNAVAILABLE, "busy");
  private_::DynamicReplyTask task;
  task.set_oid(5);
  task.set_comment_type(17);
  task.set_uname("bob");
  Uploader uploader([&] { engine.Run(engine.task().uploadDynamicResult("d1", task, {})); });

  // Three calls means at least three failed attempts while the server still answered "busy".
  ASSERT_TRUE(engine.server().WaitForCalls(private_::kResultUploadMethod, 3, 5s));
  // Switching the server to OK makes the next attempt succeed.
  engine.server().FailWith(grpc::StatusCode::OK, "");
  ASSERT_TRUE(uploader.Returned(5s)) << "the upload returns once an attempt succeeded";
  EXPECT_FALSE(engine.peer().processingTask().Contains("d1"));

  std::vector<private_::ResultUploadReq> uploads = engine.server().Uploads();
  ASSERT_GE(uploads.size(), 3u);
  // Each time stamp is strictly later than the previous one, so the time is set again on every
  // attempt.
  for (size_t i = 1; i < uploads.size(); ++i) {
    EXPECT_GT(google::protobuf::util::TimeUtil::TimestampToNanoseconds(uploads[i].result_style().time()),
              google::protobuf::util::TimeUtil::TimestampToNanoseconds(uploads[i - 1].result_style().time()))
        << "each attempt has its own time stamp";
    EXPECT_EQ(uploads[i].result_style().dynamic_reply_result().oid(), 5);
  }

  std::vector<nlohmann::json> failures;
  for (const nlohmann::json& entry : engine.Entries()) {
    if (entry["level"] == "ERROR") failures.push_back(entry);
  }
  // Every attempt failed except the last one, and each failure logs one ERROR entry.
  ASSERT_EQ(failures.size(), uploads.size() - 1) << "every attempt but the last failed";
  EXPECT_EQ(failures[0]["msg"], "busy");
  // The failure entry carries the task's comment type as "type". It has no "comments" field but
  // does carry the connection state as a string.
  EXPECT_EQ(failures[0]["type"], 17);
  EXPECT_FALSE(failures[0].contains("comments"));
  EXPECT_TRUE(failures[0]["conn"].is_string());
  EXPECT_EQ(engine.EntriesWith("开始提交任务").size(), uploads.size()) << "every attempt logs its start";
}

// Counts the upload calls among all calls the fake server recorded.
size_t UploadCalls(Engine& engine) {
  size_t calls = 0;
  for (const fakes::ReceivedCall& call : engine.server().Calls()) {
    calls += call.method == private_::kResultUploadMethod ? 1 : 0;
  }
  return calls;
}

// Counts ERROR entries, one per failed attempt.
size_t ErrorEntries(const Engine& engine) {
  size_t errors = 0;
  for (const nlohmann::json& entry : engine.Entries()) errors += entry["level"] == "ERROR" ? 1 : 0;
  return errors;
}

// Each attempt after a failed one comes exactly a retry wait after the
// failure was logged (on the loop's clock).
TEST(Upload, EachRetryWaitsTheRetryInterval) {
  constexpr auto kRetry = 150ms;
  ManualLoopClock clock;
  // The loop runs on a manual clock, so a retry wait ends only when the test advances it.
  Engine engine({}, {}, nullptr, {}, std::nullopt, clock);
  engine.peer().timing().upload_retry = kRetry;
  engine.peer().processingTask().InsertIfAbsent("w1");
  engine.server().FailWith(grpc::StatusCode::UNAVAILABLE, "busy");
  // Runs the upload on the first loop and returns a notification that fires when it ends. A null
  // notification means it could not be started.
  std::shared_ptr<absl::Notification> ended = task_testing::StartOnLoop(
      engine.peer().loop(), engine.task().uploadGrabListResult("w1", private_::GrabListTask(), {}));
  ASSERT_NE(ended, nullptr);

  // After failure n is logged, call n+1 must come exactly kRetry later on the loop's clock. For
  // example, at failed = 2, the third call must follow an advance of exactly 150ms.
  for (size_t failed = 1; failed <= 3; ++failed) {
    SCOPED_TRACE(failed);
    ASSERT_TRUE(testing_support::WaitUntil([&] { return ErrorEntries(engine) == failed; }, 10s));
    ASSERT_TRUE(task_testing::ComesExactlyAfter(clock, engine.peer().loop(), kRetry,
                                                [&] { return UploadCalls(engine) == failed + 1; }));
  }
  // What the poll does once the server stops listing the task: the retry
  // that wakes next ends the upload.
  ASSERT_TRUE(testing_support::WaitUntil([&] { return ErrorEntries(engine) == 4; }, 10s));
  engine.peer().processingTask().Remove("w1");
  // The retry that wakes finds "w1" gone and ends the upload without a fifth call.
  clock.Advance(kRetry);
  EXPECT_TRUE(ended->WaitForNotificationWithTimeout(absl::Seconds(10)));
  EXPECT_EQ(UploadCalls(engine), 4u);
}

// The entries of every upload kind: the start of each attempt, a failed
// attempt (the server's message, with the task's fields) and the success,
// each with its level and exactly its fields. The first attempt fails with
// "busy", the second succeeds.
TEST(Upload, EveryKindLogsItsAttemptsItsFailureAndItsSuccess) {
  using nlohmann::json;
  struct Case {
    std::string kind;
    std::function<loop::Awaitable<void>(task::Task&)> upload;  // of task "u1"
    json start;                                                // fields
    json failure;
    std::string success_level;
    json success;
    // True only for the old rank, matching OneOffRankReadKeepsItsId.
    bool id_stays;
  };
  private_::NewRankTask new_rank;
  new_rank.set_item_id(7);
  new_rank.set_name("summer");
  new_rank.set_count(300);
  private_::OldRankTask old_rank;
  old_rank.set_item_id(8);
  old_rank.set_name("spring");
  old_rank.set_count(50);
  private_::GrabListTask grab_list;
  grab_list.set_mid(42);
  grab_list.set_uname("alice");
  private_::DynamicReplyTask dynamic_reply;
  dynamic_reply.set_dynamic_id(900);
  dynamic_reply.set_oid(5);
  dynamic_reply.set_comment_type(17);
  dynamic_reply.set_mid(6);
  dynamic_reply.set_uname("bob");
  private_::SpaceDynamicTask space_dynamic;
  space_dynamic.set_mid(70);
  const std::vector<private_::SuitOwner> owners = {Owner(1), Owner(2)};
  // "count" is 2, the number of owners.
  const json rank_fields = {{"task_id", "u1"}, {"item_id", 7}, {"name", "summer"}, {"count", 2}, {"style", "new_rank"}};
  const json old_fields = {{"task_id", "u1"}, {"item_id", 8}, {"name", "spring"},
                           {"count", 50},     {"result", 2},  {"style", "old_rank"}};
  const json grab_fields = {{"task_id", "u1"}, {"mid", 42}, {"uname", "alice"}, {"count", 2}, {"style", "grab_list"}};
  // "count" is 3, the number of SpaceDynamic entries passed. This kind carries no "style" field.
  const json space_fields = {{"task_id", "u1"}, {"mid", 70}, {"count", 3}};
  for (const Case& c : std::vector<Case>{
           {"new rank", [&](task::Task& t) { return t.uploadNewRankResult("u1", new_rank, owners); }, rank_fields,
            rank_fields, "DEBUG", rank_fields, false},
           {"old rank", [&](task::Task& t) { return t.uploadOldRankResult("u1", old_rank, owners); }, old_fields,
            old_fields, "DEBUG", old_fields, true},
           {"grab list", [&](task::Task& t) { return t.uploadGrabListResult("u1", grab_list, owners); }, grab_fields,
            grab_fields, "INFO", json{{"task_id", "u1"}, {"mid", 42}, {"uname", "alice"}, {"style", "grab_list"}},
            false},
           {"dynamic reply",
            [&](task::Task& t) {
              // Four comment results give "comments": 4 in the start and success entries. The
              // failure entry carries "conn" instead.
              return t.uploadDynamicResult("u1", dynamic_reply, std::vector<private_::DynamicResultStyle>(4));
            },
            json{{"uname", "bob"}, {"dynamic_id", 900}, {"oid", 5}, {"type", 17}, {"comments", 4}},
            json{{"uname", "bob"}, {"dynamic_id", 900}, {"oid", 5}, {"type", 17}, {"conn", "READY"}}, "INFO",
            json{{"uname", "bob"},
                 {"dynamic_id", 900},
                 {"oid", 5},
                 {"type", 17},
                 {"comments", 4},
                 {"style", "dynamic_reply"}},
            false},
           {"space dynamic",
            [&](task::Task& t) {
              return t.uploadSpaceDynamicResult("u1", space_dynamic, std::vector<private_::SpaceDynamic>(3));
            },
            space_fields, space_fields, "DEBUG", space_fields, false},
       }) {
    SCOPED_TRACE(c.kind);
    fakes::TaskServer::Options server;
    // Held by shared_ptr so the copy of the callback stored in the options shares one counter. It
    // is atomic because it is incremented from the server's handling of calls.
    auto uploads = std::make_shared<std::atomic<int>>(0);
    server.on_call = [uploads](fakes::TaskServer& server, const fakes::ReceivedCall& call) {
      if (call.method != private_::kResultUploadMethod) return;
      // The first upload call gets UNAVAILABLE "busy" and every later one gets OK, giving exactly
      // one failed attempt.
      if (++*uploads == 1) {
        server.FailWith(grpc::StatusCode::UNAVAILABLE, "busy");
      } else {
        server.FailWith(grpc::StatusCode::OK, "");
      }
    };
    Engine engine({}, {}, nullptr, std::move(server));
    // A 1ms retry keeps the second attempt close to the first.
    engine.peer().timing().upload_retry = 1ms;
    engine.peer().processingTask().InsertIfAbsent("u1");
    engine.Run(c.upload(engine.task()));

    // Adds the level and message to a case's expected fields.
    auto entry = [](std::string level, std::string msg, json fields) {
      fields["level"] = std::move(level);
      fields["msg"] = std::move(msg);
      return fields;
    };
    const std::vector<json> want = {
        entry("INFO", "开始提交任务", c.start),
        entry("ERROR", "busy", c.failure),
        entry("INFO", "开始提交任务", c.start),
        entry(c.success_level, "任务提交完成", c.success),
    };
    std::vector<json> got;
    // "ts" and "caller" differ between runs, so they are checked for presence and then erased
    // before comparing.
    for (json e : engine.Entries()) {
      EXPECT_TRUE(e.contains("ts") && e.contains("caller")) << e.dump();
      e.erase("ts");
      e.erase("caller");
      got.push_back(std::move(e));
    }
    // Exactly four entries: nothing else is logged across the two attempts.
    ASSERT_EQ(got.size(), want.size()) << json(got).dump();
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "entry " << i;
    EXPECT_EQ(engine.peer().processingTask().Contains("u1"), c.id_stays);
  }
}

TEST(Upload, RetriesEndWhenTheServerStopsListingTheTask) {
  Engine engine;
  engine.peer().timing().upload_retry = 30ms;
  engine.peer().processingTask().InsertIfAbsent("n1");
  // INTERNAL failures are retried just as UNAVAILABLE ones are.
  engine.server().FailWith(grpc::StatusCode::INTERNAL, "no");
  Uploader uploader([&] { engine.Run(engine.task().uploadNewRankResult("n1", private_::NewRankTask(), {})); });
  ASSERT_TRUE(engine.server().WaitForCalls(private_::kResultUploadMethod, 2, 5s));

  // What the poll does once the server no longer lists the task.
  engine.peer().processingTask().Remove("n1");
  // The retry that wakes after the removal ends the upload.
  EXPECT_TRUE(uploader.Returned(5s)) << "the retries stop";
}

TEST(Upload, RetriesStartNoThreads) {
  Engine engine;
  engine.peer().timing().upload_retry = 1ms;
  engine.peer().processingTask().InsertIfAbsent("r1");
  engine.server().FailWith(grpc::StatusCode::UNAVAILABLE, "down");
  Uploader uploader([&] { engine.Run(engine.task().uploadGrabListResult("r1", private_::GrabListTask(), {})); });
  // Threads are sampled at the first checkpoint, after the loop and gRPC have started theirs, so
  // later checkpoints count only threads that appear during the retries.
  std::optional<std::set<int>> before;
  // With a 1ms retry, each checkpoint adds many attempts. Each must still run as the upload's
  // single loop task.
  for (int calls : {5, 50, 200}) {
    ASSERT_TRUE(engine.server().WaitForCalls(private_::kResultUploadMethod, calls, 20s));
    EXPECT_EQ(engine.peer().loop().Tasks(), 1u) << "the retries are the upload's own task";
    if (!before) before = testing_support::ThreadIds();
    EXPECT_EQ(testing_support::ThreadsOutsideGrpcStartedSince(*before), 0) << "and timers of the loop, not threads";
  }
  // Removing the id ends the retries, so the Uploader can return and its destructor can join the
  // thread.
  engine.peer().processingTask().Remove("r1");
  EXPECT_TRUE(uploader.Returned(5s));
}

}  // namespace
