// The rotating file writer and its housekeeping.
#include "module/logger/rotate.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "module/logger/test_util.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/thread_refusals.h"

namespace logger {
namespace {

using logger_test::Exists;
using logger_test::FakeClock;
using logger_test::FixedTime;
using logger_test::Gunzip;
using logger_test::Mode;
using logger_test::Names;
using logger_test::ReadFile;
using logger_test::Umask;
using logger_test::WriteFile;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::system_clock;
using testing_support::TempDir;

// Sets only max_bytes, so the other fields keep their defaults; the tests below show those keep 16
// backups.
Rotation Small(int64_t max_bytes) {
  Rotation r;
  r.max_bytes = max_bytes;
  return r;
}

TEST(BackupNameTest, InsertsUtcTimeBeforeExtension) {
  // The UTC time goes between the stem and the last extension, with dashes in place of colons. A
  // dot in a folder name is not an extension, and with no extension the time goes at the end.
  // Adding 23 hours crosses midnight to 00-02 on the 6th.
  EXPECT_EQ(BackupName("/a/b/client.log", FixedTime()), "/a/b/client-2024-03-05T01-02-03.045.log");
  EXPECT_EQ(BackupName("/a.b/client", FixedTime()), "/a.b/client-2024-03-05T01-02-03.045");
  EXPECT_EQ(BackupName("/a/x.y.txt", FixedTime() + hours(23)), "/a/x.y-2024-03-06T00-02-03.045.txt");
}

TEST(BackupNameTest, TimeReadBackFromName) {
  // A time is returned only for the prefix, then exactly this time shape with three-digit
  // milliseconds and a real calendar date, then the extension, optionally followed by .gz.
  auto t = TimeFromBackupName("client-2024-03-05T01-02-03.045.log", "client-", ".log");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(*t, FixedTime());
  auto gz = TimeFromBackupName("client-2024-03-05T01-02-03.045.log.gz", "client-", ".log");
  ASSERT_TRUE(gz.has_value());
  EXPECT_EQ(*gz, FixedTime());
  EXPECT_FALSE(TimeFromBackupName("client.log", "client-", ".log"));
  EXPECT_FALSE(TimeFromBackupName("other-2024-03-05T01-02-03.045.log", "client-", ".log"));
  EXPECT_FALSE(TimeFromBackupName("client-2024-13-05T01-02-03.045.log", "client-", ".log"));
  EXPECT_FALSE(TimeFromBackupName("client-2024-02-30T01-02-03.045.log", "client-", ".log"));
  EXPECT_FALSE(TimeFromBackupName("client-2024-03-05T01-02-03.45.log", "client-", ".log"));
  EXPECT_FALSE(TimeFromBackupName("client-2024-03-05T01:02:03.045.log", "client-", ".log"));
  EXPECT_FALSE(TimeFromBackupName("client-2024-03-05T01-02-03.045.txt", "client-", ".log"));
}

TEST(RotatingFileTest, FirstWriteCreatesFolderAndFile) {
  TempDir tmp;
  std::string dir = tmp.File("a/b/log");
  std::string path = dir + "/client.log";
  {
    RotatingFile file(path, {}, FakeClock().clock());
    // Both folder levels get 0744 and the file 0644, less the umask.
    EXPECT_FALSE(Exists(tmp.File("a"))) << "nothing is created before the first write";
    EXPECT_EQ(file.Write("one\n"), std::nullopt);
    EXPECT_EQ(file.Write("two\n"), std::nullopt);
  }
  EXPECT_EQ(ReadFile(path), "one\ntwo\n");
  mode_t mask = Umask();
  EXPECT_EQ(Mode(dir), 0744 & ~mask);
  EXPECT_EQ(Mode(tmp.File("a/b")), 0744 & ~mask);
  EXPECT_EQ(Mode(path), 0644 & ~mask);
}

TEST(RotatingFileTest, RestartAppendsAndCountsExistingSize) {
  TempDir tmp;
  std::string path = tmp.File("log/client.log");
  FakeClock clock;
  {
    RotatingFile file(path, Small(100), clock.clock());
    ASSERT_EQ(file.Write(std::string(59, 'a') + "\n"), std::nullopt);
  }
  {
    RotatingFile file(path, Small(100), clock.clock());
    // 60 + 30 = 90 bytes after the restart, which shows the existing size was counted.
    ASSERT_EQ(file.Write(std::string(29, 'b') + "\n"), std::nullopt);  // 90 bytes in all
    EXPECT_EQ(ReadFile(path), std::string(59, 'a') + "\n" + std::string(29, 'b') + "\n");
    EXPECT_EQ(Names(tmp.File("log")), std::vector<std::string>{"client.log"});
    clock.Advance(seconds(1));
    // The 20-byte line would make 110, so the old 90 bytes become a backup named from the clock at
    // rotation: one second on, 01-02-04.045.
    ASSERT_EQ(file.Write(std::string(19, 'c') + "\n"), std::nullopt);  // 110 > 100: rotate
    // Settle waits for housekeeping, so the backup's compressed form exists before it is checked.
    file.Settle();
  }
  EXPECT_EQ(ReadFile(path), std::string(19, 'c') + "\n");
  std::string backup = tmp.File("log/client-2024-03-05T01-02-04.045.log.gz");
  EXPECT_EQ(Gunzip(backup), std::string(59, 'a') + "\n" + std::string(29, 'b') + "\n");
}

TEST(RotatingFileTest, OpeningRotatesWhenExistingSizeWouldReachLimit) {
  TempDir tmp;
  std::string path = tmp.File("client.log");
  WriteFile(path, std::string(60, 'x'));
  RotatingFile file(path, Small(100), FakeClock().clock());
  // Unlike a running writer in the next test, opening rotates as soon as the existing size plus
  // the write reaches the limit.
  ASSERT_EQ(file.Write(std::string(40, 'y')), std::nullopt);  // 60 + 40 reaches 100
  file.Settle();
  EXPECT_EQ(ReadFile(path), std::string(40, 'y'));
  EXPECT_EQ(Gunzip(tmp.File("client-2024-03-05T01-02-03.045.log.gz")), std::string(60, 'x'));
}

TEST(RotatingFileTest, RotatesOnlyWhenTheLimitWouldBePassed) {
  TempDir tmp;
  std::string path = tmp.File("client.log");
  FakeClock clock;
  RotatingFile file(path, Small(100), clock.clock());
  ASSERT_EQ(file.Write(std::string(60, 'a')), std::nullopt);
  ASSERT_EQ(file.Write(std::string(40, 'b')), std::nullopt);  // exactly 100: no rotation
  file.Settle();
  EXPECT_EQ(Names(tmp.path()), std::vector<std::string>{"client.log"});
  clock.Advance(milliseconds(7));
  // 100 bytes plus one passes the limit, and the backup takes the clock advanced 7 ms: .045 + 7 =
  // .052.
  ASSERT_EQ(file.Write("c"), std::nullopt);
  file.Settle();
  EXPECT_EQ(ReadFile(path), "c");
  EXPECT_EQ(Names(tmp.path()), (std::vector<std::string>{"client-2024-03-05T01-02-03.052.log.gz", "client.log"}));
  EXPECT_EQ(Gunzip(tmp.File("client-2024-03-05T01-02-03.052.log.gz")), std::string(60, 'a') + std::string(40, 'b'));
}

TEST(RotatingFileTest, BackupNamedWithUtcTimeEvenUnderOtherZone) {
  testing_support::ScopedTz tz("Asia/Shanghai");
  TempDir tmp;
  std::string path = tmp.File("client.log");
  RotatingFile file(path, Small(10), FakeClock().clock());
  ASSERT_EQ(file.Write("0123456789"), std::nullopt);
  ASSERT_EQ(file.Write("abc"), std::nullopt);
  file.Settle();
  // Even under a +0800 zone, the name carries the UTC time 01-02-03.
  EXPECT_EQ(Names(tmp.path()), (std::vector<std::string>{"client-2024-03-05T01-02-03.045.log.gz", "client.log"}));
}

TEST(RotatingFileTest, NewFileKeepsOldPermissionsAndBackupIsCompressed) {
  TempDir tmp;
  std::string path = tmp.File("client.log");
  RotatingFile file(path, Small(1000), FakeClock().clock());
  std::string content;
  // Thirty lines of 25 or 26 bytes make 770 bytes, so the 500-byte write passes 1000 and rotates.
  for (int i = 0; i < 30; ++i) content += "line " + std::to_string(i) + " of the first file\n";
  ASSERT_EQ(file.Write(content), std::nullopt);
  // The mode is changed after the first write, so that the new file made at rotation must copy
  // 0600 from the old one.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  ASSERT_EQ(file.Write(std::string(500, 'z')), std::nullopt);
  file.Settle();
  EXPECT_EQ(Mode(path), 0600u);
  std::string gz = tmp.File("client-2024-03-05T01-02-03.045.log.gz");
  EXPECT_FALSE(Exists(tmp.File("client-2024-03-05T01-02-03.045.log")));
  EXPECT_EQ(Gunzip(gz), content);
  std::string raw = ReadFile(gz);
  ASSERT_GE(raw.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(raw[0]), 0x1f);  // gzip magic
  EXPECT_EQ(static_cast<unsigned char>(raw[1]), 0x8b);
  EXPECT_EQ(ReadFile(path), std::string(500, 'z'));
}

// With a ten-byte limit, every ten-byte write after the first rotates. Sixteen writes make sixteen
// backups, the default number kept; the seventeenth removes the oldest, the one holding the zeros.
TEST(RotatingFileTest, SeventeenthBackupRemovesTheOldest) {
  TempDir tmp;
  std::string path = tmp.File("client.log");
  FakeClock clock;
  RotatingFile file(path, Small(10), clock.clock());
  std::vector<std::string> backups;
  ASSERT_EQ(file.Write("0000000000"), std::nullopt);
  for (int i = 1; i <= 16; ++i) {
    clock.Advance(seconds(1));
    // The name is computed before the write, because the write rotates under this same clock
    // reading.
    backups.push_back(BackupName("client.log", clock.Now()) + ".gz");
    std::string line(10, static_cast<char>('a' + i));
    ASSERT_EQ(file.Write(line), std::nullopt);  // each write rotates
  }
  file.Settle();
  std::vector<std::string> expected = backups;
  expected.push_back("client.log");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Names(tmp.path()), expected);
  EXPECT_EQ(Gunzip(tmp.File(backups[0])), "0000000000");

