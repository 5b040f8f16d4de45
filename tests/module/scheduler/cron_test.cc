/*
 * Tests the six-field cron parser and Next, which returns the first firing strictly after an
 * instant, evaluated in a given zone. The helpers At and Local read and print times through the C
 * library's local time. So each test first sets the process zone with ProcessZone or ScopedTz, and
 * ProcessZone also loads that zone for Next, keeping expectations and the code under test in one
 * zone. The cases cover syntax errors, rollovers, the two day fields, fractional seconds, zones
 * other than the process's, daylight-saving gaps and repeats, a fractional-offset rule, and
 * expressions that never fire.
 */
#include "module/scheduler/cron.h"

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "gtest/gtest.h"
#include "support/scoped_env.h"

namespace scheduler {
namespace {

// A failed load is recorded but not fatal. The zone then stays default-constructed, which in
// Abseil is UTC.
absl::TimeZone LoadZone(const char* name) {
  absl::TimeZone zone;
  EXPECT_TRUE(absl::LoadTimeZone(name, &zone)) << name;
  return zone;
}

// The process's zone, which the helpers below read times in, set for the
// life of the object, and the same zone loaded for the code under test.
class ProcessZone {
 public:
  // Declaration order matters: tz_ comes first, so TZ is set before zone_ is loaded, and it is
  // restored only after zone_ is destroyed.
  explicit ProcessZone(const char* name) : tz_(name), zone_(LoadZone(name)) {}
  const absl::TimeZone& zone() const { return zone_; }

