#include "module/scheduler/scheduler.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "absl/time/civil_time.h"
#include "absl/time/time.h"
#include "gtest/gtest.h"
#include "manual_clock.h"
#include "module/concurrency/spawner.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/thread_refusals.h"

namespace scheduler {
namespace {

using std::chrono::seconds;

constexpr seconds kBound(10);  // upper bound of every wait in these tests

// By arithmetic alone: the C library's own timegm counts leap seconds under
// a leap-second zone.
TimePoint Utc(int year, int month, int day, int hour, int minute, int second) {
  return absl::ToChronoTime(
      absl::FromCivil(absl::CivilSecond(year, month, day, hour, minute, second), absl::UTCTimeZone()));
}

// Counts the firings of a job and the threads they ran on; firings can be
// held at a gate until the test lets them go.
class Probe {
 public:
  std::function<void()> Job() {
    return [this] {
      std::unique_lock<std::mutex> lock(mu_);
      ++starts_;
      threads_.insert(std::this_thread::get_id());
      changed_.notify_all();
      changed_.wait_for(lock, kBound, [this] { return !held_; });
    };
  }
  void Hold() { Set(true); }
  void Release() { Set(false); }

  bool AwaitStarts(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, kBound, [&] { return starts_ >= n; });
  }
  int starts() {
    std::lock_guard<std::mutex> lock(mu_);
    return starts_;
  }
  std::set<std::thread::id> threads() {
    std::lock_guard<std::mutex> lock(mu_);
    return threads_;
  }

 private:
  void Set(bool held) {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = held;
    changed_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable changed_;
  int starts_ = 0;
  bool held_ = false;
  std::set<std::thread::id> threads_;
};

// Lets time pass until a second before `t`, where `probe`'s job does not
// fire, then until `t`, where it fires once.
void ExpectNextFiringAt(ManualClock& clock, Scheduler& scheduler, Probe& probe, TimePoint t) {
  const int starts = probe.starts();
  clock.AdvanceTo(t - seconds(1));
  ASSERT_TRUE(clock.AwaitSleeper());
  ASSERT_TRUE(scheduler.WaitIdle(kBound));
  EXPECT_EQ(probe.starts(), starts);
  clock.AdvanceTo(t);
  EXPECT_TRUE(probe.AwaitStarts(starts + 1));
  ASSERT_TRUE(clock.AwaitSleeper());
  ASSERT_TRUE(scheduler.WaitIdle(kBound));
  EXPECT_EQ(probe.starts(), starts + 1);
}

class SchedulerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    scheduler_.Stop();
    EXPECT_TRUE(spawner_.WaitIdle(kBound));
  }

  // Lets time pass until the clock reads `t`, and waits until the scheduler
  // has dealt with it.
  void MoveTo(TimePoint t) {
    clock_.AdvanceTo(t);
    ASSERT_TRUE(clock_.AwaitSleeper());
  }

  // The local zone of the schedulers that the tests make, for each test.
  const testing_support::ScopedTz utc_{"UTC"};
  concurrency::Spawner spawner_;
  ManualClock clock_{Utc(2024, 5, 1, 10, 0, 0)};
  Scheduler scheduler_{spawner_, clock_, absl::UTCTimeZone()};
};

TEST_F(SchedulerTest, HourlyJobFiresAtTheFirstFullHourAfterStart) {
  struct Case {
    TimePoint start;
    TimePoint first;
  };
  for (const Case& c : std::vector<Case>{
           {Utc(2024, 5, 1, 10, 59, 59), Utc(2024, 5, 1, 11, 0, 0)},
           {Utc(2024, 5, 1, 11, 0, 1), Utc(2024, 5, 1, 12, 0, 0)},
           {Utc(2024, 5, 1, 11, 0, 0), Utc(2024, 5, 1, 12, 0, 0)},
       }) {
    ManualClock clock(c.start);
    concurrency::Spawner spawner;
    Probe probe;
    {
      Scheduler scheduler(spawner, clock);
      ASSERT_TRUE(scheduler.AddJob("job", "0 0 */1 * * *", probe.Job()).ok());
      ASSERT_TRUE(scheduler.Start().ok());
      ASSERT_TRUE(clock.AwaitSleeper());

      ExpectNextFiringAt(clock, scheduler, probe, c.first);
      EXPECT_EQ(probe.starts(), 1);
    }
    EXPECT_TRUE(spawner.WaitIdle(kBound));
  }
}

TEST_F(SchedulerTest, ReadsTimesInTheLocalZoneAsItWasWhenMade) {
  ManualClock clock(Utc(2024, 5, 1, 10, 0, 0));  // 18:00 in Shanghai
  concurrency::Spawner spawner;
  Probe probe;
  {
    auto shanghai = std::make_unique<testing_support::ScopedTz>("Asia/Shanghai");
    Scheduler scheduler(spawner, clock);
    // TZ is UTC again after the scheduler was made: neither the first plan
    // nor the plans after each firing see it.
    shanghai.reset();
    ASSERT_TRUE(scheduler.AddJob("job", "0 0 0 * * *", probe.Job()).ok());
    ASSERT_TRUE(scheduler.Start().ok());
    ASSERT_TRUE(clock.AwaitSleeper());

    // Midnight in Shanghai, on two days.
    for (const TimePoint midnight : {Utc(2024, 5, 1, 16, 0, 0), Utc(2024, 5, 2, 16, 0, 0)}) {
      ExpectNextFiringAt(clock, scheduler, probe, midnight);
    }
  }
  EXPECT_TRUE(spawner.WaitIdle(kBound));
}

