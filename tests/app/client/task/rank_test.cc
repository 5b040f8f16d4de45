// The rank recorder, the one-off rank read and their buyer look-ups against
// a fake web API over HTTPS and the fake task server, the collectors' timers
// on the loop's manual clock: the tests move it from timer to timer and
// assert each one's exact time.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "app/client/task/engine.h"
#include "app/client/task/web_api.h"
#include "support/manual_loop_clock.h"
#include "support/process.h"
#include "support/run_on_loop.h"

namespace {

using namespace std::chrono_literals;
using fakes::HtmlReply;
using nlohmann::json;
using task_testing::Engine;
using task_testing::JsonReply;
using task_testing::kFanRecentPath;
using task_testing::kSearchTypePath;
using task_testing::kSearchUserPath;
using task_testing::Sequence;
using task_testing::WebApi;
using testing_support::ManualLoopClock;

json Buyer(int64_t number, const std::string& nickname, int64_t mid = 0) {
  return {{"mid", mid}, {"nickname", nickname}, {"avatar", "https://i0.hdslb.com/a.png"}, {"number", number}};
}

fakes::WebReply Rank(json buyers) {
  return JsonReply({{"code", 0}, {"message", "0"}, {"ttl", 1}, {"data", {{"rank", std::move(buyers)}}}});
}

fakes::WebReply NotJson() {
  fakes::WebReply reply;
  reply.content_type = "text/plain";
  reply.body = "not json";
  return reply;
}

// A user that a search answer lists.
struct Listed {
  std::string uname;
  int64_t id = 0;
};

// A typed search's and a site-wide search's answer listing `users` in order.
fakes::WebReply TypedFinds(const std::vector<Listed>& users) {
  json result = json::array();
  for (const Listed& user : users) result.push_back({{"type", "bili_user"}, {"mid", user.id}, {"uname", user.uname}});
  return JsonReply({{"code", 0}, {"message", "0"}, {"ttl", 1}, {"data", {{"page", 1}, {"result", result}}}});
}
fakes::WebReply SiteWideFinds(const std::vector<Listed>& users) {
  json items = json::array();
  for (const Listed& user : users) items.push_back({{"uid", user.id}, {"uname", user.uname}, {"face", ""}});
  return JsonReply({{"code", 0}, {"msg", "ok"}, {"message", "ok"}, {"data", {{"items", items}}}});
}

// Both user searches answer from a directory of nickname -> user id; every
// answer also lists a user of another name first, and a nickname missing
// from the directory finds only that one.
void ServeSearches(fakes::WebServer& server, std::map<std::string, int64_t> by_type,
                   std::map<std::string, int64_t> by_user) {
  server.Route(kSearchTypePath, [by_type](const fakes::WebRequest& request) {
    const std::string keyword = request.Query("keyword");
    std::vector<Listed> users = {{keyword + "_fan", 999}};
    if (auto it = by_type.find(keyword); it != by_type.end()) users.push_back({keyword, it->second});
    return TypedFinds(users);
  });
  server.Route(kSearchUserPath, [by_user](const fakes::WebRequest& request) {
    const std::string name = request.Query("search");
    std::vector<Listed> users = {{name + "_fan", 999}};
    if (auto it = by_user.find(name); it != by_user.end()) users.push_back({name, it->second});
    return SiteWideFinds(users);
  });
}

std::vector<std::string> Keywords(WebApi& web, const char* path, const char* key) {
  std::vector<std::string> keywords;
  for (const fakes::WebRequest& request : web.server().RequestsTo(path)) keywords.push_back(request.Query(key));
  return keywords;
}

std::vector<json> Errors(const Engine& engine) {
  std::vector<json> errors;
  for (const json& entry : engine.Entries()) {
    if (entry["level"] == "ERROR") errors.push_back(entry);
  }
  return errors;
}

// Writes each failure reported while standard output is redirected to the
// real one as well, where gtest's own report of it would have gone.
class FailureEcho : public testing::EmptyTestEventListener {
 public:
  explicit FailureEcho(int fd) : fd_(fd) {}
  void OnTestPartResult(const testing::TestPartResult& result) override {
    if (!result.failed()) return;
    const std::string text = absl::StrCat(result.file_name() != nullptr ? result.file_name() : "unknown file", ":",
                                          result.line_number(), ": Failure\n", result.message(), "\n");
    for (size_t done = 0; done < text.size();) {
      const ssize_t n = write(fd_, text.data() + done, text.size() - done);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

 private:
  const int fd_;
};

// Standard output goes to a file from here until Restore (or the end of the
// scope), so that a test reads the count line the recorder prints; failures
// reported meanwhile still show (FailureEcho).
class StdoutToFile {
 public:
  StdoutToFile() {
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    const int fd = open(dir_.File("stdout").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    const bool redirected = saved_ >= 0 && fd >= 0 && dup2(fd, STDOUT_FILENO) >= 0;
    const int error = errno;
    if (fd >= 0) close(fd);
    if (!redirected) {
      if (saved_ >= 0) close(saved_);
      saved_ = -1;
      ADD_FAILURE() << "cannot send standard output to a file: " << std::strerror(error);
      return;
    }
    echo_ = new FailureEcho(saved_);
    testing::UnitTest::GetInstance()->listeners().Append(echo_);  // owns it until released
  }
  ~StdoutToFile() { Restore(); }
  StdoutToFile(const StdoutToFile&) = delete;
  StdoutToFile& operator=(const StdoutToFile&) = delete;

  // What was printed so far.
  std::string Text() const { return dir_.Read("stdout"); }
  // Puts standard output back, and gives what was printed to the file.
  std::string Restore() {
    if (saved_ >= 0) {
      std::fflush(stdout);
      dup2(saved_, STDOUT_FILENO);
      delete testing::UnitTest::GetInstance()->listeners().Release(echo_);
      echo_ = nullptr;
      close(saved_);
      saved_ = -1;
    }
    return Text();
  }

 private:
  testing_support::TempDir dir_;
  int saved_ = -1;
  FailureEcho* echo_ = nullptr;
};

private_::NewRankTask NewRank(int64_t sale_time = 1000) {
  private_::NewRankTask task;
  task.set_item_id(77);
  task.set_count(500);
  task.set_sale_time(sale_time);
  task.set_name("summer");
  return task;
}

private_::OldRankTask OldRank(std::vector<int64_t> known) {
  private_::OldRankTask task;
  task.set_item_id(88);
  task.set_count(50);
  task.set_name("spring");
  for (int64_t number : known) task.add_exist_number(number);
  return task;
}

std::optional<private_::NewRankResult> OnlyNewRankResult(Engine& engine) {
  std::vector<private_::ResultUploadReq> uploads = engine.server().Uploads();
  EXPECT_EQ(uploads.size(), 1u);
  if (uploads.empty()) return std::nullopt;
  EXPECT_EQ(uploads[0].result_style().task_type(), "new_rank");
  return uploads[0].result_style().new_rank_result();
}

// The recorder's paces on the loop's manual clock: ticks of 300 ms, a
// failure pause of 70 ms (apart from the tick, so that one taken for the
// other shows), no random pause, a window and a grace of a minute, which a
// test reaches only when it means to.
void PacedOnManualClock(task::Timing& timing) {
  timing.rank_tick = 300ms;
  timing.rank_failure_pause = 70ms;
  timing.rank_pause_step = 0ms;
  timing.rank_window = 60s;
  timing.rank_lookup_grace = 60s;
}

using Steady = loop::Clock::Steady;

// The loop's manual clock, which also tells the test which timer the loop
// waits for: on every turn that it idles, the loop asks its clock how long
// it may sleep before its earliest timer (loop::Clock::SleepBefore).
class TimerClock : public ManualLoopClock {
 public:
  Steady::duration SleepBefore(Steady::time_point due) const override {
    {
      absl::MutexLock lock(&watch_mu_);
      if (due > Now()) {
        waited_for_ = due;
        ++asks_;
      }
    }
    return ManualLoopClock::SleepBefore(due);
  }

  // The due time of the timer that the loop idles for, as the loop next asks
  // after this call; nothing when `done` holds first or no ask comes within
  // 10 s.
  std::optional<Steady::time_point> NextTimer(const std::function<bool()>& done = [] { return false; }) const {
    absl::MutexLock lock(&watch_mu_);
    const uint64_t before = asks_;
    auto asked = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(watch_mu_) { return asks_ > before; };
    // `done` goes first: a collector that has ended may have left a timer
    // of its upload behind.
    for (const absl::Time give_up = absl::Now() + absl::Seconds(10);;) {
      if (done()) return std::nullopt;
      if (asked()) return waited_for_;
      if (absl::Now() > give_up) return std::nullopt;
      watch_mu_.AwaitWithTimeout(absl::Condition(&asked), absl::Milliseconds(5));
    }
  }

  // Moves the clock on to `t`.
  void AdvanceTo(Steady::time_point t) {
    absl::MutexLock lock(&watch_mu_);
    Advance(t - Now());
  }

 private:
  mutable absl::Mutex watch_mu_;
  mutable Steady::time_point waited_for_ ABSL_GUARDED_BY(watch_mu_);
  mutable uint64_t asks_ ABSL_GUARDED_BY(watch_mu_) = 0;
};

// Durations in nanoseconds, as the tests compare them.
int64_t Ns(std::chrono::nanoseconds d) { return d.count(); }
// When the fake task server received an upload, on the loop's clock: the
// server options that note it, and the time noted, if any.
class UploadTime {
 public:
  explicit UploadTime(ManualLoopClock& clock) : clock_(clock) {}

  fakes::TaskServer::Options Server() {
    fakes::TaskServer::Options server;
    server.on_call = [this](fakes::TaskServer&, const fakes::ReceivedCall& call) {
      if (call.method != private_::kResultUploadMethod) return;
      absl::MutexLock lock(&mu_);
      at_ = clock_.Now();
    };
    return server;
  }

  std::optional<Steady::time_point> at() const {
    absl::MutexLock lock(&mu_);
    return at_;
  }

 private:
  ManualLoopClock& clock_;
  mutable absl::Mutex mu_;
  std::optional<Steady::time_point> at_ ABSL_GUARDED_BY(mu_);
};

std::vector<int64_t> Ms(std::initializer_list<int64_t> ms) {
  std::vector<int64_t> ns;
  for (int64_t m : ms) ns.push_back(Ns(std::chrono::milliseconds(m)));
  return ns;
}

// Moves the clock from timer to timer of the loop, each time exactly to the
// due time of the one the loop idles for, until `done` holds or it has moved
// to `last` after `from`. A timer due 30 s or more after `from` (a grace that
// the test does not mean to reach) is not moved to: the loop idles for it
// while a collector waits for an answer, and the clock then stays until a
// nearer timer comes, or `done`. Gives the times it moved to, in
// nanoseconds after `from`; bounded by a minute of real time.
std::vector<int64_t> Drive(TimerClock& clock, Steady::time_point from, const std::function<bool()>& done,
                           std::chrono::nanoseconds last = 30s) {
  std::vector<int64_t> moved;
  const absl::Time give_up = absl::Now() + absl::Minutes(1);
  while (!done() && absl::Now() < give_up && moved.size() < 1000) {
    const std::optional<Steady::time_point> due = clock.NextTimer(done);
    if (!due) continue;
    if (*due - from > last) {
      // Past `last` yet nearer than a grace: the schedule is not the one
      // the test expects, which it shows.
      if (*due - from < 30s) break;
      continue;
    }
    moved.push_back(Ns(*due - from));
    clock.AdvanceTo(*due);
    if (*due - from == last) break;
  }
  return moved;
}

// Starts `collector` on the engine's loop; `ended` is notified as it
// returns.
void Start(Engine& engine, loop::Awaitable<void> collector, std::shared_ptr<absl::Notification> ended) {
  auto run = [](loop::Awaitable<void> collector, std::shared_ptr<absl::Notification> ended) -> loop::Awaitable<void> {
    co_await std::move(collector);
    ended->Notify();
  };
  ASSERT_TRUE(engine.peer().loop().Spawn(run(std::move(collector), std::move(ended))).ok());
}

std::function<bool()> Notified(const std::shared_ptr<absl::Notification>& ended) {
  return [ended] { return ended->HasBeenNotified(); };
}

int64_t Nanos(const google::protobuf::Timestamp& t) { return t.seconds() * 1000000000 + t.nanos(); }
int64_t Nanos(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Holds the searches that reach it until the test lets them through, in
// the order they came, as a platform that answers late or not at all would;
// each waits at most a minute.
class Gate {
 public:
  fakes::WebReply Hold(fakes::WebReply reply) {
    absl::MutexLock lock(&mu_);
    const int place = arrived_++;
    auto through = [this, place]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return opened_ > place; };
    mu_.AwaitWithTimeout(absl::Condition(&through), absl::Minutes(1));
    ++returned_;
    return reply;
  }
  // Lets `count` more searches through, held ones first.
  void Open(int count) {
    absl::MutexLock lock(&mu_);
    opened_ += count;
  }
  void OpenAll() {
    absl::MutexLock lock(&mu_);
    opened_ = std::numeric_limits<int>::max();
  }
  int Arrived() const {
    absl::MutexLock lock(&mu_);
    return arrived_;
  }
  int Returned() const {
    absl::MutexLock lock(&mu_);
    return returned_;
  }

 private:
  mutable absl::Mutex mu_;
  int arrived_ ABSL_GUARDED_BY(mu_) = 0;
  int opened_ ABSL_GUARDED_BY(mu_) = 0;
  int returned_ ABSL_GUARDED_BY(mu_) = 0;
};

// Counts the requests that a fake's handler is answering at once.
class InFlight {
 public:
  // Counts one request while `answer` runs.
  template <class F>
  fakes::WebReply Answer(F answer) {
    {
      absl::MutexLock lock(&mu_);
      most_ = std::max(most_, ++now_);
    }
    fakes::WebReply reply = answer();
    absl::MutexLock lock(&mu_);
    --now_;
    return reply;
  }
  int Most() const {
    absl::MutexLock lock(&mu_);
    return most_;
  }

 private:
  mutable absl::Mutex mu_;
  int now_ ABSL_GUARDED_BY(mu_) = 0;
  int most_ ABSL_GUARDED_BY(mu_) = 0;
};

// The most look-ups of one recorder in flight at once.
constexpr int kMostInFlight = 16;

// The number in a nickname made as a letter and a number ("a17").
int64_t NumberIn(const std::string& nickname) { return std::stoll(nickname.substr(1)); }

// Holds both searches of every look-up at `gate`; what they would find, had
// they answered in time, is 100 plus the number in the nickname. `gate` must
// outlive the web fake's routes.
void HoldEverySearch(WebApi& web, Gate& gate) {
  web.server().Route(kSearchTypePath, [&gate](const fakes::WebRequest& request) {
    const std::string keyword = request.Query("keyword");
    return gate.Hold(TypedFinds({{keyword, 100 + NumberIn(keyword)}}));
  });
  web.server().Route(kSearchUserPath, [&gate](const fakes::WebRequest& request) {
    const std::string name = request.Query("search");
    return gate.Hold(SiteWideFinds({{name, 100 + NumberIn(name)}}));
  });
}

// The timers of a recorder whose first read answers and whose next four
// fail: its ticks, the failure pause after each failed read, and the fifth
// tick, at which it stops.
const std::vector<int64_t> kOneReadThenFourFailures = Ms({300, 600, 670, 900, 970, 1200, 1270, 1500, 1570, 1800});

TEST(NewRank, RecordsEachNumberAtItsFirstSightingWithItsBuyer) {
  StdoutToFile out;
  absl::Mutex mu;
  std::string stdout_at_upload;
  fakes::TaskServer::Options server;
  server.on_call = [&](fakes::TaskServer&, const fakes::ReceivedCall& call) {
    if (call.method != private_::kResultUploadMethod) return;
    absl::MutexLock lock(&mu);
    stdout_at_upload = out.Text();
  };
  TimerClock clock;
  WebApi web;
  Engine engine({}, {}, web.request(), server, std::nullopt, clock);
  PacedOnManualClock(engine.peer().timing());
  web.server().Route(kFanRecentPath,
                     Sequence({Rank(json::array({Buyer(2, "bob", 20), Buyer(1, "amy", 10)})),
                               Rank(json::array({Buyer(1, "amy-renamed", 11), Buyer(3, "cat", 30)})),
                               HtmlReply("a", 500), HtmlReply("b", 500), HtmlReply("c", 500), HtmlReply("d", 500)},
                              Rank(json::array())));
  ServeSearches(web.server(), {{"amy", 100}}, {{"bob", 200}});

  const Steady::time_point from = clock.Now();
  const std::chrono::system_clock::time_point wall_from = clock.WallNow();
  auto ended = std::make_shared<absl::Notification>();
  engine.peer().processingTask().InsertIfAbsent("n1");
  Start(engine, engine.task().execNewRankTask("n1", NewRank(/*sale_time=*/1000)), ended);
  // Two reads that answer, four that fail, each followed by the pause, and
  // the tick after the fourth failure, at which it stops.
  EXPECT_EQ(Drive(clock, from, Notified(ended)), Ms({300, 600, 900, 970, 1200, 1270, 1500, 1570, 1800, 1870, 2100}));
  ASSERT_TRUE(ended->WaitForNotificationWithTimeout(absl::Seconds(10)));
  const std::string printed = out.Restore();

  std::optional<private_::NewRankResult> result = OnlyNewRankResult(engine);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->item_id(), 77);
  EXPECT_EQ(result->count(), 500);
  EXPECT_EQ(result->name(), "summer");
  ASSERT_EQ(result->suit_owner_size(), 3);
  struct Want {
    int64_t number;
    std::string uname;
    int64_t mid;
    std::chrono::milliseconds tick;  // after the start
  };
  const std::vector<Want> want = {{1, "amy", 100, 300ms}, {2, "bob", 200, 300ms}, {3, "cat", 0, 600ms}};
  for (int i = 0; i < 3; ++i) {
    const private_::SuitOwner& owner = result->suit_owner(i);
    EXPECT_EQ(owner.item_id(), 77);
    EXPECT_EQ(owner.number(), want[i].number) << "sorted by number";
    EXPECT_EQ(owner.uname(), want[i].uname) << "the first sighting stays";
    EXPECT_EQ(owner.mid(), want[i].mid) << "the look-up replaces the rank's own mid, also by 0";
    EXPECT_EQ(Nanos(owner.time()), Nanos(wall_from + want[i].tick)) << "the time of the tick that saw it";
  }

  EXPECT_EQ(web.server().RequestsTo(kFanRecentPath).size(), 6u) << "stops at the tick after the fourth failure";
  std::vector<std::string> typed = Keywords(web, kSearchTypePath, "keyword");
  EXPECT_EQ(std::multiset<std::string>(typed.begin(), typed.end()), (std::multiset<std::string>{"amy", "bob", "cat"}))
      << "one look-up per new number";
  std::vector<std::string> site = Keywords(web, kSearchUserPath, "search");
  EXPECT_EQ(std::multiset<std::string>(site.begin(), site.end()), (std::multiset<std::string>{"bob", "cat"}));

  {
    absl::MutexLock lock(&mu);
    EXPECT_EQ(stdout_at_upload, "3\n") << "the count line comes before the upload";
  }
  EXPECT_EQ(printed, "3\n");
  EXPECT_FALSE(engine.peer().processingTask().Contains("n1"));

  json start = engine.EntriesWith("执行装扮录制任务").at(0);
  EXPECT_EQ(start["level"], "INFO");
  EXPECT_EQ(start["task_id"], "n1");
  EXPECT_EQ(start["item_id"], 77);
  EXPECT_EQ(start["name"], "summer");
  EXPECT_EQ(start["sale_time"], 1000);
  EXPECT_TRUE(engine.EntriesWith("等待装扮开售").empty()) << "a past sale time is not waited for";
  std::map<std::string, int64_t> found;
  for (const json& entry : engine.EntriesWith("mid 查询成功")) {
    EXPECT_EQ(entry["level"], "DEBUG");
    found[entry["nickname"]] = entry["mid"];
  }
  EXPECT_EQ(found, (std::map<std::string, int64_t>{{"amy", 100}, {"bob", 200}}));
  int failed_reads = 0;
  for (const json& entry : Errors(engine)) {
    if (entry.contains("item_id")) {
      ++failed_reads;
      EXPECT_EQ(entry["name"], "summer");
      EXPECT_EQ(entry["msg"].get<std::string>().size(), 1u) << "the body is the message";
    }
  }
  EXPECT_EQ(failed_reads, 4);
}

TEST(NewRank, StopsAtTheFourthFailureInAll) {
  struct Case {
    std::string name;
    std::vector<fakes::WebReply> replies;
    std::vector<int64_t> timers;  // the ticks and pauses, after the start
  };
  const fakes::WebReply ok = Rank(json::array());
  const fakes::WebReply refused = HtmlReply("<html>refused</html>", 412);
  const fakes::WebReply code = JsonReply({{"code", -404}, {"message", "none"}});
  for (const Case& c : std::vector<Case>{
           {"four in a row", {ok, refused, code, NotJson(), refused}, kOneReadThenFourFailures},
           {"scattered",
            {refused, ok, code, ok, ok, NotJson(), ok, refused},
            Ms({300, 370, 600, 900, 970, 1200, 1500, 1800, 1870, 2100, 2400, 2470, 2700})},
       }) {
    SCOPED_TRACE(c.name);
    TimerClock clock;
    WebApi web;
    Engine engine({}, {}, web.request(), {}, std::nullopt, clock);
    PacedOnManualClock(engine.peer().timing());
    web.server().Route(kFanRecentPath, Sequence(c.replies, ok));
    const Steady::time_point from = clock.Now();
    auto ended = std::make_shared<absl::Notification>();
    engine.peer().processingTask().InsertIfAbsent("n1");
    Start(engine, engine.task().execNewRankTask("n1", NewRank()), ended);
    EXPECT_EQ(Drive(clock, from, Notified(ended)), c.timers);
    ASSERT_TRUE(ended->WaitForNotificationWithTimeout(absl::Seconds(10)));

    EXPECT_EQ(web.server().RequestsTo(kFanRecentPath).size(), c.replies.size());
    EXPECT_EQ(Errors(engine).size(), 4u);
    for (const json& error : Errors(engine)) {
      EXPECT_EQ(error["item_id"], 77);
      EXPECT_EQ(error["name"], "summer");
    }
    EXPECT_EQ(engine.server().Uploads().size(), 1u) << "what was recorded is uploaded";
  }
}

// A window of 2 s from a start at three places in a second: the recorder
// stops at the first tick in the whole second that holds the window's end.
TEST(NewRank, EndsWhenTheWindowFromItsStartIsOver) {
  struct Case {
    std::chrono::milliseconds start_in_second;
    std::vector<int64_t> ticks;  // after the start; the last one stops
  };
  for (const Case& c : std::vector<Case>{
           {0ms, Ms({300, 600, 900, 1200, 1500, 1800, 2100})},
           {700ms, Ms({300, 600, 900, 1200, 1500})},
           {999ms, Ms({300, 600, 900, 1200})},
       }) {
    SCOPED_TRACE(testing::Message() << "start at " << c.start_in_second.count() << " ms into a second");
    StdoutToFile out;
    TimerClock clock;
    WebApi web;
    Engine engine({}, {}, web.request(), {}, std::nullopt, clock);
    PacedOnManualClock(engine.peer().timing());
    engine.peer().timing().rank_window = 2000ms;
    web.server().Answer(kFanRecentPath, Rank(json::array()));
    const auto into_second = clock.WallNow().time_since_epoch() % std::chrono::seconds(1);
    clock.Advance(std::chrono::seconds(1) + c.start_in_second - into_second);

    const Steady::time_point from = clock.Now();
    auto ended = std::make_shared<absl::Notification>();
    engine.peer().processingTask().InsertIfAbsent("n1");
    // A sale long past: the window counts from the recorder's start.
    Start(engine, engine.task().execNewRankTask("n1", NewRank(/*sale_time=*/1000)), ended);
    EXPECT_EQ(Drive(clock, from, Notified(ended)), c.ticks);
    ASSERT_TRUE(ended->WaitForNotificationWithTimeout(absl::Seconds(10)));
    const std::string printed = out.Restore();

    EXPECT_EQ(web.server().RequestsTo(kFanRecentPath).size(), c.ticks.size() - 1) << "one read per tick before";
    EXPECT_EQ(printed, "0\n") << "an empty rank still prints its count";
    std::optional<private_::NewRankResult> result = OnlyNewRankResult(engine);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->suit_owner_size(), 0);
  }
}

// A sale 10 s after the next whole second: the recorder waits until the
// lead before it, then reads on its ticks (every read fails here).
TEST(NewRank, WaitsUntilShortlyBeforeTheSale) {
  TimerClock clock;
  WebApi web;
  Engine engine({}, {}, web.request(), {}, std::nullopt, clock);
  PacedOnManualClock(engine.peer().timing());
  engine.peer().timing().rank_sale_lead = 2000ms;
  web.server().Answer(kFanRecentPath, HtmlReply("x", 500));

  const Steady::time_point from = clock.Now();
  const std::chrono::system_clock::time_point wall_from = clock.WallNow();
  const int64_t sale_time = std::chrono::ceil<std::chrono::seconds>(wall_from.time_since_epoch()).count() + 10;
  const int64_t opens = Ns(std::chrono::system_clock::time_point(std::chrono::seconds(sale_time)) - 2000ms - wall_from);
  auto ended = std::make_shared<absl::Notification>();
  engine.peer().processingTask().InsertIfAbsent("n1");
  Start(engine, engine.task().execNewRankTask("n1", NewRank(sale_time)), ended);
  std::vector<int64_t> want = {opens};
  for (int64_t tick : Ms({300, 370, 600, 670, 900, 970, 1200, 1270, 1500})) want.push_back(opens + tick);
  EXPECT_EQ(Drive(clock, from, Notified(ended)), want) << "the wait for the sale, then the ticks and pauses";
  ASSERT_TRUE(ended->WaitForNotificationWithTimeout(absl::Seconds(10)));

  json wait = engine.EntriesWith("等待装扮开售").at(0);
  EXPECT_EQ(wait["level"], "DEBUG");
  EXPECT_EQ(wait["task_id"], "n1");
  EXPECT_EQ(wait["item_id"], 77);
  EXPECT_EQ(wait["name"], "summer");
  EXPECT_EQ(wait["sale_time"], sale_time);
  EXPECT_EQ(web.server().RequestsTo(kFanRecentPath).size(), 4u);
}

// The recorder's first tick comes 0 to 5 pause steps after its start, drawn
// at random: over 60 recorders each of the six pauses is seen, and no other.
TEST(NewRank, PausesZeroToFiveStepsAtRandomBeforeItsFirstTick) {
  constexpr auto kStep = 50ms;
  StdoutToFile out;
  TimerClock clock;
  WebApi web;
  Engine engine({}, {}, web.request(), {}, std::nullopt, clock);
  PacedOnManualClock(engine.peer().timing());
  engine.peer().timing().rank_pause_step = kStep;
  // Over at the first tick, which reads nothing.
  engine.peer().timing().rank_window = 0ms;
  std::set<int64_t> steps;
  for (int run = 0; run < 60; ++run) {
    SCOPED_TRACE(run);
    const Steady::time_point from = clock.Now();
    auto ended = std::make_shared<absl::Notification>();
    Start(engine, engine.task().execNewRankTask("n" + std::to_string(run), NewRank()), ended);
    // The pause, unless none was drawn, then the first tick.
    const std::vector<int64_t> timers = Drive(clock, from, Notified(ended));
    ASSERT_TRUE(ended->WaitForNotificationWithTimeout(absl::Seconds(10)));
    ASSERT_TRUE(timers.size() == 1 || timers.size() == 2) << testing::PrintToString(timers);
    const int64_t pause = timers.back() - Ns(300ms);
    EXPECT_EQ(timers.front(), timers.size() == 2 ? pause : Ns(300ms));
    EXPECT_EQ(pause % Ns(kStep), 0) << pause;
    steps.insert(pause / Ns(kStep));
    // Past the upload's own timer, which would come before the next pause.
    clock.Advance(1s);
    ASSERT_TRUE(engine.peer().loop().WaitIdle(10s));
  }
  EXPECT_EQ(steps, (std::set<int64_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_TRUE(web.server().RequestsTo(kFanRecentPath).empty());
}

// Two recorders in one process, on one web-API client and one loop: "a"
// sees 200 new numbers whose typed searches do not answer until the test
// lets them, "b" one new number with a fast search. "b" records, stops and
// uploads at its own stop tick while all of "a"'s look-ups are held; then
// "a"'s are let through, and "a" uploads with the clock where "b" left it.
TEST(NewRank, EachRecorderLooksItsBuyersUpSideBySideAndNeverWaitsForAnother) {
  constexpr int kBuyers = 200;
  TimerClock clock;
  Gate slow;
  InFlight held;
  // Room for the held searches' connections and the others beside them.
  WebApi web(/*server_threads=*/64);
  absl::Mutex mu;
  std::map<std::string, Steady::time_point> uploaded;
  fakes::TaskServer::Options server;
  server.on_call = [&](fakes::TaskServer&, const fakes::ReceivedCall& call) {
    private_::ResultUploadReq upload;
    if (call.method != private_::kResultUploadMethod || !upload.ParseFromString(call.request)) return;
    absl::MutexLock lock(&mu);
    uploaded.emplace(upload.result_style().task_id(), clock.Now());
  };
  Engine engine({}, {}, web.request(), server, std::nullopt, clock);
  auto open = absl::MakeCleanup([&] { slow.OpenAll(); });
  PacedOnManualClock(engine.peer().timing());

  json many = json::array();
  for (int i = 1; i <= kBuyers; ++i) many.push_back(Buyer(i, "a" + std::to_string(i)));
  const fakes::WebReply refused = HtmlReply("x", 500);
  fakes::WebServer::Handler a_reads = Sequence({Rank(many)}, refused);
  fakes::WebServer::Handler b_reads = Sequence({Rank(json::array({Buyer(1, "b1")}))}, refused);
  web.server().Route(kFanRecentPath, [&](const fakes::WebRequest& request) {
    const std::string item = request.Query("item_id");
    return item == "1" ? a_reads(request) : item == "2" ? b_reads(request) : Rank(json::array());
  });
  web.server().Route(kSearchTypePath, [&](const fakes::WebRequest& request) {
    const std::string keyword = request.Query("keyword");
    const fakes::WebReply found = TypedFinds({{keyword, 1000 + NumberIn(keyword)}});
    if (keyword[0] != 'a') return found;
    return held.Answer([&] { return slow.Hold(found); });
  });
  // The web client's I/O thread and the task-server connection are up
  // before the threads are counted.
  ASSERT_TRUE(web.FanRecent(3).error.ok());
  engine.task().getTask();
  const std::set<int> threads_before = testing_support::ThreadIds();
  int most_threads = 0;
  auto count_threads = [&] {
    most_threads = std::max(most_threads, testing_support::ThreadsOutsideGrpcStartedSince(threads_before));
  };

  private_::NewRankTask a = NewRank();
  a.set_item_id(1);
  private_::NewRankTask b = NewRank();
  b.set_item_id(2);
  engine.peer().processingTask().InsertIfAbsent("a");
  engine.peer().processingTask().InsertIfAbsent("b");
  auto a_ended = std::make_shared<absl::Notification>();
  auto b_ended = std::make_shared<absl::Notification>();
  // "a" reads and stops; its look-ups wait for the held searches.
  const Steady::time_point a_start = clock.Now();
  Start(engine, engine.task().execNewRankTask("a", a), a_ended);
  EXPECT_EQ(Drive(clock, a_start, Notified(a_ended), /*last=*/1800ms), kOneReadThenFourFailures);
  ASSERT_TRUE(testing_support::WaitUntil([&] { return slow.Arrived() == kMostInFlight; }, 10000ms));
  count_threads();
  // "b" runs its whole course beside them, on the same loop.
  const Steady::time_point b_start = clock.Now();
  Start(engine, engine.task().execNewRankTask("b", b), b_ended);
  EXPECT_EQ(Drive(clock, b_start, Notified(b_ended), /*last=*/1800ms), kOneReadThenFourFailures);
  ASSERT_TRUE(b_ended->WaitForNotificationWithTimeout(absl::Seconds(10)));
  count_threads();
  EXPECT_EQ(slow.Arrived(), kMostInFlight) << "no more of a's look-ups in flight";
  EXPECT_EQ(slow.Returned(), 0) << "b ended while all of a's look-ups were held";
  {
    absl::MutexLock lock(&mu);
    ASSERT_EQ(uploaded.count("b"), 1u);
    EXPECT_EQ(Ns(uploaded["b"] - b_start), Ns(1800ms)) << "uploaded at its stop tick";
  }

  slow.OpenAll();
  ASSERT_TRUE(a_ended->WaitForNotificationWithTimeout(absl::Seconds(60)));
  count_threads();
  EXPECT_EQ(held.Most(), kMostInFlight);
  EXPECT_LE(most_threads, 2) << "the loop's one thread for both, none for a look-up";
  absl::MutexLock lock(&mu);
  ASSERT_EQ(uploaded.size(), 2u);
  EXPECT_EQ(Ns(uploaded["a"] - b_start), Ns(1800ms)) << "a's look-ups kept ending: none given up";
  for (const private_::ResultUploadReq& upload : engine.server().Uploads()) {
    const private_::NewRankResult& result = upload.result_style().new_rank_result();
    const bool is_a = upload.result_style().task_id() == "a";
    ASSERT_EQ(result.suit_owner_size(), is_a ? kBuyers : 1);
    for (int i = 0; i < result.suit_owner_size(); ++i) {
      EXPECT_EQ(result.suit_owner(i).number(), i + 1);
      EXPECT_EQ(result.suit_owner(i).mid(), 1000 + i + 1);
    }
  }
}

// The paces of the tests on the loop's manual clock: ticks of 20 ms, no
// pauses, a grace of one second.
void ShortenOnManualClock(task::Timing& timing) {
  timing.rank_tick = 20ms;
  timing.rank_failure_pause = 0ms;
  timing.rank_pause_step = 0ms;
  timing.rank_lookup_grace = 1000ms;
}

int FailedReads(const Engine& engine) {
  int failed = 0;
  for (const json& error : Errors(engine)) failed += error.contains("item_id") ? 1 : 0;
  return failed;
}

// Lets the engine's loop run a few turns: a task there that waits only for
// timers already due has gone on by then.
bool LetTheLoopTurn(Engine& engine) {
  auto turns = [](loop::Loop& loop) -> loop::Awaitable<void> {
    for (int i = 0; i < 10; ++i) co_await loop.SleepFor(std::chrono::nanoseconds::zero());
  };
  return testing_support::RunOnLoop(engine.peer().loop(), turns(engine.peer().loop()), 10s).ok();
}

// Moves a recorder on the manual clock through its five reads, a tick at a
// time (again when a read does not come, as the first tick may have been
// moved before the ticker was made), of which the last four fail; then
// through the tick at which it stops reading, and lets it stop before the
// clock moves on.
bool ReadUntilStopped(ManualLoopClock& clock, WebApi& web, Engine& engine, std::chrono::milliseconds tick) {
  constexpr size_t kReads = 5;
  for (size_t read = 1; read <= kReads; ++read) {
    bool came = false;
    for (int tries = 0; tries < 5 && !came; ++tries) {
      clock.Advance(tick);
      came = testing_support::WaitUntil([&] { return web.server().RequestsTo(kFanRecentPath).size() >= read; }, 2s);
    }
    if (!came) return false;
  }
  if (!testing_support::WaitUntil([&] { return FailedReads(engine) == 4; }, 10s)) return false;
  clock.Advance(tick);
  return LetTheLoopTurn(engine);
}

// Buyers whose nickname starts with "s" have searches that stall; the
// others are found at once. Once the recorder stops reading, the stalled
// look-ups get the grace, counted from its stop, and no more.
TEST(NewRank, LookUpsStillUnfinishedAGraceAfterTheLastReadAreGivenUp) {
  constexpr auto kGrace = 1500ms;
  TimerClock clock;
  Gate stalled;
  UploadTime uploaded(clock);
  WebApi web(/*server_threads=*/64);
  Engine engine({}, {}, web.request(), uploaded.Server(), std::nullopt, clock);
  auto open = absl::MakeCleanup([&] { stalled.OpenAll(); });
  PacedOnManualClock(engine.peer().timing());
  engine.peer().timing().rank_lookup_grace = kGrace;
  web.server().Route(kFanRecentPath,
                     Sequence({Rank(json::array({Buyer(1, "f1"), Buyer(2, "s2"), Buyer(3, "f3"), Buyer(4, "s4")}))},
                              HtmlReply("x", 500)));
  web.server().Route(kSearchTypePath, [&](const fakes::WebRequest& request) {
    const std::string keyword = request.Query("keyword");
    const fakes::WebReply found = TypedFinds({{keyword, 100 + NumberIn(keyword)}});
    return keyword[0] == 's' ? stalled.Hold(found) : found;
  });

  const Steady::time_point from = clock.Now();
  auto ended = std::make_shared<absl::Notification>();
  engine.peer().processingTask().InsertIfAbsent("n1");
  Start(engine, engine.task().execNewRankTask("n1", NewRank()), ended);
  EXPECT_EQ(Drive(clock, from, Notified(ended), /*last=*/1800ms), kOneReadThenFourFailures);
  ASSERT_TRUE(testing_support::WaitUntil(
      [&] { return engine.EntriesWith("mid 查询成功").size() == 2 && stalled.Arrived() == 2; }, 10000ms))
      << "f1 and f3 found, s2 and s4 asked";
  const std::optional<Steady::time_point> give_up = clock.NextTimer(Notified(ended));
  ASSERT_TRUE(give_up.has_value());
  EXPECT_EQ(Ns(*give_up - from), Ns(1800ms + kGrace)) << "a grace after the stop, not before, not after";
  EXPECT_FALSE(ended->HasBeenNotified());
  clock.AdvanceTo(*give_up);
  ASSERT_TRUE(ended->WaitForNotificationWithTimeout(absl::Seconds(10)));

  std::optional<private_::NewRankResult> result = OnlyNewRankResult(engine);
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->suit_owner_size(), 4) << "every number is recorded";
  for (int i = 0; i < 4; ++i) {
    const private_::SuitOwner& owner = result->suit_owner(i);
    EXPECT_EQ(owner.number(), i + 1);
    EXPECT_EQ(owner.mid(), owner.uname()[0] == 's' ? 0 : 100 + i + 1) << owner.uname();
  }
  std::vector<json> given_up = engine.EntriesWith("昵称查询超时");
  ASSERT_EQ(given_up.size(), 1u);
  EXPECT_EQ(given_up[0]["level"], "ERROR");
  EXPECT_EQ(given_up[0]["item_id"], 77);
  EXPECT_EQ(given_up[0]["name"], "summer");
  EXPECT_EQ(given_up[0]["given_up"], 2);
  EXPECT_EQ(given_up[0]["grace"], "1.5s");
  ASSERT_TRUE(uploaded.at().has_value());
  EXPECT_EQ(Ns(*uploaded.at() - from), Ns(1800ms + kGrace)) << "uploaded at the give-up";
}

// Look-ups that end within the grace: nothing is given up; a search answer
// past its 1 MiB limit fails that search.
TEST(NewRank, LookUpsThatEndInTimeAreKeptAndAnOversizedSearchAnswerFindsNoOne) {
  TimerClock clock;
  WebApi web;
  Engine engine({}, {}, web.request(), {}, std::nullopt, clock);
  PacedOnManualClock(engine.peer().timing());
  web.server().Route(kFanRecentPath,
                     Sequence({Rank(json::array({Buyer(1, "amy"), Buyer(2, "big")}))}, HtmlReply("x", 500)));
  // 2 MiB that would decode to a list naming "big".
  const std::string padding(size_t{2} << 20, ' ');
  web.server().Route(kSearchTypePath, [&](const fakes::WebRequest& request) {
    const std::string keyword = request.Query("keyword");
    fakes::WebReply found = TypedFinds({{keyword, keyword == "amy" ? 10 : 20}});
    if (keyword == "big") found.body += padding;
    return found;
  });
  web.server().Route(kSearchUserPath, [&](const fakes::WebRequest& request) {
    fakes::WebReply found = SiteWideFinds({{request.Query("search"), 20}});
    found.body += padding;
    return found;
  });

  const Steady::time_point from = clock.Now();
  auto ended = std::make_shared<absl::Notification>();
  engine.peer().processingTask().InsertIfAbsent("n1");
  Start(engine, engine.task().execNewRankTask("n1", NewRank()), ended);
  // The clock stays at the stop while the look-ups end.
  EXPECT_EQ(Drive(clock, from, Notified(ended)), kOneReadThenFourFailures);
  ASSERT_TRUE(ended->WaitForNotificationWithTimeout(absl::Seconds(30)));

  std::optional<private_::NewRankResult> result = OnlyNewRankResult(engine);
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->suit_owner_size(), 2);
  EXPECT_EQ(result->suit_owner(0).mid(), 10);
  EXPECT_EQ(result->suit_owner(1).mid(), 0) << "both searches of \"big\" answered too much";
  EXPECT_TRUE(engine.EntriesWith("昵称查询超时").empty());
  for (const char* failed : {"初级昵称搜索失败", "全站昵称搜索失败"}) {
    std::vector<json> entries = engine.EntriesWith(failed);
    ASSERT_EQ(entries.size(), 1u) << failed;
    EXPECT_NE(entries[0]["error"].get<std::string>().find("answer larger than 1 MiB"), std::string::npos)
        << entries[0].dump();
  }
}

// A slow platform: every search answers, but 400 ms after the recorder's
// sixteen in flight last did (on the loop's clock), so that its 64 look-ups
// take 1.6 s after its last read against a grace of 1 s. As long as
// look-ups keep ending, none is given up.
TEST(NewRank, ASlowPlatformThatKeepsAnsweringLosesNoBuyer) {
  constexpr int kBuyers = 64;
  constexpr auto kSearch = 400ms;
  ManualLoopClock clock;
  Gate searches;
  WebApi web(/*server_threads=*/64);
  Engine engine({}, {}, web.request(), {}, std::nullopt, clock);
  auto open = absl::MakeCleanup([&] { searches.OpenAll(); });
  ShortenOnManualClock(engine.peer().timing());
  json buyers = json::array();
  for (int i = 1; i <= kBuyers; ++i) buyers.push_back(Buyer(i, "f" + std::to_string(i)));
  web.server().Route(kFanRecentPath, Sequence({Rank(buyers)}, HtmlReply("x", 500)));
  web.server().Route(kSearchTypePath, [&](const fakes::WebRequest& request) {
    const std::string keyword = request.Query("keyword");
    return searches.Hold(TypedFinds({{keyword, 100 + NumberIn(keyword)}}));
  });

  auto ended = std::make_shared<absl::Notification>();
  engine.peer().processingTask().InsertIfAbsent("n1");
  Start(engine, engine.task().execNewRankTask("n1", NewRank()), ended);
  ASSERT_TRUE(ReadUntilStopped(clock, web, engine, engine.peer().timing().rank_tick));
  for (int answered = 0; answered < kBuyers; answered += kMostInFlight) {
    // Each end starts the next one waiting (unless the rest were given up).
    ASSERT_TRUE(testing_support::WaitUntil(
        [&] { return searches.Arrived() == answered + kMostInFlight || ended->HasBeenNotified(); }, 10s))
        << "searches asked: " << searches.Arrived();
    clock.Advance(kSearch);
    searches.Open(kMostInFlight);
  }
  ASSERT_TRUE(ended->WaitForNotificationWithTimeout(absl::Seconds(10)));

  std::optional<private_::NewRankResult> result = OnlyNewRankResult(engine);
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->suit_owner_size(), kBuyers);
  for (int i = 0; i < kBuyers; ++i) EXPECT_EQ(result->suit_owner(i).mid(), 100 + i + 1) << "number " << i + 1;
  EXPECT_TRUE(engine.EntriesWith("昵称查询超时").empty());
  EXPECT_EQ(engine.EntriesWith("mid 查询成功").size(), static_cast<size_t>(kBuyers))
      << "the recorder's look-ups log each buyer found";
}

// A stalled platform: of the recorder's sixteen look-ups in flight, f1
// answers 300 ms after its reading stopped, s2 to s16 never do, and s17
// waits for room. f1's answer, which ends its look-up, starts s17 and
// counts the grace afresh: exactly a grace after it, the sixteen left are
// given up, and their searches' late answers change nothing.
TEST(NewRank, LookUpsStillUnfinishedAGraceAfterTheLastAnswerAreGivenUp) {
  constexpr int kBuyers = 17;
  constexpr auto kAfterStop = 300ms;
  TimerClock clock;
  Gate fast, stalled;
  WebApi web(/*server_threads=*/64);
  Engine engine({}, {}, web.request(), {}, std::nullopt, clock);
  auto open = absl::MakeCleanup([&] {
    fast.OpenAll();
    stalled.OpenAll();
  });
  ShortenOnManualClock(engine.peer().timing());
  const auto grace = engine.peer().timing().rank_lookup_grace;
  json buyers = json::array();
  for (int i = 1; i <= kBuyers; ++i) buyers.push_back(Buyer(i, (i == 1 ? "f" : "s") + std::to_string(i)));
  web.server().Route(kFanRecentPath, Sequence({Rank(buyers)}, HtmlReply("x", 500)));
  // A stalled search finds no one when it answers at last: were it not
  // ignored, a site-wide search would follow.
  web.server().Route(kSearchTypePath, [&](const fakes::WebRequest& request) {
    const std::string keyword = request.Query("keyword");
    if (keyword[0] == 'f') return fast.Hold(TypedFinds({{keyword, 100 + NumberIn(keyword)}}));
    return stalled.Hold(TypedFinds({{keyword + "_fan", 999}}));
  });

  auto ended = std::make_shared<absl::Notification>();
  engine.peer().processingTask().InsertIfAbsent("n1");
  Start(engine, engine.task().execNewRankTask("n1", NewRank()), ended);
  ASSERT_TRUE(ReadUntilStopped(clock, web, engine, engine.peer().timing().rank_tick));
  ASSERT_TRUE(testing_support::WaitUntil([&] { return fast.Arrived() == 1 && stalled.Arrived() == 15; }, 10s));
  clock.Advance(kAfterStop);
  fast.Open(1);
  ASSERT_TRUE(testing_support::WaitUntil([&] { return stalled.Arrived() == 16; }, 10s)) << "f1's end started s17";
  const Steady::time_point last_end = clock.Now();
  Drive(clock, last_end, Notified(ended));
  ASSERT_TRUE(ended->WaitForNotificationWithTimeout(absl::Seconds(10)));
  EXPECT_EQ(Ns(clock.Now() - last_end), Ns(grace)) << "given up exactly a grace after the last answer";

  std::optional<private_::NewRankResult> result = OnlyNewRankResult(engine);
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->suit_owner_size(), kBuyers) << "every number is recorded";
  for (int i = 0; i < kBuyers; ++i) {
    EXPECT_EQ(result->suit_owner(i).mid(), i == 0 ? 101 : 0) << result->suit_owner(i).uname();
  }
  std::vector<json> given_up = engine.EntriesWith("昵称查询超时");
  ASSERT_EQ(given_up.size(), 1u);
  EXPECT_EQ(given_up[0]["level"], "ERROR");
  EXPECT_EQ(given_up[0]["item_id"], 77);
  EXPECT_EQ(given_up[0]["name"], "summer");
  EXPECT_EQ(given_up[0]["given_up"], 16);
  EXPECT_EQ(given_up[0]["grace"], "1s");

