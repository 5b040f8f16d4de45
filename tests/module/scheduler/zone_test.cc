#include "module/scheduler/zone.h"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "absl/time/civil_time.h"
#include "absl/time/time.h"
#include "gtest/gtest.h"
#include "support/scoped_env.h"

namespace scheduler {
namespace {

using testing_support::ScopedEnv;
using testing_support::ScopedTz;

constexpr int64_t kHour = 3600;
constexpr int64_t kDay = 24 * kHour;
constexpr int64_t kQuarter = kHour / 4;
// The C library reads offsets of at most 24:59:59 either way, and a
// leap-second zone half a minute more.
constexpr int64_t kFarthest = 25 * kHour + 60;

// What localtime_r reads at `t`, its fields as they stand: a leap second is
// second 60.
std::tm LibcTm(int64_t t) {
  const std::time_t seconds = static_cast<std::time_t>(t);
  std::tm tm{};
  localtime_r(&seconds, &tm);
  return tm;
}

// The same as a civil time, a leap second read as the second after it.
absl::CivilSecond LibcReading(int64_t t) {
  const std::tm tm = LibcTm(t);
  return absl::CivilSecond(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// A local time read as UTC, by arithmetic alone: the C library's own timegm
// counts leap seconds under a leap-second zone.
int64_t AsUtc(absl::CivilSecond c) { return absl::ToUnixSeconds(absl::FromCivil(c, absl::UTCTimeZone())); }

// The offset of localtime_r's reading at `t`: the reading as UTC less `t`.
int64_t ReadingOffset(int64_t t) { return AsUtc(LibcReading(t)) - t; }

TEST(LocalZone, ReadsEveryTimeAsTheCLibraryDoesWhetherTzNamesAZoneFileOrNot) {
  struct Case {
    std::optional<std::string> tz;
    bool through_c_library;
    std::optional<std::string> tzdir = std::nullopt;
  };
  // The readings around both of New York's changes in 2023, around a year's
  // end, and at a quarter past some hour.
  std::vector<absl::Time> instants;
  for (const int64_t around : {1678604400, 1699164000, 1704067200, 1714547700}) {
    for (int64_t t = around - 2 * kDay; t <= around + 2 * kDay; t += 15 * 60 + 1) {
      instants.push_back(absl::FromUnixSeconds(t));
    }
  }
  for (const Case& c : std::vector<Case>{
           {"Asia/Shanghai", false},
           {":Asia/Kolkata", false},
           {"America/New_York", false},
           {"/usr/share/zoneinfo/Asia/Kolkata", false},
           {"UTC", false},
           {"", false},            // the zone file "Universal"
           {std::nullopt, false},  // /etc/localtime, or UTC where there is none
           // Rules, which no zone file holds.
           {"IST-5:30", true},
           {"CST-8", true},
           {"<+0545>-5:45", true},
           {"EST5EDT,M3.2.0,M11.1.0", true},
           // Leap-second zone files, which abseil refuses and the C library
           // reads 27 s behind their offsets.
           {"right/UTC", true},
           {"right/Asia/Kolkata", true},
           {"Asia/Kolkata", true, "/usr/share/zoneinfo/right"},
           // Names that abseil would load as +05:30 and the C library reads
           // as UTC, opening no zone file for them.
           {"Fixed/UTC+05:30:00", true},
           {"file:Asia/Kolkata", true},
           {"file:/usr/share/zoneinfo/Asia/Kolkata", true},
       }) {
    SCOPED_TRACE(c.tz.value_or("(no TZ)") + (c.tzdir ? " under TZDIR=" + *c.tzdir : ""));
    const ScopedEnv tzdir("TZDIR", c.tzdir);
    const ScopedTz tz(c.tz);
    const Zone zone = Zone::Local();
    if (c.tz) {
      EXPECT_EQ(zone.through_c_library(), c.through_c_library);
    }
    for (const absl::Time t : instants) {
      const absl::CivilSecond reading = zone.ToCivil(t);
      ASSERT_EQ(reading, LibcReading(absl::ToUnixSeconds(t))) << absl::ToUnixSeconds(t);
      // And the reading leads back to the instant.
      const Zone::Instants back = zone.At(reading);
      ASSERT_FALSE(back.empty()) << reading;
      ASSERT_TRUE(back[0] == t || (back.size() == 2 && back[1] == t)) << reading;
    }
  }
}

TEST(LocalZone, ARuleWithDaylightSavingHasTheGapsAndRepeatsOfTheZoneFileItMatches) {
  absl::TimeZone new_york;
  ASSERT_TRUE(absl::LoadTimeZone("America/New_York", &new_york));
  const ScopedTz tz("EST5EDT,M3.2.0,M11.1.0");
  const Zone rule = Zone::Local();
  ASSERT_TRUE(rule.through_c_library());
  // Every minute of the two days of each change in 2023.
  for (const absl::CivilDay day : {absl::CivilDay(2023, 3, 12), absl::CivilDay(2023, 11, 5)}) {
    int skipped = 0;
    int repeated = 0;
    for (absl::CivilMinute m(day); m < absl::CivilMinute(day + 2); ++m) {
      const absl::CivilSecond c(m);
      ASSERT_EQ(rule.At(c), Zone(new_york).At(c)) << c;
      skipped += rule.At(c).empty();
      repeated += rule.At(c).size() == 2;
    }
    // An hour of the one day is skipped, or repeated.
    EXPECT_EQ(skipped + repeated, 60) << day;
  }
}

// Where the offset of localtime_r's readings changes in [from, to), a
// minute at a time: the first reading of each new offset.
std::vector<int64_t> OffsetChanges(int64_t from, int64_t to) {
  std::vector<int64_t> changes;
  int64_t offset = ReadingOffset(from);
  for (int64_t t = from + 60; t < to; t += 60) {
    const int64_t now = ReadingOffset(t);
    if (now == offset) continue;
    // To the second.
    int64_t first = t - 59;
    while (ReadingOffset(first) == offset) ++first;
    changes.push_back(first);
    offset = now;
  }
  return changes;
}

// The instants that localtime_r reads as each local time from `first` to
// `last` (as UTC seconds), earliest first: the readings of every instant
// that may read as one of them. A leap second reads as no civil time.
std::vector<Zone::Instants> ReadingsOf(int64_t first, int64_t last) {
  std::vector<Zone::Instants> readings(last - first + 1);
  for (int64_t t = first - kFarthest; t <= last + kFarthest; ++t) {
    const std::tm tm = LibcTm(t);
    const int64_t local = AsUtc(LibcReading(t));
    if (tm.tm_sec != 60 && local >= first && local <= last) readings[local - first].push_back(absl::FromUnixSeconds(t));
  }
  return readings;
}

TEST(CLibraryZone, FindsEveryInstantThatLocaltimeReadsAsALocalTimeUnderAnyTzItReads) {
  // Each TZ's changes of offset in a span of time, and every local time
  // around each change: the instants that `At` finds are those that
  // localtime_r reads as it, no more, no fewer.
  struct Case {
    const char* tz;
    absl::CivilSecond from;  // UTC
    absl::CivilSecond to;
    size_t changes;  // of the offset, in the span
  };
  const absl::CivilSecond y2024(2024, 1, 1);
  const absl::CivilSecond y2025(2025, 1, 2);
  for (const Case& c : std::vector<Case>{
           // Leap-second zone files: the leap second at the end of 2016
           // repeats no local time (it reads as second 60), and the readings
           // run 27 s behind the zone's offset since.
           {"right/UTC", absl::CivilSecond(2016, 12, 31), absl::CivilSecond(2017, 1, 2), 1},
           {"right/UTC", absl::CivilSecond(2026, 12, 18), absl::CivilSecond(2026, 12, 19), 0},
           {"right/Asia/Kolkata", absl::CivilSecond(2016, 12, 31), absl::CivilSecond(2017, 1, 2), 1},
           {"right/America/New_York", y2024, y2025, 2},
           // Daylight time for a day, from and to midnight.
           {"STD0DST,J100/0,J101/0", y2024, y2025, 2},
           // Standard time for half an hour or forty minutes a year, at
           // offsets of whole hours and of half hours.
           {"STD0DST,J100/0,J100/0:30", y2024, y2025, 2},
           {"STD0:30DST,J100/0,J100/0:20", y2024, y2025, 2},
           // Offsets of about a day, beyond the day either side of a local
           // time.
           {"AAA-24:30BBB-23:30,J100,J200", y2024, y2025, 2},
           // Daylight time all year: the C library plans its changes by the
           // UTC year, so an hour repeats and another is skipped at its end.
           {"EST5EDT4,0/0,J365/25", y2024, y2025, 3},
           // Days counted from 0, with the leap day; times of change at 24,
           // at 167 hours, and before the day.
           {"STD-1DST,59/2,300/3", y2024, y2025, 2},
           {"XXX3YYY,J60/24,J300/167", y2024, y2025, 2},
           {"ABC-2DEF-3,M3.5.0/-1,M10.5.0/26", y2024, y2025, 2},
           {"EST5EDT,M3.2.0,M11.1.0", y2024, y2025, 2},
           {"<+0545>-5:45", y2024, y2025, 0},
       }) {
    SCOPED_TRACE(c.tz);
    const ScopedTz tz(c.tz);
    const Zone zone = Zone::Local();
    ASSERT_TRUE(zone.through_c_library());
    const std::vector<int64_t> changes = OffsetChanges(AsUtc(c.from), AsUtc(c.to));
    ASSERT_EQ(changes.size(), c.changes);
    // Around each change, or at the span's start when there is none: the
    // local times within a quarter of an hour of each reading there.
    std::vector<int64_t> points = changes;
    if (points.empty()) points.push_back(AsUtc(c.from));
    for (const int64_t point : points) {
      const int64_t before = ReadingOffset(point - 1);
      const int64_t after = ReadingOffset(point);
      const int64_t first = point + std::min(before, after) - kQuarter;
      const int64_t last = point + std::max(before, after) + kQuarter;
      const std::vector<Zone::Instants> readings = ReadingsOf(first, last);
      int repeated = 0;
      int wrong = 0;
      for (int64_t local = first; local <= last; ++local) {
        const absl::CivilSecond civil = absl::ToCivilSecond(absl::FromUnixSeconds(local), absl::UTCTimeZone());
        const Zone::Instants& want = readings[local - first];
        const Zone::Instants got = zone.At(civil);
        // The first local time found wrong near each change, and how many.
        if (got != want && wrong++ == 0)
          ADD_FAILURE() << civil << " near " << point << ": " << ::testing::PrintToString(got) << " for "
                        << ::testing::PrintToString(want);
        repeated += want.size() == 2;
      }
      EXPECT_EQ(wrong, 0) << "local times found wrong near " << point;
      // An offset that goes back repeats its local times, but for a leap
      // second, which reads as second 60.
      if (before - after > 1) {
        EXPECT_GT(repeated, 0) << "a repeated local time near " << point;
      }
    }
  }
}

TEST(CLibraryZone, FindsTheInstantsThatReadingsBySingleOffsetsMissed) {
  struct Case {
    const char* tz;
    absl::CivilSecond local;
    std::vector<int64_t> want;
  };
  for (const Case& c : std::vector<Case>{
           {"STD0DST,J100/0,J101/0", absl::CivilSecond(2024, 4, 10, 1, 0, 0), {1712707200}},
           {"right/UTC", absl::CivilSecond(2024, 5, 1, 10, 0, 0), {1714557627}},
           {"right/Asia/Kolkata", absl::CivilSecond(2024, 5, 1, 16, 0, 0), {1714559427}},
           // The hour of 2024-12-31 19:00 EST repeats 19:00 EDT.
           {"EST5EDT4,0/0,J365/25", absl::CivilSecond(2024, 12, 31, 19, 30, 0), {1735687800, 1735691400}},
       }) {
    SCOPED_TRACE(c.tz);
    const ScopedTz tz(c.tz);
    Zone::Instants want;
    for (const int64_t t : c.want) want.push_back(absl::FromUnixSeconds(t));
    EXPECT_EQ(Zone::Local().At(c.local), want) << c.local;
  }
}

}  // namespace
}  // namespace scheduler