TEST_F(SchedulerTest, ATzThatAbseilCannotReadFiresAtTheLocalTimesTheCLibraryGives) {
  // Read as UTC, IST's full hours would come at UTC's, and 09:00 in New
  // York's rule at 09:00 UTC; a rule read without its daylight saving would
  // keep 14:00 UTC across the change.
  struct Case {
    const char* tz;
    const char* expr;
    TimePoint start;
    std::vector<TimePoint> firings;
  };
  for (const Case& c : std::vector<Case>{
           {"IST-5:30",
            "0 0 */1 * * *",
            Utc(2024, 5, 1, 10, 0, 0),
            {Utc(2024, 5, 1, 10, 30, 0), Utc(2024, 5, 1, 11, 30, 0)}},
           // 09:00 local, the day before and the day of each change.
           {"EST5EDT,M3.2.0,M11.1.0",
            "0 0 9 * * *",
            Utc(2023, 3, 11, 12, 0, 0),
            {Utc(2023, 3, 11, 14, 0, 0), Utc(2023, 3, 12, 13, 0, 0)}},
           {"EST5EDT,M3.2.0,M11.1.0",
            "0 0 9 * * *",
            Utc(2023, 11, 4, 12, 0, 0),
            {Utc(2023, 11, 4, 13, 0, 0), Utc(2023, 11, 5, 14, 0, 0)}},
           // Leap-second zone files, which the C library reads 27 s behind
           // their offsets: the local full hours of Kolkata, and every
           // second.
           {"right/Asia/Kolkata",
            "0 0 */1 * * *",
            Utc(2024, 5, 1, 10, 0, 0),
            {Utc(2024, 5, 1, 10, 30, 27), Utc(2024, 5, 1, 11, 30, 27)}},
           {"right/UTC",
            "* * * * * *",
            Utc(2024, 5, 1, 10, 0, 0),
            {Utc(2024, 5, 1, 10, 0, 1), Utc(2024, 5, 1, 10, 0, 2), Utc(2024, 5, 1, 10, 0, 3)}},
       }) {
    SCOPED_TRACE(c.tz);
    ManualClock clock(c.start);
    concurrency::Spawner spawner;
    Probe probe;
    {
      const testing_support::ScopedTz tz(c.tz);
      Scheduler scheduler(spawner, clock);
      ASSERT_TRUE(scheduler.AddJob("job", c.expr, probe.Job()).ok());
      ASSERT_TRUE(scheduler.Start().ok());
      ASSERT_TRUE(clock.AwaitSleeper());
      for (const TimePoint firing : c.firings) ExpectNextFiringAt(clock, scheduler, probe, firing);
      EXPECT_EQ(probe.starts(), static_cast<int>(c.firings.size()));
    }
    EXPECT_TRUE(spawner.WaitIdle(kBound));
  }
}

TEST_F(SchedulerTest, FiringsThatFindTheJobStillRunningAreDropped) {
  Probe probe;
  probe.Hold();
  ASSERT_TRUE(scheduler_.AddJob("job", "* * * * * *", probe.Job()).ok());
  ASSERT_TRUE(scheduler_.Start().ok());
  ASSERT_TRUE(clock_.AwaitSleeper());

  const TimePoint start = clock_.Now();
  MoveTo(start + seconds(1));
  ASSERT_TRUE(probe.AwaitStarts(1));
  MoveTo(start + seconds(2));
  MoveTo(start + seconds(3));
  EXPECT_EQ(scheduler_.Running(), 1u);
  EXPECT_EQ(probe.starts(), 1);

  // The dropped firings are not queued: nothing runs once the slow one ends.
  probe.Release();
  ASSERT_TRUE(scheduler_.WaitIdle(kBound));
  EXPECT_EQ(probe.starts(), 1);

  // The next firing after it ends runs again.
  MoveTo(start + seconds(4));
  EXPECT_TRUE(probe.AwaitStarts(2));
}

