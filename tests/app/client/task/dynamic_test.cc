// The dynamic comment collector against the fake app API over real TLS gRPC,
// uploading to the in-process fake task server.
#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include <google/protobuf/util/time_util.h>
#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "absl/cleanup/cleanup.h"
#include "app/client/task/app_api_options.h"
#include "app/client/task/bili/metadata.h"
#include "app/client/task/clock_steps.h"
#include "app/client/task/task.h"
#include "app/client/task/task_test_peer.h"
#include "fakes/app_api.h"
#include "fakes/task_server.h"
#include "proto/bilibili/main/reply/reply.pb.h"
#include "proto/bilibili/pagination/pagination.pb.h"
#include "support/log_entries.h"
#include "support/process.h"
#include "support/run_on_loop.h"

namespace task {
namespace {

using namespace std::chrono_literals;
namespace reply = fakes::reply;
using Clock = std::chrono::system_clock;
using task_testing::ComesExactlyAfter;
using task_testing::NanosOf;
using testing_support::ManualLoopClock;

// The account's user id: SetCookiesActive marks the pool's account by it, every call to the fake
// must carry it as x-bili-mid, and it is part of the metadata error text looked for in the
// forbidden-byte case.
constexpr char kUserId[] = "42";

// Builds the one account the pool holds. The buvid is a parameter so that one case can pass a
// value with a 0x01 byte, which fails the metadata of every call.
config::Account Verified(std::string buvid = "XYbuvid") {
  config::Account account;
  account.AccessKey = "k3y";
  account.Cookies.DedeUserID = kUserId;
  account.Cookies.Buvid = std::move(buvid);
  return account;
}

// A task engine whose comment client reaches the fake app API and whose
// uploads reach the fake task server; its pool holds one cookie-verified
// account. The lists tick every 20 ms, on `loop_clock` (which must outlive
// the bench).
class Bench {
 public:
  // The member order matters. dir_, api_ and server_ are built before this body runs. The logger
  // must exist before the pool and the engine, which take its pointer. The pool must exist before
  // the engine. The timings are set through the peer only after NewTask, so each case starts with
  // a 20 ms comment tick and a 50 ms upload retry unless it sets comment_tick again before
  // starting a collector.
  explicit Bench(config::Account account = Verified(), fakes::AppApiOptions api_options = {},
                 loop::Clock& loop_clock = loop::SystemClock())
      : api_(std::move(api_options)) {
    // EXPECT rather than ASSERT, since a constructor cannot return early. If the fake did not
    // start, the case goes on and fails at its calls.
    EXPECT_TRUE(api_.started()) << api_.error();
    // The collector writes to this file and EntriesWith reads it back, so every log check in this
    // file depends on this path.
    log_ = std::make_unique<logger::Logger>(dir_.File("log/test.log"), /*silence=*/true, /*caller=*/true);
    conf_.Name = "w1";
    conf_.Threads.DynamicReply = 1;
    pool_ = std::make_unique<account::Account>(std::vector<config::Account>{std::move(account)}, log_.get());
    // Makes the pool's only account the cookie-verified one the collector picks. Its id is what
    // every call's x-bili-mid must equal.
    pool_->SetCookiesActive(kUserId, true);
    // The uploads go over this channel to the in-process fake task server, which is where Run and
    // Uploaded read the results.
    conn_.channel = grpc::CreateChannel(server_.target(), grpc::InsecureChannelCredentials());
    client_ = private_::NewPrivateClient(conn_);
    // loop_clock becomes the clock the engine's loop timers run on. The timing tests pass a
    // ManualLoopClock here, so ticks move only when the test advances it.
    task_ = NewTask({WithLogger(log_.get()), WithConfig(&conf_), WithClient(client_.get()), WithConnection(conn_),
                     WithAccountPool(pool_.get())},
                    task_testing::AppApiConnection(api_), loop_clock);
    task::TaskTestPeer(*task_).timing().comment_tick = 20ms;
    task::TaskTestPeer(*task_).timing().upload_retry = 50ms;
  }

  // Clears every id still marked as processing before the engine goes. Collectors that never
  // upload, as with the endless lists, leave their ids behind.
  ~Bench() {
    for (const std::string& id : task::TaskTestPeer(*task_).processingTask().Ids())
      task::TaskTestPeer(*task_).processingTask().Remove(id);
    // The engine is destroyed in the body, before the fakes, client, pool and logger it points
    // into are destroyed as members.
    task_.reset();
  }

  fakes::AppApi& api() { return api_; }
  fakes::TaskServer& server() { return server_; }
  Task& task() { return *task_; }
  task::TaskTestPeer peer() { return task::TaskTestPeer(*task_); }

  // Runs the collector as task `id` and returns what it uploaded.
  private_::DynamicReplyResult Run(const private_::DynamicReplyTask& record, const std::string& id = "t1") {
    // The id must be marked as processing before the collector runs. The upload takes it out
    // again, which the paging case checks. InsertIfAbsent adds no second entry for an id already
    // marked.
    task::TaskTestPeer(*task_).processingTask().InsertIfAbsent(id);
    // started_ and ended_ bracket the run on the system clock. The record stamps are checked
    // against them, which holds only when the Bench uses the system loop clock.
    started_ = Clock::now();
    // Blocks until the collector's coroutine has finished on the engine's loop, upload included,
    // and returns the status of that run.
    absl::Status ran =
        testing_support::RunOnLoop(task::TaskTestPeer(*task_).loop(), task_->execDynamicTask(id, record));
    EXPECT_TRUE(ran.ok()) << ran;
    ended_ = Clock::now();
    // Exactly one upload is expected per Bench. When there is none, an empty result is returned so
    // that the later checks fail rather than index an empty vector.
    std::vector<private_::ResultUploadReq> uploads = server_.Uploads();
    EXPECT_EQ(uploads.size(), 1u);
    if (uploads.empty()) return {};
    // The upload must name the task by its id and the type "dynamic_reply".
    EXPECT_EQ(uploads.back().result_style().task_id(), id);
    EXPECT_EQ(uploads.back().result_style().task_type(), "dynamic_reply");
    return uploads.back().result_style().dynamic_reply_result();
  }
  // Starts the collector as task `id` and returns at once; the notification
  // comes as it ends (null: the loop refused it).
  std::shared_ptr<absl::Notification> Start(const private_::DynamicReplyTask& record, const std::string& id = "t1") {
    task::TaskTestPeer(*task_).processingTask().InsertIfAbsent(id);
    // Used by the timing tests. The collector has to keep running while the test moves the manual
    // clock, so this call cannot block as Run does.
    return task_testing::StartOnLoop(task::TaskTestPeer(*task_).loop(), task_->execDynamicTask(id, record));
  }
  // The one upload's result.
  std::optional<private_::DynamicReplyResult> Uploaded() const {
    // Gives nullopt unless there is exactly one upload. Tests that use Start call it only after
    // the ended notification.
    std::vector<private_::ResultUploadReq> uploads = server_.Uploads();
    if (uploads.size() != 1) return std::nullopt;
    return uploads[0].result_style().dynamic_reply_result();
  }
  Clock::time_point started() const { return started_; }
  Clock::time_point ended() const { return ended_; }

