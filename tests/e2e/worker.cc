/*
 * Runs the worker binary for end-to-end tests and gives the tests their fixtures. Worker starts it
 * in a temporary folder with proxy and TZ variables removed, then parses JSON entries from its
 * standard output or log file. Free functions build its config and account entries, a libfaketime
 * environment, and fake API servers at their own loopback addresses. PlatformHosts bind-mounts a
 * hosts file and a trust store, and ThreadLimit moves a process into a pids cgroup to cap its
 * threads. LoadBias reads the ELF header and /proc/PID/maps to turn linked addresses into running
 * ones.
 */
#include "e2e/worker.h"

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <sstream>

#include "module/memory/sanitizer.h"
#include "support/test_certs.h"

namespace e2e {
namespace {

constexpr char kPidsRoot[] = "/sys/fs/cgroup/pids";

// Flushing before good() makes a failed write show up here, so the caller sees it rather than
// losing it when the stream closes; cgroup files reject bad values at write time.
bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream file(path);
  file << text;
  file.flush();
  return file.good();
}

std::vector<nlohmann::json> Entries(const std::string& text) {
  std::vector<nlohmann::json> entries;
  std::istringstream lines(text);
  std::string line;
  // Lines that are not JSON, or do not parse to an object, are skipped rather than failing the
  // whole read. parse() with exceptions off returns a discarded value, which is_object() rejects.
  while (std::getline(lines, line)) {
    // The console prompts carry no line break, so an entry may follow them
    // on the same line.
    size_t start = line.find("{\"");
    if (start == std::string::npos) continue;
    nlohmann::json entry = nlohmann::json::parse(line.substr(start), nullptr, /*allow_exceptions=*/false);
    if (entry.is_object()) entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace

std::optional<uint64_t> LoadBias(pid_t pid, const std::string& binary) {
  std::ifstream elf(binary, std::ios::binary);
  char header[18] = {};
  if (!elf.read(header, sizeof header)) return std::nullopt;
  // Bytes 16 and 17 of the ELF header hold e_type. A little-endian 3 means a position-independent
  // file whose mapping address is its bias; any other type is loaded at its linked addresses, so
  // the bias is 0.
  constexpr int kSharedObjectType = 3;  // ET_DYN, little-endian at offset 16
  if (header[16] != kSharedObjectType || header[17] != 0) return 0;

  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream words(line);
    std::string range, permissions, offset, device, inode, path;
    if (!(words >> range >> permissions >> offset >> device >> inode >> path)) continue;
    // Only the mapping at file offset 0 starts at the file's linked address 0. Its start address
    // is the bias: a symbol linked at 0x1000 in a file mapped from 0x5555000 runs at 0x5556000.
    // `path` must match `binary` exactly, so callers pass the path as the process maps it.
    if (path == binary && std::stoull(offset, nullptr, 16) == 0) return std::stoull(range, nullptr, 16);
  }
  return std::nullopt;
}

std::string ConfigFor(int port, const std::string& name, const std::string& token, const std::string& threads) {
  return "name: " + name + "\nserver:\n    addr: 127.0.0.1\n    port: " + std::to_string(port) +
         "\n    token: " + token + "\n" + (threads.empty() ? "" : "threads:\n" + threads);
}

std::string WhyNoFakeTime() {
  // The sanitizer reason is checked first, so it is the one reported when both apply.
  if (memory::kUnderSanitizer)
    return "the worker is built with a sanitizer, whose runtime cannot run after a preload library";
  if (access(kFakeTimeLibrary, R_OK) != 0) return std::string(kFakeTimeLibrary) + " is missing (libfaketime)";
  return "";
}

std::vector<std::string> EightSecondsBeforeTheHour() {
  const std::time_t now = std::time(nullptr);
  // Rounds down to the hour, adds an hour and steps back eight seconds. For example, now = 10000
  // gives 10000 - 2800 + 3600 - 8 = 10792, which is 8 seconds before 10800. When fewer than eight
  // seconds of the hour remain, the result lies a few seconds in the past.
  const std::time_t at = now - now % 3600 + 3600 - 8;
  std::tm tm{};
  gmtime_r(&at, &tm);
  char text[32];
  // The leading "@" makes libfaketime start the clock at this moment and let it run. TZ=UTC below
  // matches the gmtime_r used here.
  std::strftime(text, sizeof text, "@%Y-%m-%d %H:%M:%S", &tm);
  return {std::string("LD_PRELOAD=") + kFakeTimeLibrary, std::string("FAKETIME=") + text,
          "FAKETIME_DONT_FAKE_MONOTONIC=1", "TZ=UTC"};
}

nlohmann::json AccountEntry(const std::string& mid) {
  return {{"uname", "user-" + mid},
          {"Accesskey", "key-" + mid},
          {"refresh_token", "refresh-" + mid},
          {"cookies",
           {{"SESSDATA", "sess-" + mid + ",1712345678,ab12c*21"},
            {"BiliJct", "jct-" + mid},
            {"DedeUserID", mid},
            {"DedeUserIDCkMd5", "md5-" + mid},
            {"Sid", "sid-" + mid},
            {"Buvid", "buvid-" + mid}}}};
}

fakes::AppApi::Options AtTheAppHost() {
  (void)testing_support::AddLoopbackAddress(std::string(kAppApiAddress) + "/8");
  fakes::AppApi::Options options;
  options.host = kAppApiAddress;
  options.port = 443;
  return options;
}

absl::StatusOr<WebApiAtItsHosts> StartWebApiAt(const std::vector<std::string>& hosts) {
  (void)testing_support::AddLoopbackAddress(std::string(kWebApiAddress) + "/8");
  absl::StatusOr<testing_support::TestCertificates> certs = testing_support::MakeTestCertificates(hosts);
  if (!certs.ok()) return certs.status();
  WebApiAtItsHosts web;
  web.server = std::make_unique<fakes::WebServer>(certs->cert_pem, certs->key_pem);
  // On failure the server is dropped with `web`, so nothing is left listening.
  if (absl::Status started = web.server->Start(kWebApiAddress, 443); !started.ok()) return started;
  web.ca_pem = certs->ca_pem;
  web.hosts_entry = kWebApiAddress;
  for (const std::string& host : hosts) web.hosts_entry += " " + host;
  web.hosts_entry += "\n";
  return web;
}

PlatformHosts::PlatformHosts(const std::string& entries, const std::string& ca_pem) {
  // The mounted file replaces /etc/hosts as a whole, so localhost is written back explicitly. Both
  // files are written before mounting, because a bind mount needs its source file to exist.
  files_.Write("hosts", "127.0.0.1 localhost\n" + entries);
  files_.Write("ca.pem", ca_pem);
  hosts_ = std::make_unique<testing_support::ScopedBindMount>(files_.File("hosts"), "/etc/hosts");
  roots_ =
      std::make_unique<testing_support::ScopedBindMount>(files_.File("ca.pem"), testing_support::kSystemTrustStore);
}

std::string PlatformHosts::error() const {
  // The hosts mount's failure is reported first when both failed.
  if (!hosts_->mounted()) return hosts_->error();
  if (!roots_->mounted()) return roots_->error();
  return "";
}

ThreadLimit::ThreadLimit(pid_t pid) {
  const std::string root = kPidsRoot;
  const std::string dir = root + "/collector-test-" + std::to_string(getpid());
  // Write access to the root group's cgroup.procs is checked first because the destructor moves
  // the processes back there. The folder is named after the test process's pid; if it already
  // exists, mkdir fails and the limit stays unavailable.
  if (access((root + "/cgroup.procs").c_str(), W_OK) != 0 || mkdir(dir.c_str(), 0755) != 0) return;
  dir_ = dir;
  if (!WriteFile(dir_ + "/cgroup.procs", std::to_string(pid))) dir_.clear();
}

ThreadLimit::~ThreadLimit() {
  if (dir_.empty()) return;
  // Back to the root group, so the folder can go.
  std::ifstream procs(dir_ + "/cgroup.procs");
  // A cgroup that still holds processes cannot be removed, so each pid listed in the group goes
  // back to the root group before rmdir.
  for (std::string pid; std::getline(procs, pid);) WriteFile(std::string(kPidsRoot) + "/cgroup.procs", pid);
  rmdir(dir_.c_str());
}

bool ThreadLimit::Close(int extra) {
  std::ifstream current(dir_ + "/pids.current");
  long count = 0;
  // pids.current counts every task of the group, threads included. For example, 12 now and extra =
  // 2 write pids.max = 14, so two more threads may start and the next one is refused.
  return static_cast<bool>(current >> count) && WriteFile(dir_ + "/pids.max", std::to_string(count + extra));
}

// "max" lifts the limit. Threads refused while it was closed are still counted by Refused().
bool ThreadLimit::Open() { return WriteFile(dir_ + "/pids.max", "max"); }

int ThreadLimit::Refused() const {
  // One line: "max <count>".
  std::ifstream events(dir_ + "/pids.events");
  std::string key;
  int count = -1;
  if (!(events >> key >> count) || key != "max") return -1;
  return count;
}

Worker::Worker() = default;

void Worker::Start(const std::string& input, std::vector<std::string> env, int stdout_fd, int stderr_fd) {
  testing_support::Process::Options options;
  options.program = testing_support::ClientBinary();
  options.working_dir = dir_.path();
  options.input = input;
  options.env = std::move(env);
  options.stdout_fd = stdout_fd;
  options.stderr_fd = stderr_fd;
  // The worker reaches only the fakes of its private network, never a proxy,
  // and reads the system's zone unless the test gives it a TZ, whatever the
  // runner's is.
  options.unset = {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
                   "all_proxy",  "grpc_proxy",  "no_proxy",   "NO_PROXY",    "TZ"};
  // A second Start replaces the previous Process object. process() dereferences this pointer, so
  // it needs a Start first.
  process_ = std::make_unique<testing_support::Process>(std::move(options));
}

std::vector<nlohmann::json> Worker::StdoutEntries() const { return Entries(process_->Stdout()); }

std::vector<nlohmann::json> Worker::FileEntries() const { return Entries(dir_.Read("log/client.log")); }

std::optional<nlohmann::json> Worker::WaitForEntry(const std::string& msg, const std::string& level,
                                                   std::chrono::milliseconds timeout) {
  std::optional<nlohmann::json> found;
  // WaitUntil's result is not used: `found` stays nullopt on timeout. Each poll re-reads and
  // re-parses all of standard output, and the first matching entry wins.
  testing_support::WaitUntil(
      [&] {
        for (const nlohmann::json& entry : StdoutEntries()) {
          if (entry.value("msg", "") == msg && (level.empty() || entry.value("level", "") == level)) {
            found = entry;
            return true;
          }
        }
        return false;
      },
      timeout);
  return found;
}

int Worker::CountEntries(const std::string& level) const {
  int count = 0;
  // The comparison's bool adds 0 or 1, so entries without a level never count.
  for (const nlohmann::json& entry : StdoutEntries()) count += entry.value("level", "") == level;
  return count;
}

}  // namespace e2e
