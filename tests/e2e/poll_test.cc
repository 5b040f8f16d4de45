// The worker as a client of the task server: what every poll carries, and
// how it rides out a server that goes away and comes back.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "e2e/worker.h"
#include "fakes/task_server.h"
#include "proto/service/private/private_client.h"
#include "support/private_network.h"
#include "support/raw_listener.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

std::string Base64Url(const std::string& data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

// The bearer token computed here, independently of the worker's code.
std::string ExpectedToken(const std::string& key) {
  std::string signing = Base64Url(R"({"alg":"HS256","typ":"JWT"})") + "." + Base64Url("{}");
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(signing.data()),
       signing.size(), mac, &length);
  return signing + "." + Base64Url(std::string(reinterpret_cast<char*>(mac), length));
}

std::map<std::string, int64_t> Capacities(const private_::TaskReleaseReq& request) {
  return {request.max_count().begin(), request.max_count().end()};
}

TEST(Poll, FirstPollCarriesCapacitiesClientNameAndToken) {
  REQUIRE_PRIVATE_NETWORK();
  fakes::TaskServer server;
  Worker worker;
  worker.dir().Write("client.yaml",
                     ConfigFor(server.port(), "w1", "s3cret",
                               "    new_rank: 1\n    old_rank: 2\n    grab_list: 3\n    regular_task: 9\n"
                               "    dynamic_reply: 4\n    small_activity: 8\n    big_activity: 8\n"
                               "    collection_holder_rank: 5\n    collection_owner: 6\n    dan_mu: 7\n"
                               "    space_dynamic: 9\n"));
  worker.dir().Write("cookies.json", R"([{"Accesskey":"k","cookies":{"DedeUserID":"1"}}])");
  auto started = std::chrono::system_clock::now();
  worker.Start();
  ASSERT_TRUE(server.WaitForCalls(private_::kTaskReleaseMethod, 1, 5s)) << worker.process().Stdout();

  std::vector<fakes::ReceivedCall> calls = server.Calls();
  auto release =
      std::find_if(calls.begin(), calls.end(), [](const auto& c) { return c.method == private_::kTaskReleaseMethod; });
  ASSERT_NE(release, calls.end());
  EXPECT_LT(release->received - started, 3s) << "the poll runs every second from the start";

  // No account is verified yet: the cookie-dependent kinds announce 0 and
  // "space_dynamic" counts access-key-verified accounts.
  EXPECT_EQ(Capacities(server.Releases().front()), (std::map<std::string, int64_t>{{"new_rank", 0},
                                                                                   {"old_rank", 0},
                                                                                   {"grab_list", 3},
                                                                                   {"regular_rank", 0},
                                                                                   {"dynamic_reply", 4},
                                                                                   {"small_activity", 0},
                                                                                   {"big_activity", 0},
                                                                                   {"collection_holder_rank", 5},
                                                                                   {"collection_owner", 6},
                                                                                   {"dan_mu", 7},
                                                                                   {"space_dynamic", 0}}));

  auto values = [&](const std::string& key) {
    std::vector<std::string> found;
    auto [begin, end] = release->metadata.equal_range(key);
    for (auto it = begin; it != end; ++it) found.push_back(it->second);
    return found;
  };
  EXPECT_EQ(values("x-md-global-client"), std::vector<std::string>{"w1"});
  EXPECT_EQ(values("authorization"), std::vector<std::string>{"Bearer " + ExpectedToken("s3cret")});
  ASSERT_TRUE(release->deadline.has_value());
  // 60 s, give or take the timeout's encoding on the wire and gRPC's own
  // conversion of it to the wall clock, which may differ from the
  // receiver's reading by a fraction of a second.
  auto left = *release->deadline - release->received;
  EXPECT_GT(left, 55s);
  EXPECT_LE(left, 61s);
  for (const auto& [key, value] : release->metadata) {
    EXPECT_EQ(key, absl::AsciiStrToLower(key)) << "metadata keys are lower case";
  }
}

