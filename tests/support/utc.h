// Times for the tests of the engine's scheduled jobs, which the scheduler
// reads in local time: the process's time zone set to UTC, and times of one
// day given in UTC.
//
//   const bool kUtc = testing_support::SetUtc();  // at namespace scope
//   clock.Set(testing_support::UtcOnMay1st2024(10, 59, 58));
#ifndef TESTS_SUPPORT_UTC_H_
#define TESTS_SUPPORT_UTC_H_

#include <chrono>
#include <cstdlib>
#include <ctime>

namespace testing_support {

// Sets the time zone to UTC. Call it to initialize a variable at namespace
// scope, before main, while the process has no other thread: a setenv races
// with every getenv of a running thread, and earlier tests of a binary leave
// threads running.
inline bool SetUtc() {
  setenv("TZ", "UTC", 1);
  tzset();
  return true;
}

// A time of 1 May 2024, UTC.
inline std::chrono::system_clock::time_point UtcOnMay1st2024(int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 4;
  tm.tm_mday = 1;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

}  // namespace testing_support

#endif  // TESTS_SUPPORT_UTC_H_