  clock.Advance(seconds(1));
  ASSERT_EQ(file.Write("zzzzzzzzzz"), std::nullopt);  // the seventeenth backup
  file.Settle();
  std::string newest = BackupName("client.log", clock.Now()) + ".gz";
  expected.erase(std::find(expected.begin(), expected.end(), backups[0]));
  expected.push_back(newest);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Names(tmp.path()), expected);
  EXPECT_EQ(Gunzip(tmp.File(backups[1])), std::string(10, 'b'));
  EXPECT_EQ(Gunzip(tmp.File(newest)), std::string(10, 'q'));
}

// A backup present both plain and as .gz counts once. Housekeeping compresses the plain one over
// the stale .gz, so sixteen remain and none is removed.
TEST(RotatingFileTest, BackupAndItsCompressedTwinCountAsOne) {
  TempDir tmp;
  std::string path = tmp.File("client.log");
  FakeClock clock;
  // Fifteen compressed backups and one that exists both ways: sixteen in all.
  std::vector<std::string> names;
  for (int i = 0; i < 16; ++i) {
    names.push_back(BackupName("client.log", clock.Now() - hours(i + 1)));
  }
  for (int i = 0; i < 15; ++i) WriteFile(tmp.File(names[i] + ".gz"), "old");
  WriteFile(tmp.File(names[15]), "twin");
  WriteFile(tmp.File(names[15] + ".gz"), "stale");
  {
    RotatingFile file(path, {}, clock.clock());
    ASSERT_EQ(file.Write("x"), std::nullopt);  // opening wakes housekeeping
    file.Settle();
  }
  for (int i = 0; i < 15; ++i) EXPECT_TRUE(Exists(tmp.File(names[i] + ".gz"))) << names[i];
  EXPECT_FALSE(Exists(tmp.File(names[15])));
  EXPECT_EQ(Gunzip(tmp.File(names[15] + ".gz")), "twin");

  // One more distinct backup: the oldest (both of its forms) goes.
  WriteFile(tmp.File(names[15]), "twin again");
  // 1 ms before now makes this the newest backup, and it is the seventeenth distinct one.
  std::string newer = BackupName("client.log", clock.Now() - milliseconds(1));
  WriteFile(tmp.File(newer), "newer");
  {
    RotatingFile file(path, {}, clock.clock());
    ASSERT_EQ(file.Write("y"), std::nullopt);
    file.Settle();
  }
  EXPECT_FALSE(Exists(tmp.File(names[15])));
  EXPECT_FALSE(Exists(tmp.File(names[15] + ".gz")));
  EXPECT_EQ(Gunzip(tmp.File(newer + ".gz")), "newer");
  EXPECT_EQ(Names(tmp.path()).size(), 17u);  // 16 backups and client.log
}

