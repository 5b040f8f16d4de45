// The decoration list collector against a fake web API over HTTPS and the
// fake task server, with its retry wait shortened.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/client/task/clock_steps.h"
#include "app/client/task/engine.h"
#include "app/client/task/web_api.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using task_testing::Engine;
using task_testing::JsonReply;
using task_testing::kGrabListPath;
using task_testing::NanosOf;
using task_testing::WebApi;
using testing_support::ManualLoopClock;

// One list item in the web API's shape: `fans_number` is the text the serial number is read from,
// and the button's uri is the link the item id is read from.
json Decoration(const std::string& title, const std::string& fans_number, const std::string& uri) {
  return {{"garb_title", title}, {"fans_number", fans_number}, {"button", {{"title", "go"}, {"uri", uri}}}};
}

// A successful page: code 0 with the list and the count under "data". The collector decides
// whether to page on from the count, not from the list's length.
json Page(int64_t count, json list) {
  return {{"code", 0}, {"message", "0"}, {"ttl", 1}, {"data", {{"list", std::move(list)}, {"count", count}}}};
}

// The item id travels in the link's "id" query parameter.
std::string ItemLink(const std::string& id) { return "https://www.bilibili.com/h5/mall/suit/detail?id=" + id; }

// Answers page "pn" with pages[pn - 1]; later pages are empty.
fakes::WebServer::Handler Pages(std::vector<json> pages) {
  // The handler holds its own copy of `pages`. For example, with two pages a request for pn 3 (or
  // pn 0) gets a count-0 empty page, which ends the paging.
  return [pages](const fakes::WebRequest& request) {
    const size_t pn = std::stoul(request.Query("pn"));
    return JsonReply(pn >= 1 && pn <= pages.size() ? pages[pn - 1] : Page(0, json::array()));
  };
}

private_::GrabListTask Task(int64_t mid = 42, const std::string& uname = "alice") {
  private_::GrabListTask task;
  task.set_mid(mid);
  task.set_uname(uname);
  return task;
}

struct Collected {
  std::vector<private_::SuitOwner> owners;
  std::vector<std::string> pages;  // "pn" of every request, in order
};

// Runs the collector for task "g1" and returns what it uploaded.
Collected Collect(WebApi& web, Engine& engine, const private_::GrabListTask& task = Task()) {
  // The task id must be in the in-progress set before the collector runs. A successful upload
  // removes it, as the next test checks.
  engine.peer().processingTask().InsertIfAbsent("g1");
  engine.Run(engine.task().execGrabListTask("g1", task));
  Collected run;
  for (const fakes::WebRequest& request : web.server().RequestsTo(kGrabListPath)) {
    run.pages.push_back(request.Query("pn"));
  }
  std::vector<private_::ResultUploadReq> uploads = engine.server().Uploads();
  EXPECT_EQ(uploads.size(), 1u);
  // With no upload, the owners stay empty, so the caller's size assertions fail instead of
  // indexing an empty vector.
  if (uploads.empty()) return run;
  const private_::GrabListResult& result = uploads[0].result_style().grab_list_result();
  run.owners.assign(result.suit_owner().begin(), result.suit_owner().end());
  return run;
}

// The serial is the trailing run of ASCII digits, with any leading zeros. A sign before it is
// ignored ("No.-5" gives 5), a non-digit at the end gives none, and a run past INT64_MAX gives
// none.
TEST(GrabList, SerialNumberIsTheRunOfDigitsThatEndsTheText) {
  struct Case {
    std::string fans_number;
    std::optional<int64_t> want;
  };
  for (const Case& c : std::vector<Case>{
           {"No.000123", 123},
           {"123", 123},
           {"No.12a", std::nullopt},
           {"12 34", 34},
           {"No.-5", 5},
           {"No.", std::nullopt},
           {"", std::nullopt},
           {"No.9223372036854775807", INT64_MAX},
           {"No.9223372036854775808", std::nullopt},
           {"No.00000000000000000000000042", 42},
           {"No.\xd9\xa1\xd9\xa2", std::nullopt},  // Arabic-Indic digits are not ASCII digits
       }) {
    EXPECT_EQ(task::serialNumber(c.fans_number), c.want) << c.fans_number;
  }
}

