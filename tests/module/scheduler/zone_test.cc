#include "module/scheduler/zone.h"

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "absl/time/civil_time.h"
#include "absl/time/time.h"
#include "gtest/gtest.h"

namespace scheduler {
namespace {

// Sets TZ (unsets it for nothing) for the life of the object, and puts the
// previous value back.
class ScopedTz {
 public:
  explicit ScopedTz(std::optional<std::string> tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    Set(tz);
  }
  ~ScopedTz() { Set(old_); }

 private:
  static void Set(const std::optional<std::string>& tz) {
    if (tz) {
      setenv("TZ", tz->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  std::optional<std::string> old_;
};

absl::CivilSecond LibcReading(absl::Time t) {
  const std::time_t seconds = absl::ToTimeT(t);
  std::tm tm{};
  localtime_r(&seconds, &tm);
  return absl::CivilSecond(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

TEST(LocalZone, ReadsEveryTimeAsTheCLibraryDoesWhetherTzNamesAZoneFileOrARule) {
  struct Case {
    std::optional<std::string> tz;
    bool through_c_library;
  };
  // The readings around both of New York's changes in 2023, around a year's
  // end, and at a quarter past some hour.
  std::vector<absl::Time> instants;
  for (const int64_t around : {1678604400, 1699164000, 1704067200, 1714547700}) {
    for (int64_t t = around - 2 * 86400; t <= around + 2 * 86400; t += 15 * 60 + 1) {
      instants.push_back(absl::FromUnixSeconds(t));
    }
  }
  for (const Case& c : std::vector<Case>{
           {"Asia/Shanghai", false},
           {":Asia/Kolkata", false},
           {"America/New_York", false},
           {"UTC", false},
           {std::nullopt, false},  // /etc/localtime, or UTC where there is none
           {"IST-5:30", true},
           {"CST-8", true},
           {"<+0545>-5:45", true},
           {"EST5EDT,M3.2.0,M11.1.0", true},
       }) {
    SCOPED_TRACE(c.tz.value_or("(no TZ)"));
    ScopedTz tz(c.tz);
    const Zone zone = Zone::Local();
    if (c.tz) {
      EXPECT_EQ(zone.through_c_library(), c.through_c_library);
    }
    for (const absl::Time t : instants) {
      const absl::CivilSecond reading = zone.ToCivil(t);
      ASSERT_EQ(reading, LibcReading(t)) << absl::ToUnixSeconds(t);
      // And the reading leads back to the instant.
      const Zone::Instants back = zone.At(reading);
      ASSERT_GE(back.count, 1) << reading;
      ASSERT_TRUE(back.at[0] == t || (back.count == 2 && back.at[1] == t)) << reading;
    }
  }
}

TEST(LocalZone, ARuleWithDaylightSavingHasTheGapsAndRepeatsOfTheZoneFileItMatches) {
  absl::TimeZone new_york;
  ASSERT_TRUE(absl::LoadTimeZone("America/New_York", &new_york));
  ScopedTz tz("EST5EDT,M3.2.0,M11.1.0");
  const Zone rule = Zone::Local();
  ASSERT_TRUE(rule.through_c_library());
  // Every minute of the two days of each change in 2023.
  for (const absl::CivilDay day : {absl::CivilDay(2023, 3, 12), absl::CivilDay(2023, 11, 5)}) {
    int skipped = 0;
    int repeated = 0;
    for (absl::CivilMinute m(day); m < absl::CivilMinute(day + 2); ++m) {
      const absl::CivilSecond c(m);
      const Zone::Instants want = Zone(new_york).At(c);
      const Zone::Instants got = rule.At(c);
      ASSERT_EQ(got.count, want.count) << c;
      for (int i = 0; i < want.count; ++i) ASSERT_EQ(got.at[i], want.at[i]) << c;
      skipped += got.count == 0;
      repeated += got.count == 2;
    }
    // An hour of the one day is skipped, or repeated.
    EXPECT_EQ(skipped + repeated, 60) << day;
  }
}

}  // namespace
}  // namespace scheduler