TEST(RotatingFileTest, BackupOlderThanThirtyDaysRemovedEvenWithFewBackups) {
  // The 30-day age limit applies even with only three backups: the 31- and 40-day ones go, and the
  // 29-day one is kept but compressed.
  TempDir tmp;
  std::string path = tmp.File("client.log");
  FakeClock clock;
  std::string old31 = BackupName("client.log", clock.Now() - hours(24 * 31));
  std::string old40 = BackupName("client.log", clock.Now() - hours(24 * 40)) + ".gz";
  std::string young = BackupName("client.log", clock.Now() - hours(24 * 29));
  WriteFile(tmp.File(old31), "31 days");
  WriteFile(tmp.File(old40), "40 days");
  WriteFile(tmp.File(young), "29 days");
  RotatingFile file(path, {}, clock.clock());
  file.Settle();
  EXPECT_TRUE(Exists(tmp.File(old31))) << "housekeeping starts with the first write";
  ASSERT_EQ(file.Write("x"), std::nullopt);
  file.Settle();
  EXPECT_FALSE(Exists(tmp.File(old31)));
  EXPECT_FALSE(Exists(tmp.File(old40)));
  EXPECT_FALSE(Exists(tmp.File(young)));
  EXPECT_EQ(Gunzip(tmp.File(young + ".gz")), "29 days");
}