  std::vector<nlohmann::json> EntriesWith(const std::string& msg) const { return Entries("msg", msg); }
  std::vector<nlohmann::json> EntriesAtLevel(const std::string& level) const { return Entries("level", level); }
  // Waits for the sub-reply worker's closing line, which may follow the upload.
  std::optional<nlohmann::json> WaitForSubRepliesDone() {
    // Polls the log for up to 5 s and keeps the first closing entry of the sub-reply worker. It
    // returns nullopt if that entry never comes. Run returning is not enough, because this line
    // may be written after the upload.
    std::optional<nlohmann::json> done;
    testing_support::WaitUntil(
        [&] {
          auto entries = EntriesWith("抓取评论回复完成");
          if (!entries.empty()) done = entries.front();
          return done.has_value();
        },
        5s);
    return done;
  }

 private:
  // The log entries whose member `key` is `value`, in order.
  std::vector<nlohmann::json> Entries(const std::string& key, const std::string& value) const {
    // Reads the whole log file again on each call, so the polling loops see new entries as they
    // are written. operator[] on an entry without `key` adds a null member, which never equals a
    // string, so such entries are skipped.
    std::vector<nlohmann::json> found;
    for (nlohmann::json& entry : testing_support::ReadLogEntries(dir_.File("log/test.log"))) {
      if (entry[key] == value) found.push_back(std::move(entry));
    }
    return found;
  }

  // Declared first, so it is destroyed last: the log directory outlives the logger that writes
  // into it.
  testing_support::TempDir dir_;
  // api_ and server_ come before task_, so both fakes are still up while the engine shuts down.
  fakes::AppApi api_;
  fakes::TaskServer server_;
  std::unique_ptr<logger::Logger> log_;
  config::Config conf_;
  std::unique_ptr<account::Account> pool_;
  // Built before client_, which is created from it.
  rpc::Connection conn_;
  std::unique_ptr<private_::PrivateClient> client_;
  std::unique_ptr<Task> task_;
  Clock::time_point started_, ended_;
};

// Defaults: dynamic id 900, oid 800, comment type 11, dynamic type 2, mid 5, uname "up". The
// paging case expects these values back in the result. The oid differs from the dynamic id because
// equal ids mean no comments are fetched.
private_::DynamicReplyTask Record(int64_t dynamic_id = 900, int64_t oid = 800, int64_t comment_type = 11) {
  private_::DynamicReplyTask task;
  task.set_dynamic_id(dynamic_id);
  task.set_dynamic_type(2);
  task.set_oid(oid);
  task.set_comment_type(comment_type);
  task.set_mid(5);
  task.set_uname("up");
  return task;
}

// Comment(4, true) gives id 4, mid 40, count 3 and an entry text. It is the entry text that makes
// the collector ask for sub-replies: a count alone does not.
reply::ReplyInfo Comment(int64_t id, bool announces_sub_replies = false) {
  reply::ReplyInfo info;
  info.set_id(id);
  info.set_mid(id * 10);
  info.set_count(announces_sub_replies ? 3 : 0);
  info.mutable_content()->set_message("comment " + std::to_string(id));
  if (announces_sub_replies) info.mutable_reply_control()->set_sub_reply_entry_text("共3条回复");
  return info;
}

// `next` is the cursor the following call sends. Both is_end and a next of 0 end the main list, as
// MainListStopRules checks.
fakes::MainListAnswer Page(std::vector<reply::ReplyInfo> comments, int64_t next, bool is_end = false) {
  fakes::MainListAnswer answer;
  for (auto& comment : comments) *answer.reply.add_replies() = std::move(comment);
  answer.reply.mutable_cursor()->set_next(next);
  answer.reply.mutable_cursor()->set_isend(is_end);
  return answer;
}

// The next call for this root sends `next_offset`. An empty offset ends the root even when is_end
// is false.
fakes::DetailListAnswer SubPage(std::vector<reply::ReplyInfo> replies, std::string next_offset, bool is_end = false) {
  fakes::DetailListAnswer answer;
  for (auto& r : replies) *answer.reply.mutable_root()->add_replies() = std::move(r);
  answer.reply.mutable_pagination_reply()->set_next_offset(std::move(next_offset));
  answer.reply.mutable_cursor()->set_isend(is_end);
  return answer;
}

// An answer with only a status. With the default UNKNOWN code, the collector logs "rpc error: code
// = UNKNOWN desc = <message>".
template <class Answer>
Answer Failure(std::string message, grpc::StatusCode code = grpc::StatusCode::UNKNOWN) {
  Answer answer;
  answer.status = grpc::Status(code, std::move(message));
  return answer;
}

// The reply ids in the order they were uploaded: main-list records first, then sub-replies.
std::vector<int64_t> ReplyIds(const private_::DynamicReplyResult& result) {
  std::vector<int64_t> ids;
  for (const auto& style : result.dynamic_result_style()) ids.push_back(style.dynamic_reply().reply_id());
  return ids;
}

// The offset the collector must send for a cursor. For example, cursor 11 gives
// {"type":3,"direction":1,"Data":{"cursor":11}}, the same string pagination(11) builds.
std::string OffsetOf(int64_t cursor) {
  return R"({"type":3,"direction":1,"Data":{"cursor":)" + std::to_string(cursor) + "}}";
}

// Checks the member order and that no spaces appear. Negative cursors and cursors wider than 32
// bits are printed in full, page_size stays 0 and is_refresh stays false.
TEST(Pagination, OffsetIsCompactJsonWithMembersInOrder) {
  EXPECT_EQ(pagination(0).offset(), R"({"type":3,"direction":1,"Data":{"cursor":0}})");
  EXPECT_EQ(pagination(-7).offset(), R"({"type":3,"direction":1,"Data":{"cursor":-7}})");
  bilibili::pagination::FeedPagination page = pagination(1234567890123);
  EXPECT_EQ(page.offset(), R"({"type":3,"direction":1,"Data":{"cursor":1234567890123}})");
  EXPECT_EQ(page.page_size(), 0);
  EXPECT_FALSE(page.is_refresh());
}

// Only NUL bytes change, each into a space, and the length is kept: "a\0b\0\0" (5 bytes) becomes
// "a b  ". Tabs, newlines and non-ASCII text pass through untouched.
TEST(TrimSpace, ReplacesEveryNulByABlankAndNothingElse) {
  EXPECT_EQ(trimSpace(std::string("a\0b\0\0", 5)), "a b  ");
  EXPECT_EQ(trimSpace(" \t评论\n"), " \t评论\n");
  EXPECT_EQ(trimSpace(""), "");
}

// Trace: three main pages at cursors 0, 11 and 22 give comments 1 to 5. Roots 1 and 4 announce
// sub-replies; comment 3 has only a count. Root 1 gets 2 calls: its second page has no next
// offset. Root 4 gets 1 call, being at its end. That makes 5 plus 4 records, 9 in all.
TEST(DynamicCollector, PagesThroughCommentsAndTheSubRepliesOfAnnouncedRoots) {
  Bench bench;
  reply::ReplyInfo counted_but_silent = Comment(3);
  counted_but_silent.set_count(5);  // a count alone announces nothing
  bench.api().SetMainListPages({
      Page({Comment(1, true), Comment(2)}, 11),
      Page({counted_but_silent, Comment(4, true)}, 22),
      Page({Comment(5)}, 33, /*is_end=*/true),
  });
  bench.api().SetDetailListPages(
      1, {SubPage({Comment(101), Comment(102)}, "o1"), SubPage({Comment(103)}, "", /*is_end=*/false)});
  bench.api().SetDetailListPages(4, {SubPage({Comment(401)}, "o9", /*is_end=*/true)});

  const private_::DynamicReplyResult result = bench.Run(Record());

  // Main-list records in the order fetched, then the sub-replies; the roots
  // reach the sub-reply worker in any order, each root's pages in order.
  std::vector<int64_t> ids = ReplyIds(result);
  ASSERT_EQ(ids.size(), 9u);
  EXPECT_EQ(std::vector<int64_t>(ids.begin(), ids.begin() + 5), (std::vector<int64_t>{1, 2, 3, 4, 5}));
  std::vector<int64_t> sub(ids.begin() + 5, ids.end());
  EXPECT_TRUE(sub == (std::vector<int64_t>{101, 102, 103, 401}) || sub == (std::vector<int64_t>{401, 101, 102, 103}))
      << testing::PrintToString(sub);

  EXPECT_EQ(result.dynamic_id(), 900);
  EXPECT_EQ(result.dynamic_type(), 2);
  EXPECT_EQ(result.oid(), 800);
  EXPECT_EQ(result.comment_type(), 11);
  EXPECT_EQ(result.mid(), 5);
  EXPECT_EQ(result.uname(), "up");
  for (const auto& style : result.dynamic_result_style()) {
    const private_::DynamicReply& record = style.dynamic_reply();
    EXPECT_EQ(record.dynamic_id(), 900);
    EXPECT_EQ(record.oid(), 800) << "the task's oid";
    EXPECT_EQ(record.up_mid(), 5);
    // The Timestamp is turned into a system_clock time point, so it can be compared with the
    // bounds Run took around the collector.
    const auto observed = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        std::chrono::nanoseconds(google::protobuf::util::TimeUtil::TimestampToNanoseconds(record.time()))));
    EXPECT_GE(observed, bench.started());
    EXPECT_LE(observed, bench.ended());
  }