TEST(Poll, GeneratedSettingsAnnounceNothingButSpaceDynamic) {
  REQUIRE_PRIVATE_NETWORK();
  fakes::TaskServer server;
  Worker worker;
  worker.dir().Write("cookies.json", "[]");
  worker.Start("w2 127.0.0.1 " + std::to_string(server.port()) + " t\n");
  ASSERT_TRUE(server.WaitForCalls(private_::kTaskReleaseMethod, 1, 10s)) << worker.process().Stdout();
  std::map<std::string, int64_t> capacities = Capacities(server.Releases().front());
  EXPECT_EQ(capacities.size(), 11u);
  for (const auto& [kind, count] : capacities) EXPECT_EQ(count, 0) << kind;
}

TEST(Poll, RecoversWhenTheServerComesBack) {
  REQUIRE_PRIVATE_NETWORK();
  auto server = std::make_unique<fakes::TaskServer>();
  const int port = server->port();
  Worker worker;
  worker.dir().Write("client.yaml", ConfigFor(port));
  worker.dir().Write("cookies.json", "[]");
  worker.Start();
  ASSERT_TRUE(server->WaitForCalls(private_::kTaskReleaseMethod, 2, 10s));

  server->Stop();
  server.reset();
  ASSERT_TRUE(testing_support::WaitUntil([&] { return worker.CountEntries("ERROR") >= 2; }, 10s));
  for (const nlohmann::json& entry : worker.StdoutEntries()) {
    if (entry["level"] == "ERROR") {
      EXPECT_EQ(entry.size(), 4u) << "one entry per failed poll, no fields";
    }
  }

  fakes::TaskServer::Options options;
  options.port = port;
  fakes::TaskServer again(options);
  EXPECT_TRUE(again.WaitForCalls(private_::kTaskReleaseMethod, 2, 30s)) << "the worker polls again without a restart";
  EXPECT_TRUE(worker.process().Running());
}

// A plain HTTP/1.1 server on the task server's port: a web service on the
// wrong port. It answers "200 OK" to every connection, at once or after
// reading what the client sent.
class Http11Peer {
 public:
  Http11Peer(bool read_first) : read_first_(read_first) {
    if (listener_.ok()) thread_ = std::thread([this] { Serve(); });
  }
  ~Http11Peer() { Stop(); }

  int port() const { return listener_.port(); }
  int answered() const { return answered_; }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    listener_.Close();
  }

 private:
  void Serve() {
    static constexpr char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok";
    while (!stop_) {
      const int client = listener_.Accept(std::chrono::milliseconds(50));
      if (client < 0) continue;
      if (read_first_) {
        pollfd readable{client, POLLIN, 0};
        char buffer[4096];
        if (poll(&readable, 1, 1000) > 0) (void)!read(client, buffer, sizeof(buffer));
      }
      (void)!write(client, kAnswer, sizeof(kAnswer) - 1);
      ++answered_;
      close(client);
    }
  }

  const bool read_first_;
  testing_support::RawListener listener_;
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::thread thread_;
};

TEST(Poll, PlainHttpServerOnThePortFailsEachPollUntilARealOneTakesOver) {
  REQUIRE_PRIVATE_NETWORK();
  for (bool read_first : {false, true}) {
    SCOPED_TRACE(read_first ? "answers after reading" : "answers at once");
    auto peer = std::make_unique<Http11Peer>(read_first);
    ASSERT_NE(peer->port(), 0);
    const int port = peer->port();
    Worker worker;
    worker.dir().Write("client.yaml", ConfigFor(port));
    worker.dir().Write("cookies.json", "[]");
    worker.Start();
    ASSERT_TRUE(testing_support::WaitUntil([&] { return worker.CountEntries("ERROR") >= 3; }, 20s));
    EXPECT_TRUE(worker.process().Running());
    EXPECT_GT(peer->answered(), 0);
    for (const nlohmann::json& entry : worker.StdoutEntries()) {
      if (entry["level"] == "ERROR") {
        EXPECT_EQ(entry.size(), 4u) << "one entry per failed poll, no fields";
      }
    }

    peer.reset();
    fakes::TaskServer::Options options;
    options.port = port;
    options.health = fakes::Health::kServing;
    fakes::TaskServer server(options);
    ASSERT_TRUE(server.started());
    EXPECT_TRUE(server.WaitForCalls(private_::kTaskReleaseMethod, 2, 30s)) << "polls succeed after the swap";
    EXPECT_TRUE(worker.process().Running());
  }
}