  const size_t entries = engine.Entries().size();
  stalled.OpenAll();
  ASSERT_TRUE(testing_support::WaitUntil([&] { return stalled.Returned() == 16; }, 10s));
  EXPECT_FALSE(testing_support::WaitUntil([&] { return !web.server().RequestsTo(kSearchUserPath).empty(); }, 300ms))
      << "a search that answers after the give-up starts nothing";
  EXPECT_EQ(engine.Entries().size(), entries) << "and logs nothing";
}

// How many searches of `path` have reached the fake.
size_t Asked(WebApi& web, const char* path) { return web.server().RequestsTo(path).size(); }

// The web client's limit on one request, in real time, in the tests of a
// stalled platform: the fake holds every search open, so each ends with the
// client's time-out error at this limit. It is long enough for a test to
// move the loop's clock on while a search waits.
constexpr auto kShortRequestLimit = 500ms;

// Whether the collector touches nothing more (no entry, no search) until
// the searches in flight at its give-up have timed out.
bool TouchesNothingMore(WebApi& web, Engine& engine) {
  const size_t entries = engine.Entries().size();
  const size_t typed = Asked(web, kSearchTypePath);
  const size_t site_wide = Asked(web, kSearchUserPath);
  return !testing_support::WaitUntil(
      [&] {
        return engine.Entries().size() != entries || Asked(web, kSearchTypePath) != typed ||
               Asked(web, kSearchUserPath) != site_wide;
      },
      kShortRequestLimit + 500ms);
}

