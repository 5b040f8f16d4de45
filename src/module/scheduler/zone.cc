#include "module/scheduler/zone.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

namespace scheduler {

namespace {

constexpr int64_t kDaySeconds = 24 * 60 * 60;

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

// The name of the zone file that TZ names, as the C library reads TZ: a
// leading ':' is dropped, and no TZ means the system's own zone.
std::string ZoneFileName() {
  const char* tz = std::getenv("TZ");
  if (tz == nullptr) return "/etc/localtime";
  return tz[0] == ':' ? tz + 1 : tz;
}

}  // namespace

Zone Zone::Local() {
  absl::TimeZone zone;
  if (absl::LoadTimeZone(ZoneFileName(), &zone)) return Zone(zone);
  return CLibrary();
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
        instants.count = 1;
        instants.at[0] = info.pre;
        break;
      case absl::TimeZone::TimeInfo::REPEATED:
        instants.count = 2;
        instants.at[0] = info.pre;
        instants.at[1] = info.post;
        break;
      case absl::TimeZone::TimeInfo::SKIPPED:
        break;
    }
    return instants;
  }
  // Each offset in force near `c` gives one candidate; it is a reading of
  // `c` when that offset is in force at the candidate itself.
  const int64_t as_utc = absl::ToUnixSeconds(absl::FromCivil(c, absl::UTCTimeZone()));
  const int64_t before = as_utc - LocalTm(as_utc - kDaySeconds).tm_gmtoff;
  const int64_t after = as_utc - LocalTm(as_utc + kDaySeconds).tm_gmtoff;
  for (const int64_t candidate : {std::min(before, after), std::max(before, after)}) {
    const absl::Time t = absl::FromUnixSeconds(candidate);
    if (instants.count > 0 && instants.at[0] == t) continue;  // one offset in force throughout
    if (CivilOf(LocalTm(candidate)) == c) instants.at[instants.count++] = t;
  }
  return instants;
}

}  // namespace scheduler