  // Each main call sends the task's oid and type with mode 2. The position goes only in
  // pagination.offset, never in the separate cursor field, and page_size is 0.
  std::vector<reply::MainListReq> main = bench.api().MainListRequests();
  ASSERT_EQ(main.size(), 3u);
  const int64_t cursors[] = {0, 11, 22};
  for (size_t i = 0; i < main.size(); ++i) {
    EXPECT_EQ(main[i].oid(), 800);
    EXPECT_EQ(main[i].type(), 11);
    EXPECT_EQ(main[i].mode(), 2);
    EXPECT_FALSE(main[i].has_cursor());
    EXPECT_EQ(main[i].pagination().offset(), OffsetOf(cursors[i]));
    EXPECT_EQ(main[i].pagination().page_size(), 0);
  }

  // Each root's first call sends an empty offset, and each later call sends the previous page's
  // next_offset. Root 1 therefore sends "" and then "o1".
  std::map<int64_t, std::vector<std::string>> offsets;  // by root
  for (const reply::DetailListReq& request : bench.api().DetailListRequests()) {
    EXPECT_EQ(request.oid(), 800);
    EXPECT_EQ(request.type(), 11);
    EXPECT_EQ(request.mode(), 2);
    EXPECT_TRUE(request.has_pagination());
    offsets[request.root()].push_back(request.pagination().offset());
  }
  EXPECT_EQ(offsets, (std::map<int64_t, std::vector<std::string>>{{1, {"", "o1"}}, {4, {""}}}));

  // Every call carries a new context for the pool's pick.
  std::set<std::string> trace_ids;
  // Each call must carry the account's mid and a trace id. A set as large as the number of calls
  // shows that no trace id was sent twice.
  for (const fakes::AppApiCall& call : bench.api().Calls()) {
    auto mid = call.metadata.find("x-bili-mid");
    ASSERT_NE(mid, call.metadata.end());
    EXPECT_EQ(mid->second, kUserId);
    auto trace_id = call.metadata.find("x-bili-trace-id");
    ASSERT_NE(trace_id, call.metadata.end());
    trace_ids.insert(trace_id->second);
  }
  EXPECT_EQ(trace_ids.size(), bench.api().Calls().size());

  auto start = bench.EntriesWith("执行动态任务");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0]["level"], "INFO");
  EXPECT_EQ(start[0]["task_id"], "t1");
  EXPECT_EQ(start[0]["dynamic_id"], 900);
  EXPECT_EQ(start[0]["type"], 11);
  // The main list logs one progress entry per call (3 here). The sub-reply worker also logs one
  // per call: 2 for root 1 plus 1 for root 4.
  auto main_done = bench.EntriesWith("抓取评论完成");
  ASSERT_EQ(main_done.size(), 1u);
  EXPECT_EQ(main_done[0]["comments"], 5);
  EXPECT_TRUE(main_done[0]["duration"].is_string());
  EXPECT_EQ(bench.EntriesWith("抓取评论中...").size(), 3u);
  EXPECT_EQ(bench.EntriesWith("抓取评论回复中...").size(), 3u);
  // The worker's count is the number of sub-replies it collected, 4 here. It may be logged after
  // the upload, so the test waits for it.
  std::optional<nlohmann::json> sub_done = bench.WaitForSubRepliesDone();
  ASSERT_TRUE(sub_done.has_value());
  EXPECT_EQ((*sub_done)["comments"], 4);
  EXPECT_FALSE(bench.peer().processingTask().Contains("t1")) << "uploaded";
}