// A stalled platform as it reaches the recorder: every search is held open
// and ends with the web client's time-out error, the loop's clock moved on
// 400 ms while each round of searches waits. Of 40 new numbers the first
// sixteen look-ups end (both searches timed out) 800 ms after the stop and
// the next sixteen start; as no search got an answer, the 24 left are given
// up exactly a grace after the stop, and the time-outs of those in flight
// touch nothing afterwards.
TEST(NewRank, LookUpsOfAPlatformWhoseSearchesTimeOutAreGivenUpAGraceAfterTheStop) {
  constexpr int kBuyers = 40;
  constexpr auto kEachSearch = 400ms;
  TimerClock clock;
  Gate stalled;
  UploadTime uploaded(clock);
  WebApi web(/*server_threads=*/64, fakes::WebServer::kIdleClose, absl::FromChrono(kShortRequestLimit));
  Engine engine({}, {}, web.request(), uploaded.Server(), std::nullopt, clock);
  auto open = absl::MakeCleanup([&] { stalled.OpenAll(); });
  PacedOnManualClock(engine.peer().timing());
  constexpr auto kGrace = 1000ms;
  engine.peer().timing().rank_lookup_grace = kGrace;
  json buyers = json::array();
  for (int i = 1; i <= kBuyers; ++i) buyers.push_back(Buyer(i, "s" + std::to_string(i)));
  web.server().Route(kFanRecentPath, Sequence({Rank(buyers)}, HtmlReply("x", 500)));
  HoldEverySearch(web, stalled);

  const Steady::time_point from = clock.Now();
  auto ended = std::make_shared<absl::Notification>();
  engine.peer().processingTask().InsertIfAbsent("n1");
  Start(engine, engine.task().execNewRankTask("n1", NewRank()), ended);
  EXPECT_EQ(Drive(clock, from, Notified(ended), /*last=*/1800ms), kOneReadThenFourFailures);
  const Steady::time_point stop = clock.Now();
  const std::optional<Steady::time_point> give_up = clock.NextTimer(Notified(ended));
  ASSERT_TRUE(give_up.has_value());
  EXPECT_EQ(Ns(*give_up - stop), Ns(kGrace)) << "the give-up's timer, a grace after the stop";
  ASSERT_TRUE(testing_support::WaitUntil([&] { return Asked(web, kSearchTypePath) == kMostInFlight; }, 10s));
  clock.Advance(kEachSearch);
  ASSERT_TRUE(testing_support::WaitUntil([&] { return Asked(web, kSearchUserPath) == kMostInFlight; }, 10s))
      << "the typed searches timed out";
  clock.Advance(kEachSearch);
  ASSERT_TRUE(testing_support::WaitUntil([&] { return Asked(web, kSearchTypePath) == 2 * kMostInFlight; }, 10s))
      << "the first sixteen look-ups ended";
  EXPECT_EQ(Drive(clock, stop, Notified(ended), /*last=*/kGrace), std::vector<int64_t>{Ns(kGrace)})
      << "the give-up, a grace after the stop";
  ASSERT_TRUE(ended->WaitForNotificationWithTimeout(absl::Seconds(10)));
  ASSERT_TRUE(uploaded.at().has_value());
  EXPECT_EQ(Ns(*uploaded.at() - stop), Ns(kGrace)) << "uploaded at the give-up";

  std::optional<private_::NewRankResult> result = OnlyNewRankResult(engine);
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->suit_owner_size(), kBuyers) << "every number is recorded";
  for (int i = 0; i < kBuyers; ++i) EXPECT_EQ(result->suit_owner(i).mid(), 0) << result->suit_owner(i).uname();
  std::vector<json> given_up = engine.EntriesWith("昵称查询超时");
  ASSERT_EQ(given_up.size(), 1u);
  EXPECT_EQ(given_up[0]["item_id"], 77);
  EXPECT_EQ(given_up[0]["given_up"], kBuyers - kMostInFlight);
  EXPECT_EQ(given_up[0]["grace"], "1s");
  // The first sixteen typed searches failed with the client's time-out.
  std::vector<json> typed_failed = engine.EntriesWith("初级昵称搜索失败");
  ASSERT_GE(typed_failed.size(), static_cast<size_t>(kMostInFlight));
  for (const json& entry : typed_failed) {
    EXPECT_NE(entry.value("error", "").find("timed out"), std::string::npos) << entry.dump();
  }
  EXPECT_TRUE(TouchesNothingMore(web, engine)) << "a search that ends after the give-up starts nothing";
}

