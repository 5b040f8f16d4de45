// CPU profiles of the whole process for "/debug/pprof/profile", taken with
// the gperftools profiler in the format that the `pprof` tool reads.
#ifndef MODULE_DIAGNOSTICS_CPU_PROFILE_H_
#define MODULE_DIAGNOSTICS_CPU_PROFILE_H_

#include <functional>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "absl/synchronization/notification.h"
#include "absl/time/time.h"

namespace diagnostics {

// The profile length when the query has no "seconds", and the longest one.
inline constexpr int kDefaultProfileSeconds = 30;
inline constexpr int kMaxProfileSeconds = 600;

// The profile length asked for by the value of the query key "seconds"
// (`value` is null when the key is absent): a whole number of seconds from 1
// to kMaxProfileSeconds. InvalidArgument for anything else.
absl::StatusOr<absl::Duration> ProfileDuration(const std::string* value);

// Profiles the process for `duration`, or until `cut_short` is notified or
// `client_gone` (checked a few times a second; may be empty) says that
// nobody waits for the profile any more, and returns the profile's bytes.
// The profiler serves one profile at a time: while one is being taken,
// another fails at once with FailedPrecondition.
absl::StatusOr<std::string> TakeCpuProfile(absl::Duration duration, absl::Notification& cut_short,
                                           const std::function<bool()>& client_gone = nullptr);

}  // namespace diagnostics

#endif  // MODULE_DIAGNOSTICS_CPU_PROFILE_H_