TEST_F(SchedulerTest, JobsRunSideBySideEachOnAThreadOfItsOwn) {
  // Two jobs at the same moment that only finish once both have started.
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  std::set<std::thread::id> threads;
  bool both_met = true;
  auto job = [&] {
    std::unique_lock<std::mutex> lock(mu);
    threads.insert(std::this_thread::get_id());
    ++started;
    cv.notify_all();
    if (!cv.wait_for(lock, kBound, [&] { return started >= 2; })) both_met = false;
  };
  ASSERT_TRUE(scheduler_.AddJob("job", "0 0 */1 * * *", job).ok());
  ASSERT_TRUE(scheduler_.AddJob("job", "0 0 */1 * * *", job).ok());
  Probe every_second;
  ASSERT_TRUE(scheduler_.AddJob("job", "* * * * * *", every_second.Job()).ok());
  ASSERT_TRUE(scheduler_.Start().ok());
  ASSERT_TRUE(clock_.AwaitSleeper());

  MoveTo(Utc(2024, 5, 1, 11, 0, 0));
  ASSERT_TRUE(scheduler_.WaitIdle(kBound));
  EXPECT_TRUE(both_met);
  EXPECT_EQ(started, 2);
  EXPECT_EQ(threads.size(), 2u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
  EXPECT_EQ(every_second.starts(), 1);
  EXPECT_EQ(every_second.threads().count(std::this_thread::get_id()), 0u);
}

TEST_F(SchedulerTest, LateWakeFiresOnceWithoutMakingUpMissedFirings) {
  Probe probe;
  ASSERT_TRUE(scheduler_.AddJob("job", "* * * * * *", probe.Job()).ok());
  ASSERT_TRUE(scheduler_.Start().ok());
  ASSERT_TRUE(clock_.AwaitSleeper());

  const TimePoint start = clock_.Now();
  MoveTo(start + seconds(10));
  ASSERT_TRUE(probe.AwaitStarts(1));
  ASSERT_TRUE(scheduler_.WaitIdle(kBound));
  EXPECT_EQ(probe.starts(), 1);

  MoveTo(start + seconds(11));
  EXPECT_TRUE(probe.AwaitStarts(2));
  ASSERT_TRUE(scheduler_.WaitIdle(kBound));
  EXPECT_EQ(probe.starts(), 2);

  // The same when the job's own thread, which times it now, wakes late.
  MoveTo(start + seconds(21));
  ASSERT_TRUE(probe.AwaitStarts(3));
  ASSERT_TRUE(scheduler_.WaitIdle(kBound));
  EXPECT_EQ(probe.starts(), 3);

  MoveTo(start + seconds(22));
  EXPECT_TRUE(probe.AwaitStarts(4));
  ASSERT_TRUE(scheduler_.WaitIdle(kBound));
  EXPECT_EQ(probe.starts(), 4);
}

TEST_F(SchedulerTest, AfterTheClockIsSetBackJobsFireFromTheNewTime) {
  Probe every_second;
  Probe hourly;
  ASSERT_TRUE(scheduler_.AddJob("job", "* * * * * *", every_second.Job()).ok());
  ASSERT_TRUE(scheduler_.AddJob("job", "0 0 */1 * * *", hourly.Job()).ok());
  ASSERT_TRUE(scheduler_.Start().ok());
  ASSERT_TRUE(clock_.AwaitSleeper());

  MoveTo(Utc(2024, 5, 1, 10, 0, 1));
  ASSERT_TRUE(every_second.AwaitStarts(1));
  ASSERT_TRUE(scheduler_.WaitIdle(kBound));

  // An hour back: the reading a second after the step fires nothing, the
  // next second does, and the full hour after the new time comes round
  // again.
  clock_.Set(Utc(2024, 5, 1, 9, 0, 1));
  const int starts = every_second.starts();
  MoveTo(Utc(2024, 5, 1, 9, 0, 2));
  ASSERT_TRUE(scheduler_.WaitIdle(kBound));
  EXPECT_EQ(every_second.starts(), starts);
  MoveTo(Utc(2024, 5, 1, 9, 0, 3));
  EXPECT_TRUE(every_second.AwaitStarts(starts + 1));
  ASSERT_TRUE(scheduler_.WaitIdle(kBound));
  ExpectNextFiringAt(clock_, scheduler_, hourly, Utc(2024, 5, 1, 10, 0, 0));
}

TEST_F(SchedulerTest, AClockSetBackBetweenPlanningAndWaitingDoesNotStretchTheWait) {
  using std::chrono::minutes;
  Probe probe;
  // The job's thread plans its next firing from the reading that it takes
  // right after a firing: the first firing has the clock go 40 minutes back
  // right after that reading, before the wait begins.
  bool stepped = false;
  auto job = [this, &stepped, run = probe.Job()] {
    if (!stepped) clock_.StepAfterNextReading(-minutes(40));
    stepped = true;
    run();
  };
  ASSERT_TRUE(scheduler_.AddJob("job", "* * * * * *", job).ok());
  ASSERT_TRUE(scheduler_.Start().ok());
  ASSERT_TRUE(clock_.AwaitSleeper());

  // The wake a second on fires; the next firing is planned a second after
  // the reading that follows it.
  clock_.Advance(seconds(1));
  ASSERT_TRUE(probe.AwaitStarts(1));
  ASSERT_TRUE(scheduler_.WaitIdle(kBound));
  ASSERT_TRUE(clock_.AwaitSleeper());

  // A second later the planned wait is over (not 40 minutes and a second):
  // the job's thread sees the step and plans from the new time, and the job
  // fires at the next second of it.
  clock_.Advance(seconds(1));
  ASSERT_TRUE(clock_.AwaitSleeper(seconds(2))) << "the job's thread still sleeps after the planned second";
  ASSERT_TRUE(scheduler_.WaitIdle(kBound));
  EXPECT_EQ(probe.starts(), 1);
  clock_.Advance(seconds(1));
  EXPECT_TRUE(probe.AwaitStarts(2));
}

TEST(SchedulerSetBackTest, AClockSetBackThatAJobsThreadSeesPlansTheOtherJobsAnew) {
  // An every-second job and an hourly one, out of step by half a second:
  // whoever times the hourly job reads the clock at half past each second.
  // At the third whole second the every-second job's thread alone wakes
  // for its firing, and the clock goes half an hour back right after its
  // reading; its next reading, after the run, finds the step. Whoever
  // times the hourly job reads the clock only after that reading, and so
  // never finds a step itself. The hourly job, whether the loop times it
  // (it has not fired yet) or its own thread does (it fired at the first
  // second), then fires at its first full hour after the new time, not half
  // an hour later.
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    TimePoint start;
    int hourly_fired;     // in the first second
    TimePoint stepped;    // the clock after the step
    TimePoint hourly_at;  // the hourly job's next firing after it
  };
  for (const Case& c : std::vector<Case>{
           {"timed by the loop", Utc(2024, 5, 1, 10, 0, 0), 0, Utc(2024, 5, 1, 9, 30, 3), Utc(2024, 5, 1, 10, 0, 0)},
           {"timed by its thread", Utc(2024, 5, 1, 10, 59, 59), 1, Utc(2024, 5, 1, 10, 30, 2),
            Utc(2024, 5, 1, 11, 0, 0)},
       }) {
    SCOPED_TRACE(c.name);
    ManualClock clock(c.start);
    concurrency::Spawner spawner;
    Probe every_second;
    Probe hourly;
    {
      Scheduler scheduler(spawner, clock, absl::UTCTimeZone());
      ASSERT_TRUE(scheduler.AddJob("job", "* * * * * *", every_second.Job()).ok());
      ASSERT_TRUE(scheduler.AddJob("job", "0 0 */1 * * *", hourly.Job()).ok());
      ASSERT_TRUE(scheduler.Start().ok());
      ASSERT_TRUE(clock.AwaitSleeper());
      clock.Advance(seconds(1));
      ASSERT_TRUE(every_second.AwaitStarts(1));
      ASSERT_TRUE(hourly.AwaitStarts(c.hourly_fired));
      ASSERT_TRUE(scheduler.WaitIdle(kBound));
      ASSERT_TRUE(clock.AwaitSleeper());
      ASSERT_EQ(hourly.starts(), c.hourly_fired);

      // Half a second late: both read the clock, the every-second job fires
      // and next waits half a second, the hourly job's timer a whole one.
      clock.Advance(milliseconds(1500));
      ASSERT_TRUE(every_second.AwaitStarts(2));
      ASSERT_TRUE(scheduler.WaitIdle(kBound));
      ASSERT_TRUE(clock.AwaitSleeper());

      clock.StepAfterNextReading(-std::chrono::minutes(30));
      clock.Advance(milliseconds(500));
      ASSERT_TRUE(every_second.AwaitStarts(3));
      ASSERT_TRUE(scheduler.WaitIdle(kBound));
      ASSERT_TRUE(clock.AwaitSleeper());

      // A second before the hourly job's time only the every-second job
      // fires; at its time the hourly job does.
      clock.Advance(c.hourly_at - seconds(1) - c.stepped);
      ASSERT_TRUE(every_second.AwaitStarts(4));
      ASSERT_TRUE(scheduler.WaitIdle(kBound));
      ASSERT_TRUE(clock.AwaitSleeper());
      EXPECT_EQ(hourly.starts(), c.hourly_fired);
      clock.Advance(seconds(1));
      EXPECT_TRUE(hourly.AwaitStarts(c.hourly_fired + 1));
      ASSERT_TRUE(scheduler.WaitIdle(kBound));
    }
    EXPECT_TRUE(spawner.WaitIdle(kBound));
  }
}

