#include "module/scheduler/zone.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "absl/strings/ascii.h"

namespace scheduler {

namespace {

constexpr int64_t kHourSeconds = 60 * 60;

// How far from a local time, read as UTC, its instants can lie: the C
// library reads UTC offsets of up to 24:59:59 either way, and a leap-second
// zone reads up to half a minute behind its offset.
constexpr int64_t kFarthest = 26 * kHourSeconds;

// Through the C library, the offsets in force around a local time are
// sampled this far apart: every offset in force for at least this long is
// seen. Zone files change their offsets months apart; a rule may keep its
// daylight time for less, and its two offsets are taken from its text.
constexpr int64_t kSampleEvery = kHourSeconds;

// The folder of the system's zone files, where the C library looks for a
// TZ name that is not an absolute path unless TZDIR says otherwise.
constexpr char kZoneFolder[] = "/usr/share/zoneinfo";
// The system's own zone, which the C library reads when TZ is not set.
constexpr char kSystemZone[] = "/etc/localtime";
// The zone file that the C library reads for an empty TZ.
constexpr char kEmptyTzZone[] = "Universal";

// What `localtime_r` reads at `unix_seconds`.
std::tm LocalTm(int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm;
}

absl::CivilSecond CivilOf(const std::tm& tm) {
  return absl::CivilSecond(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Whether `tm` is `c` field by field: a leap second (second 60) is no
// reading of the second after it.
bool Reads(const std::tm& tm, absl::CivilSecond c) {
  return tm.tm_year + 1900 == c.year() && tm.tm_mon + 1 == c.month() && tm.tm_mday == c.day() &&
         tm.tm_hour == c.hour() && tm.tm_min == c.minute() && tm.tm_sec == c.second();
}

int64_t AsUtc(absl::CivilSecond c) { return absl::ToUnixSeconds(absl::FromCivil(c, absl::UTCTimeZone())); }

// TZ as the C library takes it: a leading ':' dropped, and "Universal" for
// an empty TZ; nothing without TZ.
std::optional<std::string_view> TzName() {
  const char* tz = std::getenv("TZ");
  if (tz == nullptr) return std::nullopt;
  if (*tz == '\0') return kEmptyTzZone;
  return tz[0] == ':' ? tz + 1 : tz;
}

// The zone file that the C library opens for TZ; nothing when it opens none
// (TZ is ":", which reads as UTC).
std::optional<std::string> ZoneFilePath() {
  const std::optional<std::string_view> name = TzName();
  if (!name) return kSystemZone;
  if (name->empty()) return std::nullopt;
  if ((*name)[0] == '/') return std::string(*name);
  const char* dir = std::getenv("TZDIR");
  if (dir == nullptr || *dir == '\0') dir = kZoneFolder;
  return std::string(dir) + "/" + std::string(*name);
}

// Reads past a zone's name at the start of `text`, as the C library reads
// one in a rule: three or more letters, or three or more letters, digits,
// '+' and '-' between '<' and '>'.
bool SkipName(std::string_view& text) {
  size_t n = 0;
  while (n < text.size() && absl::ascii_isalpha(text[n])) ++n;
  if (n >= 3) {
    text.remove_prefix(n);
    return true;
  }
  if (text.empty() || text[0] != '<') return false;
  n = 1;
  while (n < text.size() && (absl::ascii_isalnum(text[n]) || text[n] == '+' || text[n] == '-')) ++n;
  if (n == text.size() || text[n] != '>' || n - 1 < 3) return false;
  text.remove_prefix(n + 1);
  return true;
}

// Reads a number of digits at the start of `text`, if any.
std::optional<int64_t> ReadNumber(std::string_view& text) {
  size_t n = 0;
  int64_t value = 0;
  while (n < text.size() && absl::ascii_isdigit(text[n])) {
    value = std::min<int64_t>(value * 10 + (text[n] - '0'), 1000);
    ++n;
  }
  if (n == 0) return std::nullopt;
  text.remove_prefix(n);
  return value;
}

// Reads an offset of a rule, "[+-]hh[:mm[:ss]]" west of UTC, as the C
// library does (hours up to 24, minutes and seconds up to 59): seconds east,
// or nothing when there are no hours.
std::optional<int64_t> ReadOffset(std::string_view& text) {
  int64_t sign = -1;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    sign = text[0] == '-' ? 1 : -1;
    text.remove_prefix(1);
  }
  const std::optional<int64_t> hours = ReadNumber(text);
  if (!hours) return std::nullopt;
  int64_t seconds = std::min<int64_t>(*hours, 24) * kHourSeconds;
  for (const int64_t unit : {60, 1}) {
    if (text.size() < 2 || text[0] != ':' || !absl::ascii_isdigit(text[1])) break;
    text.remove_prefix(1);
    seconds += std::min<int64_t>(*ReadNumber(text), 59) * unit;
  }
  return sign * seconds;
}

// The UTC offsets, in seconds east, that a TZ read as a rule
// ("std offset [dst [offset]][,start[/time],end[/time]]") names, as the C
// library reads it: standard time, and daylight time when the rule goes on
// (an hour east of standard time unless given). A text that does not begin
// with a name and an offset reads as UTC.
absl::InlinedVector<int64_t, 2> RuleOffsets(std::string_view rule) {
  std::optional<int64_t> standard;
  if (SkipName(rule)) standard = ReadOffset(rule);
  if (!standard) return {0};
  if (rule.empty()) return {*standard};
  // A rule of changes without a daylight name keeps daylight time at UTC.
  if (!SkipName(rule)) return {*standard, 0};
  return {*standard, ReadOffset(rule).value_or(*standard + kHourSeconds)};
}

}  // namespace

Zone Zone::Local() {
  absl::TimeZone zone;
  if (const std::optional<std::string> file = ZoneFilePath(); file && absl::LoadTimeZone(*file, &zone)) {
    return Zone(zone);
  }
  return CLibrary();
}

Zone Zone::CLibrary() {
  Zone zone;
  if (const std::optional<std::string_view> tz = TzName()) zone.rule_offsets_ = RuleOffsets(*tz);
  return zone;
}

absl::CivilSecond Zone::ToCivil(absl::Time t) const {
  if (loaded_) return absl::ToCivilSecond(t, *loaded_);
  return CivilOf(LocalTm(absl::ToUnixSeconds(t)));
}

Zone::Instants Zone::At(absl::CivilSecond c) const {
  Instants instants;
  if (loaded_) {
    const absl::TimeZone::TimeInfo info = loaded_->At(c);
    switch (info.kind) {
      case absl::TimeZone::TimeInfo::UNIQUE:
        instants.push_back(info.pre);
        break;
      case absl::TimeZone::TimeInfo::REPEATED:
        instants.push_back(info.pre);
        instants.push_back(info.post);
        break;
      case absl::TimeZone::TimeInfo::SKIPPED:
        break;
    }
    return instants;
  }
  // An instant reads as `c` exactly when the offset of its reading (the
  // reading as UTC, less the instant) takes it there, so each offset in
  // force near `c` gives one candidate, which is kept when the C library
  // reads it back as `c`. The offsets are those of the readings around `c`
  // and those of TZ's rule; a reading's offset, unlike `tm_gmtoff`, holds
  // the leap seconds of a leap-second zone.
  const int64_t as_utc = AsUtc(c);
  absl::InlinedVector<int64_t, 4> offsets(rule_offsets_.begin(), rule_offsets_.end());
  for (int64_t t = as_utc - kFarthest; t <= as_utc + kFarthest; t += kSampleEvery) {
    const int64_t offset = AsUtc(CivilOf(LocalTm(t))) - t;
    if (std::find(offsets.begin(), offsets.end(), offset) == offsets.end()) offsets.push_back(offset);
  }
  for (const int64_t offset : offsets) {
    if (Reads(LocalTm(as_utc - offset), c)) instants.push_back(absl::FromUnixSeconds(as_utc - offset));
  }
  std::sort(instants.begin(), instants.end());
  return instants;
}

}  // namespace scheduler