// Comment 7 sets every field the record maps. Comment 8 sets only an id, so the empty-string and
// false defaults are checked too. NULs in the message and the name become spaces. The mere
// presence of nft_interaction sets nft_face.
TEST(DynamicCollector, RecordsEveryFieldOfAComment) {
  Bench bench;
  reply::ReplyInfo full;
  full.set_id(7);
  full.set_type(11);
  full.set_mid(77);
  full.set_root(70);
  full.set_parent(71);
  full.set_dialog(72);
  full.set_like(9);
  full.set_ctime(1700000000);
  full.mutable_content()->set_message(std::string("hi\0there", 8));
  full.mutable_member()->set_name(std::string("na\0me", 5));
  full.mutable_member()->set_face("https://face");
  full.mutable_member()->mutable_nft_interaction();
  full.mutable_reply_control()->set_location("IP属地：上海");
  full.mutable_reply_control()->set_up_like(true);
  reply::ReplyInfo bare;  // no content, member or flags
  bare.set_id(8);
  bench.api().SetMainListPages({Page({full, bare}, 0, /*is_end=*/true)});

  const private_::DynamicReplyResult result = bench.Run(Record());
  ASSERT_EQ(result.dynamic_result_style_size(), 2);
  const private_::DynamicReply& got = result.dynamic_result_style(0).dynamic_reply();
  EXPECT_EQ(got.reply_id(), 7);
  EXPECT_EQ(got.type(), 11);
  EXPECT_EQ(got.mid(), 77);
  EXPECT_EQ(got.root(), 70);
  EXPECT_EQ(got.parent(), 71);
  EXPECT_EQ(got.dialog(), 72);
  EXPECT_EQ(got.like(), 9);
  EXPECT_EQ(got.ctime(), 1700000000);
  EXPECT_EQ(got.content(), "hi there");
  EXPECT_EQ(got.uname(), "na me");
  EXPECT_EQ(got.face(), "https://face");
  EXPECT_TRUE(got.nft_face());
  EXPECT_EQ(got.location(), "IP属地：上海");
  EXPECT_TRUE(got.up_like());

  const private_::DynamicReply& empty = result.dynamic_result_style(1).dynamic_reply();
  EXPECT_EQ(empty.reply_id(), 8);
  EXPECT_EQ(empty.content(), "");
  EXPECT_EQ(empty.uname(), "");
  EXPECT_FALSE(empty.nft_face());
  EXPECT_FALSE(empty.up_like());
  EXPECT_TRUE(bench.api().DetailListRequests().empty());
}

// Comment type 17 sends the dynamic id (900) as the list calls' oid, for both lists. Types 1 and
// 11 send the task's oid (800). The uploaded records carry 800 in every case.
TEST(DynamicCollector, CommentAreaFollowsTheCommentType) {
  struct Case {
    int64_t comment_type;
    int64_t want_area;
  };
  // A new Bench for each case, so the recorded calls and log entries of one case cannot count in
  // another.
  for (const Case& c : std::vector<Case>{{17, 900}, {1, 800}, {11, 800}}) {
    SCOPED_TRACE(c.comment_type);
    Bench bench;
    bench.api().SetMainListPages({Page({Comment(1, true)}, 0, true)});
    bench.api().SetDetailListPages(1, {SubPage({Comment(2)}, "")});
    const private_::DynamicReplyResult result = bench.Run(Record(900, 800, c.comment_type));
    ASSERT_EQ(bench.api().MainListRequests().size(), 1u);
    EXPECT_EQ(bench.api().MainListRequests()[0].oid(), c.want_area);
    EXPECT_EQ(bench.api().MainListRequests()[0].type(), c.comment_type);
    ASSERT_EQ(bench.api().DetailListRequests().size(), 1u);
    EXPECT_EQ(bench.api().DetailListRequests()[0].oid(), c.want_area);
    ASSERT_EQ(result.dynamic_result_style_size(), 2);
    for (const auto& style : result.dynamic_result_style()) EXPECT_EQ(style.dynamic_reply().oid(), 800);
  }
}

// When the dynamic id equals the oid, no list call is made, a WARN entry is logged, and an upload
// is still made, with the task's fields and no records.
TEST(DynamicCollector, SameDynamicIdAndOidUploadsNoComments) {
  Bench bench;
  bench.api().SetMainListPages({Page({Comment(1)}, 0, true)});
  const private_::DynamicReplyResult result = bench.Run(Record(500, 500, 17));
  EXPECT_EQ(result.dynamic_result_style_size(), 0);
  EXPECT_EQ(result.oid(), 500);
  EXPECT_TRUE(bench.api().Calls().empty());
  auto warned = bench.EntriesWith("动态ID与评论ID相同, 无法抓取评论");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["level"], "WARN");
  EXPECT_EQ(warned[0]["dynamic_id"], 500);
  EXPECT_EQ(warned[0]["oid"], 500);
  EXPECT_EQ(warned[0]["type"], 17);
}