TEST(SchedulerSetBackTest, TheJobsThreadsThatASetBackWakesFireAtTheirNewTimesNotAtTheLoopsNextReading) {
  // An hourly job timed by its own thread, and the loop's watch half a
  // second out of step with whole seconds. The clock goes back while both
  // sleep; the loop's reading that finds the step wakes the job's thread,
  // which then fires at the job's new time itself. Left asleep, it would
  // fire only when the loop's next reading finds it due, half a second
  // late.
  using std::chrono::milliseconds;
  ManualClock clock(Utc(2024, 5, 1, 10, 59, 59));
  concurrency::Spawner spawner;
  Probe hourly;
  {
    Scheduler scheduler(spawner, clock, absl::UTCTimeZone());
    ASSERT_TRUE(scheduler.AddJob("job", "0 0 */1 * * *", hourly.Job()).ok());
    ASSERT_TRUE(scheduler.Start().ok());
    ASSERT_TRUE(clock.AwaitSleeper());
    // The loop fires it at 11:00:00, which starts its thread; the thread
    // then times it, to 12:00:00.
    clock.Advance(seconds(1));
    ASSERT_TRUE(hourly.AwaitStarts(1));
    ASSERT_TRUE(scheduler.WaitIdle(kBound));
    ASSERT_TRUE(clock.AwaitSleeper());
    // The loop's watch reads the clock at 11:00:01.5, and then at half past
    // each second.
    clock.Advance(milliseconds(1500));
    ASSERT_TRUE(clock.AwaitSleeper());

    // Three seconds back; the watch's next reading, at 10:59:59.5, finds it.
    clock.Set(Utc(2024, 5, 1, 10, 59, 58) + milliseconds(500));
    clock.Advance(seconds(1));
    ASSERT_TRUE(clock.AwaitSleeper());
    ASSERT_TRUE(scheduler.WaitIdle(kBound));
    EXPECT_EQ(hourly.starts(), 1);
    clock.Advance(milliseconds(500));
    EXPECT_TRUE(hourly.AwaitStarts(2)) << "not at 11:00:00 again";
    ASSERT_TRUE(scheduler.WaitIdle(kBound));
    ASSERT_TRUE(clock.AwaitSleeper());
    ExpectNextFiringAt(clock, scheduler, hourly, Utc(2024, 5, 1, 12, 0, 0));
  }
  EXPECT_TRUE(spawner.WaitIdle(kBound));
}

