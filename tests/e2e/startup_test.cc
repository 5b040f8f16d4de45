// What a user sees when starting the worker: the four questions, the written
// client.yaml, the log lines, and the failures that end start-up.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>
#include <httplib.h>

#include "e2e/worker.h"
#include "support/private_network.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using testing_support::Process;

// The four prompts run together on one line, each ending in a space and none in a line break, so a
// test can match them as one prefix of stdout.
constexpr char kPrompts[] = "请输入客户端名称: 请输入服务端地址: 请输入服务端端口: 请输入服务端Token: ";

// Reads a YAML file with Python's YAML reader, independent of ours.
ordered_json ReadYamlIndependently(const std::string& path) {
  // Python's safe_load reads unquoted 123, true and null as a number, a boolean and null.
  // Comparing its result with strings therefore checks that the worker quoted them when it wrote
  // the file.
  Process python({"/usr/bin/python3",
                  {"-c", "import json,sys,yaml; print(json.dumps(yaml.safe_load(open(sys.argv[1]))))", path},
                  "",
                  "",
                  {},
                  {}});
  EXPECT_EQ(python.Wait(20s), 0) << python.Stderr();
  return ordered_json::parse(python.Stdout());
}

// Key order is kept because the value is ordered_json, so the keys come back in the order the file
// lists them.
std::vector<std::string> Keys(const ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// The 0777 mask keeps only the permission bits and drops the file-type bits. If stat fails, the
// zeroed struct makes this return 0.
int ModeOf(const std::string& path) {
  struct stat info {};
  stat(path.c_str(), &info);
  return static_cast<int>(info.st_mode & 0777);
}

TEST(Startup, FirstStartAsksFourQuestionsAndWritesTheSettings) {
  REQUIRE_PRIVATE_NETWORK();
  Worker worker;
  worker.dir().Write("cookies.json", "[]");
  worker.Start("w1\n  127.0.0.1\n50051 secret-token\n");
  ASSERT_TRUE(worker.process().WaitForStdout(kPrompts, 10s)) << worker.process().Stdout();
  // rfind with position 0 matches only at the start, so this passes only if stdout begins with the
  // prompts.
  EXPECT_EQ(worker.process().Stdout().rfind(kPrompts, 0), 0u) << "prompts come first, without line breaks";
  // An ERROR entry shows that start-up finished and the worker began polling the server.
  ASSERT_TRUE(testing_support::WaitUntil([&] { return worker.CountEntries("ERROR") > 0; }, 10s))
      << "the worker goes on and polls the unreachable server";
  EXPECT_TRUE(worker.process().Running());

  const std::string path = worker.dir().File("client.yaml");
  EXPECT_EQ(ModeOf(path), 0600) << "the file holds the server token";
  ordered_json yaml = ReadYamlIndependently(path);
  // The keys are compared as a vector, so their order in the written file is checked as well as
  // their names.
  EXPECT_EQ(Keys(yaml), (std::vector<std::string>{"version", "name", "server", "proxy", "threads"}));
  EXPECT_EQ(yaml["version"], 0);
  EXPECT_EQ(yaml["name"], "w1");
  EXPECT_EQ(yaml["server"], ordered_json::parse(R"({"addr":"127.0.0.1","port":50051,"token":"secret-token"})"));
  EXPECT_EQ(yaml["proxy"], ordered_json::parse(R"({"api":"","app":"","grpc":""})"));
  EXPECT_EQ(Keys(yaml["threads"]),
            (std::vector<std::string>{"new_rank", "old_rank", "grab_list", "regular_task", "dynamic_reply",
                                      "small_activity", "big_activity", "collection_holder_rank", "collection_owner",
                                      "dan_mu", "space_dynamic"}));
  // Every thread count is written as 0 when no count is asked for.
  for (const auto& item : yaml["threads"].items()) EXPECT_EQ(item.value(), 0) << item.key();
}

TEST(Startup, NumberLikeAnswersReadBackAsText) {
  REQUIRE_PRIVATE_NETWORK();
  Worker worker;
  worker.dir().Write("cookies.json", "[]");
  // The four words fill name, address, port and token in turn, giving 123, true, 50051 and null.
  worker.Start("123 true 50051 null\n");
  ASSERT_TRUE(testing_support::WaitUntil([&] { return worker.CountEntries("ERROR") > 0; }, 10s))
      << worker.process().Stdout();
  ordered_json yaml = ReadYamlIndependently(worker.dir().File("client.yaml"));
  EXPECT_EQ(yaml["name"], "123");
  EXPECT_EQ(yaml["server"]["addr"], "true");
  EXPECT_EQ(yaml["server"]["token"], "null");
}

TEST(Startup, FailedAnswersEndStartUp) {
  REQUIRE_PRIVATE_NETWORK();
  struct Case {
    std::string input;
    std::string in_message;
  };
  // An empty in_message matches any message, because find of an empty string returns 0.
  for (const Case& c : std::vector<Case>{
           // A two-word name shifts the answers: the address's answer lands on the port.
           {"my worker\n127.0.0.1\n50051\ntok\n", "127.0.0.1"},
           {"", ""},
           {"w1 host\n", ""},
       }) {
    SCOPED_TRACE(c.input);
    Worker worker;
    worker.dir().Write("cookies.json", "[]");
    worker.Start(c.input);
    // Each case must end with exit status 1 within ten seconds.
    EXPECT_EQ(worker.process().Wait(10s), 1);
    std::vector<nlohmann::json> entries = worker.StdoutEntries();
    ASSERT_FALSE(entries.empty()) << worker.process().Stdout();
    EXPECT_EQ(entries.back()["level"], "FATAL");
    EXPECT_NE(entries.back()["msg"].get<std::string>().find(c.in_message), std::string::npos);
    // A failed answer must leave no client.yaml behind.
    EXPECT_FALSE(std::filesystem::exists(worker.dir().File("client.yaml")));
  }
}

TEST(Startup, BrokenSettingsEndStartUpWithTheError) {
  REQUIRE_PRIVATE_NETWORK();
  struct Case {
    std::string name;
    std::string yaml;  // empty: client.yaml is a folder, which cannot be read
    std::string in_message;
  };
  for (const Case& c : std::vector<Case>{
           {"malformed", "server: [unclosed\n", ""},
           {"port not a number", "name: w\nserver:\n    port: abc\n", "server.port"},
           {"unreadable", "", "client.yaml"},
           {"token written twice",
            "name: w\nserver:\n    addr: 127.0.0.1\n    port: 1\n    token: old\n    token: new\n",
            "line 6, column 5: duplicate key \"token\" in server"},
       }) {
    SCOPED_TRACE(c.name);
    Worker worker;
    worker.dir().Write("cookies.json", "[]");
    // A folder at that path exists but cannot be read as a file.
    if (c.yaml.empty()) {
      std::filesystem::create_directory(worker.dir().File("client.yaml"));
    } else {
      worker.dir().Write("client.yaml", c.yaml);
    }
    // Answers are offered on stdin, but since the file exists no prompt may appear.
    worker.Start("w1 127.0.0.1 1 t\n");
    EXPECT_EQ(worker.process().Wait(10s), 1);
    EXPECT_EQ(worker.process().Stdout().find("请输入"), std::string::npos) << "an existing file is not regenerated";
    std::vector<nlohmann::json> entries = worker.StdoutEntries();
    // Exactly one log entry, the fatal one, must come before the exit.
    ASSERT_EQ(entries.size(), 1u) << worker.process().Stdout();
    EXPECT_EQ(entries[0]["level"], "FATAL");
    const std::string msg = entries[0]["msg"].get<std::string>();
    EXPECT_FALSE(msg.empty());
    EXPECT_NE(msg.find(c.in_message), std::string::npos) << msg;
  }
}

TEST(Startup, LogEntriesHaveTheirMembersInOrder) {
  REQUIRE_PRIVATE_NETWORK();
  Worker worker;
  // A port of abc fails at once, so the first stdout line is the fatal entry.
  worker.dir().Write("client.yaml", "name: w\nserver:\n    port: abc\n");
  worker.Start();
  ASSERT_EQ(worker.process().Wait(10s), 1);

  std::string line = worker.process().Stdout();
  ASSERT_FALSE(line.empty());
  // Only the first line is parsed, and it is later compared with the whole log file.
  ordered_json entry = ordered_json::parse(line.substr(0, line.find('\n')));
  EXPECT_EQ(Keys(entry), (std::vector<std::string>{"level", "ts", "caller", "msg"}));
  EXPECT_EQ(entry["level"], "FATAL");
  // The timestamp has millisecond precision and ends in Z or a signed four-digit offset such as
  // +0800.
  EXPECT_TRUE(std::regex_match(entry["ts"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d{4}))")))
      << entry["ts"];
  // The caller is a lowercase folder and .cc file followed by a line number.
  EXPECT_TRUE(std::regex_match(entry["caller"].get<std::string>(), std::regex(R"([a-z_]+/[a-z_]+\.cc:\d+)")))
      << entry["caller"];

  // The same line goes to the log file, created with its folder.
  EXPECT_EQ(worker.dir().Read("log/client.log"), line);
  // The log folder is created with mode 0744 and the file inside it with mode 0644.
  EXPECT_EQ(ModeOf(worker.dir().File("log")), 0744);
  EXPECT_EQ(ModeOf(worker.dir().File("log/client.log")), 0644);
}

TEST(Startup, ZoneOffsetZeroIsWrittenAsZ) {
  REQUIRE_PRIVATE_NETWORK();
  testing_support::TempDir dir;
  dir.Write("client.yaml", "server:\n    port: abc\n");
  // The binary is run directly rather than through Worker so that TZ=UTC can be set. With a zero
  // offset the suffix is Z rather than +0000.
  testing_support::Process utc({testing_support::ClientBinary(), {}, dir.path(), "", {"TZ=UTC"}, {}});
  ASSERT_EQ(utc.Wait(10s), 1);
  ordered_json entry = ordered_json::parse(utc.Stdout().substr(0, utc.Stdout().find('\n')));
  EXPECT_EQ(entry["ts"].get<std::string>().back(), 'Z') << entry["ts"];
}

TEST(Startup, TakenDiagnosticsPortEndsTheProcess) {
  REQUIRE_PRIVATE_NETWORK();
  // The socket binds 9090 on every interface and listens, so the port is taken before the worker
  // starts.
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(9090);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(holder, 1), 0);

  Worker worker;
  worker.dir().Write("client.yaml", ConfigFor(1));
  worker.dir().Write("cookies.json", "[]");
  worker.Start();
  std::optional<int> status = worker.process().Wait(10s);
  // The port is released only after the wait, so it stays taken for the whole start-up.
  close(holder);
  // Wait gives no value if the process is still running after ten seconds.
  ASSERT_TRUE(status.has_value()) << "the worker must not run without its diagnostics port";
  EXPECT_NE(*status, 0);
  EXPECT_NE(worker.process().Stderr().find("9090"), std::string::npos) << worker.process().Stderr();
}

TEST(Startup, RunsAndServesDiagnosticsWhileTheServerIsDown) {
  REQUIRE_PRIVATE_NETWORK();
  Worker worker;
  // Nothing listens on port 1.
  worker.dir().Write("client.yaml", ConfigFor(1));
  worker.dir().Write("cookies.json", "[]");
  worker.Start();

  httplib::Client http("127.0.0.1", 9090);
  int status = 0;
  // The request is retried until the listener answers. status stays 0 while no reply arrives.
  ASSERT_TRUE(testing_support::WaitUntil(
      [&] {
        httplib::Result page = http.Get("/debug/pprof/");
        status = page ? page->status : 0;
        return page != nullptr;
      },
      10s));
  EXPECT_EQ(status, 200);
  httplib::Result requests = http.Get("/debug/requests");
  ASSERT_TRUE(requests);
  EXPECT_EQ(requests->status, 200);

  // Three ERROR entries show that the failed poll repeats rather than ending the worker.
  ASSERT_TRUE(testing_support::WaitUntil([&] { return worker.CountEntries("ERROR") >= 3; }, 10s));
  EXPECT_TRUE(worker.process().Running());
  for (const nlohmann::json& entry : worker.StdoutEntries()) {
    if (entry["level"] != "ERROR") continue;
    // Each ERROR message starts with the gRPC UNAVAILABLE text because nothing listens on port 1.
    EXPECT_EQ(entry["msg"].get<std::string>().rfind("rpc error: code = UNAVAILABLE desc = ", 0), 0u) << entry;
    // Four members are level, ts, caller and msg, so no extra fields are present.
    EXPECT_EQ(entry.size(), 4u) << "a failed poll logs no fields";
  }
}

}  // namespace
}  // namespace e2e