// The entries of the scheduler's jobs whose threads were refused: they name
// the job. Under a thread limit, a test that crosses the top of the hour
// sees those of the two hourly checks.
int JobRefusalCount(const Worker& worker) {
  int count = 0;
  for (const nlohmann::json& entry : worker.StdoutEntries()) count += entry.contains("job");
  return count;
}

// The refusal entries among the worker's entries: a thread of a collector
// that the poll could not start.
std::vector<nlohmann::json> RefusalEntries(const Worker& worker) {
  std::vector<nlohmann::json> found;
  for (const nlohmann::json& entry : worker.StdoutEntries()) {
    if (entry["level"] == "ERROR" && absl::StartsWith(entry.value("msg", ""), "cannot start a task: ") &&
        !entry.contains("job")) {
      found.push_back(entry);
    }
  }
  return found;
}

size_t ReleaseCount(const fakes::TaskServer& server) { return server.Releases().size(); }

TEST(Poll, CollectorRefusedAThreadIsStartedByALaterPoll) {
  REQUIRE_PRIVATE_NETWORK();
  fakes::TaskServer server;
  Worker worker;
  worker.dir().Write("client.yaml", ConfigFor(server.port(), "w1", "tok", "    grab_list: 5\n"));
  worker.dir().Write("cookies.json", "[]");
  worker.Start();
  ASSERT_TRUE(server.WaitForCalls(private_::kTaskReleaseMethod, 2, 10s));
  ThreadLimit limit(worker.process().pid());
  if (!limit.available()) GTEST_SKIP() << "no writable pids cgroup on this machine";
  ASSERT_TRUE(limit.Close());

  std::vector<private_::TaskStyle> tasks;
  for (const char* id : {"g1", "g2"}) {
    private_::TaskStyle& style = tasks.emplace_back();
    style.set_task_id(id);
    style.mutable_grab_list_task()->set_mid(7);
  }
  const size_t polls_before = ReleaseCount(server);
  server.SetTasks(tasks);
  ASSERT_TRUE(testing_support::WaitUntil([&] { return worker.CountEntries("ERROR") >= 3; }, 15s));
  const std::vector<nlohmann::json> refused = RefusalEntries(worker);
  const size_t polls = ReleaseCount(server) - polls_before;
  EXPECT_TRUE(worker.process().Running()) << "a refused thread never ends the process";
  EXPECT_EQ(worker.CountEntries("ERROR") - JobRefusalCount(worker), static_cast<int>(refused.size()))
      << worker.process().Stdout();
  ASSERT_GE(refused.size(), 3u) << "each poll tries the refused tasks again";
  EXPECT_LE(refused.size(), polls + 1) << "one entry per poll, not one per task";
  for (const nlohmann::json& entry : refused) {
    EXPECT_EQ(entry["tasks_not_started"], 2) << entry;
    EXPECT_FALSE(entry.contains("task_id")) << entry;
  }

  ASSERT_TRUE(limit.Open());
  EXPECT_TRUE(worker.WaitForEntry("执行空间装扮任务", "INFO", 10s).has_value()) << "a later poll starts it";
  EXPECT_TRUE(worker.process().Running());
}

