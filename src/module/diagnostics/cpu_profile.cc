#include "module/diagnostics/cpu_profile.h"

#include <gperftools/profiler.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"

namespace diagnostics {
namespace {

// How often a running profile checks that its client still waits.
constexpr absl::Duration kClientCheckInterval = absl::Milliseconds(100);

// The gperftools profiler is one per process; this guards it.
absl::Mutex& ProfilerMutex() {
  static absl::Mutex* mu = new absl::Mutex();
  return *mu;
}

// A temporary file of our own, removed when it goes out of scope.
class TempFile {
 public:
  static absl::StatusOr<TempFile> Create() {
    std::error_code error;
    std::filesystem::path dir = std::filesystem::temp_directory_path(error);
    if (error) dir = "/tmp";
    std::string path = (dir / "cpu-profile-XXXXXX").string();
    int fd = mkstemp(path.data());
    if (fd < 0) {
      return absl::InternalError(
          absl::StrCat("cannot create a temporary file in ", dir.string(), ": ",
                       std::strerror(errno)));
    }
    close(fd);
    return TempFile(std::move(path));
  }

  TempFile(TempFile&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() {
    if (!path_.empty()) unlink(path_.c_str());
  }

  const std::string& path() const { return path_; }

 private:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace

absl::StatusOr<absl::Duration> ProfileDuration(const std::string* value) {
  if (value == nullptr) return absl::Seconds(kDefaultProfileSeconds);
  int64_t seconds = 0;
  const char* end = value->data() + value->size();
  auto [last, error] = std::from_chars(value->data(), end, seconds);
  if (value->empty() || error != std::errc() || last != end || seconds <= 0) {
    return absl::InvalidArgumentError(
        absl::StrCat("\"seconds\" must be a positive whole number, not \"", *value, "\""));
  }
  if (seconds > kMaxProfileSeconds) {
    return absl::InvalidArgumentError(
        absl::StrCat("\"seconds\" must be at most ", kMaxProfileSeconds, ", not \"", *value, "\""));
  }
  return absl::Seconds(seconds);
}

absl::StatusOr<std::string> TakeCpuProfile(absl::Duration duration, absl::Notification& cut_short,
                                           const std::function<bool()>& client_gone) {
  absl::Mutex& mu = ProfilerMutex();
  if (!mu.TryLock()) return absl::FailedPreconditionError("a CPU profile is already being taken");
  struct Unlock {
    absl::Mutex& mu;
    ~Unlock() { mu.Unlock(); }
  } unlock{mu};

  absl::StatusOr<TempFile> file = TempFile::Create();
  if (!file.ok()) return file.status();
  if (ProfilerStart(file->path().c_str()) == 0) {
    // Also the case when the process was started with CPUPROFILE set.
    return absl::FailedPreconditionError("the CPU profiler could not be started");
  }
  const absl::Time end = absl::Now() + duration;
  while (!cut_short.WaitForNotificationWithTimeout(std::min(end - absl::Now(), kClientCheckInterval))) {
    if (absl::Now() >= end) break;
    if (client_gone && client_gone()) break;
  }
  ProfilerStop();

  std::ifstream in(file->path(), std::ios::binary);
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (!in.good() && !in.eof()) {
    return absl::InternalError(absl::StrCat("cannot read the profile ", file->path()));
  }
  if (bytes.empty()) return absl::InternalError("the CPU profiler wrote no profile");
  return bytes;
}

}  // namespace diagnostics
