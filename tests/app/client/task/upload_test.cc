// Result uploads against a real task server on loopback, with the retry wait
// shortened.
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <google/protobuf/util/time_util.h>
#include <gtest/gtest.h>

#include "absl/cleanup/cleanup.h"
#include "app/client/task/engine.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using task_testing::Engine;

private_::SuitOwner Owner(int64_t number) {
  private_::SuitOwner owner;
  owner.set_number(number);
  owner.set_mid(number * 10);
  return owner;
}

TEST(Upload, SuccessSendsTheResultAndTakesTheIdOut) {
  Engine engine;
  engine.task().processingTask().InsertIfAbsent("g1");
  private_::GrabListTask task;
  task.set_mid(42);
  task.set_uname("alice");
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
  EXPECT_EQ(style.grab_list_result().suit_owner(1).number(), 2);
  EXPECT_FALSE(engine.task().processingTask().Contains("g1"));

  ASSERT_EQ(engine.EntriesWith("开始提交任务").size(), 1u);
  nlohmann::json start = engine.EntriesWith("开始提交任务")[0];
  EXPECT_EQ(start["level"], "INFO");
  EXPECT_EQ(start["task_id"], "g1");
  EXPECT_EQ(start["mid"], 42);
  EXPECT_EQ(start["uname"], "alice");
  EXPECT_EQ(start["count"], 2);
  EXPECT_EQ(start["style"], "grab_list");
  nlohmann::json done = engine.EntriesWith("任务提交完成").at(0);
  EXPECT_EQ(done["level"], "INFO");
  EXPECT_FALSE(done.contains("count"));
}

TEST(Upload, OneOffRankReadKeepsItsId) {
  Engine engine;
  engine.task().processingTask().InsertIfAbsent("o1");
  private_::OldRankTask task;
  task.set_item_id(7);
  task.set_count(50);
  task.set_name("old");
  engine.Run(engine.task().uploadOldRankResult("o1", task, {Owner(3)}));

  ASSERT_EQ(engine.server().Uploads().size(), 1u);
  EXPECT_EQ(engine.server().Uploads()[0].result_style().old_rank_result().count(), 50);
  EXPECT_TRUE(engine.task().processingTask().Contains("o1"));
  nlohmann::json start = engine.EntriesWith("开始提交任务").at(0);
  EXPECT_EQ(start["count"], 50) << "the task's count";
  EXPECT_EQ(start["result"], 1) << "the number of records";
  EXPECT_EQ(engine.EntriesWith("任务提交完成").at(0)["level"], "DEBUG");
}

TEST(Upload, DroppedWhenTheIdLeftTheSet) {
  Engine engine;
  engine.Run(engine.task().uploadSpaceDynamicResult("gone", private_::SpaceDynamicTask(), {}));
  EXPECT_TRUE(engine.server().Calls().empty());
  EXPECT_TRUE(engine.Entries().empty()) << "a dropped result leaves no trace";
}

// Runs one upload on a thread of its own, as a collector would, and waits for
// it to return.
class Uploader {
 public:
  explicit Uploader(std::function<void()> upload) : done_(std::async(std::launch::async, std::move(upload))) {}
  bool Returned(std::chrono::milliseconds timeout) { return done_.wait_for(timeout) == std::future_status::ready; }
  ~Uploader() { done_.wait(); }

 private:
  std::future<void> done_;
};

TEST(Upload, FailedAttemptIsRetriedWithANewTime) {
  Engine engine;
  engine.task().timing().upload_retry = 50ms;
  engine.task().processingTask().InsertIfAbsent("d1");
  engine.server().FailWith(grpc::StatusCode::UNAVAILABLE, "busy");
  private_::DynamicReplyTask task;
  task.set_oid(5);
  task.set_comment_type(17);
  task.set_uname("bob");
  Uploader uploader([&] { engine.Run(engine.task().uploadDynamicResult("d1", task, {})); });

  ASSERT_TRUE(engine.server().WaitForCalls(private_::kResultUploadMethod, 3, 5s));
  engine.server().FailWith(grpc::StatusCode::OK, "");
  ASSERT_TRUE(uploader.Returned(5s)) << "the upload returns once an attempt succeeded";
  EXPECT_FALSE(engine.task().processingTask().Contains("d1"));

  std::vector<private_::ResultUploadReq> uploads = engine.server().Uploads();
  ASSERT_GE(uploads.size(), 3u);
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
  ASSERT_EQ(failures.size(), uploads.size() - 1) << "every attempt but the last failed";
  EXPECT_EQ(failures[0]["msg"], "busy");
  EXPECT_EQ(failures[0]["type"], 17);
  EXPECT_FALSE(failures[0].contains("comments"));
  EXPECT_TRUE(failures[0]["conn"].is_string());
  EXPECT_EQ(engine.EntriesWith("开始提交任务").size(), uploads.size()) << "every attempt logs its start";
}

