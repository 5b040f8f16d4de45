// Six-field time expressions with seconds, as the worker's scheduler reads
// them: second, minute, hour, day of month, month, day of week (0-6, Sunday
// 0; 7 is Sunday too). A field is `*`, a number, a range `a-b`, a step
// `*/n`, `a-b/n` or `a/n` (a up to the field's maximum), or a comma list of
// these. When both day fields are restricted (neither starts with `*`), a day
// matches when either of them matches; otherwise both must match.
//
// Times are evaluated in the time zone that the caller passes (see zone.h:
// a zone file loaded once, or the C library's local time where abseil cannot
// load the zone that the C library reads). Local times that do not exist
// (skipped by a daylight-saving change) are passed over.
#ifndef MODULE_SCHEDULER_CRON_H_
#define MODULE_SCHEDULER_CRON_H_

#include <bitset>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "module/scheduler/zone.h"

namespace scheduler {

using TimePoint = std::chrono::system_clock::time_point;

class Schedule {
 public:
  // Parses `expr`; a malformed expression gives an InvalidArgument error
  // naming the offending field.
  static absl::StatusOr<Schedule> Parse(std::string_view expr);

  // The first firing strictly after `after`, at a whole second, reading
  // local times in `zone`; nothing when the expression matches no time in
  // the next ten years (say, 30 February).
  std::optional<TimePoint> Next(TimePoint after, const Zone& zone) const;

 private:
  struct Civil;

  Schedule() = default;
  bool DayMatches(const Civil& c) const;
  bool FindCivil(Civil& c, int last_year) const;

  std::bitset<60> seconds_;
  std::bitset<60> minutes_;
  std::bitset<24> hours_;
  std::bitset<32> days_;     // 1-31
  std::bitset<13> months_;   // 1-12
  std::bitset<7> weekdays_;  // 0-6, Sunday 0
  bool days_restricted_ = false;
  bool weekdays_restricted_ = false;
};

// Parses `expr` and returns its first firing strictly after `after` in
// `zone`. NotFound when the expression never fires.
absl::StatusOr<TimePoint> Next(std::string_view expr, TimePoint after, const Zone& zone);

}  // namespace scheduler

#endif  // MODULE_SCHEDULER_CRON_H_
