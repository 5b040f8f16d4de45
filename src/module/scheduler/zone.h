// The time zone in which the scheduler reads its jobs' local times: a zone
// file loaded once through abseil, or, where TZ names no zone file, the C
// library's local time, so that the jobs fire at the local times the log
// shows.
#ifndef MODULE_SCHEDULER_ZONE_H_
#define MODULE_SCHEDULER_ZONE_H_

#include <optional>

#include "absl/time/civil_time.h"
#include "absl/time/time.h"

namespace scheduler {

class Zone {
 public:
  // A zone that abseil has loaded; implicit, so that callers may pass
  // `absl::UTCTimeZone()` and the like.
  Zone(absl::TimeZone zone) : loaded_(zone) {}  // NOLINT(google-explicit-constructor)

  // The local zone that TZ names now (/etc/localtime without TZ, as the C
  // library reads it), loaded once. When abseil cannot load it, as for a TZ
  // that is a bare rule ("IST-5:30", "EST5EDT,M3.2.0,M11.1.0"), which abseil
  // would read as UTC, the C library's local time instead, which applies
  // the rule, daylight saving included: what `localtime_r` says, and so what
  // the log writes. That form asks the C library at every conversion; the
  // zone-file form never does (for a zone whose present rule is its file's
  // footer, Asia/Shanghai, the C library parses the rule text again at
  // every call).
  static Zone Local();

  // The C library's local time, whatever TZ says when each conversion runs.
  static Zone CLibrary() { return Zone(); }

  // Whether times are read through the C library.
  bool through_c_library() const { return !loaded_.has_value(); }

  // The local reading of `t`, to the second.
  absl::CivilSecond ToCivil(absl::Time t) const;

  // The instants whose local reading is `c`, earliest first: one, none in
  // a daylight-saving gap, two in a repeated hour.
  struct Instants {
    int count = 0;
    absl::Time at[2];
  };
  // Through the C library, the offsets are those in force a day before and
  // a day after `c`: a rule changes its offset at most once within two days.
  Instants At(absl::CivilSecond c) const;

 private:
  Zone() = default;

  std::optional<absl::TimeZone> loaded_;  // nothing: through the C library
};

}  // namespace scheduler

#endif  // MODULE_SCHEDULER_ZONE_H_