TEST(SchedulerStepTest, AnHourlyJobFiresWithinASecondOfItsTimeAfterTheWallClockStepsEitherWay) {
  // The wall clock is set while everyone sleeps, which wakes no one; then
  // time passes second by second. Whoever times the hourly job (the loop
  // before its first firing, its own thread after it) must look at the
  // clock within a second, with or without an every-second job beside it
  // whose thread reads the clock each second anyway.
  using std::chrono::hours;
  struct Case {
    const char* name;
    TimePoint start;
    std::optional<TimePoint> fired_first;  // the hourly job's first firing, before the step
    TimePoint set_from;                    // time passes until the clock reads this
    TimePoint set_to;                      // then the wall clock is set to this
    TimePoint fires_at;                    // the job's next firing after the step
    TimePoint then_at;                     // and the one after that
  };
  using std::chrono::minutes;
  const TimePoint ten = Utc(2024, 5, 1, 10, 0, 0);
  const TimePoint eleven = ten + hours(1);
  const std::vector<Case> cases = {
      {"forward, timed by the loop", ten + seconds(5), std::nullopt, ten + seconds(6), eleven - seconds(2), eleven,
       eleven + hours(1)},
      {"forward, timed by its thread", ten - seconds(1), ten, ten + seconds(6), eleven - seconds(2), eleven,
       eleven + hours(1)},
      // Past two of its times: once at once, then on time.
      {"forward past its times, timed by the loop", ten + seconds(5), std::nullopt, ten + seconds(6),
       eleven + minutes(90), eleven + minutes(90) + seconds(1), eleven + hours(2)},
      {"forward past its times, timed by its thread", ten - seconds(1), ten, ten + seconds(6), eleven + minutes(90),
       eleven + minutes(90) + seconds(1), eleven + hours(2)},
      // Back: at its first time after the new reading.
      {"back, timed by the loop", ten + seconds(5), std::nullopt, ten + minutes(40), ten - seconds(2), ten, eleven},
      {"back, timed by its thread", ten - seconds(1), ten, ten + minutes(40), ten - seconds(2), ten, eleven},
  };
  for (const bool beside_every_second : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (beside_every_second ? ", beside an every-second job" : ", alone"));
      ManualClock clock(c.start);
      concurrency::Spawner spawner;
      Probe hourly;
      Probe every_second;
      {
        Scheduler scheduler(spawner, clock, absl::UTCTimeZone());
        ASSERT_TRUE(scheduler.AddJob("job", "0 0 */1 * * *", hourly.Job()).ok());
        if (beside_every_second) {
          ASSERT_TRUE(scheduler.AddJob("job", "* * * * * *", every_second.Job()).ok());
        }
        ASSERT_TRUE(scheduler.Start().ok());
        ASSERT_TRUE(clock.AwaitSleeper());
        if (c.fired_first) {
          clock.AdvanceTo(*c.fired_first);
          ASSERT_TRUE(hourly.AwaitStarts(1));
          ASSERT_TRUE(scheduler.WaitIdle(kBound));
          ASSERT_TRUE(clock.AwaitSleeper());
        }
        clock.AdvanceTo(c.set_from);
        ASSERT_TRUE(clock.AwaitSleeper());
        ASSERT_TRUE(scheduler.WaitIdle(kBound));
        const int fired = hourly.starts();
        ASSERT_EQ(fired, c.fired_first ? 1 : 0);
        const int every_second_fired = every_second.starts();

        clock.Set(c.set_to);
        // Second by second, up to its time: it fires there, and only there.
        TimePoint t = c.set_to;
        do {
          t += seconds(1);
          clock.AdvanceTo(t);
          // A firing at a time that no sleep counted starts on a wake-up by
          // the reading that found it due, which the clock does not see.
          if (t >= c.fires_at) {
            ASSERT_TRUE(hourly.AwaitStarts(fired + 1));
          }
          ASSERT_TRUE(clock.AwaitSleeper());
          ASSERT_TRUE(scheduler.WaitIdle(kBound));
          ASSERT_EQ(hourly.starts(), fired + (t >= c.fires_at ? 1 : 0)) << "at " << (t - c.set_to).count();
        } while (t < c.fires_at);

        // Then on time, and nothing in between.
        clock.AdvanceTo(c.then_at - seconds(1));
        ASSERT_TRUE(clock.AwaitSleeper());
        ASSERT_TRUE(scheduler.WaitIdle(kBound));
        EXPECT_EQ(hourly.starts(), fired + 1);
        clock.AdvanceTo(c.then_at);
        EXPECT_TRUE(hourly.AwaitStarts(fired + 2));
        ASSERT_TRUE(scheduler.WaitIdle(kBound));
        EXPECT_EQ(hourly.starts(), fired + 2);
        if (beside_every_second) {
          EXPECT_GT(every_second.starts(), every_second_fired);
        }
      }
      EXPECT_TRUE(spawner.WaitIdle(kBound));
    }
  }
}

TEST_F(SchedulerTest, JobAddedWhileRunningIsScheduledAndMalformedOnesAreRefused) {
  ASSERT_TRUE(scheduler_.Start().ok());
  ASSERT_TRUE(clock_.AwaitSleeper());

  Probe refused;
  absl::Status status = scheduler_.AddJob("job", "* * * * *", refused.Job());
  EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_NE(std::string(status.message()).find("found 5"), std::string::npos) << status;

  Probe added;
  ASSERT_TRUE(scheduler_.AddJob("job", "30 * * * * *", added.Job()).ok());
  ExpectNextFiringAt(clock_, scheduler_, added, Utc(2024, 5, 1, 10, 0, 30));
  EXPECT_EQ(refused.starts(), 0);
}

TEST_F(SchedulerTest, EveryFiringOfAJobRunsOnTheSameThread) {
  const std::set<int> before = testing_support::ThreadIds();
  Probe probe;
  ASSERT_TRUE(scheduler_.AddJob("job", "* * * * * *", probe.Job()).ok());
  ASSERT_TRUE(scheduler_.Start().ok());
  ASSERT_TRUE(clock_.AwaitSleeper());

  const TimePoint start = clock_.Now();
  constexpr int kFirings = 200;
  for (int i = 1; i <= kFirings; ++i) {
    MoveTo(start + seconds(i));
    ASSERT_TRUE(probe.AwaitStarts(i));
    ASSERT_TRUE(scheduler_.WaitIdle(kBound));
  }
  EXPECT_EQ(probe.threads().size(), 1u);
  // The loop's thread and the job's thread, however many firings ran.
  EXPECT_EQ(testing_support::ThreadsStartedSince(before), 2);
}

TEST(SchedulerWakeTest, AJobsThreadWakesOnlyForItsFiringsAndTheLoopReadsTheClockOnceASecond) {
  // Once a job's thread times it, that thread wakes for the job's firings
  // alone, and the loop, which hands it no firing, wakes once a second to
  // watch the clock: ten seconds pass, half a second at a time.
  struct Case {
    const char* expr;
    TimePoint start;      // a second before the job's first firing
    size_t thread_waits;  // of the job's thread in the ten seconds
  };
  for (const Case& c : std::vector<Case>{
           {"* * * * * *", Utc(2024, 5, 1, 10, 0, 0), 10},
           {"0 0 */1 * * *", Utc(2024, 5, 1, 10, 59, 59), 0},
       }) {
    SCOPED_TRACE(c.expr);
    ManualClock clock(c.start);
    concurrency::Spawner spawner;
    Probe probe;
    {
      Scheduler scheduler(spawner, clock, absl::UTCTimeZone());
      ASSERT_TRUE(scheduler.AddJob("job", c.expr, probe.Job()).ok());
      ASSERT_TRUE(scheduler.Start().ok());
      ASSERT_TRUE(clock.AwaitSleeper());
      // The loop times the first firing, which starts the job's thread.
      clock.Advance(seconds(1));
      ASSERT_TRUE(probe.AwaitStarts(1));
      ASSERT_TRUE(scheduler.WaitIdle(kBound));
      ASSERT_TRUE(clock.AwaitSleeper());
      ASSERT_EQ(probe.threads().size(), 1u);
      const std::thread::id job_thread = *probe.threads().begin();
      const size_t waits_before = clock.Waits().size();

      constexpr int kSeconds = 10;
      for (int i = 0; i < 2 * kSeconds; ++i) {
        clock.Advance(std::chrono::milliseconds(500));
        if (i % 2 == 1 && c.thread_waits > 0) {
          ASSERT_TRUE(probe.AwaitStarts(2 + i / 2));
        }
        ASSERT_TRUE(scheduler.WaitIdle(kBound));
        ASSERT_TRUE(clock.AwaitSleeper());
      }
      EXPECT_EQ(probe.starts(), 1 + static_cast<int>(c.thread_waits));
      size_t by_job = 0;
      size_t by_others = 0;
      const std::vector<std::thread::id> waits = clock.Waits();
      for (size_t i = waits_before; i < waits.size(); ++i) ++(waits[i] == job_thread ? by_job : by_others);
      EXPECT_EQ(by_job, c.thread_waits);
      EXPECT_EQ(by_others, static_cast<size_t>(kSeconds)) << "the loop's watch";
    }
    EXPECT_TRUE(spawner.WaitIdle(kBound));
  }
}