TEST(GrabList, RecordsEveryUsableDecorationAndUploadsThem) {
  WebApi web;
  Engine engine({}, {}, web.request());
  // The first link carries an extra parameter after the id. The second repeats "id", and only the
  // first value (66) is used.
  web.server().Route(kGrabListPath,
                     Pages({Page(3, json::array({Decoration("A", "No.000123", ItemLink("55") + "&navhide=1"),
                                                 Decoration("B", "No.7", "https://www.bilibili.com/?id=66&id=67")}))}));
  // Taken before the run, so the record's timestamp must be no earlier than this.
  const auto before = std::chrono::system_clock::now();
  Collected run = Collect(web, engine, Task(42, "alice"));

  ASSERT_EQ(run.owners.size(), 2u);
  EXPECT_EQ(run.owners[0].item_id(), 55);
  EXPECT_EQ(run.owners[0].number(), 123);
  EXPECT_EQ(run.owners[0].mid(), 42);
  EXPECT_EQ(run.owners[0].uname(), "alice");
  EXPECT_EQ(run.owners[1].item_id(), 66) << "the first id of the link";
  EXPECT_EQ(run.owners[1].number(), 7);
  const int64_t seconds = run.owners[0].time().seconds();
  EXPECT_GE(seconds, std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count());
  EXPECT_TRUE(engine.peer().processingTask().Contains("g1") == false) << "a successful upload ends the task";

  // What was asked for: page 1 of 50 of the task's user.
  std::vector<fakes::WebRequest> requests = web.server().RequestsTo(kGrabListPath);
  // One page is enough here because the page's count (3) is not 50.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Query("pn"), "1");
  EXPECT_EQ(requests[0].Query("ps"), "50");
  EXPECT_EQ(requests[0].Query("vmid"), "42");

  ASSERT_EQ(engine.EntriesWith("执行空间装扮任务").size(), 1u);
  json start = engine.EntriesWith("执行空间装扮任务")[0];
  EXPECT_EQ(start["level"], "INFO");
  EXPECT_EQ(start["task_id"], "g1");
  EXPECT_EQ(start["mid"], 42);
  EXPECT_EQ(start["uname"], "alice");
  ASSERT_EQ(engine.EntriesWith("抓取空间装扮列表完成").size(), 1u);
  json done = engine.EntriesWith("抓取空间装扮列表完成")[0];
  EXPECT_EQ(done["level"], "INFO");
  EXPECT_EQ(done["task_id"], "g1");
  EXPECT_EQ(done["count"], 2);
  ASSERT_TRUE(done["duration"].is_string());
  // Only the form is checked: a duration string ending in a unit letter "s", since its length
  // depends on the run.
  EXPECT_TRUE(done["duration"].get<std::string>().back() == 's') << done["duration"];
}

// Each entry but the last fails in one way: empty title, no serial, letter after the digits,
// serial overflow, no id, non-numeric id, signed id, or a link that does not parse.
TEST(GrabList, SkipsDecorationsItCannotRecord) {
  WebApi web;
  Engine engine({}, {}, web.request());
  web.server().Route(kGrabListPath,
                     Pages({Page(0, json::array({
                                        Decoration("", "No.1", ItemLink("1")),
                                        Decoration("no serial", "", ItemLink("2")),
                                        Decoration("letter last", "No.3a", ItemLink("3")),
                                        Decoration("too large", "No.99999999999999999999", ItemLink("4")),
                                        Decoration("no id", "No.5", "https://www.bilibili.com/?x=5"),
                                        Decoration("id not a number", "No.6", ItemLink("six")),
                                        Decoration("two signs", "No.9", ItemLink("%2B-9")),
                                        Decoration("not a URL", "No.7", "http://[::1/?id=7"),
                                        Decoration("kept", "No.8", ItemLink("8")),
                                    }))}));
  Collected run = Collect(web, engine);

  ASSERT_EQ(run.owners.size(), 1u);
  EXPECT_EQ(run.owners[0].number(), 8);
  // Only the link that is no URL is logged, with the parser's text and no
  // fields.
  std::vector<json> errors;
  for (const json& entry : engine.Entries()) {
    if (entry["level"] == "ERROR") errors.push_back(entry);
  }
  ASSERT_EQ(errors.size(), 1u);
  // Four keys in all, so nothing beyond the logger's own fields is attached.
  EXPECT_EQ(errors[0].size(), 4u) << errors[0];
  EXPECT_NE(errors[0]["msg"].get<std::string>().find("http://[::1/?id=7"), std::string::npos) << errors[0];
}

