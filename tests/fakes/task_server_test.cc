// The fake task server against real gRPC clients on loopback.
#include "fakes/task_server.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "proto/grpc/health/v1/health.grpc.pb.h"
#include "proto/service/private/private_client.h"
#include "support/process.h"

// posix_spawn takes the environment explicitly; the child gets the test's own.
extern char** environ;

namespace {

using testing_support::TempDir;

using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;
using namespace std::chrono_literals;

std::shared_ptr<grpc::Channel> PlainChannel(const std::string& target) {
  return grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
}

// Builds a task whose style is the grab_list member with the given mid.
private_::TaskStyle GrabListTask(const std::string& id, int64_t mid) {
  private_::TaskStyle task;
  task.set_task_id(id);
  task.mutable_grab_list_task()->set_mid(mid);
  return task;
}

// A health watch on `channel`, open for at most 10 s.
class HealthWatch {
 public:
  // The 10 s deadline bounds every Read, so a watch that never answers fails the test instead of
  // hanging it. The first Read returns the mode in force when the server took the call.
  explicit HealthWatch(const std::shared_ptr<grpc::Channel>& channel)
      : stub_(grpc::health::v1::Health::NewStub(channel)) {
    context_.set_deadline(std::chrono::system_clock::now() + 10s);
    reader_ = stub_->Watch(&context_, HealthCheckRequest());
  }

  // Reads the next answer; false once the stream has ended.
  bool Read() { return reader_->Read(&response_); }
  // The status of the answer read last.
  HealthCheckResponse::ServingStatus status() const { return response_.status(); }
  // Meaningful only after Read has returned false.
  grpc::Status Finish() { return reader_->Finish(); }
  // Ends the stream from the client side; the server sees the call cancelled.
  void Cancel() { context_.TryCancel(); }

