// TLS on the task-server connection: only port 443 uses it, with the trusted
// roots and the server name from the target.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/client/taskserver/connection.h"
#include "fakes/task_server.h"
#include "proto/service/private/private_client.h"
#include "support/test_certs.h"

extern char** environ;

namespace taskserver {
namespace {

using namespace std::chrono_literals;

// Set in the child process that serves on port 443 in a network namespace of
// its own; holds the file that receives the reason when it has to skip.
constexpr char kChildEnv[] = "SERVER_TLS_TEST_SKIP_NOTE";

fakes::TaskServer::Options TlsServer(const testing_support::TestCertificates& pki, int port) {
  fakes::TaskServer::Options options;
  options.tls_cert_pem = pki.cert_pem;
  options.tls_key_pem = pki.key_pem;
  options.port = port;
  return options;
}

absl::Status CallOnce(const Options& options) {
  absl::StatusOr<rpc::Connection> connection = Dial(options);
  if (!connection.ok()) return connection.status();
  auto client = private_::NewPrivateClient(*connection);
  return client->TaskRelease(rpc::CallContext{}, private_::TaskReleaseReq()).status();
}

TEST(TlsTest, EveryOtherPortIsPlaintextEvenToATlsServer) {
  absl::StatusOr<testing_support::TestCertificates> made =
      testing_support::MakeTestCertificates({"localhost", "127.0.0.1"});
  ASSERT_TRUE(made.ok()) << made.status();
  const testing_support::TestCertificates& pki = *made;
  fakes::TaskServer server(TlsServer(pki, 0));
  ASSERT_TRUE(server.started());
  Options options;
  options.addr = "127.0.0.1";
  options.port = server.port();
  options.pem_root_certs = pki.ca_pem;
  options.timeout = 5s;
  absl::Status status = CallOnce(options);
  EXPECT_EQ(status.code(), absl::StatusCode::kUnavailable) << status;
  EXPECT_TRUE(server.Calls().empty());
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool BringLoopbackUp() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP | IFF_RUNNING;
  up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  close(fd);
  return up;
}

// In the child: a TLS server on port 443 of a private loopback.
void ServeOnPort443AndCall(const std::string& skip_note) {
  if (unshare(CLONE_NEWNET) != 0) {
    std::ofstream(skip_note) << "unshare(CLONE_NEWNET) refused: " << std::strerror(errno);
    GTEST_SKIP();
  }
  if (!BringLoopbackUp()) {
    std::ofstream(skip_note) << "cannot bring loopback up: " << std::strerror(errno);
    GTEST_SKIP();
  }
  absl::StatusOr<testing_support::TestCertificates> made =
      testing_support::MakeTestCertificates({"localhost", "127.0.0.1"});
  ASSERT_TRUE(made.ok()) << made.status();
  const testing_support::TestCertificates& pki = *made;
  fakes::TaskServer server(TlsServer(pki, 443));
  ASSERT_TRUE(server.started());

  size_t calls = 0;
  // The server's name is taken from the target: both names are in its certificate.
  for (const char* addr : {"localhost", "127.0.0.1"}) {
    Options options;
    options.addr = addr;
    options.port = 443;
    options.pem_root_certs = pki.ca_pem;
    options.timeout = 10s;
    absl::Status status = CallOnce(options);
    EXPECT_TRUE(status.ok()) << addr << ": " << status;
    EXPECT_EQ(server.Calls().size(), ++calls) << addr;
  }

  // The certificate really is checked: the system's roots do not trust it.
  Options untrusted;
  untrusted.addr = "localhost";
  untrusted.port = 443;
  untrusted.timeout = 10s;
  absl::Status status = CallOnce(untrusted);
  EXPECT_EQ(status.code(), absl::StatusCode::kUnavailable) << status;
  EXPECT_EQ(server.Calls().size(), calls);
}

TEST(TlsTest, Port443UsesTls) {
  if (const char* note = std::getenv(kChildEnv)) {
    ServeOnPort443AndCall(note);
    // The child ends here, its checks done and reported: gRPC may still be
    // reconnecting a channel that is closing, which the exit handlers of a
    // normal end (OpenSSL's among them) would tear down under it.
    std::fflush(nullptr);
    std::_Exit(testing::Test::HasFailure() ? 1 : 0);
  }
  // Port 443 is served in a child process with a network of its own, so the
  // test clashes with nothing on this machine.
  const std::string dir = std::filesystem::temp_directory_path() / ("server_tls_test." + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string output = dir + "/output";
  const std::string note = dir + "/skip";

  const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  std::string self = "/proc/self/exe";
  std::vector<char*> argv = {self.data(), filter.data(), nullptr};
  std::string child_env = std::string(kChildEnv) + "=" + note;
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  envp.push_back(child_env.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(spawned, 0) << std::strerror(spawned);

  int status = 0;
  pid_t done = 0;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while ((done = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  const std::string log = ReadFile(output);
  const std::string skipped = ReadFile(note);
  std::filesystem::remove_all(dir);
  ASSERT_NE(done, 0) << "the child did not finish within 60 s:\n" << log;
  if (!skipped.empty()) GTEST_SKIP() << skipped;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log;
}

}  // namespace
}  // namespace taskserver