// A platform that answers every search, with an error status, a body that
// does not decode or no exact name, at once or each only shortly before a
// grace has passed since the last answer: every answer is a sign of life,
// so no look-up is given up, though each of those takes longer than a grace,
// and the recorder uploads as the last one ends.
TEST(NewRank, LookUpsOfAPlatformThatAnswersEverySearchAreNeverGivenUp) {
  constexpr int kBuyers = 3;
  struct Case {
    std::string name;
    fakes::WebReply typed;
    fakes::WebReply site_wide;
    std::chrono::milliseconds each;  // each search's time, on the loop's clock
    std::vector<int64_t> mids;       // the buyers found, by number
  };
  const fakes::WebReply refused = HtmlReply("<html>busy</html>", 412);
  const fakes::WebReply broken = HtmlReply("busy", 500);
  const fakes::WebReply no_match = TypedFinds({{"someone", 999}});
  for (const Case& c : std::vector<Case>{
           {"412 and 500 at once", refused, broken, 0ms, {0, 0, 0}},
           {"412 and 500, each after 900 ms", refused, broken, 900ms, {0, 0, 0}},
           {"undecodable, each after 900 ms", NotJson(), NotJson(), 900ms, {0, 0, 0}},
           {"code not 0, each after 900 ms",
            JsonReply({{"code", -412}}),
            JsonReply({{"code", -412}}),
            900ms,
            {0, 0, 0}},
           {"found by the site-wide search, each after 900 ms",
            no_match,
            SiteWideFinds({{"b1", 11}, {"b2", 12}, {"b3", 13}}),
            900ms,
            {11, 12, 13}},
       }) {
    SCOPED_TRACE(c.name);
    TimerClock clock;
    Gate searches;
    UploadTime uploaded(clock);
    WebApi web;
    Engine engine({}, {}, web.request(), uploaded.Server(), std::nullopt, clock);
    auto open = absl::MakeCleanup([&] { searches.OpenAll(); });
    PacedOnManualClock(engine.peer().timing());
    constexpr auto kGrace = 1000ms;
    engine.peer().timing().rank_lookup_grace = kGrace;
    web.server().Route(kFanRecentPath,
                       Sequence({Rank({Buyer(1, "b1"), Buyer(2, "b2"), Buyer(3, "b3")})}, HtmlReply("x", 500)));
    auto answer = [&](const fakes::WebReply& reply) { return c.each > 0ms ? searches.Hold(reply) : reply; };
    web.server().Route(kSearchTypePath, [&](const fakes::WebRequest&) { return answer(c.typed); });
    web.server().Route(kSearchUserPath, [&](const fakes::WebRequest&) { return answer(c.site_wide); });

    const Steady::time_point from = clock.Now();
    auto ended = std::make_shared<absl::Notification>();
    engine.peer().processingTask().InsertIfAbsent("n1");
    Start(engine, engine.task().execNewRankTask("n1", NewRank()), ended);
    EXPECT_EQ(Drive(clock, from, Notified(ended), /*last=*/1800ms), kOneReadThenFourFailures);
    const Steady::time_point stop = clock.Now();
    if (c.each > 0ms) {
      const std::optional<Steady::time_point> give_up = clock.NextTimer(Notified(ended));
      ASSERT_TRUE(give_up.has_value());
      EXPECT_EQ(Ns(*give_up - stop), Ns(kGrace)) << "the give-up's timer, a grace after the stop";
    }
    // The typed searches answer, then the site-wide ones that follow them;
    // the loop has seen the time of each answer pass before it comes.
    for (const char* path : {kSearchTypePath, kSearchUserPath}) {
      ASSERT_TRUE(testing_support::WaitUntil([&] { return Asked(web, path) == kBuyers; }, 10s)) << path;
      if (c.each == 0ms) continue;
      clock.Advance(c.each);
      ASSERT_TRUE(LetTheLoopTurn(engine));
      searches.Open(kBuyers);
    }
    ASSERT_TRUE(ended->WaitForNotificationWithTimeout(absl::Seconds(10)));
    ASSERT_TRUE(uploaded.at().has_value());
    EXPECT_EQ(Ns(*uploaded.at() - stop), Ns(2 * c.each)) << "uploaded as the last look-up ended";

    std::optional<private_::NewRankResult> result = OnlyNewRankResult(engine);
    ASSERT_TRUE(result.has_value());
    ASSERT_EQ(result->suit_owner_size(), kBuyers);
    for (int i = 0; i < kBuyers; ++i) EXPECT_EQ(result->suit_owner(i).mid(), c.mids[i]) << "number " << i + 1;
    EXPECT_TRUE(engine.EntriesWith("昵称查询超时").empty());
  }
}