TEST(RotatingFileTest, UnrelatedFilesAreLeftAlone) {
  TempDir tmp;
  std::string path = tmp.File("client.log");
  FakeClock clock;
  // BackupName on "x" gives "x-" and a time 100 days back; dropping the first two characters and
  // prefixing a dash leaves a dash and that time, ready to put after any stem.
  std::string old = "-" + BackupName("x", clock.Now() - hours(24 * 100)).substr(2);
  std::vector<std::string> others = {
      "other" + old + ".log",                // another log's backup
      "client-not-a-time.log",               // not a time
      "client" + old + ".txt",               // another extension
      "client-2024-13-01T00-00-00.000.log",  // no such month
      "notes.txt",
  };
  for (const auto& name : others) WriteFile(tmp.File(name), "keep");
  // A folder with a backup's exact name must also be left alone.
  ASSERT_EQ(::mkdir((tmp.File("client" + old + ".log")).c_str(), 0755), 0);  // a folder
  RotatingFile file(path, {}, clock.clock());
  ASSERT_EQ(file.Write("x"), std::nullopt);
  file.Settle();
  for (const auto& name : others) EXPECT_EQ(ReadFile(tmp.File(name)), "keep") << name;
  EXPECT_TRUE(Exists(tmp.File("client" + old + ".log")));
}

TEST(RotatingFileTest, LineLongerThanTheLimitIsRefused) {
  TempDir tmp;
  std::string path = tmp.File("client.log");
  RotatingFile file(path, Small(10), FakeClock().clock());
  // One byte over the limit is refused before the file is even created, and the message gives both
  // numbers.
  EXPECT_EQ(file.Write("01234567890"), "write length 11 exceeds maximum file size 10");
  EXPECT_FALSE(Exists(path));
  EXPECT_EQ(file.Write("0123456789"), std::nullopt);  // exactly the limit is fine
  EXPECT_EQ(ReadFile(path), "0123456789");
}

TEST(RotatingFileTest, DefaultLimitIs64MiB) {
  struct Case {
    std::string name;
    Rotation rotation;
  };
  const std::string big(64LL * 1024 * 1024 + 1, 'x');
  for (const Case& c : std::vector<Case>{{"no limit given", {}}, {"zero", Small(0)}, {"negative", Small(-1)}}) {
    TempDir tmp;
    RotatingFile file(tmp.File("client.log"), c.rotation, FakeClock().clock());
    // Zero and negative limits fall back to the default of 64 MiB, 67108864 bytes, so one byte
    // more is refused.
    EXPECT_EQ(file.Write(big), "write length 67108865 exceeds maximum file size 67108864") << c.name;
  }
}