 private:
  // Sets the TZ environment variable that mktime, localtime_r and Zone::CLibrary read.
  const testing_support::ScopedTz tz_;
  const absl::TimeZone zone_;
};

// Reads "YYYY-MM-DD HH:MM:SS" as local time, or "YYYY-MM-DD HH:MM:SS +hhmm"
// as the instant with that offset (to name either reading of a repeated hour).
TimePoint At(const std::string& text) {
  // Zeroed so the fields sscanf does not fill stay 0.
  std::tm tm{};
  char sign = 0;
  int offset = 0;
  // sscanf returns how many fields it assigned: 6 for a bare local time, and 8 when a sign and
  // offset follow. Any other count fails the expectation, but the function still returns a time.
  const int read = std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d %c%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                               &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &sign, &offset);
  EXPECT_TRUE(read == 6 || read == 8) << text;
  // struct tm counts years from 1900 and months from 0.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  std::time_t t;
  if (read == 8) {
    // The offset is read as one decimal number, so "-0500" reads as 500 and gives -(5*3600 + 0*60)
    // = -18000. Subtracting that from timegm's UTC reading of 03:00 gives 08:00 UTC.
    const int offset_seconds = (offset / 100 * 3600 + offset % 100 * 60) * (sign == '-' ? -1 : 1);
    // timegm reads tm as UTC whatever TZ is, so the offset alone decides the instant.
    t = timegm(&tm) - offset_seconds;
  } else {
    // Lets mktime decide whether daylight saving is in force. For a time in a repeated hour, the C
    // library picks one reading, which is why those cases give an offset.
    tm.tm_isdst = -1;
    t = std::mktime(&tm);
  }
  return std::chrono::system_clock::from_time_t(t);
}

// Local time of `t` in the form `like` has (with or without the offset).
std::string Local(TimePoint t, const std::string& like) {
  // Local is the inverse of At: it prints in the process zone, the same zone At reads bare times
  // in.
  const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&seconds, &tm);
  char text[64];
  // Any `like` longer than 19 characters (the length of "YYYY-MM-DD HH:MM:SS") is taken to carry
  // an offset. Then %z is added, and the whole string, offset included, is compared.
  std::strftime(text, sizeof text, like.size() > 19 ? "%Y-%m-%d %H:%M:%S %z" : "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

// The inputs include tabs and repeated spaces between fields, steps on ranges and on single
// values, and both 0 and 7 as day of week.
TEST(CronParseTest, AcceptsEveryFieldForm) {
  for (const char* expr : {
           "* * * * * *",
           "0 0 */1 * * *",
           "0-59/15 1,2,3 0-23 1-31 1-12 0-7",
           "5/10 */7 1-5,7,9-11 31 2 7",
           "  0\t0  *  * * *  ",
           "59 59 23 * 12 6",
       }) {
    // The expression is parsed a second time only to print its status when the first parse fails.
    EXPECT_TRUE(Schedule::Parse(expr).ok()) << expr << ": " << Schedule::Parse(expr).status();
  }
}

TEST(CronParseTest, RejectsMalformedExpressionsNamingTheField) {
  struct Case {
    std::string expr;
    std::string message_part;
  };
  // Messages are matched by substring. Each must quote the whole expression, and the part checks
  // the field name, its text and the specific reason.
  for (const Case& c : std::vector<Case>{
           {"", "expected 6 fields (second minute hour day-of-month month day-of-week), found 0"},
           {"* * * * *", "found 5"},
           {"* * * * * * *", "found 7"},
           {"60 * * * * *", "second field \"60\": value 60 is out of range 0-59"},
           {"* 60 * * * *", "minute field \"60\""},
           {"* * 24 * * *", "hour field \"24\""},
           {"* * * 0 * *", "day-of-month field \"0\""},
           {"* * * 32 * *", "day-of-month field \"32\""},
           {"* * * * 0 *", "month field \"0\""},
           {"* * * * 13 *", "month field \"13\""},
           {"* * * * JAN *", "month field \"JAN\": \"JAN\" is not a number"},
           {"* * * * * 8", "day-of-week field \"8\": value 8 is out of range 0-7"},
           {"* * * * * MON", "day-of-week field"},
           {"*/0 * * * * *", "second field \"*/0\": step \"0\" is not a positive number"},
           {"*/ * * * * *", "second field \"*/\": step"},
           {"*/2/3 * * * * *", "more than one step"},
           {"5-3 * * * * *", "range \"5-3\" starts after its end"},
           {"1-2-3 * * * * *", "malformed range"},
           {"1- * * * * *", "second field \"1-\""},
           {"-1 * * * * *", "second field \"-1\""},
           {"* 1,,2 * * * *", "minute field \"1,,2\": empty list element"},
           {"* 1, * * * *", "empty list element"},
           {"? * * * * *", "second field \"?\""},
           {"* * * L * *", "day-of-month field \"L\""},
       }) {
    absl::StatusOr<Schedule> parsed = Schedule::Parse(c.expr);
    ASSERT_FALSE(parsed.ok()) << c.expr;
    EXPECT_EQ(parsed.status().code(), absl::StatusCode::kInvalidArgument);
    const std::string message(parsed.status().message());
    EXPECT_NE(message.find("cron expression \"" + c.expr + "\""), std::string::npos) << message;
    EXPECT_NE(message.find(c.message_part), std::string::npos) << message;
  }
}

// `after` is read by At and `want` is printed by Local in the form `want` has. Giving either one
// an offset pins down an instant in a repeated hour.
struct NextCase {
  std::string expr;
  std::string after;
  std::string want;
};

// Reading and printing use the process zone, so the caller must have set it to the zone passed
// here.
void ExpectNext(const std::vector<NextCase>& cases, const Zone& zone) {
  for (const NextCase& c : cases) {
    SCOPED_TRACE(c.expr + " after " + c.after);
    absl::StatusOr<TimePoint> next = Next(c.expr, At(c.after), zone);
    ASSERT_TRUE(next.ok()) << next.status();
    EXPECT_EQ(Local(*next, c.want), c.want);
  }
}

TEST(CronNextTest, FindsTheFirstFiringStrictlyAfter) {
  const ProcessZone utc("UTC");
  const std::vector<NextCase> cases = {
      {"* * * * * *", "2024-05-01 10:00:00", "2024-05-01 10:00:01"},
      {"0 0 */1 * * *", "2024-05-01 10:59:59", "2024-05-01 11:00:00"},
      {"0 0 */1 * * *", "2024-05-01 11:00:01", "2024-05-01 12:00:00"},
      {"0 0 */1 * * *", "2024-05-01 11:00:00", "2024-05-01 12:00:00"},
      {"0 0 */1 * * *", "2024-05-01 23:30:00", "2024-05-02 00:00:00"},
      // Steps, ranges and lists.
      {"*/15 * * * * *", "2024-05-01 10:00:14", "2024-05-01 10:00:15"},
      {"*/15 * * * * *", "2024-05-01 10:00:45", "2024-05-01 10:01:00"},
      {"10-20/5 * * * * *", "2024-05-01 10:00:16", "2024-05-01 10:00:20"},
      {"10-20/5 * * * * *", "2024-05-01 10:00:20", "2024-05-01 10:01:10"},
      {"5/20 * * * * *", "2024-05-01 10:00:45", "2024-05-01 10:01:05"},
      {"0 0 8,12,18 * * *", "2024-05-01 12:00:00", "2024-05-01 18:00:00"},
      {"0 30 9-17 * * *", "2024-05-01 17:30:00", "2024-05-02 09:30:00"},
      {"0 0 1-3,22 * * *", "2024-05-01 03:00:00", "2024-05-01 22:00:00"},
      // Month and year rollover; months without the day are passed over.
      {"* * * * * *", "2024-12-31 23:59:59", "2025-01-01 00:00:00"},
      {"0 0 0 1 * *", "2024-01-31 12:00:00", "2024-02-01 00:00:00"},
      {"0 0 0 1 1 *", "2024-06-15 00:00:00", "2025-01-01 00:00:00"},
      {"0 0 0 31 * *", "2024-04-01 00:00:00", "2024-05-31 00:00:00"},
      {"0 0 0 29 2 *", "2024-03-01 00:00:00", "2028-02-29 00:00:00"},
      {"0 0 0 29 2 *", "2096-03-01 00:00:00", "2104-02-29 00:00:00"},
      // Days of the week (2024-05-01 is a Wednesday); 7 is Sunday too.
      {"0 0 12 * * 1", "2024-05-01 00:00:00", "2024-05-06 12:00:00"},
      {"0 0 0 * * 0", "2024-05-01 00:00:00", "2024-05-05 00:00:00"},
      {"0 0 0 * * 7", "2024-05-01 00:00:00", "2024-05-05 00:00:00"},
      {"0 0 0 * * 5-7", "2024-05-01 00:00:00", "2024-05-03 00:00:00"},
      {"0 0 0 * * 5-7", "2024-05-04 00:00:00", "2024-05-05 00:00:00"},
      {"0 0 0 * * 6/1", "2024-05-01 00:00:00", "2024-05-04 00:00:00"},
      // Both day fields restricted: either one is enough.
      {"0 0 0 15 * 1", "2024-05-01 00:00:00", "2024-05-06 00:00:00"},
      {"0 0 0 15 * 1", "2024-05-13 00:00:00", "2024-05-15 00:00:00"},
      // A day field starting with `*` is unrestricted: both must match.
      {"0 0 0 */10 * 1", "2024-05-01 00:00:00", "2024-07-01 00:00:00"},
      {"0 0 0 15 * *", "2024-05-01 00:00:00", "2024-05-15 00:00:00"},
      {"0 0 0 15 * */1", "2024-05-01 00:00:00", "2024-05-15 00:00:00"},
  };
  // ExpectNext reads and prints in UTC, matching the zone Next gets.
  ExpectNext(cases, utc.zone());
}

TEST(CronNextTest, CountsFromWholeSeconds) {
  const ProcessZone utc("UTC");
  const TimePoint eleven = At("2024-05-01 11:00:00");
  for (const auto& [after, want] : std::vector<std::pair<TimePoint, std::string>>{
           {eleven - std::chrono::milliseconds(500), "2024-05-01 11:00:00"},
           {eleven + std::chrono::milliseconds(500), "2024-05-01 12:00:00"},
       }) {
    // Both results fit dropping the fraction first. 10:59:59.5 becomes 10:59:59, whose next firing
    // is 11:00. 11:00:00.5 becomes 11:00:00, which is skipped as not strictly after.
    absl::StatusOr<TimePoint> next = Next("0 0 */1 * * *", after, utc.zone());
    ASSERT_TRUE(next.ok()) << next.status();
    EXPECT_EQ(Local(*next, want), want);
  }
}

TEST(CronNextTest, EvaluatesInTheZoneItIsGiven) {
  // 2024-05-01 00:00:00 UTC.
  const TimePoint midnight_utc = std::chrono::system_clock::from_time_t(1714521600);
  struct Case {
    const char* zone;
    // The process's own zone, which must not matter: the times are read in
    // the zone given, not by the C library's local time.
    const char* process_zone;
    std::time_t want;  // next local midnight, as seconds since the epoch
  };
  // In each row the process zone differs from the zone evaluated. Midnight UTC is 08:00 in
  // Shanghai, so the next Shanghai midnight is 16 hours later: 1714521600 + 57600 = 1714579200.
  for (const Case& c : std::vector<Case>{
           {"UTC", "Asia/Shanghai", 1714608000},  // 2024-05-02 00:00 UTC
           {"Asia/Shanghai", "UTC", 1714579200},  // 2024-05-02 00:00 +0800
           {"Asia/Shanghai", "America/New_York", 1714579200},
       }) {
    SCOPED_TRACE(std::string(c.zone) + " in a process of " + c.process_zone);
    const ProcessZone process(c.process_zone);
    // A fresh zone is loaded per row instead of taken from `process`, since the two differ.
    absl::StatusOr<TimePoint> next = Next("0 0 0 * * *", midnight_utc, LoadZone(c.zone));
    ASSERT_TRUE(next.ok()) << next.status();
    // The result is compared as epoch seconds, not through Local, because the process zone is not
    // the one evaluated.
    EXPECT_EQ(std::chrono::system_clock::to_time_t(*next), c.want);
  }
  // The zone whose present rule is its file's footer ("CST-8").
  const ProcessZone shanghai("Asia/Shanghai");
  const std::vector<NextCase> cases = {
      {"0 0 */1 * * *", "2024-05-01 10:59:59", "2024-05-01 11:00:00"},
      {"0 0 */1 * * *", "2024-05-01 11:00:00", "2024-05-01 12:00:00"},
      {"* * * * * *", "2024-12-31 23:59:59", "2025-01-01 00:00:00"},
  };
  // Here the process zone and the evaluated zone are the same, so the usual helpers can print in
  // Shanghai time.
  ExpectNext(cases, shanghai.zone());
}

TEST(CronNextTest, PassesOverDaylightSavingChanges) {
  // New York's zone file, and the same rule as a bare TZ rule, which the C
  // library applies.
  const std::vector<NextCase> cases = {
      // 2023-03-12: 02:00 EST jumps to 03:00 EDT; 02:30 does not exist.
      {"0 30 2 * * *", "2023-03-11 03:00:00 -0500", "2023-03-13 02:30:00 -0400"},
      {"* * * * * *", "2023-03-12 01:59:59 -0500", "2023-03-12 03:00:00 -0400"},
      {"0 0 */1 * * *", "2023-03-12 01:00:00 -0500", "2023-03-12 03:00:00 -0400"},
      {"0 * 2 * * *", "2023-03-11 23:00:00 -0500", "2023-03-13 02:00:00 -0400"},
      // 2023-11-05: 02:00 EDT goes back to 01:00 EST; the hour 1 repeats.
      {"* * * * * *", "2023-11-05 01:59:59 -0400", "2023-11-05 01:00:00 -0500"},
      {"0 0 */1 * * *", "2023-11-05 00:30:00 -0400", "2023-11-05 01:00:00 -0400"},
      {"0 30 1 * * *", "2023-11-05 01:30:00 -0400", "2023-11-06 01:30:00 -0500"},
      {"0 45 1 * * *", "2023-11-05 01:50:00 -0500", "2023-11-06 01:45:00 -0500"},
  };
  {
    // The skipped 02:30 on 12 March does not move to 03:30; the schedule waits for the next day.
    // In the repeated hour of 5 November, every-second schedules fire through both passes. A fixed
    // 01:30 fires only once, at the -0400 reading, and the next firing is the following day.
    SCOPED_TRACE("America/New_York");
    const ProcessZone new_york("America/New_York");
    ExpectNext(cases, new_york.zone());
  }
  {
    SCOPED_TRACE("EST5EDT,M3.2.0,M11.1.0");
    // The same rule given as POSIX TZ text rather than a zone name, so only the C library can
    // apply it.
    const testing_support::ScopedTz rule("EST5EDT,M3.2.0,M11.1.0");
    // Zone::CLibrary reads times through the C library under the TZ just set, so the same cases
    // must hold there without a loaded zone.
    ExpectNext(cases, Zone::CLibrary());
  }
}

TEST(CronNextTest, AFractionalOffsetRuleIsReadThroughTheCLibrary) {
  // POSIX rule signs are inverted, so "IST-5:30" is five and a half hours ahead of UTC with no
  // daylight saving, matching the +0530 in the cases.
  const testing_support::ScopedTz rule("IST-5:30");
  const std::vector<NextCase> cases = {
      {"0 0 */1 * * *", "2024-05-01 10:59:59 +0530", "2024-05-01 11:00:00 +0530"},
      {"0 0 0 * * *", "2024-05-01 23:59:59 +0530", "2024-05-02 00:00:00 +0530"},
  };
  ExpectNext(cases, Zone::CLibrary());
}

TEST(CronNextTest, ExpressionThatNeverFiresIsNotFound) {
  const ProcessZone utc("UTC");
  // Day 30 of February and day 31 of April parse but never exist, so Next gives NotFound. Day 99
  // fails parsing instead and gives InvalidArgument, so the code tells a malformed expression from
  // one that never fires.
  absl::StatusOr<TimePoint> next = Next("0 0 0 30 2 *", At("2024-01-01 00:00:00"), utc.zone());
  EXPECT_EQ(next.status().code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(Next("0 0 0 31 4 *", At("2024-01-01 00:00:00"), utc.zone()).status().code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(Next("0 0 0 99 * *", At("2024-01-01 00:00:00"), utc.zone()).status().code(),
            absl::StatusCode::kInvalidArgument);
}

}  // namespace
}  // namespace scheduler
