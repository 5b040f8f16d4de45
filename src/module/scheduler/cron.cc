/*
 * Parses six-field cron expressions into bitsets and searches forward for their next firing. Parse
 * splits the text on blanks and tabs, and ParseField sets one flag per allowed value in a vector
 * sized to the field's largest writable number. Parse then copies these flags into the Schedule's
 * bitsets, folding day-of-week 7 into 0. Next starts at the whole second after `after` and lets
 * FindCivil step a Civil calendar time until every field matches. It then asks the Zone for a real
 * instant with that local reading, moving on one second when there is none. The search stops after
 * ten calendar years.
 */
#include "module/scheduler/cron.h"

#include <charconv>
#include <vector>

#include "absl/status/status.h"
#include "absl/time/civil_time.h"

namespace scheduler {

namespace {

// The values a field may hold. `max` is the end of `*` and of `a/n`;
// `explicit_max` is the largest number that may be written (7 for Sunday).
struct FieldLimits {
  const char* name;
  int min;
  int max;
  int explicit_max;
};

// The order is the order in which the fields are written, and Parse relies on it when it copies
// bits[i] into each bitset.
constexpr FieldLimits kFields[6] = {
    {"second", 0, 59, 59},       {"minute", 0, 59, 59}, {"hour", 0, 23, 23},
    {"day-of-month", 1, 31, 31}, {"month", 1, 12, 12},  {"day-of-week", 0, 6, 7},
};

// Empty pieces are kept: "1,,2" gives three parts, and "1-" gives "1" and "". ParseField relies on
// this to reject empty list elements and open ranges.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t begin = 0;
  for (;;) {
    size_t end = text.find(separator, begin);
    parts.push_back(text.substr(begin, end - begin));
    if (end == std::string_view::npos) return parts;
    begin = end + 1;
  }
}

// Runs of blanks and tabs count as one separator, and leading or trailing ones are ignored, so no
// field is ever empty.
std::vector<std::string_view> SplitFields(std::string_view expr) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < expr.size()) {
    while (i < expr.size() && (expr[i] == ' ' || expr[i] == '\t')) ++i;
    size_t begin = i;
    while (i < expr.size() && expr[i] != ' ' && expr[i] != '\t') ++i;
    if (i > begin) fields.push_back(expr.substr(begin, i - begin));
  }
  return fields;
}

// Reads one field into `bits` (indexed by value), or says what is wrong with
// it.
absl::Status ParseField(std::string_view text, const FieldLimits& limits, std::vector<bool>& bits) {
  auto number = [](std::string_view digits, int& out) {
    // With at most four digits, from_chars cannot overflow an int, so its result needs no check; a
    // sign or a blank is rejected.
    if (digits.empty() || digits.size() > 4) return false;
    for (char ch : digits) {
      if (ch < '0' || ch > '9') return false;
    }
    std::from_chars(digits.data(), digits.data() + digits.size(), out);
    return true;
  };
  auto value = [&](std::string_view digits, int& out) -> absl::Status {
    if (!number(digits, out)) {
      return absl::InvalidArgumentError("\"" + std::string(digits) + "\" is not a number");
    }
    // Checked against explicit_max, so 7 passes for day-of-week while "*" still stops at max 6.
    if (out < limits.min || out > limits.explicit_max) {
      return absl::InvalidArgumentError("value " + std::to_string(out) + " is out of range " +
                                        std::to_string(limits.min) + "-" + std::to_string(limits.explicit_max));
    }
    return absl::OkStatus();
  };

  for (std::string_view item : Split(text, ',')) {
    if (item.empty()) return absl::InvalidArgumentError("empty list element");
    std::vector<std::string_view> range_and_step = Split(item, '/');
    if (range_and_step.size() > 2) {
      return absl::InvalidArgumentError("more than one step in \"" + std::string(item) + "\"");
    }
    std::string_view range = range_and_step[0];
    int first = limits.min;
    int last = limits.max;
    bool single = false;
    // Any range other than exactly "*" is split on '-', so "*-5" or "*5" fails as not a number.
    if (range != "*") {
      std::vector<std::string_view> bounds = Split(range, '-');
      if (bounds.size() > 2) {
        return absl::InvalidArgumentError("malformed range \"" + std::string(range) + "\"");
      }
      if (absl::Status s = value(bounds[0], first); !s.ok()) return s;
      if (bounds.size() == 2) {
        if (absl::Status s = value(bounds[1], last); !s.ok()) return s;
        // A wrapping range such as "5-3" is rejected rather than read across the field's end.
        if (first > last) {
          return absl::InvalidArgumentError("range \"" + std::string(range) + "\" starts after its end");
        }
      } else {
        single = true;
        last = first;
      }
    }
    int step = 1;
    if (range_and_step.size() == 2) {
      if (!number(range_and_step[1], step) || step < 1) {
        return absl::InvalidArgumentError("step \"" + std::string(range_and_step[1]) + "\" is not a positive number");
      }
      // `a/n` runs from a up to the field's maximum.
      if (single && first < limits.max) last = limits.max;
    }
    // Second field "10/20" sets 10, 30 and 50. `last` never exceeds explicit_max, so every index
    // is inside the vector.
    for (int v = first; v <= last; v += step) bits[v] = true;
  }
  return absl::OkStatus();
}