TEST(RotatingFileTest, FailedOpenIsReportedAndRetried) {
  TempDir tmp;
  WriteFile(tmp.File("blocker"), "a file where the folder should be");
  std::string path = tmp.File("blocker/log/client.log");
  RotatingFile file(path, {}, FakeClock().clock());
  auto err = file.Write("x\n");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(*err, "error getting log file info: stat " + path + ": Not a directory");
  ASSERT_EQ(::unlink((tmp.File("blocker")).c_str()), 0);
  // Removing the blocker lets the next write succeed, since each write retries the open.
  EXPECT_EQ(file.Write("y\n"), std::nullopt);
  EXPECT_EQ(ReadFile(path), "y\n");
}

TEST(RotatingFileTest, LineCutShortByAFullDiskIsTakenBackOut) {
  struct Line {
    std::string text;
    bool fits;  // whole, while the disk is full
  };
  struct Case {
    const char* name;
    std::string existing;  // client.log before the writer opens it
    rlim_t full_at;        // the file's size when the disk is full
    std::vector<Line> lines;
  };
  // With the size limit at 15, a fits (10 bytes), b would end at 20 and is cut, then the 4-byte
  // line ends at 14 and fits. At 10, nothing fits after a. At 5, a fails and the short line fits.
  // After the 10-byte old entry, a limit of 15 cuts a but fits the short line.
  const std::string a = "aaaaaaaaa\n", b = "bbbbbbbbb\n", shorter = "ccc\n";
  const std::string later = "when space is back\n";
  for (const Case& c : std::vector<Case>{
           {"the limit falls inside a line, and a shorter one fits after it",
            "",
            15,
            {{a, true}, {b, false}, {shorter, true}}},
           {"the limit falls at the end of a line", "", 10, {{a, true}, {b, false}, {shorter, false}}},
           {"the limit falls inside the first line of a new file", "", 5, {{a, false}, {shorter, true}}},
           {"the limit falls inside the first line appended to an existing file",
            "old entry\n",
            15,
            {{a, false}, {shorter, true}}},
       }) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string path = tmp.File("client.log");
    if (!c.existing.empty()) WriteFile(path, c.existing);
    std::string want = c.existing;
    std::string want_results;
    for (const Line& line : c.lines) {
      if (line.fits) want += line.text;
      want_results += (line.fits ? "ok" : "write " + path + ": File too large") + std::string("\n");
    }
    want += later;
    want_results += "ok\n";
    // The last line takes the file exactly to its size limit: a size that
    // counted the bytes taken back out would rotate it away.
    const Rotation rotation = Small(static_cast<int64_t>(want.size()));

    // Runs in a child so that the file size limit stays out of the test process. Each write's
    // result goes to stderr and comes back for comparison.
    std::optional<std::string> results = logger_test::InChild([&] {
      RotatingFile file(path, rotation, FakeClock().clock());
      if (!logger_test::LimitFileSize(c.full_at)) std::cerr << "cannot limit the file size\n";
      for (const Line& line : c.lines) std::cerr << file.Write(line.text).value_or("ok") << "\n";
      if (!logger_test::LimitFileSize(RLIM_INFINITY)) std::cerr << "cannot lift the limit\n";
      std::cerr << file.Write(later).value_or("ok") << "\n";
    });
    ASSERT_TRUE(results.has_value());
    EXPECT_EQ(*results, want_results);
    EXPECT_EQ(ReadFile(path), want);
    // No rotation happened, which shows that the size the writer counts leaves out the bytes it
    // took back out.
    EXPECT_EQ(Names(tmp.path()), std::vector<std::string>{"client.log"});
  }
}