// Attempts follow one another at the retry interval: never sooner.
TEST(Upload, EachRetryWaitsTheRetryInterval) {
  constexpr auto kRetry = 150ms;
  Engine engine;
  engine.task().timing().upload_retry = kRetry;
  engine.task().processingTask().InsertIfAbsent("w1");
  engine.server().FailWith(grpc::StatusCode::UNAVAILABLE, "busy");
  Uploader uploader([&] { engine.Run(engine.task().uploadGrabListResult("w1", private_::GrabListTask(), {})); });
  // What the poll does once the server stops listing the task: the retries
  // end, also when the test fails early.
  absl::Cleanup unlist = [&] { engine.task().processingTask().Remove("w1"); };

  ASSERT_TRUE(engine.server().WaitForCalls(private_::kResultUploadMethod, 4, 10s));
  std::move(unlist).Invoke();
  ASSERT_TRUE(uploader.Returned(5s));
  std::vector<fakes::ReceivedCall> calls;
  for (const fakes::ReceivedCall& call : engine.server().Calls()) {
    if (call.method == private_::kResultUploadMethod) calls.push_back(call);
  }
  ASSERT_GE(calls.size(), 4u);
  // Each attempt is stamped as it is sent: the worker's own times, which a
  // loaded machine may delay but never brings closer, as it may the calls'
  // arrival at the server when an earlier call is held up on its way.
  std::vector<int64_t> sent_ns;
  for (const fakes::ReceivedCall& call : calls) {
    private_::ResultUploadReq request;
    ASSERT_TRUE(request.ParseFromString(call.request));
    sent_ns.push_back(google::protobuf::util::TimeUtil::TimestampToNanoseconds(request.result_style().time()));
  }
  for (size_t i = 1; i < sent_ns.size(); ++i) {
    EXPECT_GE(std::chrono::nanoseconds(sent_ns[i] - sent_ns[i - 1]), kRetry) << "attempt " << i + 1;
  }
}

TEST(Upload, RetriesEndWhenTheServerStopsListingTheTask) {
  Engine engine;
  engine.task().timing().upload_retry = 30ms;
  engine.task().processingTask().InsertIfAbsent("n1");
  engine.server().FailWith(grpc::StatusCode::INTERNAL, "no");
  Uploader uploader([&] { engine.Run(engine.task().uploadNewRankResult("n1", private_::NewRankTask(), {})); });
  ASSERT_TRUE(engine.server().WaitForCalls(private_::kResultUploadMethod, 2, 5s));

  // What the poll does once the server no longer lists the task.
  engine.task().processingTask().Remove("n1");
  EXPECT_TRUE(uploader.Returned(5s)) << "the retries stop";
}

TEST(Upload, RetriesStartNoThreads) {
  Engine engine;
  engine.task().timing().upload_retry = 1ms;
  engine.task().processingTask().InsertIfAbsent("r1");
  engine.server().FailWith(grpc::StatusCode::UNAVAILABLE, "down");
  Uploader uploader([&] { engine.Run(engine.task().uploadGrabListResult("r1", private_::GrabListTask(), {})); });
  std::optional<std::set<int>> before;
  for (int calls : {5, 50, 200}) {
    ASSERT_TRUE(engine.server().WaitForCalls(private_::kResultUploadMethod, calls, 20s));
    EXPECT_EQ(engine.task().loop().Tasks(), 1u) << "the retries are the upload's own task";
    if (!before) before = testing_support::ThreadIds();
    EXPECT_EQ(testing_support::ThreadsOutsideGrpcStartedSince(*before), 0) << "and timers of the loop, not threads";
  }
  engine.task().processingTask().Remove("r1");
  EXPECT_TRUE(uploader.Returned(5s));
}

}  // namespace