bool IsLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
  // Index 0 is unused, so months index the table directly as 1-12.
  static constexpr int kDays[13] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month];
}

// 0 for Sunday; from the count of days since 1970-01-01, a Thursday.
int Weekday(int year, int month, int day) {
  // January and February count as the end of the previous year, so the leap day falls last and
  // day_of_year needs no leap test. For 1970-01-01 this gives year 1969, day_of_year 306 and days
  // 0, so (0 + 4) % 7 = 4, Thursday.
  year -= month <= 2;
  const int era = (year >= 0 ? year : year - 399) / 400;
  const int year_of_era = year - era * 400;
  const int day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  const long days = static_cast<long>(era) * 146097 + day_of_era - 719468;
  // The second modulo keeps the result in 0-6 for dates before 1970, where `days` is negative.
  return static_cast<int>(((days + 4) % 7 + 7) % 7);
}

}  // namespace

// A local calendar time, fields as people write them (month 1-12).
struct Schedule::Civil {
  int year, month, day, hour, minute, second;

  // Each Next step resets the smaller fields and carries into the next larger one. NextDay uses
  // the month's real length, so the time stays a valid calendar date.
  void NextMonth() {
    day = 1;
    hour = minute = second = 0;
    if (++month > 12) {
      month = 1;
      ++year;
    }
  }
  void NextDay() {
    hour = minute = second = 0;
    if (++day > DaysInMonth(year, month)) NextMonth();
  }
  void NextHour() {
    minute = second = 0;
    if (++hour > 23) NextDay();
  }
  void NextMinute() {
    second = 0;
    if (++minute > 59) NextHour();
  }
  void NextSecond() {
    if (++second > 59) NextMinute();
  }

  // The earliest instant after `after` whose local time in `zone` reads as
  // this one: none in a daylight-saving gap, the earlier of two in a
  // repeated hour.
  std::optional<absl::Time> EarliestInstantAfter(absl::Time after, const Zone& zone) const {
    // An instant at or before `after` is skipped; if none is left, the caller moves on one second.
    for (const absl::Time t : zone.At(absl::CivilSecond(year, month, day, hour, minute, second))) {
      if (t > after) return t;
    }
    return std::nullopt;
  }
};

