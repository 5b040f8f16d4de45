/*
 * Parses the requested profile length and runs one gperftools CPU profile at a time into a
 * temporary file. A process-wide claim, taken under a mutex in Start and given back on each of its
 * failure paths and in the destructor, keeps two profiles from overlapping. Start makes an empty
 * file with mkstemp and starts the profiler on it. Finish stops the profiler and reads the file
 * back. The destructor stops the profiler if still running and removes the file, so Finish must
 * come first for the bytes to be had.
 */
#include "module/diagnostics/cpu_profile.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>
#include <utility>

#include <gperftools/profiler.h>

#include "absl/algorithm/container.h"
#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"

namespace diagnostics {
namespace {

// Who holds the process's one profiler: taken by a starting profile, given
// back when it is dropped.
class ProfilerClaim {
 public:
  static ProfilerClaim& Get() {
    // Allocated once and never deleted, so the claim is never destroyed and a profile dropped late
    // in the process can still give it back.
    static ProfilerClaim* claim = new ProfilerClaim();
    return *claim;
  }

  // False when a profile holds the profiler already.
  bool TryTake() {
    // The test and the set happen under one lock, so of two concurrent callers exactly one gets
    // true.
    absl::MutexLock lock(&mu_);
    if (taken_) return false;
    taken_ = true;
    return true;
  }

  void GiveBack() {
    absl::MutexLock lock(&mu_);
    taken_ = false;
  }

 private:
  absl::Mutex mu_;
  bool taken_ ABSL_GUARDED_BY(mu_) = false;
};

// A new empty temporary file of our own, by path.
absl::StatusOr<std::string> CreateTempFile() {
  std::error_code error;
  std::filesystem::path dir = std::filesystem::temp_directory_path(error);
  // temp_directory_path fails when, for example, TMPDIR names no existing directory; "/tmp" is
  // used then.
  if (error) dir = "/tmp";
  std::string path = (dir / "cpu-profile-XXXXXX").string();
  // mkstemp rewrites the trailing "XXXXXX" in place, which is why it gets the string's own mutable
  // buffer.
  int fd = mkstemp(path.data());
  if (fd < 0) {
    return absl::InternalError(
        absl::StrCat("cannot create a temporary file in ", dir.string(), ": ", std::strerror(errno)));
  }
  // Only the name is kept: the profiler opens the file itself, and the empty file reserves the
  // name until then.
  close(fd);
  return path;
}

}  // namespace

absl::StatusOr<absl::Duration> ProfileDuration(const std::optional<std::string>& value, absl::Duration default_length) {
  if (!value.has_value()) return default_length;
  std::string_view digits = *value;
  // "-7" gives the default; "+45" gives 45 seconds; "-" or "+" alone leaves no digits and gives
  // the default.
  const bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() ||
      !absl::c_all_of(digits, [](char c) { return absl::ascii_isdigit(static_cast<unsigned char>(c)); })) {
    return default_length;
  }
  int64_t seconds = 0;
  const std::errc error = std::from_chars(digits.data(), digits.data() + digits.size(), seconds).ec;
  // The sign is checked before the range, so "-99999999999999999999" gives the default, not an
  // error; "0" gives the default too, while "601" or a 20-digit number gives InvalidArgument.
  if (negative || (error == std::errc() && seconds == 0)) return default_length;
  // Digits only, so from_chars fails only on a number too large for int64_t.
  if (error != std::errc() || seconds > kMaxProfileSeconds) {
    return absl::InvalidArgumentError(
        absl::StrCat("\"seconds\" must be at most ", kMaxProfileSeconds, ", not \"", *value, "\""));
  }
  return absl::Seconds(seconds);
}

absl::StatusOr<std::unique_ptr<CpuProfile>> CpuProfile::Start() {
  ProfilerClaim& claim = ProfilerClaim::Get();
  // Taken first, so a second caller fails before touching any file; each later failure gives it
  // back.
  if (!claim.TryTake()) return absl::FailedPreconditionError("a CPU profile is already being taken");
  absl::StatusOr<std::string> path = CreateTempFile();
  if (!path.ok()) {
    claim.GiveBack();
    return path.status();
  }
  // ProfilerStart returns 0 on failure; the empty file and the claim are then released so a later
  // Start can try again.
  if (ProfilerStart(path->c_str()) == 0) {
    unlink(path->c_str());
    claim.GiveBack();
    return absl::FailedPreconditionError("the CPU profiler could not be started");
  }
  return std::unique_ptr<CpuProfile>(new CpuProfile(*std::move(path)));
}

CpuProfile::CpuProfile(std::string path) : path_(std::move(path)) {}

CpuProfile::~CpuProfile() {
  // The profiler is stopped before the file is removed and the claim is given back last, so no new
  // Start can begin while this profiler still runs.
  StopProfiler();
  unlink(path_.c_str());
  ProfilerClaim::Get().GiveBack();
}

void CpuProfile::StopProfiler() {
  // running_ makes stopping happen once, whether Finish, the destructor or both call it.
  if (!running_) return;
  ProfilerStop();
  running_ = false;
}

absl::StatusOr<std::string> CpuProfile::Finish() {
  StopProfiler();
  std::ifstream in(path_, std::ios::binary);
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // Reaching the end sets eof; a file that would not open or a failed read leaves the stream
  // neither good nor at eof.
  if (!in.good() && !in.eof()) return absl::InternalError(absl::StrCat("cannot read the profile ", path_));
  if (bytes.empty()) return absl::InternalError("the CPU profiler wrote no profile");
  return bytes;
}

}  // namespace diagnostics