// Paging goes on only while a page's count is exactly 50. In the second case an empty list with
// count 50 still asks for page 2, and page 2's count 50 then asks for page 3, which has count 0.
TEST(GrabList, PagesOnWhileTheAnswersCountIsFifty) {
  struct Case {
    std::string name;
    std::vector<json> pages;
    std::vector<std::string> want_pages;
    std::vector<int64_t> want_numbers;
  };
  // Both items share item id 10 with different serials, and both records are kept.
  const json one = json::array({Decoration("A", "No.1", ItemLink("10"))});
  const json two = json::array({Decoration("B", "No.2", ItemLink("10"))});
  for (const Case& c : std::vector<Case>{
           {"count 50 with a short list", {Page(50, one), Page(7, two)}, {"1", "2"}, {1, 2}},
           {"count 50 with an empty list",
            {Page(50, json::array()), Page(50, one), Page(0, two)},
            {"1", "2", "3"},
            {1, 2}},
           {"count 49", {Page(49, one), Page(50, two)}, {"1"}, {1}},
           {"count 51", {Page(51, one), Page(50, two)}, {"1"}, {1}},
           {"no decorations", {Page(0, json::array())}, {"1"}, {}},
       }) {
    SCOPED_TRACE(c.name);
    // A fresh server and engine for each case, so request logs and uploads do not carry over
    // between cases.
    WebApi web;
    Engine engine({}, {}, web.request());
    web.server().Route(kGrabListPath, Pages(c.pages));
    Collected run = Collect(web, engine);
    EXPECT_EQ(run.pages, c.want_pages);
    std::vector<int64_t> numbers;
    for (const private_::SuitOwner& owner : run.owners) numbers.push_back(owner.number());
    EXPECT_EQ(numbers, c.want_numbers);
  }
}