// The one-off read looks its buyers up one after another and gives up a
// grace after the last answer, which ended f1's look-up: f1 answers 300 ms
// after it was asked (on the loop's clock), s2 never, so s2 and f3 after it
// are uploaded without a buyer, built exactly a grace after f1's end.
TEST(OldRank, GivesUpAGraceAfterTheLastAnswerAndUploadsTheRestWithoutABuyer) {
  constexpr auto kSearch = 300ms;
  TimerClock clock;
  Gate fast, stalled;
  WebApi web;
  Engine engine({}, {}, web.request(), {}, std::nullopt, clock);
  auto open = absl::MakeCleanup([&] {
    fast.OpenAll();
    stalled.OpenAll();
  });
  ShortenOnManualClock(engine.peer().timing());
  const auto grace = engine.peer().timing().rank_lookup_grace;
  web.server().Answer(kFanRecentPath, Rank(json::array({Buyer(1, "f1"), Buyer(2, "s2"), Buyer(3, "f3")})));
  web.server().Route(kSearchTypePath, [&](const fakes::WebRequest& request) {
    const std::string keyword = request.Query("keyword");
    if (keyword[0] == 'f') return fast.Hold(TypedFinds({{keyword, 100 + NumberIn(keyword)}}));
    return stalled.Hold(TypedFinds({{keyword + "_fan", 999}}));
  });

  const std::chrono::system_clock::time_point wall_start = clock.WallNow();
  auto ended = std::make_shared<absl::Notification>();
  engine.peer().processingTask().InsertIfAbsent("o1");
  Start(engine, engine.task().execOldRankTask("o1", OldRank({})), ended);
  ASSERT_TRUE(testing_support::WaitUntil([&] { return fast.Arrived() == 1; }, 10s));
  clock.Advance(kSearch);
  fast.Open(1);
  ASSERT_TRUE(testing_support::WaitUntil([&] { return stalled.Arrived() == 1; }, 10s)) << "f1's end started s2";
  const Steady::time_point last_end = clock.Now();
  Drive(clock, last_end, Notified(ended));
  ASSERT_TRUE(ended->WaitForNotificationWithTimeout(absl::Seconds(10)));
  EXPECT_EQ(Ns(clock.Now() - last_end), Ns(grace)) << "given up exactly a grace after the last answer";

  std::vector<private_::ResultUploadReq> uploads = engine.server().Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  const private_::OldRankResult& result = uploads[0].result_style().old_rank_result();
  ASSERT_EQ(result.suit_owner_size(), 3);
  EXPECT_EQ(result.suit_owner(0).mid(), 101);
  EXPECT_EQ(Nanos(result.suit_owner(0).time()), Nanos(wall_start + kSearch)) << "built as its look-up ended";
  for (int i : {1, 2}) {
    EXPECT_EQ(result.suit_owner(i).mid(), 0);
    EXPECT_EQ(Nanos(result.suit_owner(i).time()), Nanos(wall_start + kSearch + grace)) << "built at the give-up";
  }
  EXPECT_EQ(Keywords(web, kSearchTypePath, "keyword"), (std::vector<std::string>{"f1", "s2"}))
      << "one after another: the third never started";
  std::vector<json> given_up = engine.EntriesWith("昵称查询超时");
  ASSERT_EQ(given_up.size(), 1u);
  EXPECT_EQ(given_up[0]["given_up"], 2);
  EXPECT_EQ(given_up[0]["item_id"], 88);
  EXPECT_EQ(given_up[0]["name"], "spring");

  const size_t entries = engine.Entries().size();
  stalled.OpenAll();
  ASSERT_TRUE(testing_support::WaitUntil([&] { return stalled.Returned() == 1; }, 10s));
  EXPECT_FALSE(testing_support::WaitUntil([&] { return !web.server().RequestsTo(kSearchUserPath).empty(); }, 300ms))
      << "a search that answers after the give-up starts nothing";
  EXPECT_EQ(engine.Entries().size(), entries) << "and logs nothing";
}