absl::StatusOr<Schedule> Schedule::Parse(std::string_view expr) {
  const std::string quoted = "cron expression \"" + std::string(expr) + "\"";
  std::vector<std::string_view> fields = SplitFields(expr);
  // A classic five-field expression, without seconds, fails here.
  if (fields.size() != 6) {
    return absl::InvalidArgumentError(
        quoted + ": expected 6 fields (second minute hour day-of-month month day-of-week), found " +
        std::to_string(fields.size()));
  }
  std::vector<bool> bits[6];
  for (int i = 0; i < 6; ++i) {
    // The vector is sized explicit_max + 1 so ParseField can index it by value, 7 included for
    // day-of-week.
    bits[i].assign(kFields[i].explicit_max + 1, false);
    if (absl::Status s = ParseField(fields[i], kFields[i], bits[i]); !s.ok()) {
      return absl::InvalidArgumentError(quoted + ": " + kFields[i].name + " field \"" + std::string(fields[i]) +
                                        "\": " + std::string(s.message()));
    }
  }
  Schedule schedule;
  for (int v = 0; v < 60; ++v) schedule.seconds_[v] = bits[0][v];
  for (int v = 0; v < 60; ++v) schedule.minutes_[v] = bits[1][v];
  for (int v = 0; v < 24; ++v) schedule.hours_[v] = bits[2][v];
  for (int v = 1; v <= 31; ++v) schedule.days_[v] = bits[3][v];
  for (int v = 1; v <= 12; ++v) schedule.months_[v] = bits[4][v];
  for (int v = 0; v < 7; ++v) schedule.weekdays_[v] = bits[5][v];
  // Day-of-week 7 is folded into Sunday, so "7" and "0" give the same schedule.
  if (bits[5][7]) schedule.weekdays_[0] = true;
  schedule.days_restricted_ = fields[3][0] != '*';
  schedule.weekdays_restricted_ = fields[5][0] != '*';
  return schedule;
}

bool Schedule::DayMatches(const Civil& c) const {
  const bool day = days_[c.day];
  const bool weekday = weekdays_[Weekday(c.year, c.month, c.day)];
  if (days_restricted_ && weekdays_restricted_) return day || weekday;
  return day && weekday;
}

// Moves `c` forward to the first calendar time at or after it that the
// expression matches, field by field from the month down. Each change resets
// the smaller fields and starts the check again from the top, so a rollover
// into the next month or year is checked like any other time.
bool Schedule::FindCivil(Civil& c, int last_year) const {
  // The year bound ends the search with false for a date that never exists, such as 30 February,
  // instead of looping forever.
  while (c.year <= last_year) {
    // Only the largest field that does not match is advanced, and the check restarts from the
    // month. At 10:07:30 with only minute 0 allowed, the minute carries to 11:00:00.
    if (!months_[c.month]) {
      c.NextMonth();
    } else if (!DayMatches(c)) {
      c.NextDay();
    } else if (!hours_[c.hour]) {
      c.NextHour();
    } else if (!minutes_[c.minute]) {
      c.NextMinute();
    } else if (!seconds_[c.second]) {
      c.NextSecond();
    } else {
      return true;
    }
  }
  return false;
}

std::optional<TimePoint> Schedule::Next(TimePoint after, const Zone& zone) const {
  // Sub-second parts of `after` are dropped and the search starts one second later, so the result
  // is a whole second strictly after `after`.
  const absl::Time after_seconds = absl::FromChrono(std::chrono::floor<std::chrono::seconds>(after));
  const absl::CivilSecond start = zone.ToCivil(after_seconds + absl::Seconds(1));
  Civil c{static_cast<int>(start.year()), start.month(), start.day(), start.hour(), start.minute(), start.second()};
  const int last_year = c.year + 10;
  while (FindCivil(c, last_year)) {
    if (std::optional<absl::Time> t = c.EarliestInstantAfter(after_seconds, zone)) return absl::ToChronoTime(*t);
    // That local time has no instant after `after` in the zone (say, a daylight-saving gap), so
    // the search resumes at the next second.
    c.NextSecond();
  }
  return std::nullopt;
}

// A parse error is returned as it is; a schedule that finds no firing within the ten-year bound
// becomes NotFound.
absl::StatusOr<TimePoint> Next(std::string_view expr, TimePoint after, const Zone& zone) {
  absl::StatusOr<Schedule> schedule = Schedule::Parse(expr);
  if (!schedule.ok()) return schedule.status();
  std::optional<TimePoint> next = schedule->Next(after, zone);
  if (!next) {
    return absl::NotFoundError("cron expression \"" + std::string(expr) + "\" never fires");
  }
  return *next;
}

}  // namespace scheduler
