// CPU profiles of the whole process for "/debug/pprof/profile", taken with
// the gperftools profiler in the format that the `pprof` tool reads.
#ifndef MODULE_DIAGNOSTICS_CPU_PROFILE_H_
#define MODULE_DIAGNOSTICS_CPU_PROFILE_H_

#include <memory>
#include <optional>
#include <string>

#include "absl/status/statusor.h"
#include "absl/time/time.h"

namespace diagnostics {

// The profile length when "seconds" gives none, and the longest one.
inline constexpr int kDefaultProfileSeconds = 30;
inline constexpr int kMaxProfileSeconds = 600;

// The profile length asked for by the value of the query key "seconds"
// (none when the key is absent): a whole number of seconds, written as
// decimal digits after an optional sign, up to kMaxProfileSeconds. As in the
// platform's runtime, a value that gives no length is taken for the
// default, `default_length`: no value, an empty one, one that is not such a
// number, and one of 0 or less. A number past kMaxProfileSeconds is
// InvalidArgument.
absl::StatusOr<absl::Duration> ProfileDuration(const std::optional<std::string>& value, absl::Duration default_length);

// One CPU profile in progress. The profiler is one per process, so at most
// one `CpuProfile` exists at a time. The profile does not wait by itself:
// its owner decides when it ends (Finish) or is dropped (the destructor).
class CpuProfile {
 public:
  // Starts profiling the process. FailedPrecondition when another profile
  // is in progress or the profiler cannot start (also when the process was
  // started with CPUPROFILE set).
  static absl::StatusOr<std::unique_ptr<CpuProfile>> Start();

  CpuProfile(const CpuProfile&) = delete;
  CpuProfile& operator=(const CpuProfile&) = delete;
  // Stops profiling if Finish has not, and lets the next profile start.
  ~CpuProfile();

  // Stops profiling and returns the profile's bytes. Call at most once.
  absl::StatusOr<std::string> Finish();

 private:
  explicit CpuProfile(std::string path);
  void StopProfiler();

  const std::string path_;  // the temporary file the profiler writes
  bool running_ = true;
};

}  // namespace diagnostics

#endif  // MODULE_DIAGNOSTICS_CPU_PROFILE_H_