TEST(DynamicCollector, MainListStopRules) {
  using fakes::MainListAnswer;
  struct Case {
    std::string name;
    std::vector<MainListAnswer> pages;
    std::vector<int64_t> want_cursors;  // of the calls made
    std::vector<int64_t> want_ids;
    std::vector<std::string> want_errors;  // messages of the error entries, in order
  };
  // Traces: a status message of exactly "12061", under any code, ends the list without a retry.
  // "code 12061" is an ordinary failure, retried at the same cursor. The failure count is not
  // reset by a success: a, b and c at cursor 0, a page giving cursor 5, then d at 5 makes four
  // failures, and the list stops. A next of 0, or is_end, stops it as well.
  const std::vector<Case> cases = {
      {"status message 12061 stops at once",
       {Page({Comment(1)}, 7), Failure<MainListAnswer>("12061"), Page({Comment(2)}, 0, true)},
       {0, 7},
       {1},
       {"rpc error: code = UNKNOWN desc = 12061"}},
      {"12061 under another code stops as well",
       {Failure<MainListAnswer>("12061", grpc::StatusCode::PERMISSION_DENIED), Page({Comment(1)}, 0, true)},
       {0},
       {},
       {"rpc error: code = PERMISSION_DENIED desc = 12061"}},
      {"a message holding 12061 is an ordinary failure",
       {Failure<MainListAnswer>("code 12061"), Page({Comment(1)}, 0, true)},
       {0, 0},
       {1},
       {"rpc error: code = UNKNOWN desc = code 12061"}},
      {"fourth failure in all, a success between",
       {Failure<MainListAnswer>("a", grpc::StatusCode::UNAVAILABLE), Failure<MainListAnswer>("b"),
        Failure<MainListAnswer>("c"), Page({Comment(1)}, 5), Failure<MainListAnswer>("d"), Page({Comment(2)}, 0, true)},
       {0, 0, 0, 0, 5},
       {1},
       {"rpc error: code = UNAVAILABLE desc = a", "rpc error: code = UNKNOWN desc = b",
        "rpc error: code = UNKNOWN desc = c", "rpc error: code = UNKNOWN desc = d"}},
      {"not at the end but next 0", {Page({Comment(1)}, 0, false), Page({Comment(2)}, 0, true)}, {0}, {1}, {}},
      {"at the end although next is set", {Page({Comment(1)}, 9, true), Page({Comment(2)}, 0, true)}, {0}, {1}, {}},
  };
  // Each error entry carries the task's dynamic id and type, and its oid twice, as comment_id and
  // as oid.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench bench;
    bench.api().SetMainListPages(c.pages);
    const private_::DynamicReplyResult result = bench.Run(Record());
    std::vector<std::string> offsets;
    for (const auto& request : bench.api().MainListRequests()) offsets.push_back(request.pagination().offset());
    std::vector<std::string> want_offsets;
    for (int64_t cursor : c.want_cursors) want_offsets.push_back(OffsetOf(cursor));
    EXPECT_EQ(offsets, want_offsets);
    EXPECT_EQ(ReplyIds(result), c.want_ids);
    std::vector<std::string> errors;
    for (const nlohmann::json& entry : bench.EntriesAtLevel("ERROR")) {
      errors.push_back(entry["msg"]);
      EXPECT_EQ(entry["dynamic_id"], 900);
      EXPECT_EQ(entry["comment_id"], 800);
      EXPECT_EQ(entry["oid"], 800);
      EXPECT_EQ(entry["type"], 11);
    }
    EXPECT_EQ(errors, c.want_errors);
    // The main list logs its closing entry exactly once, whichever rule ended it.
    EXPECT_EQ(bench.EntriesWith("抓取评论完成").size(), 1u);
  }
}

// In the sub-reply list "12061" does not stop a root; it counts as a failure. So root 1 stops
// after 4 calls (x, 12061, x, x). Root 2 makes 3 calls and stops at an empty offset. Root 3 makes
// 1 call. The sub-replies are 21, 22 and 31.
TEST(DynamicCollector, EachRootStopsOnItsOwnRules) {
  using fakes::DetailListAnswer;
  Bench bench;
  bench.api().SetMainListPages({Page({Comment(1, true), Comment(2, true), Comment(3, true)}, 0, true)});
  // Root 1: four failures end it, the fifth answer is never asked for.
  bench.api().SetDetailListPages(
      1, {Failure<DetailListAnswer>("x"), Failure<DetailListAnswer>("12061"), Failure<DetailListAnswer>("x"),
          Failure<DetailListAnswer>("x"), SubPage({Comment(19)}, "")});
  // Root 2: "12061" is only a failure here; then not at the end but no next offset.
  bench.api().SetDetailListPages(2, {Failure<DetailListAnswer>("12061"), SubPage({Comment(21)}, "n1"),
                                     SubPage({Comment(22)}, ""), SubPage({Comment(29)}, "")});
  // Root 3: at the end although a next offset is given.
  bench.api().SetDetailListPages(3, {SubPage({Comment(31)}, "n2", true), SubPage({Comment(39)}, "")});

  const private_::DynamicReplyResult result = bench.Run(Record());
  std::map<int64_t, int> calls;
  for (const auto& request : bench.api().DetailListRequests()) ++calls[request.root()];
  EXPECT_EQ(calls, (std::map<int64_t, int>{{1, 4}, {2, 3}, {3, 1}}));
  std::vector<int64_t> ids = ReplyIds(result);
  ASSERT_EQ(ids.size(), 6u) << "three comments and three sub-replies";
  std::multiset<int64_t> sub(ids.begin() + 3, ids.end());
  EXPECT_EQ(sub, (std::multiset<int64_t>{21, 22, 31}));
  // All three "x" failures come from root 1. The first is at its first call, so its offset is
  // still empty.
  auto errors = bench.EntriesWith("rpc error: code = UNKNOWN desc = x");
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0]["root"], 1);
  EXPECT_EQ(errors[0]["comment_id"], 800);
  EXPECT_EQ(errors[0]["offset"], "");
}

// The main list makes one call per tick, exactly a tick apart from the
// collector's start (on the loop's clock), and stamps each page's records
// with its tick.
TEST(DynamicCollector, TheMainListMakesOneCallPerTick) {
  // With a 60 ms tick, the three main calls come at 60, 120 and 180 ms of the manual clock. Page
  // i's records are stamped with the wall start plus i ticks, and the closing entry's duration
  // reads "180ms".
  constexpr auto kTick = 60ms;
  ManualLoopClock clock;
  Bench bench(Verified(), {}, clock);
  bench.peer().timing().comment_tick = kTick;
  bench.api().SetMainListPages({Page({Comment(1)}, 1), Page({Comment(2)}, 2), Page({Comment(3)}, 0, true)});
  // Taken before Start, so the stamps can be compared exactly with whole ticks after this point.
  const Clock::time_point wall_start = clock.WallNow();
  std::shared_ptr<absl::Notification> ended = bench.Start(Record());
  ASSERT_NE(ended, nullptr);
  // ComesExactlyAfter needs the timer to be set before the clock moves. The start entry shows the
  // collector is running and about to set its first tick.
  ASSERT_TRUE(testing_support::WaitUntil([&] { return !bench.EntriesWith("执行动态任务").empty(); }, 10s));
  // Each call must be absent 1 ms short of its tick and present at the tick.
  for (size_t call = 1; call <= 3; ++call) {
    SCOPED_TRACE(call);
    ASSERT_TRUE(ComesExactlyAfter(clock, bench.peer().loop(), kTick,
                                  [&] { return bench.api().MainListRequests().size() == call; }));
  }
  ASSERT_TRUE(ended->WaitForNotificationWithTimeout(absl::Seconds(10)));

  std::optional<private_::DynamicReplyResult> result = bench.Uploaded();
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->dynamic_result_style_size(), 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(NanosOf(result->dynamic_result_style(i).dynamic_reply().time()), NanosOf(wall_start + (i + 1) * kTick))
        << "page " << i + 1;
  }
  std::vector<nlohmann::json> done = bench.EntriesWith("抓取评论完成");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["duration"], "180ms");
}