TEST_F(SchedulerTest, NothingFiresAfterStop) {
  Probe probe;
  ASSERT_TRUE(scheduler_.AddJob("job", "* * * * * *", probe.Job()).ok());
  ASSERT_TRUE(scheduler_.Start().ok());
  ASSERT_TRUE(clock_.AwaitSleeper());
  scheduler_.Stop();  // waits for the scheduling thread to leave its loop
  EXPECT_EQ(clock_.Sleepers(), 0u);

  clock_.Advance(seconds(5));
  EXPECT_TRUE(spawner_.WaitIdle(kBound)) << "no job's thread was started";
  EXPECT_EQ(probe.starts(), 0);
}

TEST(SchedulerRefusalTest, RefusedThreadsLeaveTheLoopToAnotherStartAndDropOneFiring) {
  // The 1st thread asked for (the loop's) and the 3rd (the job's) are refused.
  concurrency::Spawner spawner(testing_support::RefuseThreads({.first = 1, .every = 2}));
  ManualClock clock(Utc(2024, 5, 1, 10, 0, 0));
  Probe probe;
  {
    Scheduler scheduler(spawner, clock, absl::UTCTimeZone());
    ASSERT_TRUE(scheduler.AddJob("job", "* * * * * *", probe.Job()).ok());
    const absl::Status refused = scheduler.Start();
    EXPECT_EQ(refused.code(), absl::StatusCode::kResourceExhausted) << refused;
    EXPECT_FALSE(clock.AwaitSleeper(std::chrono::milliseconds(20))) << "no loop runs";

    ASSERT_TRUE(scheduler.Start().ok()) << "a refused start leaves the scheduler to start again";
    ASSERT_TRUE(clock.AwaitSleeper());
    // The first firing finds no thread for its job: it is dropped, and the
    // next one tries again.
    clock.Advance(seconds(1));
    ASSERT_TRUE(clock.AwaitSleeper());
    EXPECT_EQ(scheduler.Running(), 0u);
    EXPECT_EQ(probe.starts(), 0);
    clock.Advance(seconds(1));
    EXPECT_TRUE(probe.AwaitStarts(1));
    ASSERT_TRUE(scheduler.WaitIdle(kBound));
  }
  EXPECT_TRUE(spawner.WaitIdle(kBound));
  EXPECT_EQ(probe.starts(), 1);
}

// What a job's refusal handler was told, and on which thread; the handler
// can be held at a gate until the test lets it go.
class RefusalProbe {
 public:
  struct Told {
    absl::Status refusal;
    TimePoint fired_at;
    std::thread::id thread;
  };

  Scheduler::RefusalHandler Handler() {
    return [this](const absl::Status& refusal, TimePoint fired_at) {
      std::unique_lock<std::mutex> lock(mu_);
      told_.push_back({refusal, fired_at, std::this_thread::get_id()});
      changed_.notify_all();
      if (!changed_.wait_for(lock, kBound, [this] { return !held_; })) gave_up_ = true;
    };
  }
  void Hold() { Set(true); }
  void Release() { Set(false); }

  bool AwaitTold(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, kBound, [&] { return told_.size() >= n; });
  }
  std::vector<Told> told() {
    std::lock_guard<std::mutex> lock(mu_);
    return told_;
  }
  // A held handler waited the whole bound for its release.
  bool gave_up() {
    std::lock_guard<std::mutex> lock(mu_);
    return gave_up_;
  }

 private:
  void Set(bool held) {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = held;
    changed_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Told> told_;
  bool held_ = false;
  bool gave_up_ = false;
};

// The spawner's text for a thread refused as at the thread limit.
std::string RefusalText() { return std::string("cannot start a task: ") + std::strerror(EAGAIN); }