TEST(Poll, ManyTasksUnderAThreadLimitLogOnceAPollAndAllRunOnceThreadsFree) {
  REQUIRE_PRIVATE_NETWORK();
  fakes::TaskServer server;
  Worker worker;
  worker.dir().Write("client.yaml", ConfigFor(server.port()));
  worker.dir().Write("cookies.json", "[]");
  worker.Start();
  ASSERT_TRUE(server.WaitForCalls(private_::kTaskReleaseMethod, 2, 10s));
  ThreadLimit limit(worker.process().pid());
  if (!limit.available()) GTEST_SKIP() << "no writable pids cgroup on this machine";

  // One-off rank reads: with no web API to reach, each fails its one read at
  // once and uploads an empty list.
  constexpr int kTasks = 200;
  std::vector<private_::TaskStyle> tasks;
  for (int i = 0; i < kTasks; ++i) {
    private_::TaskStyle& style = tasks.emplace_back();
    style.set_task_id("o" + std::to_string(i));
    style.mutable_old_rank_task()->set_item_id(i);
  }
  auto uploaded = [&] {
    std::map<std::string, int> ids;
    for (const private_::ResultUploadReq& upload : server.Uploads()) ++ids[upload.result_style().task_id()];
    return ids;
  };

  // No thread to spare: every poll starts nothing and says so once.
  ASSERT_TRUE(limit.Close());
  const size_t polls_before = ReleaseCount(server);
  server.SetTasks(tasks);
  ASSERT_TRUE(testing_support::WaitUntil([&] { return RefusalEntries(worker).size() >= 3; }, 10s));
  std::vector<nlohmann::json> refused = RefusalEntries(worker);
  size_t polls = ReleaseCount(server) - polls_before;
  EXPECT_LE(refused.size(), polls + 1) << "one entry per poll, not one per task";
  for (const nlohmann::json& entry : refused) EXPECT_EQ(entry["tasks_not_started"], kTasks) << entry;
  EXPECT_TRUE(uploaded().empty());

  // A few threads: the first poll that gets the event loop's thread starts
  // every task on it, and each runs and uploads once.
  ASSERT_TRUE(limit.Close(16));
  ASSERT_TRUE(testing_support::WaitUntil([&] { return uploaded().size() == kTasks; }, 10s))
      << uploaded().size() << " of " << kTasks << " uploaded";
  for (const auto& [id, count] : uploaded()) EXPECT_EQ(count, 1) << id;
  EXPECT_TRUE(worker.process().Running());
  ASSERT_TRUE(limit.Open());

  // Across the run, the count only goes down: a task started stays started.
  refused = RefusalEntries(worker);
  for (size_t i = 1; i < refused.size(); ++i) {
    EXPECT_LE(refused[i]["tasks_not_started"], refused[i - 1]["tasks_not_started"]) << refused[i];
  }
}

