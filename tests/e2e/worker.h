// The worker binary run for a test in a temporary working folder: its
// settings and accounts written first, its log lines read back as JSON.
#ifndef TESTS_E2E_WORKER_H_
#define TESTS_E2E_WORKER_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "absl/status/statusor.h"
#include "fakes/app_api.h"
#include "fakes/web_server.h"
#include "support/private_network.h"
#include "support/process.h"

namespace e2e {

// How far the running process `pid` moved the ELF file `binary` (the worker,
// a shared library) from its linked addresses: the start of the file's first
// mapping for a position-independent file, nothing for a fixed one; nullopt
// when the file cannot be read or the process does not map it.
std::optional<uint64_t> LoadBias(pid_t pid, const std::string& binary);

// A minimal client.yaml for a task server on 127.0.0.1.
std::string ConfigFor(int port, const std::string& name = "w1", const std::string& token = "tok",
                      const std::string& threads = "");

class Worker {
 public:
  Worker();

  testing_support::TempDir& dir() { return dir_; }
  // Starts the binary in the folder with `input` on standard input and the
  // entries of `env` ("NAME=value") added to its environment, which holds
  // neither proxy settings nor a TZ of the test's runner; standard output
  // and error go to `stdout_fd` and `stderr_fd` when they are not -1 (see
  // Process::Options).
  void Start(const std::string& input = "", std::vector<std::string> env = {}, int stdout_fd = -1, int stderr_fd = -1);
  testing_support::Process& process() { return *process_; }

  // The JSON lines of standard output that parse as objects.
  std::vector<nlohmann::json> StdoutEntries() const;
  // The entries of log/client.log.
  std::vector<nlohmann::json> FileEntries() const;
  // Waits until an entry with this message (and level, when given) is on
  // standard output.
  std::optional<nlohmann::json> WaitForEntry(const std::string& msg, const std::string& level,
                                             std::chrono::milliseconds timeout);
  int CountEntries(const std::string& level) const;

 private:
  testing_support::TempDir dir_;
  std::unique_ptr<testing_support::Process> process_;
};

// libfaketime's preload library, for the tests of the hourly jobs.
inline constexpr char kFakeTimeLibrary[] = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

// Why the worker cannot run under libfaketime here, or empty when it can: the
// library is missing, or the worker is built with a sanitizer, whose runtime
// cannot run after a preload library.
std::string WhyNoFakeTime();

// The environment entries that start the worker's clock (UTC) eight seconds
// before the end of the current hour, its monotonic clock left alone. The
// test certificates, valid from an hour ago, stay valid.
std::vector<std::string> EightSecondsBeforeTheHour();

// An entry of cookies.json for the account `mid`: each secret reads
// "<kind>-<mid>" ("key-1" is the access key of account 1).
nlohmann::json AccountEntry(const std::string& mid);

// The fake app API's place in the tests of the binary: the app host's own
// port at a loopback address of its own, named in the hosts file by
// kAppHostEntry.
inline constexpr char kAppApiAddress[] = "127.0.0.2";
inline constexpr char kAppHostEntry[] = "127.0.0.2 grpc.biliapi.net\n";
// Options of a fake app API there; adds the address to loopback (all of
// 127.0.0.0/8 is local there anyway; this only makes it explicit).
fakes::AppApi::Options AtTheAppHost();

// The fake web API's place likewise: port 443 at a loopback address of its
// own.
inline constexpr char kWebApiAddress[] = "127.0.0.3";

// A fake web API started there, with a certificate for the platform hosts it
// stands in for.
struct WebApiAtItsHosts {
  std::unique_ptr<fakes::WebServer> server;
  std::string ca_pem;       // the CA that signed the server's certificate
  std::string hosts_entry;  // "127.0.0.3 api.bilibili.com ...\n", for PlatformHosts
};
// Starts one for `hosts` (host names); adds the address to loopback as
// AtTheAppHost does.
absl::StatusOr<WebApiAtItsHosts> StartWebApiAt(const std::vector<std::string>& hosts);

// The platform's host names as this test's private mount namespace sees
// them while the object lives: a hosts file of localhost and `entries`
// ("127.0.0.2 grpc.biliapi.net\n" lines), and `ca_pem` as the system trust
// store, both bind-mounted.
class PlatformHosts {
 public:
  PlatformHosts(const std::string& entries, const std::string& ca_pem);

  // Empty once both mounts are in place, else why not.
  std::string error() const;

 private:
  testing_support::TempDir files_;
  std::unique_ptr<testing_support::ScopedBindMount> hosts_;
  std::unique_ptr<testing_support::ScopedBindMount> roots_;
};

// A pids cgroup (version 1) holding one process, so a test can make the
// system refuse it new threads. Not available when the machine offers none.
class ThreadLimit {
 public:
  explicit ThreadLimit(pid_t pid);
  ~ThreadLimit();
  ThreadLimit(const ThreadLimit&) = delete;
  ThreadLimit& operator=(const ThreadLimit&) = delete;

  bool available() const { return !dir_.empty(); }
  // No more than `extra` threads beyond what the group holds now.
  bool Close(int extra = 0);
  bool Open();
  // How many new threads (or processes) the limit has refused so far; -1
  // when that cannot be read.
  int Refused() const;

 private:
  std::string dir_;
};

// Skips the current test when the process is not in private namespaces.
#define REQUIRE_PRIVATE_NETWORK()                                                                                \
  do {                                                                                                           \
    if (!testing_support::PrivateNetworkError().empty()) GTEST_SKIP() << testing_support::PrivateNetworkError(); \
  } while (0)

}  // namespace e2e

#endif  // TESTS_E2E_WORKER_H_