 private:
  std::unique_ptr<grpc::health::v1::Health::Stub> stub_;
  grpc::ClientContext context_;
  // Declared after the context, which it uses until it is gone.
  std::unique_ptr<grpc::ClientReader<HealthCheckResponse>> reader_;
  HealthCheckResponse response_;
};

void WriteFile(const std::string& path, const std::string& content) {
  // Written beside and renamed, so a reader never sees half a file.
  const std::string part = path + ".part";
  std::ofstream(part) << content;
  // The rename also gives the file a new stamp and raises IN_MOVED_TO in its directory, which is
  // what the program's watcher listens for.
  std::filesystem::rename(part, path);
}

TEST(TaskServerTest, TaskReleaseHandsOutTheCurrentTaskList) {
  fakes::TaskServer server;
  ASSERT_TRUE(server.started());
  auto stub = private_::Private::NewStub(PlainChannel(server.target()));

  // A task with only an id checks that an unset style comes back as STYLE_NOT_SET.
  private_::TaskStyle no_member;
  no_member.set_task_id("bare");
  server.SetTasks({GrabListTask("t1", 42), no_member});
  private_::TaskReleaseReq request;
  (*request.mutable_max_count())["grab_list"] = 3;
  {
    grpc::ClientContext context;
    private_::TaskReleaseReply reply;
    ASSERT_TRUE(stub->TaskRelease(&context, request, &reply).ok());
    ASSERT_EQ(reply.task_style_size(), 2);
    EXPECT_EQ(reply.task_style(0).task_id(), "t1");
    EXPECT_EQ(reply.task_style(0).grab_list_task().mid(), 42);
    EXPECT_EQ(reply.task_style(1).style_case(), private_::TaskStyle::STYLE_NOT_SET);
  }

  // A new list reaches the next call; an empty one empties the reply.
  server.SetTasks({GrabListTask("t2", 7)});
  {
    grpc::ClientContext context;
    private_::TaskReleaseReply reply;
    ASSERT_TRUE(stub->TaskRelease(&context, request, &reply).ok());
    ASSERT_EQ(reply.task_style_size(), 1);
    EXPECT_EQ(reply.task_style(0).task_id(), "t2");
  }
  server.SetTasks({});
  {
    grpc::ClientContext context;
    private_::TaskReleaseReply reply;
    ASSERT_TRUE(stub->TaskRelease(&context, request, &reply).ok());
    EXPECT_EQ(reply.task_style_size(), 0);
  }

  // Three TaskRelease calls were made; the third request still carries grab_list = 3 in max_count.
  std::vector<private_::TaskReleaseReq> releases = server.Releases();
  ASSERT_EQ(releases.size(), 3u);
  EXPECT_EQ(releases[2].max_count().at("grab_list"), 3);
}

TEST(TaskServerTest, CallsAreRecordedWithMetadataAndDeadline) {
  fakes::TaskServer server;
  auto stub = private_::Private::NewStub(PlainChannel(server.target()));

  struct Case {
    std::string name;
    std::optional<std::chrono::seconds> timeout;
  };
  // Both cases use one server, so each compares against the call count taken before it.
  for (const Case& c : std::vector<Case>{{"with deadline", 30s}, {"without deadline", std::nullopt}}) {
    SCOPED_TRACE(c.name);
    const size_t before_count = server.Calls().size();
    grpc::ClientContext context;
    // Two values under one key check that the multimap keeps both, in order. The "-bin" key
    // carries the bytes 0x00 and 0xff, which are not text and must arrive as the same two raw
    // bytes.
    context.AddMetadata("x-md-global-client", "w1");
    context.AddMetadata("authorization", "Bearer a");
    context.AddMetadata("authorization", "Bearer b");
    context.AddMetadata("trace-bin", std::string("\x00\xff", 2));
    const auto sent = std::chrono::system_clock::now();
    if (c.timeout) context.set_deadline(sent + *c.timeout);
    private_::ResultUploadReq request;
    request.set_client_name("w1");
    request.mutable_result_style()->set_task_id("t9");
    private_::Status reply;
    ASSERT_TRUE(stub->ResultUpload(&context, request, &reply).ok());
    const auto answered = std::chrono::system_clock::now();

    std::vector<fakes::ReceivedCall> calls = server.Calls();
    ASSERT_EQ(calls.size(), before_count + 1);
    const fakes::ReceivedCall& call = calls.back();
    EXPECT_EQ(call.method, "/private.Private/ResultUpload");
    // Both bounds come from the system clock that the server also uses for received.
    EXPECT_GE(call.received, sent);
    EXPECT_LE(call.received, answered);
    auto [first, last] = call.metadata.equal_range("authorization");
    std::vector<std::string> tokens;
    for (auto it = first; it != last; ++it) tokens.push_back(it->second);
    EXPECT_EQ(tokens, (std::vector<std::string>{"Bearer a", "Bearer b"}));
    EXPECT_EQ(call.metadata.find("x-md-global-client")->second, "w1");
    EXPECT_EQ(call.metadata.find("trace-bin")->second, std::string("\x00\xff", 2));
    if (c.timeout) {
      ASSERT_TRUE(call.deadline.has_value());
      // The deadline travels as a time-out, which the server counts from the
      // call's arrival: it comes back within rounding, later by at most the
      // call's time on the way.
      EXPECT_GE(*call.deadline, sent + *c.timeout - 1s);
      EXPECT_LE(*call.deadline, answered + *c.timeout + 1s);
    } else {
      EXPECT_FALSE(call.deadline.has_value());
    }
    private_::ResultUploadReq received;
    ASSERT_TRUE(received.ParseFromString(call.request));
    EXPECT_EQ(received.result_style().task_id(), "t9");
    // Uploads parses the same recorded request as its own message type.
    EXPECT_EQ(server.Uploads().back().client_name(), "w1");
  }
}

TEST(TaskServerTest, FailWithReachesTheClientUntilCleared) {
  fakes::TaskServer server;
  server.SetTasks({GrabListTask("t1", 1)});
  auto stub = private_::Private::NewStub(PlainChannel(server.target()));

  struct Case {
    grpc::StatusCode code;
    std::string message;
  };
  // Each case replaces the previous failure without clearing it. Both TaskRelease and ResultUpload
  // carry the code and message unchanged.
  for (const Case& c : std::vector<Case>{{grpc::StatusCode::UNAVAILABLE, "down for maintenance"},
                                         {grpc::StatusCode::PERMISSION_DENIED, "bad token"},
                                         {grpc::StatusCode::INTERNAL, "boom"}}) {
    SCOPED_TRACE(c.message);
    server.FailWith(c.code, c.message);
    grpc::ClientContext release_context;
    private_::TaskReleaseReply reply;
    grpc::Status release = stub->TaskRelease(&release_context, private_::TaskReleaseReq(), &reply);
    EXPECT_EQ(release.error_code(), c.code);
    EXPECT_EQ(release.error_message(), c.message);
    grpc::ClientContext upload_context;
    private_::Status upload_reply;
    grpc::Status upload = stub->ResultUpload(&upload_context, private_::ResultUploadReq(), &upload_reply);
    EXPECT_EQ(upload.error_code(), c.code);
    EXPECT_EQ(upload.error_message(), c.message);
  }
  // Three cases of two calls each make six.
  EXPECT_EQ(server.Calls().size(), 6u) << "failed calls are still recorded";

  // OK clears the failure, and the task list set before the failures is served again.
  server.FailWith(grpc::StatusCode::OK, "");
  grpc::ClientContext context;
  private_::TaskReleaseReply reply;
  ASSERT_TRUE(stub->TaskRelease(&context, private_::TaskReleaseReq(), &reply).ok());
  EXPECT_EQ(reply.task_style_size(), 1);
}

TEST(TaskServerTest, HealthCheckAnswersPerMode) {
  struct Case {
    fakes::Health health;
    grpc::StatusCode want_code;
    HealthCheckResponse::ServingStatus want_status;
  };
  for (const Case& c :
       std::vector<Case>{{fakes::Health::kNotOffered, grpc::StatusCode::UNIMPLEMENTED, HealthCheckResponse::UNKNOWN},
                         {fakes::Health::kServing, grpc::StatusCode::OK, HealthCheckResponse::SERVING},
                         {fakes::Health::kNotServing, grpc::StatusCode::OK, HealthCheckResponse::NOT_SERVING}}) {
    SCOPED_TRACE(static_cast<int>(c.health));
    // A new server per case, so the one health call counted belongs to this mode.
    fakes::TaskServer server({.health = c.health});
    // A failure set for the task calls leaves the health service alone.
    server.FailWith(grpc::StatusCode::UNAVAILABLE, "down");
    auto stub = grpc::health::v1::Health::NewStub(PlainChannel(server.target()));
    grpc::ClientContext context;
    HealthCheckResponse response;
    grpc::Status status = stub->Check(&context, HealthCheckRequest(), &response);
    EXPECT_EQ(status.error_code(), c.want_code);
    // In the not-offered case the call fails and the response keeps its default status, UNKNOWN.
    EXPECT_EQ(response.status(), c.want_status);
    EXPECT_EQ(server.HealthCalls().size(), 1u);
    EXPECT_TRUE(server.Calls().empty()) << "health calls are kept apart";
  }
}

TEST(TaskServerTest, WatchFollowsLiveHealthChanges) {
  fakes::TaskServer server({.health = fakes::Health::kServing});
  HealthWatch watch(PlainChannel(server.target()));

  // The first answer reports the starting mode, and each SetHealth then yields one more answer.
  ASSERT_TRUE(watch.Read());
  EXPECT_EQ(watch.status(), HealthCheckResponse::SERVING);
  server.SetHealth(fakes::Health::kNotServing);
  ASSERT_TRUE(watch.Read());
  EXPECT_EQ(watch.status(), HealthCheckResponse::NOT_SERVING);
  server.SetHealth(fakes::Health::kServing);
  ASSERT_TRUE(watch.Read());
  EXPECT_EQ(watch.status(), HealthCheckResponse::SERVING);
  // Withdrawing the service ends the stream as a server without it answers.
  server.SetHealth(fakes::Health::kNotOffered);
  EXPECT_FALSE(watch.Read());
  EXPECT_EQ(watch.Finish().error_code(), grpc::StatusCode::UNIMPLEMENTED);
  // With 0 ms the wait returns at once; it succeeds because the Watch was recorded on arrival.
  EXPECT_TRUE(server.WaitForCalls(fakes::kHealthWatchMethod, 1, 0ms));
}

// A client that watches health, as the worker's connection does, honours the
// three modes; a switch to serving lets a waiting call through.
TEST(TaskServerTest, HealthWatchingClientFollowsTheMode) {
  struct Case {
    fakes::Health health;
    grpc::StatusCode want;
  };
  for (const Case& c : std::vector<Case>{{fakes::Health::kNotOffered, grpc::StatusCode::OK},
                                         {fakes::Health::kServing, grpc::StatusCode::OK},
                                         {fakes::Health::kNotServing, grpc::StatusCode::UNAVAILABLE}}) {
    SCOPED_TRACE(static_cast<int>(c.health));
    fakes::TaskServer server({.health = c.health});
    grpc::ChannelArguments args;
    // round_robin with a healthCheckConfig makes the client run its own Watch on the empty service
    // name and send calls only over a connection reported SERVING. An UNIMPLEMENTED health service
    // counts as healthy, so kNotOffered passes. kNotServing fails the call with UNAVAILABLE.
    args.SetServiceConfigJSON(
        R"({"loadBalancingConfig": [{"round_robin": {}}], "healthCheckConfig": {"serviceName": ""}})");
    auto stub = private_::Private::NewStub(
        grpc::CreateCustomChannel(server.target(), grpc::InsecureChannelCredentials(), args));
    grpc::ClientContext context;
    // The 2 s deadline bounds the failing case.
    context.set_deadline(std::chrono::system_clock::now() + 2s);
    private_::TaskReleaseReply reply;
    EXPECT_EQ(stub->TaskRelease(&context, private_::TaskReleaseReq(), &reply).error_code(), c.want);
    if (c.health != fakes::Health::kNotServing) continue;
    // The refused call never reached the server, so nothing was recorded.
    EXPECT_TRUE(server.Calls().empty());

    server.SetHealth(fakes::Health::kServing);
    grpc::ClientContext waiting;
    // wait_for_ready holds the call until the connection turns healthy instead of failing at once.
    // The switch to SERVING must reach the client's own watch within 10 s.
    waiting.set_wait_for_ready(true);
    waiting.set_deadline(std::chrono::system_clock::now() + 10s);
    EXPECT_TRUE(stub->TaskRelease(&waiting, private_::TaskReleaseReq(), &reply).ok());
  }
}

TEST(TaskServerTest, StopEndsAnOpenWatch) {
  fakes::TaskServer server({.health = fakes::Health::kServing});
  HealthWatch watch(PlainChannel(server.target()));
  ASSERT_TRUE(watch.Read());
  const auto before = std::chrono::steady_clock::now();
  server.Stop();
  // The time is well under the watch's 10 s deadline: Stop must wake the open Watch, not leave it
  // to expire.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
  EXPECT_FALSE(watch.Read());
}

TEST(TaskServerTest, WaitForCallsWakesOnTheCallOrTimesOut) {
  fakes::TaskServer server;
  // No call has arrived, so this returns false after 20 ms.
  EXPECT_FALSE(server.WaitForCalls(private_::kTaskReleaseMethod, 1, 20ms));

  std::thread caller([&] {
    auto stub = private_::Private::NewStub(PlainChannel(server.target()));
    for (int i = 0; i < 2; ++i) {
      grpc::ClientContext context;
      private_::TaskReleaseReply reply;
      // The statuses are ignored; only the recorded calls matter.
      stub->TaskRelease(&context, private_::TaskReleaseReq(), &reply);
    }
  });
  EXPECT_TRUE(server.WaitForCalls(private_::kTaskReleaseMethod, 2, 10s));
  caller.join();
  // Returns at once with false, since no upload was made.
  EXPECT_FALSE(server.WaitForCalls(private_::kResultUploadMethod, 1, 0ms));
}

TEST(TaskServerTest, ServesTlsWhenGivenACertificate) {
  TempDir dir;
  const std::string cert = dir.File("cert.pem"), key = dir.File("key.pem");
  const std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1"
      " -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 -keyout " +
      key + " -out " + cert + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  auto read = [](const std::string& path) {
    std::ostringstream content;
    content << std::ifstream(path).rdbuf();
    return content.str();
  };
  fakes::TaskServer server({.tls_cert_pem = read(cert), .tls_key_pem = read(key)});
  ASSERT_TRUE(server.started());

  grpc::SslCredentialsOptions tls;
  // The certificate itself serves as the trusted root.
  tls.pem_root_certs = read(cert);
  auto secure = private_::Private::NewStub(grpc::CreateChannel(server.target(), grpc::SslCredentials(tls)));
  auto plain = private_::Private::NewStub(PlainChannel(server.target()));
  private_::TaskReleaseReply reply;
  grpc::ClientContext secure_context;
  secure_context.set_deadline(std::chrono::system_clock::now() + 10s);
  EXPECT_TRUE(secure->TaskRelease(&secure_context, private_::TaskReleaseReq(), &reply).ok());
  grpc::ClientContext plain_context;
  plain_context.set_deadline(std::chrono::system_clock::now() + 2s);
  // A plaintext client cannot talk to the TLS listener; the 2 s deadline ends its attempt.
  EXPECT_FALSE(plain->TaskRelease(&plain_context, private_::TaskReleaseReq(), &reply).ok());
}

TEST(TaskServerTest, TakenPortIsReportedNotShared) {
  fakes::TaskServer first;
  // The second server asks explicitly for the first one's port.
  fakes::TaskServer second({.port = first.port()});
  EXPECT_FALSE(second.started());
  EXPECT_EQ(second.port(), 0);
}

// The standalone program, started as a child with its stdout on a pipe.
class Program {
 public:
  explicit Program(std::vector<std::string> args) {
    // FAKE_TASK_SERVER_BINARY is the program's path, given at build time. The strings stay in args
    // for the whole constructor, which is as long as argv points into them.
    args.insert(args.begin(), FAKE_TASK_SERVER_BINARY);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int out[2];
    // If the pipe fails, pid_ and out_ stay -1, and ReadLine then returns "" after its time-out.
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child the write end becomes stdout and the read end is closed, so only the parent
    // reads.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its write end, so once the child exits no writer is left and read returns 0
    // instead of blocking.
    close(out[1]);
    out_ = out[0];
  }
  ~Program() {
    // A child still running is killed and reaped, so no process outlives the test. Terminate sets
    // pid_ to -1 once it has reaped the child itself.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }

  // The first line of stdout, or "" when none comes within the time-out.
  std::string ReadLine(std::chrono::milliseconds timeout) {
    // Reads in chunks until a newline arrives, giving each poll only the time left. Bytes after
    // the first newline are dropped, and end of file or a time-out gives "".
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string line;
    while (line.find('\n') == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd fd{out_, POLLIN, 0};
      if (left <= 0ms || poll(&fd, 1, static_cast<int>(left.count())) <= 0) return "";
      char buffer[256];
      const ssize_t n = read(out_, buffer, sizeof buffer);
      if (n <= 0) return "";
      line.append(buffer, n);
    }
    return line.substr(0, line.find('\n'));
  }

  // Sends SIGTERM and returns the exit status, or -1 if it did not end in time.
  int Terminate(std::chrono::milliseconds timeout) {
    // waitpid with WNOHANG is polled every 10 ms. A child ended by a signal rather than by exit
    // also gives -1. On time-out pid_ is kept, so the destructor still kills the child.
    kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

TEST(TaskServerProgramTest, ServesFilesAndRecordsCalls) {
  TempDir dir;
  const std::string tasks = dir.File("tasks.txt"), record = dir.File("record.jsonl"), health = dir.File("health"),
                    fail = dir.File("fail");
  WriteFile(tasks, R"(task_style { task_id: "a" grab_list_task { mid: 1 } })");
  WriteFile(health, "serving\n");
  // The fail file does not exist yet, so calls succeed at first.
  Program program({"--tasks", tasks, "--record", record, "--health-file", health, "--fail-file", fail});
  const std::string line = program.ReadLine(10s);
  // The line arrives only once the program listens and has loaded its files.
  ASSERT_EQ(line.rfind("listening ", 0), 0u) << line;
  const std::string target = "127.0.0.1:" + line.substr(std::string("listening ").size());
  auto stub = private_::Private::NewStub(PlainChannel(target));
  // Check calls and the later watch share this channel.
  const std::shared_ptr<grpc::Channel> health_channel = PlainChannel(target);
  auto health_stub = grpc::health::v1::Health::NewStub(health_channel);

  auto release = [&](std::optional<std::chrono::seconds> timeout) {
    grpc::ClientContext context;
    context.AddMetadata("x-md-global-client", "w1");
    if (timeout) context.set_deadline(std::chrono::system_clock::now() + *timeout);
    private_::TaskReleaseReq request;
    (*request.mutable_max_count())["grab_list"] = 3;
    private_::TaskReleaseReply reply;
    grpc::Status status = stub->TaskRelease(&context, request, &reply);
    return std::make_pair(status, reply);
  };
  auto check = [&] {
    grpc::ClientContext context;
    HealthCheckResponse response;
    health_stub->Check(&context, HealthCheckRequest(), &response);
    return response.status();
  };

  // The first call has a 30 s deadline; it becomes the first record line.
  auto [status, reply] = release(30s);
  ASSERT_TRUE(status.ok()) << status.error_message();
  ASSERT_EQ(reply.task_style_size(), 1);
  EXPECT_EQ(reply.task_style(0).task_id(), "a");
  EXPECT_EQ(check(), HealthCheckResponse::SERVING);
  HealthWatch watch(health_channel);
  ASSERT_TRUE(watch.Read());
  EXPECT_EQ(watch.status(), HealthCheckResponse::SERVING);

  // Changed files take effect on the next call; a health change also reaches
  // the open watch without one.
  WriteFile(health, "not_serving\n");
  // No call is made between the write and this Read; the change arrives through the inotify
  // watcher.
  ASSERT_TRUE(watch.Read());
  EXPECT_EQ(watch.status(), HealthCheckResponse::NOT_SERVING);
  // Cancelled so the stream does not stay open until its deadline.
  watch.Cancel();
  // The new list is longer than the old one, so its size changes the stamp even within the file
  // time's resolution.
  WriteFile(tasks, R"(client_name: "w1" task_style { task_id: "b" } task_style { task_id: "c" })");
  std::tie(status, reply) = release(std::nullopt);
  ASSERT_TRUE(status.ok());
  ASSERT_EQ(reply.task_style_size(), 2);
  EXPECT_EQ(reply.task_style(1).task_id(), "c");
  EXPECT_EQ(reply.client_name(), "w1");
  EXPECT_EQ(check(), HealthCheckResponse::NOT_SERVING);

  // The fail file is read on every call, so the very next call fails.
  WriteFile(fail, "UNAVAILABLE down for maintenance\n");
  std::tie(status, reply) = release(std::nullopt);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(status.error_message(), "down for maintenance");
  // A numeric code: 7 is PERMISSION_DENIED.
  WriteFile(fail, "7 no\n");
  EXPECT_EQ(release(std::nullopt).first.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  // Removing the file clears the failure at the next call.
  std::filesystem::remove(fail);
  EXPECT_TRUE(release(std::nullopt).first.ok());

  // SIGTERM ends the program with status 0, after which the record is complete.
  EXPECT_EQ(program.Terminate(5s), 0);

  std::ifstream in(record);
  std::vector<nlohmann::json> lines;
  // The cap of 100 lines bounds the loop should the record grow unexpectedly.
  for (std::string text; std::getline(in, text) && lines.size() < 100;) lines.push_back(nlohmann::json::parse(text));
  // The eight lines are a TaskRelease with a deadline, Check, Watch, a TaskRelease, Check, and
  // three TaskReleases around the fail file, failed ones included.
  ASSERT_EQ(lines.size(), 8u);
  const nlohmann::json& first = lines[0];
  EXPECT_EQ(first["method"], "/private.Private/TaskRelease");
  EXPECT_EQ(first["metadata"]["x-md-global-client"], nlohmann::json::array({"w1"}));
  ASSERT_TRUE(first["deadline"].is_number());
  // The 30 s deadline, less the time on the way, in milliseconds.
  EXPECT_GT(first["deadline"].get<int64_t>(), 25000);
  EXPECT_LE(first["deadline"].get<int64_t>(), 31000);
  EXPECT_TRUE(first["time"].is_number());
  // Protobuf's JSON form writes int64 map values as strings.
  EXPECT_EQ(first["request"]["maxCount"]["grab_list"], "3");
  EXPECT_EQ(lines[1]["method"], "/grpc.health.v1.Health/Check");
  EXPECT_EQ(lines[2]["method"], "/grpc.health.v1.Health/Watch");
  // The second TaskRelease had no deadline, so its deadline is null.
  EXPECT_TRUE(lines[3]["deadline"].is_null());
}

}  // namespace