// A stalled platform as it reaches the one-off read: every search ends with
// the web client's time-out error, each 400 ms on the loop's clock after it
// was asked. s1's look-up ends (both searches timed out) 800 ms after the
// read and s2's starts; as no search got an answer, s2 and s3 are given up
// exactly a grace after the read, and s2's time-out touches nothing
// afterwards.
TEST(OldRank, LookUpsOfAPlatformWhoseSearchesTimeOutAreGivenUpAGraceAfterTheRead) {
  constexpr auto kEachSearch = 400ms;
  TimerClock clock;
  Gate stalled;
  WebApi web(/*server_threads=*/0, fakes::WebServer::kIdleClose, absl::FromChrono(kShortRequestLimit));
  Engine engine({}, {}, web.request(), {}, std::nullopt, clock);
  auto open = absl::MakeCleanup([&] { stalled.OpenAll(); });
  ShortenOnManualClock(engine.peer().timing());
  const auto grace = engine.peer().timing().rank_lookup_grace;
  web.server().Answer(kFanRecentPath, Rank({Buyer(1, "s1"), Buyer(2, "s2"), Buyer(3, "s3")}));
  HoldEverySearch(web, stalled);

  const Steady::time_point read = clock.Now();
  const std::chrono::system_clock::time_point wall_read = clock.WallNow();
  auto ended = std::make_shared<absl::Notification>();
  engine.peer().processingTask().InsertIfAbsent("o1");
  Start(engine, engine.task().execOldRankTask("o1", OldRank({})), ended);
  ASSERT_TRUE(testing_support::WaitUntil([&] { return Asked(web, kSearchTypePath) == 1; }, 10s));
  clock.Advance(kEachSearch);
  ASSERT_TRUE(testing_support::WaitUntil([&] { return Asked(web, kSearchUserPath) == 1; }, 10s))
      << "s1's typed search timed out";
  clock.Advance(kEachSearch);
  ASSERT_TRUE(testing_support::WaitUntil([&] { return Asked(web, kSearchTypePath) == 2; }, 10s))
      << "s1's look-up ended";
  EXPECT_EQ(Drive(clock, read, Notified(ended), /*last=*/grace), std::vector<int64_t>{Ns(grace)})
      << "the give-up, a grace after the read";
  ASSERT_TRUE(ended->WaitForNotificationWithTimeout(absl::Seconds(10)));

  std::vector<private_::ResultUploadReq> uploads = engine.server().Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  const private_::OldRankResult& result = uploads[0].result_style().old_rank_result();
  ASSERT_EQ(result.suit_owner_size(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(result.suit_owner(i).mid(), 0) << "number " << i + 1;
  for (int i : {1, 2}) {
    EXPECT_EQ(Nanos(result.suit_owner(i).time()), Nanos(wall_read + grace)) << "built at the give-up";
  }
  EXPECT_EQ(Keywords(web, kSearchTypePath, "keyword"), (std::vector<std::string>{"s1", "s2"}))
      << "one after another: the third never started";
  std::vector<json> given_up = engine.EntriesWith("昵称查询超时");
  ASSERT_EQ(given_up.size(), 1u);
  EXPECT_EQ(given_up[0]["given_up"], 2);
  EXPECT_EQ(given_up[0]["item_id"], 88);
  for (const char* failed : {"初级昵称搜索失败", "全站昵称搜索失败"}) {
    std::vector<json> entries = engine.EntriesWith(failed);
    ASSERT_EQ(entries.size(), 1u) << failed;
    EXPECT_NE(entries[0].value("error", "").find("timed out"), std::string::npos) << entries[0].dump();
  }
  EXPECT_TRUE(TouchesNothingMore(web, engine)) << "a search that ends after the give-up starts nothing";
}

// A slow platform for the one-off read: five buyers looked up one after
// another, each search answering 300 ms after it was asked (on the loop's
// clock), 1.5 s in all against a grace of 1 s. Every buyer is kept, each
// record built as its look-up ended, and no entry is written per buyer
// found.
TEST(OldRank, ASlowPlatformThatKeepsAnsweringLosesNoBuyer) {
  constexpr int kBuyers = 5;
  constexpr auto kSearch = 300ms;
  ManualLoopClock clock;
  Gate searches;
  WebApi web;
  Engine engine({}, {}, web.request(), {}, std::nullopt, clock);
  auto open = absl::MakeCleanup([&] { searches.OpenAll(); });
  ShortenOnManualClock(engine.peer().timing());
  json buyers = json::array();
  for (int i = 1; i <= kBuyers; ++i) buyers.push_back(Buyer(i, "f" + std::to_string(i)));
  web.server().Answer(kFanRecentPath, Rank(buyers));
  web.server().Route(kSearchTypePath, [&](const fakes::WebRequest& request) {
    const std::string keyword = request.Query("keyword");
    return searches.Hold(TypedFinds({{keyword, 100 + NumberIn(keyword)}}));
  });

  const std::chrono::system_clock::time_point wall_start = clock.WallNow();
  auto ended = std::make_shared<absl::Notification>();
  engine.peer().processingTask().InsertIfAbsent("o1");
  Start(engine, engine.task().execOldRankTask("o1", OldRank({})), ended);
  for (int asked = 1; asked <= kBuyers; ++asked) {
    ASSERT_TRUE(
        testing_support::WaitUntil([&] { return searches.Arrived() == asked || ended->HasBeenNotified(); }, 10s))
        << "searches asked: " << searches.Arrived();
    clock.Advance(kSearch);
    searches.Open(1);
  }
  ASSERT_TRUE(ended->WaitForNotificationWithTimeout(absl::Seconds(10)));

  std::vector<private_::ResultUploadReq> uploads = engine.server().Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  const private_::OldRankResult& result = uploads[0].result_style().old_rank_result();
  ASSERT_EQ(result.suit_owner_size(), kBuyers);
  for (int i = 0; i < kBuyers; ++i) {
    EXPECT_EQ(result.suit_owner(i).mid(), 100 + i + 1) << "number " << i + 1;
    EXPECT_EQ(Nanos(result.suit_owner(i).time()), Nanos(wall_start + (i + 1) * kSearch)) << "number " << i + 1;
  }
  EXPECT_TRUE(engine.EntriesWith("昵称查询超时").empty());
  EXPECT_TRUE(engine.EntriesWith("mid 查询成功").empty()) << "the one-off read writes no entry per buyer found";
}

// The rank answers 5,000 numbers at once; the typed search misses every
// tenth nickname, which the site-wide search then finds. The clock stays at
// the recorder's stop while the look-ups run, so none is given up, and the
// fake keeps idle connections open for longer than a loaded machine stalls:
// a connection it closed as the client sent on it would fail that search.
TEST(NewRank, ThousandsOfNewNumbersAreLookedUpSixteenAtATimeEachOnce) {
  constexpr int kBuyers = 5000;
  TimerClock clock;
  WebApi web(/*server_threads=*/64, /*idle_close=*/std::chrono::seconds(600));
  Engine engine({}, {}, web.request(), {}, std::nullopt, clock);
  PacedOnManualClock(engine.peer().timing());
  json buyers = json::array();
  for (int n = kBuyers; n >= 1; --n) buyers.push_back(Buyer(n, "u" + std::to_string(n)));
  web.server().Route(kFanRecentPath, Sequence({Rank(buyers)}, HtmlReply("x", 500)));
  InFlight searches;
  // Each search takes a little while, so that look-ups overlap.
  web.server().Route(kSearchTypePath, [&](const fakes::WebRequest& request) {
    return searches.Answer([&] {
      std::this_thread::sleep_for(5ms);
      const std::string keyword = request.Query("keyword");
      const int64_t number = NumberIn(keyword);
      return number % 10 == 0 ? TypedFinds({{keyword + "_fan", 999}}) : TypedFinds({{keyword, number}});
    });
  });
  web.server().Route(kSearchUserPath, [&](const fakes::WebRequest& request) {
    return searches.Answer([&] {
      std::this_thread::sleep_for(5ms);
      const std::string name = request.Query("search");
      return SiteWideFinds({{name, NumberIn(name)}});
    });
  });

  const Steady::time_point from = clock.Now();
  auto ended = std::make_shared<absl::Notification>();
  engine.peer().processingTask().InsertIfAbsent("n1");
  Start(engine, engine.task().execNewRankTask("n1", NewRank()), ended);
  EXPECT_EQ(Drive(clock, from, Notified(ended)), kOneReadThenFourFailures);
  ASSERT_TRUE(ended->WaitForNotificationWithTimeout(absl::Minutes(2)));

  EXPECT_LE(searches.Most(), kMostInFlight);
  EXPECT_GT(searches.Most(), 1) << "side by side";
  // A connection per search in flight and one for the rank read, which the
  // client keeps and reuses: a client that made a connection per search, or
  // let them pile up, opens hundreds.
  EXPECT_LE(web.server().MostOpenConnections(), kMostInFlight + 1);
  EXPECT_TRUE(engine.EntriesWith("昵称查询超时").empty());
  // Only the planned misses fail: a search that failed before the fake saw
  // it would show here, and in a site-wide search of its nickname below.
  std::vector<json> typed_failed = engine.EntriesWith("初级昵称搜索失败");
  EXPECT_EQ(typed_failed.size(), static_cast<size_t>(kBuyers / 10));
  for (const json& entry : typed_failed) ASSERT_EQ(entry.value("reason", ""), "未找到匹配的昵称") << entry.dump();
  std::vector<std::string> typed = Keywords(web, kSearchTypePath, "keyword");
  std::vector<std::string> site = Keywords(web, kSearchUserPath, "search");
  EXPECT_EQ(typed.size(), static_cast<size_t>(kBuyers));
  EXPECT_EQ(std::set<std::string>(typed.begin(), typed.end()).size(), static_cast<size_t>(kBuyers))
      << "every number looked up once";
  std::multiset<std::string> want_site;
  for (int n = 10; n <= kBuyers; n += 10) want_site.insert("u" + std::to_string(n));
  EXPECT_EQ(std::multiset<std::string>(site.begin(), site.end()), want_site);

  std::optional<private_::NewRankResult> result = OnlyNewRankResult(engine);
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->suit_owner_size(), kBuyers);
  for (int i = 0; i < kBuyers; ++i) {
    ASSERT_EQ(result->suit_owner(i).number(), i + 1) << "sorted by number";
    ASSERT_EQ(result->suit_owner(i).mid(), i + 1);
  }
}

TEST(OldRank, ReadsOnceAndLooksUpTheUnknownNumbersInOrder) {
  StdoutToFile out;
  WebApi web;
  Engine engine({}, {}, web.request());
  web.server().Answer(kFanRecentPath,
                      Rank(json::array({Buyer(3, "cat", 30), Buyer(2, "bob", 20), Buyer(1, "amy", 10)})));
  ServeSearches(web.server(), {{"amy", 100}}, {});

  engine.peer().processingTask().InsertIfAbsent("o1");
  engine.Run(engine.task().execOldRankTask("o1", OldRank({2, 9})));
  const std::string printed = out.Restore();

  std::vector<private_::ResultUploadReq> uploads = engine.server().Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].result_style().task_type(), "old_rank");
  const private_::OldRankResult& result = uploads[0].result_style().old_rank_result();
  EXPECT_EQ(result.item_id(), 88);
  EXPECT_EQ(result.count(), 50);
  ASSERT_EQ(result.suit_owner_size(), 2);
  EXPECT_EQ(result.suit_owner(0).number(), 3) << "rank order, not sorted";
  EXPECT_EQ(result.suit_owner(0).uname(), "cat");
  EXPECT_EQ(result.suit_owner(0).mid(), 0) << "the rank's own mid is not used";
  EXPECT_EQ(result.suit_owner(1).number(), 1);
  EXPECT_EQ(result.suit_owner(1).mid(), 100);
  EXPECT_TRUE(result.suit_owner(1).has_time());

  EXPECT_EQ(web.server().RequestsTo(kFanRecentPath).size(), 1u);
  EXPECT_EQ(Keywords(web, kSearchTypePath, "keyword"), (std::vector<std::string>{"cat", "amy"}))
      << "no look-up for a known number, the others one after another";
  EXPECT_EQ(printed, "") << "no count line";
  EXPECT_TRUE(engine.EntriesWith("mid 查询成功").empty()) << "no entry per buyer found";
  EXPECT_TRUE(engine.peer().processingTask().Contains("o1"));
  json start = engine.EntriesWith("执行装扮独立抓取任务").at(0);
  EXPECT_EQ(start["level"], "INFO");
  EXPECT_EQ(start["task_id"], "o1");
  EXPECT_EQ(start["item_id"], 88);
  EXPECT_EQ(start["name"], "spring");
  EXPECT_EQ(start["count"], 50);
}

