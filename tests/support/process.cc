/*
 * Starts a child with fork and execve, giving it standard input from a pipe that the constructor
 * fills and then closes, and sending its output to per-child files in the temporary folder unless
 * descriptors are given. Wait polls waitpid without blocking and keeps the decoded status, so
 * Kill, Running and the destructor reap the child only once. Helpers build paths in the build
 * tree, make and remove temporary folders, count this process's threads from /proc and poll a
 * condition until a deadline.
 */
#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

extern char** environ;

namespace testing_support {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// An exit gives its code; a signal gives 128 plus its number, so SIGKILL (9) gives 137; any other
// status gives -1.
int Decode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

Process::Process(Options options) : options_(std::move(options)) {
  // The pid and a counter keep capture names apart, e.g. proc-4242-1.out then proc-4242-2.out.
  static int counter = 0;
  std::string stem = std::filesystem::temp_directory_path().string() + "/proc-" + std::to_string(getpid()) + "-" +
                     std::to_string(++counter);
  out_path_ = stem + ".out";
  err_path_ = stem + ".err";

  int input[2];
  if (pipe(input) != 0) throw std::runtime_error("pipe");

  // Built before fork, so that the child only has to point into these strings before execve.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    // An extra entry replaces the inherited one of its name.
    bool dropped = false;
    // An inherited entry is dropped when its name is in `unset` or an extra entry has that name;
    // the extras are appended after, so {"HOME=/x"} replaces the inherited HOME.
    for (const std::string& unset : options_.unset) dropped = dropped || unset == name;
    for (const std::string& extra : options_.env) dropped = dropped || extra.substr(0, extra.find('=')) == name;
    if (!dropped) env.push_back(std::move(entry));
  }
  for (const std::string& extra : options_.env) env.push_back(extra);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    if (options_.die_with_parent) prctl(PR_SET_PDEATHSIG, SIGKILL);
    // This process ignores SIGPIPE once it has started a child (below), and
    // an ignored signal stays ignored across exec.
    signal(SIGPIPE, SIG_DFL);
    // The read end becomes standard input and both pipe ends are closed, so the child holds no
    // write end and sees end of input once the parent closes its own.
    dup2(input[0], 0);
    close(input[0]);
    close(input[1]);
    int out =
        options_.stdout_fd != -1 ? options_.stdout_fd : open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err =
        options_.stderr_fd != -1 ? options_.stderr_fd : open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    // 126 marks a working folder that could not be entered, and 127 (below) a program that could
    // not be executed.
    if (!options_.working_dir.empty() && chdir(options_.working_dir.c_str()) != 0) _exit(126);
    std::vector<char*> argv;
    argv.push_back(options_.program.data());
    for (std::string& arg : options_.args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    execve(options_.program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(input[0]);
  // A child that exits before reading must not kill the test with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  size_t written = 0;
  // The whole input is written before the constructor returns, so input larger than the pipe
  // buffer blocks until the child reads it; a failed write, e.g. after the child has gone, stops
  // the loop.
  while (written < options_.input.size()) {
    ssize_t n = write(input[1], options_.input.data() + written, options_.input.size() - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  close(input[1]);
}

Process::~Process() {
  Kill();
  std::remove(out_path_.c_str());
  std::remove(err_path_.c_str());
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  // A known status is returned at once, so waitpid is never called on a child that has already
  // been reaped.
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      status_ = Decode(status);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A zero timeout checks once, and reaps the child if it has ended.
bool Process::Running() { return !Wait(std::chrono::milliseconds(0)).has_value(); }

void Process::Kill() {
  // Nothing to do when there is no child or its status is already known.
  if (pid_ <= 0 || status_) return;
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  status_ = Decode(status);
}

std::string Process::Stdout() const { return ReadFile(out_path_); }
std::string Process::Stderr() const { return ReadFile(err_path_); }

bool Process::WaitForStdout(const std::string& text, std::chrono::milliseconds timeout) {
  // Reads the whole capture file again on each check.
  return WaitUntil([&] { return Stdout().find(text) != std::string::npos; }, timeout);
}

std::string BuildPath(const std::string& relative) {
  const char* dir = std::getenv("COLLECTOR_BINARY_DIR");
  // Without COLLECTOR_BINARY_DIR the path is relative to the current folder.
  return std::string(dir != nullptr ? dir : ".") + "/" + relative;
}

std::string ClientBinary() { return BuildPath("src/app/client/client"); }

TempDir::TempDir() {
  std::string pattern = std::filesystem::temp_directory_path().string() + "/collector-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void TempDir::Write(const std::string& name, const std::string& content, int mode) const {
  std::string path = File(name);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  // The mode is set after writing, so a file can be given e.g. 0755 to be run; an existing file is
  // truncated.
  chmod(path.c_str(), static_cast<mode_t>(mode));
}

std::string TempDir::Read(const std::string& name) const { return ReadFile(File(name)); }

int ThreadCount(int pid) {
  std::ifstream status(pid == 0 ? std::string("/proc/self/status") : "/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // Skips the 8 characters of "Threads:"; atoi skips the whitespace before the number.
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

std::set<int> ThreadIds() {
  std::set<int> ids;
  std::error_code error;
  for (const auto& thread : std::filesystem::directory_iterator("/proc/self/task", error)) {
    ids.insert(std::atoi(thread.path().filename().c_str()));
  }
  return ids;
}

int ThreadsStartedSince(const std::set<int>& before) {
  int count = 0;
  for (const int id : ThreadIds()) count += before.contains(id) ? 0 : 1;
  return count;
}

int ThreadsOutsideGrpcStartedSince(const std::set<int>& before) {
  // Prefixes of the names gRPC gives its threads (the system keeps 15 bytes
  // of a name). A name missing here counts a gRPC thread as ours: the count
  // comes out too high, never too low.
  constexpr std::string_view kGrpcThreadPrefixes[] = {
      "event_engine",  "default-execut", "resolver-execu", "grpc_",
      "timer_manager", "global-executo", "grpcpp_sync_se", "executor",
  };
  int count = 0;
  std::error_code error;
  for (const auto& thread : std::filesystem::directory_iterator("/proc/self/task", error)) {
    if (before.contains(std::atoi(thread.path().filename().c_str()))) continue;
    std::ifstream comm(thread.path() / "comm");
    std::string name;
    // A thread that has ended since it was listed counts no more.
    if (!std::getline(comm, name)) continue;
    if (std::none_of(std::begin(kGrpcThreadPrefixes), std::end(kGrpcThreadPrefixes),
                     [&](std::string_view prefix) { return name.starts_with(prefix); })) {
      ++count;
    }
  }
  return count;
}

bool WaitUntil(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace testing_support