// Each root's sub-replies come one call a tick, the first one tick after the
// sub-reply worker took the root (on the loop's clock): root 1 as soon as
// the main list's first page announces it, root 2 (announced by the second
// page) once root 1's last page came back. Each page is one comment, stamped
// with its call's tick.
TEST(DynamicCollector, EachRootIsAskedOneCallATickFromATickAfterItIsTaken) {
  // Expected timeline in ticks of 100 ms: main pages at 1 and 2; root 1's pages at 2, 3 and 4;
  // root 2's pages at 5 and 6. Tick 2 thus brings one call from each list.
  constexpr auto kTick = 100ms;
  ManualLoopClock clock;
  Bench bench(Verified(), {}, clock);
  bench.peer().timing().comment_tick = kTick;
  bench.api().SetMainListPages({Page({Comment(1, true)}, 1), Page({Comment(2, true)}, 0, /*is_end=*/true)});
  bench.api().SetDetailListPages(
      1, {SubPage({Comment(11)}, "a"), SubPage({Comment(12)}, "b"), SubPage({Comment(13)}, "", /*is_end=*/true)});
  bench.api().SetDetailListPages(2, {SubPage({Comment(21)}, "c"), SubPage({Comment(22)}, "", /*is_end=*/true)});
  loop::Loop& loop = bench.peer().loop();
  // One tick on: no call 1 ms before it, then these totals of calls.
  auto tick_brings = [&](size_t main, size_t detail) -> testing::AssertionResult {
    const size_t main_before = bench.api().MainListRequests().size();
    const size_t detail_before = bench.api().DetailListRequests().size();
    testing::AssertionResult came = ComesExactlyAfter(clock, loop, kTick, [&] {
      return bench.api().MainListRequests().size() > main_before ||
             bench.api().DetailListRequests().size() > detail_before;
    });
    if (!came) return came;
    if (!testing_support::WaitUntil(
            [&] {
              return bench.api().MainListRequests().size() == main && bench.api().DetailListRequests().size() == detail;
            },
            10s)) {
      return testing::AssertionFailure() << "calls: " << bench.api().MainListRequests().size() << " main, "
                                         << bench.api().DetailListRequests().size() << " sub-reply";
    }
    return testing::AssertionSuccess();
  };
  // Waits until the log holds exactly `pages` entries with this message. It is used to know that a
  // root was handed over before the next step of the clock.
  auto pages_logged = [&](const char* msg, size_t pages) {
    return testing_support::WaitUntil([&] { return bench.EntriesWith(msg).size() == pages; }, 10s);
  };
  const Clock::time_point wall_start = clock.WallNow();
  std::shared_ptr<absl::Notification> ended = bench.Start(Record());
  ASSERT_NE(ended, nullptr);
  ASSERT_TRUE(testing_support::WaitUntil([&] { return !bench.EntriesWith("执行动态任务").empty(); }, 10s));
  ASSERT_TRUE(tick_brings(1, 0)) << "the first main page at 1 tick";
  // The first page's entry means root 1 has reached the worker, so its timer is set before the
  // clock moves again.
  ASSERT_TRUE(pages_logged("抓取评论中...", 1)) << "root 1 is handed over with the page";
  ASSERT_TRUE(tick_brings(2, 1)) << "root 1's first page at 2 ticks";
  ASSERT_TRUE(tick_brings(2, 2)) << "at 3 ticks";
  ASSERT_TRUE(tick_brings(2, 3)) << "root 1's last page at 4 ticks";
  // Root 2's timer starts only after root 1's last page came back. Waiting for root 1's third
  // progress entry ensures the clock does not move before that timer is set.
  ASSERT_TRUE(pages_logged("抓取评论回复中...", 3)) << "root 2 is taken as root 1's last page comes back";
  ASSERT_TRUE(tick_brings(2, 4)) << "root 2's first page at 5 ticks";
  ASSERT_TRUE(tick_brings(2, 5)) << "at 6 ticks";
  ASSERT_TRUE(ended->WaitForNotificationWithTimeout(absl::Seconds(10)));

  std::optional<private_::DynamicReplyResult> result = bench.Uploaded();
  ASSERT_TRUE(result.has_value());
  std::map<int64_t, int64_t> stamp;  // nanoseconds by comment
  for (const private_::DynamicResultStyle& record : result->dynamic_result_style()) {
    stamp[record.dynamic_reply().reply_id()] = NanosOf(record.dynamic_reply().time());
  }
  // at(2) is the wall start plus 200 ms. Comment 2 (the second main page) and comment 11 (root 1's
  // first page) share that stamp.
  auto at = [&](int ticks) { return NanosOf(wall_start + ticks * kTick); };
  EXPECT_EQ(stamp, (std::map<int64_t, int64_t>{
                       {1, at(1)}, {2, at(2)}, {11, at(2)}, {12, at(3)}, {13, at(4)}, {21, at(5)}, {22, at(6)}}));
}