TEST(OldRank, UploadsAnEmptyListOnAFailedReadOrWhenEveryNumberIsKnown) {
  struct Case {
    std::string name;
    fakes::WebReply reply;
    std::optional<std::string> error;  // the message of the one error entry; "" for any text
  };
  for (const Case& c : std::vector<Case>{
           {"status not 200", HtmlReply("<html>refused</html>", 412), "<html>refused</html>"},
           {"code not 0", JsonReply({{"code", -400}}), R"({"code":-400})"},
           {"undecodable answer", NotJson(), ""},
           {"every number known", Rank(json::array({Buyer(1, "amy"), Buyer(2, "bob")})), std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    WebApi web;
    Engine engine({}, {}, web.request());
    web.server().Answer(kFanRecentPath, c.reply);
    ServeSearches(web.server(), {{"amy", 1}}, {});
    engine.peer().processingTask().InsertIfAbsent("o1");
    engine.Run(engine.task().execOldRankTask("o1", OldRank({1, 2})));

    std::vector<private_::ResultUploadReq> uploads = engine.server().Uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].result_style().old_rank_result().suit_owner_size(), 0);
    EXPECT_EQ(uploads[0].result_style().old_rank_result().name(), "spring");
    EXPECT_EQ(web.server().RequestsTo(kFanRecentPath).size(), 1u) << "no retry";
    EXPECT_TRUE(web.server().RequestsTo(kSearchTypePath).empty());
    std::vector<json> errors = Errors(engine);
    if (!c.error) {
      EXPECT_TRUE(errors.empty());
      continue;
    }
    ASSERT_EQ(errors.size(), 1u);
    if (!c.error->empty()) {
      EXPECT_EQ(errors[0]["msg"], *c.error);
    }
    EXPECT_EQ(errors[0]["item_id"], 88);
    EXPECT_EQ(errors[0]["name"], "spring");
  }
}