TEST(Poll, AWorkerStartedBelowItsThreadNeedSaysWhyItDoesNotPollAndPollsOnceThreadsFree) {
  REQUIRE_PRIVATE_NETWORK();
  fakes::TaskServer server;
  Worker worker;
  worker.dir().Write("client.yaml", ConfigFor(server.port()));
  // Start-up reads the accounts once the diagnostics listener and the
  // task-server connection have started their threads, and before the
  // scheduler starts; from a pipe, it waits there until the test writes.
  const std::string accounts = worker.dir().File("cookies.json");
  ASSERT_EQ(mkfifo(accounts.c_str(), 0644), 0) << std::strerror(errno);
  worker.Start();
  int writer = -1;
  absl::Cleanup close_writer = [&writer] {
    if (writer >= 0) close(writer);
  };
  // Opens once the worker has opened it to read.
  ASSERT_TRUE(testing_support::WaitUntil(
      [&] { return (writer = open(accounts.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }, 10s))
      << worker.process().Stderr();
  ThreadLimit limit(worker.process().pid());
  if (!limit.available()) GTEST_SKIP() << "no writable pids cgroup on this machine";
  // The threads it has now and not one more, however many gRPC started:
  // the first thread that the scheduler asks for, the poll's, is refused.
  ASSERT_TRUE(limit.Close());
  const auto limited = std::chrono::steady_clock::now();
  ASSERT_EQ(write(writer, "[]", 2), 2);
  close(writer);
  writer = -1;

  auto poll_entries = [](const std::vector<nlohmann::json>& entries) {
    std::vector<nlohmann::json> found;
    for (const nlohmann::json& entry : entries) {
      if (entry.value("job", "") == "task poll") found.push_back(entry);
    }
    return found;
  };
  const std::string refusal = std::string("cannot start a task: ") + std::strerror(EAGAIN);
  const std::optional<nlohmann::json> entry = worker.WaitForEntry(refusal, "ERROR", 10s);
  ASSERT_TRUE(entry.has_value()) << worker.process().Stdout() << worker.process().Stderr();
  EXPECT_EQ((*entry)["job"], "task poll");
  EXPECT_EQ(entry->size(), 5u) << "level, ts, caller, msg and the job: " << *entry;
  // Written to the log file as well, which the entry opened while no thread
  // could be had for its housekeeping.
  EXPECT_EQ(poll_entries(worker.FileEntries()).size(), 1u) << worker.dir().Read("log/client.log");

  // More firings are refused; the log says it once a minute, not each time.
  const int refused = limit.Refused();
  ASSERT_GE(refused, 1);
  ASSERT_TRUE(testing_support::WaitUntil([&] { return limit.Refused() >= refused + 3; }, 10s)) << limit.Refused();
  const auto minutes =
      std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - limited).count();
  EXPECT_LE(poll_entries(worker.StdoutEntries()).size(), static_cast<size_t>(1 + minutes)) << worker.process().Stdout();
  EXPECT_EQ(ReleaseCount(server), 0u);
  EXPECT_TRUE(worker.process().Running());

  ASSERT_TRUE(limit.Open());
  EXPECT_TRUE(server.WaitForCalls(private_::kTaskReleaseMethod, 2, 20s)) << "polls resume once threads free";
  EXPECT_TRUE(worker.process().Running());
}

TEST(Poll, BrokenAccountsFileEndsStartUp) {
  REQUIRE_PRIVATE_NETWORK();
  struct Case {
    std::string name;
    std::optional<std::string> cookies;  // nullopt: no file
  };
  for (const Case& c : std::vector<Case>{{"number for a string", R"([{"cookies":{"DedeUserID":123}}])"},
                                         {"invalid JSON", "[{"},
                                         {"missing file", std::nullopt}}) {
    SCOPED_TRACE(c.name);
    Worker worker;
    worker.dir().Write("client.yaml", ConfigFor(1));
    if (c.cookies) worker.dir().Write("cookies.json", *c.cookies);
    worker.Start();
    EXPECT_EQ(worker.process().Wait(10s), 1);
    std::vector<nlohmann::json> entries = worker.StdoutEntries();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back()["level"], "FATAL");
    EXPECT_FALSE(entries.back()["msg"].get<std::string>().empty());
  }
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// Threads and resident memory of a running process, from /proc.
struct Usage {
  int threads = 0;
  long rss_kib = 0;
};

Usage UsageOf(pid_t pid) {
  Usage usage;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "Threads:") status >> usage.threads;
    if (key == "VmRSS:") status >> usage.rss_kib;
    status.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return usage;
}

TEST(Poll, ManyPollsLeakNeitherThreadsNorMemory) {
  REQUIRE_PRIVATE_NETWORK();
  fakes::TaskServer server;
  private_::TaskStyle regular;
  regular.set_task_id("r1");
  regular.mutable_regular_rank_task()->set_item_id(1);
  server.SetTasks({regular});
  Worker worker;
  worker.dir().Write("client.yaml", ConfigFor(server.port()));
  worker.dir().Write("cookies.json", "[]");
  worker.Start();

  ASSERT_TRUE(server.WaitForCalls(private_::kTaskReleaseMethod, 3, 10s));
  Usage early = UsageOf(worker.process().pid());
  ASSERT_TRUE(server.WaitForCalls(private_::kTaskReleaseMethod, 15, 30s));
  Usage late = UsageOf(worker.process().pid());
  EXPECT_LE(late.threads, early.threads + 2) << "every poll's task ends";
  EXPECT_LT(late.rss_kib - early.rss_kib, 8 * 1024);
  EXPECT_EQ(worker.CountEntries("ERROR"), 0) << worker.process().Stdout();
}

}  // namespace
}  // namespace e2e