TEST(SchedulerRefusalTest, EachFiringRefusedItsThreadIsToldToItsJobsHandlerAndTheNextFiringTriesAgain) {
  // The loop's thread is let through; the jobs' threads are refused while
  // `refusing` holds.
  std::atomic<bool> refusing{false};
  concurrency::Spawner spawner([&refusing] { return refusing ? EAGAIN : 0; });
  ManualClock clock(Utc(2024, 5, 1, 10, 59, 58));
  Probe every_second;
  Probe hourly;
  Probe unheard;  // a job without a handler
  RefusalProbe every_second_told;
  RefusalProbe hourly_told;
  {
    Scheduler scheduler(spawner, clock, absl::UTCTimeZone());
    ASSERT_TRUE(scheduler.AddJob("job", "* * * * * *", every_second.Job(), every_second_told.Handler()).ok());
    ASSERT_TRUE(scheduler.AddJob("job", "0 0 */1 * * *", hourly.Job(), hourly_told.Handler()).ok());
    ASSERT_TRUE(scheduler.AddJob("job", "* * * * * *", unheard.Job()).ok());
    ASSERT_TRUE(scheduler.Start().ok());
    ASSERT_TRUE(clock.AwaitSleeper());
    refusing = true;

    for (int second : {59, 60}) {
      clock.AdvanceTo(Utc(2024, 5, 1, 10, 59, second));
      ASSERT_TRUE(clock.AwaitSleeper());
    }
    EXPECT_EQ(scheduler.Running(), 0u);
    EXPECT_EQ(every_second.starts() + hourly.starts() + unheard.starts(), 0);
    // Each job hears of its own refused firings, once each, with the
    // spawner's error and the time it fired at.
    std::vector<RefusalProbe::Told> told = every_second_told.told();
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[0].fired_at, Utc(2024, 5, 1, 10, 59, 59));
    EXPECT_EQ(told[1].fired_at, Utc(2024, 5, 1, 11, 0, 0));
    std::vector<RefusalProbe::Told> hourly_refused = hourly_told.told();
    ASSERT_EQ(hourly_refused.size(), 1u);
    EXPECT_EQ(hourly_refused[0].fired_at, Utc(2024, 5, 1, 11, 0, 0));
    told.push_back(hourly_refused[0]);
    for (const RefusalProbe::Told& t : told) {
      EXPECT_EQ(t.refusal.code(), absl::StatusCode::kResourceExhausted) << t.refusal;
      EXPECT_EQ(t.refusal.message(), RefusalText());
      // On the loop's thread, one and the same for every call.
      EXPECT_NE(t.thread, std::this_thread::get_id());
      EXPECT_EQ(t.thread, told[0].thread);
    }

    // Threads again: the next firing of each job runs, and no one is told.
    refusing = false;
    clock.AdvanceTo(Utc(2024, 5, 1, 11, 0, 1));
    EXPECT_TRUE(every_second.AwaitStarts(1));
    EXPECT_TRUE(unheard.AwaitStarts(1));
    ASSERT_TRUE(clock.AwaitSleeper());
    ASSERT_TRUE(scheduler.WaitIdle(kBound));
    clock.AdvanceTo(Utc(2024, 5, 1, 12, 0, 0));
    EXPECT_TRUE(hourly.AwaitStarts(1));
    ASSERT_TRUE(clock.AwaitSleeper());
    ASSERT_TRUE(scheduler.WaitIdle(kBound));
    EXPECT_EQ(every_second_told.told().size(), 2u);
    EXPECT_EQ(hourly_told.told().size(), 1u);
  }
  EXPECT_TRUE(spawner.WaitIdle(kBound));
}

TEST(SchedulerRefusalTest, AHandlerRunsOutsideTheSchedulersLockAndAJobAddedMeanwhileFiresOnTime) {
  std::atomic<bool> refusing{false};
  concurrency::Spawner spawner([&refusing] { return refusing ? EAGAIN : 0; });
  ManualClock clock(Utc(2024, 5, 1, 10, 59, 59));
  Probe hourly;
  RefusalProbe told;
  Probe added;
  {
    Scheduler scheduler(spawner, clock, absl::UTCTimeZone());
    ASSERT_TRUE(scheduler.AddJob("job", "0 0 */1 * * *", hourly.Job(), told.Handler()).ok());
    ASSERT_TRUE(scheduler.Start().ok());
    ASSERT_TRUE(clock.AwaitSleeper());
    refusing = true;

    // The handler is held (as by a slow log write) while the test uses the
    // scheduler: it answers, so the handler does not hold its lock.
    told.Hold();
    clock.AdvanceTo(Utc(2024, 5, 1, 11, 0, 0));
    ASSERT_TRUE(told.AwaitTold(1));
    refusing = false;
    ASSERT_TRUE(scheduler.AddJob("job", "* * * * * *", added.Job()).ok());
    EXPECT_EQ(scheduler.Running(), 0u);
    EXPECT_FALSE(told.gave_up()) << "AddJob waited for the handler";
    told.Release();

    // The loop looks again once the handler is over, and the added job
    // fires a second on.
    ASSERT_TRUE(clock.AwaitSleeper());
    clock.Advance(seconds(1));
    EXPECT_TRUE(added.AwaitStarts(1));
    ASSERT_TRUE(scheduler.WaitIdle(kBound));
  }
  EXPECT_TRUE(spawner.WaitIdle(kBound));
  EXPECT_FALSE(told.gave_up());
  EXPECT_EQ(hourly.starts(), 0);
}

TEST(SchedulerSilenceTest, AJobThatFindsNoNextFiringIsToldOnceAndTheOthersFireOn) {
  // "30 February" names no time: planned at the start, at a job added
  // later and again at every reading that finds the clock set back, such a
  // job never fires, and its handler hears of it once, with the reading it
  // was first planned from, on the loop's thread and outside the
  // scheduler's lock (the handler asks the scheduler for its running
  // firings).
  struct Told {
    TimePoint planned_at;
    std::thread::id thread;
  };
  std::mutex mu;
  std::vector<Told> told_at_start;
  std::vector<Told> told_when_added;
  const TimePoint start = Utc(2024, 5, 1, 10, 0, 0);
  ManualClock clock(start);
  concurrency::Spawner spawner;
  Probe never;
  Probe every_second;
  {
    Scheduler scheduler(spawner, clock, absl::UTCTimeZone());
    auto tell = [&](std::vector<Told>& told) {
      return [&](TimePoint planned_at) {
        scheduler.Running();  // takes the scheduler's lock
        std::lock_guard<std::mutex> lock(mu);
        told.push_back({planned_at, std::this_thread::get_id()});
      };
    };
    ASSERT_TRUE(scheduler.AddJob("job", "0 0 0 30 2 *", never.Job(), nullptr, tell(told_at_start)).ok());
    ASSERT_TRUE(scheduler.AddJob("job", "0 0 0 31 4 *", never.Job()).ok());  // nobody to tell
    ASSERT_TRUE(scheduler.AddJob("job", "* * * * * *", every_second.Job()).ok());
    ASSERT_TRUE(scheduler.Start().ok());
    ASSERT_TRUE(clock.AwaitSleeper());
    clock.AdvanceTo(start + seconds(2));
    ASSERT_TRUE(every_second.AwaitStarts(1));
    ASSERT_TRUE(clock.AwaitSleeper());
    ASSERT_TRUE(scheduler.AddJob("job", "0 0 0 30 2 *", never.Job(), nullptr, tell(told_when_added)).ok());
    for (int i = 3; i <= 5; ++i) {
      clock.AdvanceTo(start + seconds(i));
      ASSERT_TRUE(clock.AwaitSleeper());
      ASSERT_TRUE(scheduler.WaitIdle(kBound));
    }
    // An hour back: every job is planned again.
    clock.Set(start - std::chrono::hours(1));
    for (int i = 1; i <= 3; ++i) {
      clock.AdvanceTo(start - std::chrono::hours(1) + seconds(i));
      ASSERT_TRUE(clock.AwaitSleeper());
      ASSERT_TRUE(scheduler.WaitIdle(kBound));
    }
    EXPECT_GE(every_second.starts(), 5) << "the other jobs fire on";
  }
  EXPECT_TRUE(spawner.WaitIdle(kBound));
  EXPECT_EQ(never.starts(), 0);
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(told_at_start.size(), 1u);
  EXPECT_EQ(told_at_start[0].planned_at, start);
  ASSERT_EQ(told_when_added.size(), 1u);
  EXPECT_EQ(told_when_added[0].planned_at, start + seconds(2));
  for (const Told& told : {told_at_start[0], told_when_added[0]}) {
    EXPECT_NE(told.thread, std::this_thread::get_id());
    EXPECT_NE(told.thread, *every_second.threads().begin());
  }
}