// 17 pages of 600 announced roots give 10,200 roots. Root 1's handler holds the only sub-reply
// worker until `release`. All main pages must still come and no thread per root may start. Once
// released, every root is asked once, in order.
TEST(DynamicCollector, BusySubRepliesNeverHoldUpTheMainListNorAddThreads) {
  constexpr int kPages = 17;
  constexpr int kPerPage = 600;  // 10,200 announced roots, past the queue's room
  Bench bench;
  bench.peer().timing().comment_tick = 1ms;
  bench.api().SetMainListHandler([](const reply::MainListReq& request, reply::MainListReply* page) {
    // The cursor is the page number, from 0.
    const std::string& offset = request.pagination().offset();
    // The offset ends in "cursor":N}}. For page 3, the text after the last colon is "3}}" and
    // stoll reads 3. The roots on that page are then 1801 to 2400.
    const size_t colon = offset.rfind(':');
    const int64_t cursor = std::stoll(offset.substr(colon + 1));
    for (int i = 0; i < kPerPage; ++i) *page->add_replies() = Comment(cursor * kPerPage + i + 1, true);
    page->mutable_cursor()->set_next(cursor + 1);
    page->mutable_cursor()->set_isend(cursor + 1 == kPages);
    return grpc::Status::OK;
  });
  std::atomic<bool> release{false};
  bench.api().SetDetailListHandler([&](const reply::DetailListReq& request, reply::DetailListReply* page) {
    // The first root keeps the sub-reply worker busy until the test lets go.
    if (request.root() == 1) testing_support::WaitUntil([&] { return release.load(); }, 60s);
    page->mutable_cursor()->set_isend(true);
    return grpc::Status::OK;
  });

  const std::set<int> before = testing_support::ThreadIds();
  // Run blocks until the upload, which cannot happen while root 1 is held, so it runs on its own
  // thread.
  std::thread collector([&] { bench.Run(Record()); });
  // Also after a failed check, so that the case fails rather than the whole
  // binary with a joinable std::thread and a handler held for a minute.
  absl::Cleanup let_go = [&] {
    release = true;
    collector.join();
  };
  // All 17 main calls must come while the sub-reply worker is still stuck on root 1.
  ASSERT_TRUE(bench.api().WaitForCalls(fakes::kMainListMethod, kPages, 30s)) << "the main list keeps its pace";
  ASSERT_TRUE(testing_support::WaitUntil([&] { return !bench.EntriesWith("抓取评论完成").empty(); }, 10s));
  // The collector's thread and its sub-reply worker, whatever the roots; the
  // rest of the margin is the fake's own serving threads.
  EXPECT_LE(testing_support::ThreadsStartedSince(before), 8);
  EXPECT_EQ(bench.api().DetailListRequests().size(), 1u) << "the sub-reply worker is still on the first root";

  // Releases root 1 and joins at this point, so the recorded requests below are complete. Once
  // invoked, the cleanup does not run again at scope end.
  std::move(let_go).Invoke();
  std::vector<reply::DetailListReq> requests = bench.api().DetailListRequests();
  // Each detail answer is at its end, so each root is asked once: 17 × 600 = 10,200 requests, with
  // root ids 1 to 10,200 in order.
  ASSERT_EQ(requests.size(), static_cast<size_t>(kPages * kPerPage));
  for (size_t i = 0; i < requests.size(); ++i) {
    ASSERT_EQ(requests[i].root(), static_cast<int64_t>(i + 1)) << "roots are handed over in order";
  }
}

// A buvid holding byte 0x01 fails every call before it is sent. Each failure counts towards the
// main list's four-failure stop, so 4 error entries are logged and no root is found. The task
// still uploads a result with no records.
TEST(DynamicCollector, ForbiddenMetadataByteFailsTheCallsAndTheTaskStillUploads) {
  Bench bench(Verified("bad\x01buvid"));
  bench.api().SetMainListPages({Page({Comment(1)}, 0, true)});
  const private_::DynamicReplyResult result = bench.Run(Record());
  EXPECT_TRUE(bench.api().Calls().empty()) << "no call with that metadata is sent";
  EXPECT_EQ(result.dynamic_result_style_size(), 0);
  auto errors = bench.EntriesWith(bili::MetadataValueError("buvid", kUserId));
  EXPECT_EQ(errors.size(), 4u) << "each failed call counts towards the stop";
}

TEST(DynamicCollector, ManyShortCollectorsAtOnce) {
  // Churn: collectors, their sub-reply workers and uploads start and end
  // side by side; run under the sanitizers by scripts/sanitize.sh.
  constexpr int kTasks = 60;
  // 60 collectors from one poll. Each main list is one page of 3 announced roots (oid×10+1 to +3),
  // and each root is one sub-reply (root×100). That makes 6 records per upload.
  Bench bench;
  bench.peer().timing().comment_tick = 2ms;
  bench.api().SetMainListHandler([](const reply::MainListReq& request, reply::MainListReply* page) {
    for (int i = 1; i <= 3; ++i) *page->add_replies() = Comment(request.oid() * 10 + i, true);
    page->mutable_cursor()->set_isend(true);
    return grpc::Status::OK;
  });
  bench.api().SetDetailListHandler([](const reply::DetailListReq& request, reply::DetailListReply* page) {
    *page->mutable_root()->add_replies() = Comment(request.root() * 100);
    page->mutable_cursor()->set_isend(true);
    return grpc::Status::OK;
  });
  std::vector<private_::TaskStyle> tasks;
  for (int i = 0; i < kTasks; ++i) {
    private_::TaskStyle& style = tasks.emplace_back();
    style.set_task_id("c" + std::to_string(i));
    *style.mutable_dynamic_reply_task() = Record(900 + i, 1000 + i);
  }
  bench.server().SetTasks(tasks);
  // Takes the 60 tasks from the fake task server and starts their collectors together; the test
  // then waits for all 60 uploads.
  bench.task().getTask();
  ASSERT_TRUE(bench.server().WaitForCalls(private_::kResultUploadMethod, kTasks, 60s));
  for (const private_::ResultUploadReq& upload : bench.server().Uploads()) {
    EXPECT_EQ(upload.result_style().dynamic_reply_result().dynamic_result_style_size(), 6)
        << "three comments and one sub-reply each";
  }
  EXPECT_TRUE(bench.peer().loop().WaitIdle(10s)) << "every collector, list and upload ends";
}

// Comment lists that never end, every page one comment that announces
// sub-replies, whose sub-reply lists are one page.
void ServeEndlessLists(fakes::AppApi& api) {
  // Every main page answers with next 1 and never marks the end, so each task keeps calling on
  // every tick. Each page repeats one announced root (oid×100+1), whose sub-reply list ends after
  // one call.
  api.SetMainListHandler([](const reply::MainListReq& request, reply::MainListReply* page) {
    *page->add_replies() = Comment(request.oid() * 100 + 1, true);
    page->mutable_cursor()->set_next(1);
    return grpc::Status::OK;
  });
  api.SetDetailListHandler([](const reply::DetailListReq&, reply::DetailListReply* page) {
    page->mutable_cursor()->set_isend(true);
    return grpc::Status::OK;
  });
}

// Many comment tasks at once against the fake: every list endless, answered
// on gRPC's own threads and not recorded, a tick of 500 ms.
struct EndlessLists {
  // WaitForCalls is still used on this fake, so calls are counted even though their requests are
  // not kept.
  static fakes::AppApiOptions Options() {
    fakes::AppApiOptions options;
    options.record_calls = false;
    options.lists_on_grpc_threads = true;
    return options;
  }
  // A 500 ms tick keeps thousands of endless tasks to a few calls each while the test counts
  // threads. It is set after construction, replacing the Bench's 20 ms.
  EndlessLists() : bench(Verified(), Options()) {
    bench.peer().timing().comment_tick = 500ms;
    ServeEndlessLists(bench.api());
  }
  Bench bench;
};