// Each failed page is asked for again exactly a retry wait after its failure
// was logged (on the loop's clock).
TEST(GrabList, AsksForAFailingPageAgainAndKeepsWhatItHas) {
  constexpr auto kRetry = 20ms;
  ManualLoopClock clock;
  WebApi web;
  // The manual clock drives the loop's waits, so time moves only when the test steps it and the
  // retry timing can be checked exactly.
  Engine engine({}, {}, web.request(), {}, std::nullopt, clock);
  // Must be set before the collector starts so its waits use the short value.
  engine.peer().timing().grab_list_retry = kRetry;
  // Count 50 on page 1 forces a request for page 2. Count 1 on the final page 2 ends the paging.
  const json first = Page(50, json::array({Decoration("A", "No.1", ItemLink("10"))}));
  const json second = Page(1, json::array({Decoration("B", "No.2", ItemLink("10"))}));
  fakes::WebReply not_json;
  not_json.content_type = "text/plain";
  not_json.body = "not json";
  const fakes::WebReply refused = fakes::HtmlReply("<html>refused</html>", 412);
  // The four replies are given in order and then `second` for every later request. Page 1 gets
  // `first`, page 2 fails three times (undecodable body, a 412 refusal, code -352), and the fifth
  // request succeeds.
  web.server().Route(kGrabListPath, task_testing::Sequence({JsonReply(first), not_json, refused,
                                                            JsonReply({{"code", -352}, {"message", "risk"}})},
                                                           JsonReply(second)));
  // Rereads the log on each call, so it can be polled while the collector runs.
  auto errors_logged = [&engine] {
    size_t errors = 0;
    for (const json& entry : engine.Entries()) errors += entry["level"] == "ERROR" ? 1 : 0;
    return errors;
  };
  const auto wall_start = clock.WallNow();
  engine.peer().processingTask().InsertIfAbsent("g1");
  // Starts without waiting. A null notification means the collector could not be started on the
  // loop.
  std::shared_ptr<absl::Notification> ended =
      task_testing::StartOnLoop(engine.peer().loop(), engine.task().execGrabListTask("g1", Task(42, "alice")));
  ASSERT_NE(ended, nullptr);
  // When failure k is logged, k+1 requests have been made (page 1 plus k tries of page 2). Request
  // k+2 must arrive exactly one retry wait later; for k = 1, the third request comes at 20ms on
  // the clock.
  for (size_t failed = 1; failed <= 3; ++failed) {
    SCOPED_TRACE(failed);
    ASSERT_TRUE(testing_support::WaitUntil([&] { return errors_logged() == failed; }, 10s));
    ASSERT_TRUE(task_testing::ComesExactlyAfter(clock, engine.peer().loop(), kRetry, [&] {
      return web.server().RequestsTo(kGrabListPath).size() == failed + 2;
    })) << "the page again a retry wait after the failure";
  }
  ASSERT_TRUE(ended->WaitForNotificationWithTimeout(absl::Seconds(10)));

  Collected run;
  for (const fakes::WebRequest& request : web.server().RequestsTo(kGrabListPath)) {
    run.pages.push_back(request.Query("pn"));
  }
  std::vector<private_::ResultUploadReq> uploads = engine.server().Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  const private_::GrabListResult& result = uploads[0].result_style().grab_list_result();
  run.owners.assign(result.suit_owner().begin(), result.suit_owner().end());
  EXPECT_EQ(run.pages, (std::vector<std::string>{"1", "2", "2", "2", "2"}));
  // The page-2 failures do not discard page 1's record.
  ASSERT_EQ(run.owners.size(), 2u) << "the first page's records are kept";
  EXPECT_EQ(run.owners[0].number(), 1);
  EXPECT_EQ(run.owners[1].number(), 2);
  // Each record is stamped as its page came, on the loop's clock.
  EXPECT_EQ(NanosOf(run.owners[0].time()), NanosOf(wall_start));
  // Page 2 succeeded only after three waits of 20ms, so its record is stamped 60ms after the
  // start.
  EXPECT_EQ(NanosOf(run.owners[1].time()), NanosOf(wall_start + 3 * kRetry));
  std::vector<json> done = engine.EntriesWith("抓取空间装扮列表完成");
  ASSERT_EQ(done.size(), 1u);
  // Only the retry waits advanced the manual clock, so the measured duration is exactly their sum.
  EXPECT_EQ(done[0]["duration"], "60ms") << "three retry waits";

  std::vector<json> errors;
  for (const json& entry : engine.Entries()) {
    if (entry["level"] == "ERROR") errors.push_back(entry);
  }
  ASSERT_EQ(errors.size(), 3u);
  // A body that does not decode: the error's text, with the user.
  EXPECT_NE(errors[0]["msg"], "请求失败");
  EXPECT_EQ(errors[0]["mid"], 42);
  EXPECT_EQ(errors[0]["uname"], "alice");
  EXPECT_FALSE(errors[0].contains("response"));
  // A refusal and a code other than 0: the raw body under "response".
  EXPECT_EQ(errors[1]["msg"], "请求失败");
  EXPECT_EQ(errors[1]["mid"], 42);
  EXPECT_EQ(errors[1]["response"], "<html>refused</html>");
  EXPECT_EQ(errors[2]["msg"], "请求失败");
  // The raw body is logged as text, so parsing it back gives the code the server sent.
  EXPECT_EQ(json::parse(errors[2]["response"].get<std::string>())["code"], -352);
}

}  // namespace