TEST(RotatingFileTest, HousekeepingRefusedItsThreadRunsOnTheWritingThread) {
  TempDir tmp;
  std::string path = tmp.File("client.log");
  FakeClock clock;
  // Sixteen backups: one 31 days old, fifteen of the last hours.
  std::vector<std::string> backups = {BackupName("client.log", clock.Now() - hours(24 * 31))};
  for (int i = 15; i >= 1; --i) backups.push_back(BackupName("client.log", clock.Now() - hours(i)));
  for (const std::string& name : backups) WriteFile(tmp.File(name), name);
  auto asked = std::make_shared<std::atomic<int>>(0);
  concurrency::Spawner spawner(testing_support::RefuseThreads({.every = 1}, asked));
  RotatingFile file(path, Small(10), clock.clock(), &spawner);

  ASSERT_EQ(file.Write("0123456789"), std::nullopt);  // opening asks for a pass
  file.Settle();
  EXPECT_EQ(asked->load(), 1);
  EXPECT_TRUE(Exists(tmp.File(backups[0]))) << "no thread, and no writer has run the pass yet";
  file.HousekeepIfRefused();
  // The first pass deletes the 31-day backup and compresses the other fifteen. Two rotations then
  // make sixteen and seventeen, so the oldest remaining one goes, and asked ends at 1 + 2 = 3.
  EXPECT_FALSE(Exists(tmp.File(backups[0]))) << "older than 30 days";
  for (size_t i = 1; i < backups.size(); ++i) {
    EXPECT_FALSE(Exists(tmp.File(backups[i])));
    EXPECT_EQ(Gunzip(tmp.File(backups[i] + ".gz")), backups[i]);
  }

  // Two rotations, each refused its thread: the second makes seventeen.
  for (const char* line : {"abcdefghij", "z"}) {
    clock.Advance(seconds(1));
    // This is the content the write below rotates out, read before it happens.
    const std::string rotated = ReadFile(path);
    ASSERT_EQ(file.Write(line), std::nullopt);
    const std::string newest = BackupName("client.log", clock.Now());
    EXPECT_TRUE(Exists(tmp.File(newest)));
    file.HousekeepIfRefused();
    EXPECT_FALSE(Exists(tmp.File(newest)));
    EXPECT_EQ(Gunzip(tmp.File(newest + ".gz")), rotated);
  }
  EXPECT_EQ(asked->load(), 3);
  EXPECT_FALSE(Exists(tmp.File(backups[1] + ".gz"))) << "the oldest of seventeen goes";
  EXPECT_TRUE(Exists(tmp.File(backups[2] + ".gz")));
  EXPECT_EQ(Names(tmp.path()).size(), 17u);  // 16 backups and client.log
  EXPECT_EQ(ReadFile(path), "z");
}

TEST(RotatingFileTest, ManyRotationsUnderConcurrentWriters) {
  struct Case {
    const char* name;
    int refuse_every;  // of the housekeeping's threads; 0: the file's own spawner
  };
  for (const Case& c :
       std::vector<Case>{{"plain threads", 0}, {"every other thread refused", 2}, {"every thread refused", 1}}) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    std::string path = tmp.File("client.log");
    FakeClock clock;
    // Nine-byte lines mean eleven fill 99 bytes, so 400 lines spread over about 37 files; 1000
    // backups keeps them all, so that every line can be found.
    Rotation rotation = Small(100);
    rotation.max_backups = 1000;
    concurrency::Spawner spawner(testing_support::RefuseThreads({.every = c.refuse_every}));
    RotatingFile file(path, rotation, clock.clock(), c.refuse_every > 0 ? &spawner : nullptr);
    std::vector<std::thread> threads;
    std::atomic<int> next{0};
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 100; ++i) {
          int n = next++;
          clock.Advance(milliseconds(1));  // distinct backup names
          char line[16];
          std::snprintf(line, sizeof line, "%08d\n", n);
          ASSERT_EQ(file.Write(line), std::nullopt);
          file.HousekeepIfRefused();  // as the logger does after every line
        }
      });
    }
    for (auto& t : threads) t.join();
    file.Settle();
    // Every line is in exactly one file, whole, and every backup is
    // compressed.
    std::multiset<std::string> seen;
    for (const auto& name : Names(tmp.path())) {
      std::optional<std::string> text = name == "client.log" ? ReadFile(tmp.File(name)) : Gunzip(tmp.File(name));
      ASSERT_TRUE(text.has_value()) << name << " is not compressed";
      EXPECT_LE(text->size(), 100u);
      for (const auto& line : logger_test::Lines(*text)) seen.insert(line);
    }
    ASSERT_EQ(seen.size(), 400u);
    for (int n = 0; n < 400; ++n) {
      char line[16];
      std::snprintf(line, sizeof line, "%08d", n);
      EXPECT_EQ(seen.count(line), 1u) << line;
    }
  }
}

}  // namespace
}  // namespace logger