TEST(SchedulerStopTest, AFiringHandedOverAsTheSchedulerStopsLeavesTheCount) {
  // Stop may reach the job's thread between the hand-over of a firing and
  // its start, most likely on the first firing while the thread still
  // starts; the firing is then not run, and must not be counted as running.
  ManualClock clock(Utc(2024, 5, 1, 10, 0, 0));
  concurrency::Spawner spawner;
  Probe probe;
  for (int round = 0; round < 1000; ++round) {
    const int started = probe.starts();
    {
      Scheduler scheduler(spawner, clock, absl::UTCTimeZone());
      ASSERT_TRUE(scheduler.AddJob("job", "* * * * * *", probe.Job()).ok());
      ASSERT_TRUE(scheduler.Start().ok());
      ASSERT_TRUE(clock.AwaitSleeper());
      clock.Advance(seconds(1));
      // Stop right after the hand-over: spin rather than sleep, as the
      // window is a thread's start.
      const auto give_up = std::chrono::steady_clock::now() + kBound;
      while (scheduler.Running() == 0 && probe.starts() == started && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::yield();
      }
      scheduler.Stop();
      ASSERT_TRUE(scheduler.WaitIdle(kBound)) << "round " << round;
    }
    ASSERT_TRUE(spawner.WaitIdle(kBound));
  }
}

TEST(SchedulerStopTest, NoThreadWaitsOnTheClockOnceStopReturns) {
  // The clock need only outlive the scheduler: Stop wakes the jobs' threads
  // that sleep on it and returns once they have left it.
  concurrency::Spawner spawner;
  Probe every_second;
  Probe hourly;
  for (int round = 0; round < 100; ++round) {
    auto clock = std::make_unique<ManualClock>(Utc(2024, 5, 1, 10, 59, 59));
    {
      Scheduler scheduler(spawner, *clock, absl::UTCTimeZone());
      ASSERT_TRUE(scheduler.AddJob("job", "* * * * * *", every_second.Job()).ok());
      ASSERT_TRUE(scheduler.AddJob("job", "0 0 */1 * * *", hourly.Job()).ok());
      ASSERT_TRUE(scheduler.Start().ok());
      ASSERT_TRUE(clock->AwaitSleeper());
      clock->Advance(seconds(1));
      ASSERT_TRUE(hourly.AwaitStarts(round + 1));
      ASSERT_TRUE(scheduler.WaitIdle(kBound));
      scheduler.Stop();
      EXPECT_EQ(clock->Sleepers(), 0u) << "round " << round;
    }
    clock.reset();
    ASSERT_TRUE(spawner.WaitIdle(kBound));
  }
}

// Started some 0.6 s past a whole second, a job that fired a second after
// the start, not on whole seconds, would fire 0.6 s past every second. The
// closest of three firings to its whole second leaves room for a loaded
// machine's late wake-ups.
TEST(SchedulerRealClockTest, EverySecondJobFiresAtWholeSeconds) {
  constexpr int kFirings = 3;
  concurrency::Spawner spawner;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<TimePoint> fired;
  {
    Scheduler scheduler(spawner);
    ASSERT_TRUE(scheduler
                    .AddJob("job", "* * * * * *",
                            [&] {
                              std::lock_guard<std::mutex> lock(mu);
                              fired.push_back(std::chrono::system_clock::now());
                              cv.notify_all();
                            })
                    .ok());
    const TimePoint now = std::chrono::system_clock::now();
    TimePoint at = std::chrono::floor<seconds>(now) + std::chrono::milliseconds(600);
    if (at < now) at += seconds(1);
    std::this_thread::sleep_until(at);
    const TimePoint started = std::chrono::system_clock::now();
    ASSERT_TRUE(scheduler.Start().ok());
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, seconds(kFirings + 3), [&] { return fired.size() >= kFirings; }));
    // It fires at the next whole second, not at once on start.
    EXPECT_GE(fired[0], std::chrono::ceil<seconds>(started));
    std::chrono::system_clock::duration closest = seconds(1);
    for (const TimePoint& firing : fired) closest = std::min(closest, firing - std::chrono::floor<seconds>(firing));
    EXPECT_LT(closest, std::chrono::milliseconds(500)) << "on whole seconds, not a second after the start";
  }
  EXPECT_TRUE(spawner.WaitIdle(kBound));
}

}  // namespace
}  // namespace scheduler