// Collectors wait on the event loop, not on threads of their own: the
// worker's threads are the same for 1, 100 and 2,000 comment tasks, both
// lists of every task under way.
TEST(DynamicCollector, TheThreadsAreTheSameWhateverTheNumberOfTasks) {
  // One entry per task count. Each iteration builds and destroys its own EndlessLists, and the
  // destructor clears that iteration's processing ids.
  std::vector<int> added;
  for (const int tasks : {1, 100, 2000}) {
    SCOPED_TRACE(tasks);
    EndlessLists lists;
    Bench& bench = lists.bench;
    // The engine's own threads are up before the count.
    const std::set<int> before = testing_support::ThreadIds();
    for (int i = 0; i < tasks; ++i) {
      const std::string id = "t" + std::to_string(i);
      bench.peer().processingTask().InsertIfAbsent(id);
      // Spawned on the engine's loop directly rather than through the poll, so all the tasks of a
      // round share that one loop.
      ASSERT_TRUE(bench.peer().loop().Spawn(bench.task().execDynamicTask(id, Record(900 + i, 1000 + i))).ok());
    }
    // Two pages of every main list, and sub-replies beside them.
    ASSERT_TRUE(bench.api().WaitForCalls(fakes::kMainListMethod, 2 * tasks, 60s));
    ASSERT_TRUE(bench.api().WaitForCalls(fakes::kDetailListMethod, tasks, 60s));
    added.push_back(testing_support::ThreadsOutsideGrpcStartedSince(before));
  }
  EXPECT_EQ(added, (std::vector<int>{1, 1, 1})) << "the loop's thread, whatever the number of tasks";
}

// The poll fills a loop with collectors before it opens the next: 1,500
// comment tasks share two loops' threads, 1,000 on the first.
TEST(DynamicCollector, ThePollPutsAThousandCollectorsOnALoopBeforeItUsesTheNext) {
  // The doc comment above gives the first loop room for 1,000 collectors. 1,500 tasks therefore
  // fill it and put the remaining 500 on a second loop, with one thread added for each loop.
  constexpr size_t kTasks = 1500;
  EndlessLists lists;
  Bench& bench = lists.bench;
  std::vector<private_::TaskStyle> tasks;
  for (size_t i = 0; i < kTasks; ++i) {
    private_::TaskStyle& style = tasks.emplace_back();
    style.set_task_id("t" + std::to_string(i));
    *style.mutable_dynamic_reply_task() = Record(900 + i, 1000 + i);
  }
  bench.server().SetTasks(tasks);
  const std::set<int> before = testing_support::ThreadIds();
  bench.task().getTask();
  // Two main calls per task mean every collector is running before the collectors on each loop are
  // counted.
  ASSERT_TRUE(bench.api().WaitForCalls(fakes::kMainListMethod, 2 * kTasks, 60s));
  EXPECT_EQ(bench.peer().FirstLoopCollectors(), task::kLaneRoom);
  EXPECT_EQ(bench.peer().Collectors(), kTasks);
  EXPECT_EQ(testing_support::ThreadsOutsideGrpcStartedSince(before), 2) << "a thread for each of the two loops";
}

// One task's main list waits for its first answer for as long as the test
// holds it; the other task's calls meanwhile keep their ticks exactly (on
// the loop's clock).
TEST(DynamicCollector, ASlowAnswerOfOneTaskDelaysNoOtherTasksTick) {
  // Task oid 1's first main call is held in the fake. Task oid 2's calls must still come at ticks
  // 1 through 6 exactly, while task 1 stays at one call.
  constexpr auto kTick = 100ms;
  ManualLoopClock clock;
  Bench bench(Verified(), {}, clock);
  bench.peer().timing().comment_tick = kTick;
  std::atomic<bool> released{false};
  bench.api().SetMainListHandler([&](const reply::MainListReq& request, reply::MainListReply* page) {
    if (request.oid() == 1) testing_support::WaitUntil([&] { return released.load(); }, 60s);
    page->mutable_cursor()->set_next(1);
    return grpc::Status::OK;
  });
  auto calls_of = [&](int64_t oid) {
    size_t calls = 0;
    for (const reply::MainListReq& request : bench.api().MainListRequests()) calls += request.oid() == oid ? 1 : 0;
    return calls;
  };
  // Declared after the Bench, so it runs before the Bench is torn down and lets the held handler
  // return before the fake shuts down.
  absl::Cleanup release = [&] { released = true; };
  for (int64_t oid : {1, 2}) {
    const std::string id = "t" + std::to_string(oid);
    bench.peer().processingTask().InsertIfAbsent(id);
    ASSERT_TRUE(bench.peer().loop().Spawn(bench.task().execDynamicTask(id, Record(900 + oid, oid))).ok());
  }
  ASSERT_TRUE(testing_support::WaitUntil([&] { return bench.EntriesWith("执行动态任务").size() == 2; }, 10s));
  // Both collectors were started before the first step, so both first calls fall on the first
  // tick.
  ASSERT_TRUE(ComesExactlyAfter(clock, bench.peer().loop(), kTick, [&] {
    return calls_of(1) == 1 && calls_of(2) == 1;
  })) << "both first calls at the first tick";
  for (size_t call = 2; call <= 6; ++call) {
    SCOPED_TRACE(call);
    ASSERT_TRUE(ComesExactlyAfter(clock, bench.peer().loop(), kTick, [&] { return calls_of(2) == call; }))
        << "the other task's ticks come while the slow answer is out";
  }
  EXPECT_EQ(calls_of(1), 1u);
}

// Goes through the poll, not execDynamicTask: task d1 comes from the fake server, and its one
// upload holds comment 1 and its sub-reply 11.
TEST(DynamicCollector, PollStartsTheCollectorForANewTask) {
  Bench bench;
  bench.api().SetMainListPages({Page({Comment(1, true)}, 0, true)});
  bench.api().SetDetailListPages(1, {SubPage({Comment(11)}, "")});
  private_::TaskStyle style;
  style.set_task_id("d1");
  *style.mutable_dynamic_reply_task() = Record();
  bench.server().SetTasks({style});
  bench.task().getTask();
  ASSERT_TRUE(bench.server().WaitForCalls(private_::kResultUploadMethod, 1, 10s));
  ASSERT_EQ(bench.server().Uploads().size(), 1u);
  const private_::ResultUploadReq upload = bench.server().Uploads()[0];
  EXPECT_EQ(upload.result_style().task_id(), "d1");
  EXPECT_EQ(ReplyIds(upload.result_style().dynamic_reply_result()), (std::vector<int64_t>{1, 11}));
}

}  // namespace
}  // namespace task
