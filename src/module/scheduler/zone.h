// The time zone in which the scheduler reads its jobs' local times: a zone
// file loaded once through abseil, or, where abseil cannot read the zone that
// the C library reads for TZ, the C library's local time, so that the jobs
// fire at the local times the log shows.
#ifndef MODULE_SCHEDULER_ZONE_H_
#define MODULE_SCHEDULER_ZONE_H_

#include <cstdint>
#include <optional>

#include "absl/container/inlined_vector.h"
#include "absl/time/civil_time.h"
#include "absl/time/time.h"

namespace scheduler {

class Zone {
 public:
  // A zone that abseil has loaded; implicit, so that callers may pass
  // `absl::UTCTimeZone()` and the like.
  Zone(absl::TimeZone zone) : loaded_(zone) {}  // NOLINT(google-explicit-constructor)

  // The local zone that TZ names now, loaded once. abseil is handed only the
  // zone file that the C library opens for TZ: TZ's name (a leading ':'
  // dropped) as it stands when it is an absolute path, else under TZDIR or
  // the system's zone folder, and /etc/localtime without TZ. When abseil
  // cannot load that file, the C library's local time instead, which is what
  // `localtime_r` says, and so what the log writes: for a TZ that is a rule
  // ("IST-5:30", "EST5EDT,M3.2.0,M11.1.0"), a leap-second zone file, which
  // abseil refuses ("right/UTC"), or a name that is no file ("file:...",
  // "Fixed/UTC+05:30:00"; the C library reads these as UTC). That form asks
  // the C library at every conversion; the zone-file form never does (for a
  // zone whose present rule is its file's footer, Asia/Shanghai, the C
  // library parses the rule text again at every call).
  static Zone Local();

  // The C library's local time, for the TZ it has read (tzset), which must
  // be the one set when the zone is made.
  static Zone CLibrary();

  // Whether times are read through the C library.
  bool through_c_library() const { return !loaded_.has_value(); }

  // The local reading of `t`, to the second. A leap second (23:59:60, in a
  // leap-second zone) reads as the second after it.
  absl::CivilSecond ToCivil(absl::Time t) const;

  // Every instant whose local reading is `c`, earliest first: one, none in a
  // daylight-saving gap, two in a repeated hour.
  using Instants = absl::InlinedVector<absl::Time, 2>;
  Instants At(absl::CivilSecond c) const;

 private:
  Zone() = default;

  std::optional<absl::TimeZone> loaded_;  // nothing: through the C library
  // Through the C library: the UTC offsets that TZ's rule names, when TZ is
  // one, in seconds east.
  absl::InlinedVector<int64_t, 2> rule_offsets_;
};

}  // namespace scheduler

#endif  // MODULE_SCHEDULER_ZONE_H_
