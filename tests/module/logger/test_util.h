// Helpers shared by the logger's tests: temporary folders, file reading,
// gunzip, a settable clock, a scoped time zone, and child processes whose
// files can fill up.
#ifndef TESTS_MODULE_LOGGER_TEST_UTIL_H_
#define TESTS_MODULE_LOGGER_TEST_UTIL_H_

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "module/logger/logger.h"

namespace logger_test {

using std::chrono::system_clock;

// 2024-03-05T01:02:03.045Z
inline system_clock::time_point FixedTime() {
  using namespace std::chrono;
  return time_point_cast<system_clock::duration>(sys_days(year(2024) / March / 5) + hours(1) + minutes(2) + seconds(3) +
                                                 milliseconds(45));
}

// A clock that stands still until moved; safe to read from any thread.
class FakeClock {
 public:
  explicit FakeClock(system_clock::time_point start = FixedTime())
      : now_(std::make_shared<std::atomic<int64_t>>(
            std::chrono::duration_cast<std::chrono::milliseconds>(start.time_since_epoch()).count())) {}
  void Advance(std::chrono::milliseconds by) { *now_ += by.count(); }
  system_clock::time_point Now() const { return system_clock::time_point(std::chrono::milliseconds(now_->load())); }
  logger::Clock clock() const {
    auto now = now_;
    return [now] { return system_clock::time_point(std::chrono::milliseconds(now->load())); };
  }

 private:
  std::shared_ptr<std::atomic<int64_t>> now_;
};

inline bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

inline std::optional<std::string> Gunzip(const std::string& path) {
  gzFile gz = ::gzopen(path.c_str(), "rb");
  if (gz == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  int n;
  while ((n = ::gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  bool ok = n == 0 && ::gzdirect(gz) == 0;
  ::gzclose(gz);
  if (!ok) return std::nullopt;
  return out;
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));  // an unterminated last line
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Names in `dir`, sorted.
inline std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

inline mode_t Mode(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

inline mode_t Umask() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// Limits the files that this process writes to `bytes` each (RLIM_INFINITY:
// back to the hard limit), with SIGXFSZ ignored: a write that would pass the
// limit stops there and the rest of it fails with EFBIG, as writes fail on a
// file system that fills. For child processes (InChild) only.
inline bool LimitFileSize(rlim_t bytes) {
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) return false;
  limit.rlim_cur = bytes == RLIM_INFINITY ? limit.rlim_max : std::min(bytes, limit.rlim_max);
  return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

// Runs `body` in a child process whose standard error goes into a pipe, and
// returns what it wrote there; nullopt when the child does not end with
// status 0 within 10 seconds.
inline std::optional<std::string> InChild(const std::function<void()>& body) {
  int err[2];
  if (::pipe(err) != 0) return std::nullopt;
  pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::dup2(err[1], STDERR_FILENO);
    ::close(err[0]);
    ::close(err[1]);
    body();
    std::_Exit(0);
  }
  ::close(err[1]);
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd readable{.fd = err[0], .events = POLLIN, .revents = 0};
    if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    char buf[4096];
    ssize_t n = ::read(err[0], buf, sizeof buf);
    if (n <= 0) break;  // the child has ended
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(err[0]);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

}  // namespace logger_test

#endif  // TESTS_MODULE_LOGGER_TEST_UTIL_H_