TEST(BuyerLookup, TriesTheTypedSearchThenTheSiteWideOne) {
  struct Entry {
    std::string msg;
    std::vector<std::string> keys;  // the fields after "msg", in order
  };
  struct Case {
    std::string name;
    fakes::WebReply type;
    fakes::WebReply user;
    int64_t want;
    std::vector<Entry> errors;
    bool asks_site_wide;
  };
  auto types = [](json result) { return JsonReply({{"code", 0}, {"data", {{"result", std::move(result)}}}}); };
  auto users = [](json items) { return JsonReply({{"code", 0}, {"data", {{"items", std::move(items)}}}}); };
  const std::string nick = "小明 Ming";
  const json match = {{"mid", 5}, {"uname", nick}};
  const json other_case = {{"mid", 6}, {"uname", "小明 ming"}};
  const Entry type_none = {"初级昵称搜索失败", {"reason"}};
  const Entry user_none = {"全站昵称搜索失败", {"reason"}};
  for (const Case& c : std::vector<Case>{
           {"typed search finds the first exact name",
            types(json::array({other_case, match, {{"mid", 7}, {"uname", nick}}})),
            users(json::array()),
            5,
            {},
            false},
           {"letter case differs, the site-wide search finds it",
            types(json::array({other_case})),
            users(json::array({{{"uid", 6}, {"uname", "小明 ming"}}, {{"uid", 8}, {"uname", nick}}})),
            8,
            {type_none},
            true},
           {"neither finds it",
            types(json::array()),
            users(json::array({{{"uid", 6}, {"uname", "小明 ming"}}})),
            0,
            {type_none, user_none},
            true},
           {"refused and code not 0",
            HtmlReply("<html>no</html>", 412),
            JsonReply({{"code", -1}}),
            0,
            {{"初级昵称搜索失败", {"nickname", "response"}}, {"全站昵称搜索失败", {"nickname", "response"}}},
            true},
           {"undecodable answers",
            NotJson(),
            NotJson(),
            0,
            {{"初级昵称搜索失败", {"error"}}, {"全站昵称搜索失败", {"error"}}},
            true},
       }) {
    SCOPED_TRACE(c.name);
    WebApi web;
    Engine engine({}, {}, web.request());
    web.server().Answer(kSearchTypePath, c.type);
    web.server().Answer(kSearchUserPath, c.user);

    // The look-up as the one-off read runs it, for its one unknown number.
    web.server().Answer(kFanRecentPath, Rank(json::array({Buyer(1, nick, 99)})));
    engine.peer().processingTask().InsertIfAbsent("o1");
    engine.Run(engine.task().execOldRankTask("o1", OldRank({})));
    std::vector<private_::ResultUploadReq> uploads = engine.server().Uploads();
    ASSERT_EQ(uploads.size(), 1u);
    const private_::OldRankResult& result = uploads[0].result_style().old_rank_result();
    ASSERT_EQ(result.suit_owner_size(), 1);
    EXPECT_EQ(result.suit_owner(0).mid(), c.want);
    EXPECT_TRUE(engine.EntriesWith("昵称查询超时").empty()) << "the look-up ended, it was not given up";
    EXPECT_EQ(Keywords(web, kSearchTypePath, "keyword"), std::vector<std::string>{nick});
    EXPECT_EQ(Keywords(web, kSearchUserPath, "search"),
              c.asks_site_wide ? std::vector<std::string>{nick} : std::vector<std::string>{});
    std::vector<json> errors = Errors(engine);
    ASSERT_EQ(errors.size(), c.errors.size());
    for (size_t i = 0; i < errors.size(); ++i) {
      EXPECT_EQ(errors[i]["msg"], c.errors[i].msg);
      std::vector<std::string> keys;
      for (const auto& [key, value] : errors[i].items()) {
        if (key != "level" && key != "ts" && key != "caller" && key != "msg") keys.push_back(key);
      }
      std::vector<std::string> want = c.errors[i].keys;
      std::sort(want.begin(), want.end());
      EXPECT_EQ(keys, want) << errors[i];  // nlohmann::json keeps keys sorted
      if (errors[i].contains("reason")) {
        EXPECT_EQ(errors[i]["reason"], "未找到匹配的昵称");
      }
      if (errors[i].contains("nickname")) {
        EXPECT_EQ(errors[i]["nickname"], nick);
      }
    }
  }
}

TEST(SuitDispatch, ThePollStartsEachDecorationCollectorAsATaskOfItsOwn) {
  TimerClock clock;
  WebApi web;
  Engine engine({}, {}, web.request(), {}, std::nullopt, clock);
  PacedOnManualClock(engine.peer().timing());
  engine.peer().timing().rank_window = 1500ms;
  web.server().Answer(kFanRecentPath, Rank(json::array({Buyer(1, "amy")})));
  web.server().Answer(
      task_testing::kGrabListPath,
      JsonReply({{"code", 0},
                 {"data",
                  {{"count", 1},
                   {"list", json::array({{{"garb_title", "A"},
                                          {"fans_number", "No.4"},
                                          {"button", {{"uri", "https://www.bilibili.com/?id=3"}}}}})}}}}));
  ServeSearches(web.server(), {{"amy", 100}}, {});

  std::vector<private_::TaskStyle> tasks(4);
  tasks[0].set_task_id("g1");
  tasks[0].mutable_grab_list_task()->set_mid(42);
  tasks[1] = tasks[0];  // listed twice, started once
  tasks[2].set_task_id("o1");
  *tasks[2].mutable_old_rank_task() = OldRank({});
  tasks[3].set_task_id("n1");
  *tasks[3].mutable_new_rank_task() = NewRank();
  engine.server().SetTasks(tasks);

  const Steady::time_point from = clock.Now();
  engine.task().getTask();
  // The recorder's ticks, to the end of its window.
  Drive(clock, from, [&] { return engine.server().Uploads().size() >= 3; });
  ASSERT_TRUE(engine.server().WaitForCalls(private_::kResultUploadMethod, 3, 10s));
  std::map<std::string, std::string> kinds;
  for (const private_::ResultUploadReq& upload : engine.server().Uploads()) {
    kinds[upload.result_style().task_id()] = upload.result_style().task_type();
  }
  EXPECT_EQ(kinds, (std::map<std::string, std::string>{{"g1", "grab_list"}, {"o1", "old_rank"}, {"n1", "new_rank"}}));
  EXPECT_EQ(web.server().RequestsTo(task_testing::kGrabListPath).size(), 1u);
}

}  // namespace
