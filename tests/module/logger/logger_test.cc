// The logger's entries, outputs, `Data` and `New`.
#include "module/logger/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "module/logger/rotate.h"
#include "module/logger/test_util.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/thread_refusals.h"

namespace logger {
namespace {

using logger_test::Exists;
using logger_test::FakeClock;
using logger_test::Gunzip;
using logger_test::Lines;
using logger_test::Mode;
using logger_test::Names;
using logger_test::ReadFile;
using logger_test::Umask;
using logger_test::WriteFile;
using nlohmann::ordered_json;
using testing_support::ScopedTz;
using testing_support::TempDir;

// Lists keys in the order they appear in the entry's text, which ordered_json keeps, so tests can
// check member order as well as content.
std::vector<std::string> Keys(const ordered_json& entry) {
  std::vector<std::string> keys;
  for (const auto& item : entry.items()) keys.push_back(item.key());
  return keys;
}

// Builds the caller value expected for a line of this source: only its last folder and file name,
// then a colon and the line.
std::string Caller(int line) { return "logger/logger_test.cc:" + std::to_string(line); }

class LoggerTest : public ::testing::Test {
 protected:
  // Parses the log file one line per entry. A file whose last line lacks its line feed is flagged,
  // and any line that is not whole JSON makes parse throw, failing the test.
  std::vector<ordered_json> Entries() const {
    std::vector<ordered_json> entries;
    std::string text = ReadFile(path_);
    EXPECT_TRUE(text.empty() || text.back() == '\n') << "lines end in a line feed";
    for (const auto& line : Lines(text)) entries.push_back(ordered_json::parse(line));
    return entries;
  }

  TempDir tmp_;
  // tmp_ must stay declared before path_, because members initialize in declaration order and
  // path_ is built from tmp_.
  std::string path_ = tmp_.File("log/client.log");
  // The tests expect this clock to read 2024-03-05T01:02:03.045 UTC until it is advanced.
  FakeClock clock_;
};

TEST_F(LoggerTest, EntryHasItsMembersInOrderWithTheirTypes) {
  ScopedTz tz("UTC");
  // As the output and caller tests below show, the first flag true keeps lines off standard
  // output, and the second true adds the caller member.
  Logger log(path_, true, true, {}, clock_.clock());
  // The caller recorded for the multi-line call below is expected to be the line the call starts
  // on.
  int line = __LINE__ + 1;
  log.Info("hello", {{"s", std::string("text")},
                     {"i", int64_t{-5}},
                     {"u", std::numeric_limits<uint64_t>::max()},
                     {"f", 1.5},
                     {"whole", 2.0},
                     {"b", true},
                     {"state", std::string("READY")}});
  std::string text = ReadFile(path_);
  // The raw text pins member order and number forms. The uint64 maximum is written as an unsigned
  // integer, 2.0 keeps its ".0" so it reads back as a float, and the entry ends in exactly one
  // line feed.
  EXPECT_EQ(text, "{\"level\":\"INFO\",\"ts\":\"2024-03-05T01:02:03.045Z\",\"caller\":\"" + Caller(line) +
                      "\",\"msg\":\"hello\",\"s\":\"text\",\"i\":-5,\"u\":18446744073709551615,"
                      "\"f\":1.5,\"whole\":2.0,\"b\":true,\"state\":\"READY\"}\n");
  auto entries = Entries();
  ASSERT_EQ(entries.size(), 1u);
  const ordered_json& e = entries[0];
  EXPECT_EQ(Keys(e),
            (std::vector<std::string>{"level", "ts", "caller", "msg", "s", "i", "u", "f", "whole", "b", "state"}));
  EXPECT_EQ(e["level"], "INFO");
  EXPECT_EQ(e["ts"], "2024-03-05T01:02:03.045Z");
  EXPECT_EQ(e["caller"], Caller(line));
  EXPECT_EQ(e["msg"], "hello");
  EXPECT_TRUE(e["s"].is_string());
  EXPECT_TRUE(e["i"].is_number_integer());
  EXPECT_EQ(e["i"].get<int64_t>(), -5);
  EXPECT_TRUE(e["u"].is_number_unsigned());
  EXPECT_EQ(e["u"].get<uint64_t>(), std::numeric_limits<uint64_t>::max());
  EXPECT_TRUE(e["f"].is_number_float());
  EXPECT_EQ(e["f"].get<double>(), 1.5);
  // The type is what matters here: a whole-number double must not turn into an integer on the way
  // out.
  EXPECT_TRUE(e["whole"].is_number_float());
  EXPECT_TRUE(e["b"].is_boolean());
  EXPECT_EQ(e["b"], true);
}

TEST_F(LoggerTest, LevelsInCapitals) {
  Logger log(path_, true, true, {}, clock_.clock());
  log.Debug("d");
  log.Info("i");
  log.Warn("w");
  log.Error("e");
  auto entries = Entries();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0]["level"], "DEBUG");
  EXPECT_EQ(entries[1]["level"], "INFO");
  EXPECT_EQ(entries[2]["level"], "WARN");
  EXPECT_EQ(entries[3]["level"], "ERROR");
  for (const auto& e : entries) {
    EXPECT_EQ(Keys(e), (std::vector<std::string>{"level", "ts", "caller", "msg"}));
  }
}

TEST_F(LoggerTest, TimeOfTheSystemClockInItsFormat) {
  Logger log(path_, true, true);
  log.Info("now");
  auto entries = Entries();
  ASSERT_EQ(entries.size(), 1u);
  std::string ts = entries[0]["ts"];
  // The system clock's value can't be known, so only the shape is checked: milliseconds, then Z
  // for UTC or a signed four-digit offset with no colon.
  EXPECT_TRUE(std::regex_match(ts, std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}(Z|[+-]\d{4}))"))) << ts;
}

TEST_F(LoggerTest, TimeIsLocalWithZoneOffset) {
  struct Case {
    const char* tz;
    const char* ts;
  };
  // POSIX TZ strings give the offset west of UTC, so CST-8 is eight hours ahead and EST5 five
  // behind. 01:02 UTC thus prints as 09:02+0800, and as 20:02-0500 on the day before. IST-5:30
  // checks a half-hour offset, and both UTC spellings print Z.
  const Case cases[] = {
      {"UTC", "2024-03-05T01:02:03.045Z"},       {"UTC0", "2024-03-05T01:02:03.045Z"},
      {"CST-8", "2024-03-05T09:02:03.045+0800"}, {"IST-5:30", "2024-03-05T06:32:03.045+0530"},
      {"EST5", "2024-03-04T20:02:03.045-0500"},
  };
  for (const Case& c : cases) {
    ScopedTz tz(c.tz);
    // A fresh folder each round keeps one entry per file, so the whole file parses as one object.
    TempDir tmp;
    Logger log(tmp.File("client.log"), true, false, {}, clock_.clock());
    log.Info("x");
    EXPECT_EQ(ordered_json::parse(ReadFile(tmp.File("client.log")))["ts"], c.ts) << c.tz;
  }
}

TEST_F(LoggerTest, ShanghaiTimeHasPlus0800) {
  // Skipped where the zone database is missing, since the named zone can only be resolved from it.
  if (!Exists("/usr/share/zoneinfo/Asia/Shanghai")) GTEST_SKIP() << "no zone data";
  ScopedTz tz("Asia/Shanghai");
  Logger log(path_, true, true, {}, clock_.clock());
  log.Info("x");
  EXPECT_EQ(Entries().at(0)["ts"], "2024-03-05T09:02:03.045+0800");
}

TEST_F(LoggerTest, CallerIsTheCallingLine) {
  Logger log(path_, true, true, {}, clock_.clock());
  const int debug_line = __LINE__ + 1;  // the line of the call below
  log.Debug("a");
  const int warn_line = __LINE__ + 1;  // the line of the call below
  log.Warn("b", Data({"k", 1}));
  const int error_line = __LINE__ + 1;  // the line of the call below
  log.Error("c");
  auto entries = Entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0]["caller"], Caller(debug_line));
  EXPECT_EQ(entries[1]["caller"], Caller(warn_line));
  EXPECT_EQ(entries[2]["caller"], Caller(error_line));
}

TEST_F(LoggerTest, NoCallerWhenTurnedOff) {
  // With the second flag false, caller is left out entirely rather than written empty.
  Logger log(path_, true, false, {}, clock_.clock());
  log.Info("m", Data({"k", "v"}));
  auto entries = Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(Keys(entries[0]), (std::vector<std::string>{"level", "ts", "msg", "k"}));
}

TEST_F(LoggerTest, InvalidUtf8IsReplaced) {
  Logger log(path_, true, true, {}, clock_.clock());
  // Puts a bad byte in the message, a bad byte at the end of a key, and a multi-byte sequence cut
  // short inside a value. Well-formed accented and CJK text must pass through unchanged.
  log.Info("bad \xff msg", {{"key\xc3", std::string("val\xe2\x82 ue")}, {"ok", std::string("é中")}});
  std::string text = ReadFile(path_);
  ASSERT_FALSE(text.empty());
  auto e = ordered_json::parse(text);  // strict: throws on invalid UTF-8
  const std::string replacement = "\xef\xbf\xbd";
  EXPECT_EQ(e["msg"], "bad " + replacement + " msg");
  std::vector<std::string> keys = Keys(e);
  // Four fixed members come before the two fields, so index 4 is the first field's key.
  ASSERT_EQ(keys.size(), 6u);
  EXPECT_EQ(keys[4], "key" + replacement);
  // For the cut value, only the presence of a replacement character and the intact prefix are
  // checked, leaving open how many replacements the broken sequence becomes.
  EXPECT_NE(e[keys[4]].get<std::string>().find(replacement), std::string::npos);
  EXPECT_EQ(e[keys[4]].get<std::string>().substr(0, 3), "val");
  EXPECT_EQ(e["ok"], "é中");
}

TEST_F(LoggerTest, TextIsEscaped) {
  // Quotes, backslashes, control characters, DEL and a closing script tag must all survive a round
  // trip. The newline must be escaped so the entry stays on one line.
  const std::string odd = "quote\" back\\slash new\nline tab\t ctrl\x01 del\x7f </script>";
  Logger log(path_, true, true, {}, clock_.clock());
  log.Info(odd, {{odd, odd}});
  std::string text = ReadFile(path_);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << "one line";
  auto e = ordered_json::parse(text);
  EXPECT_EQ(e["msg"], odd);
  EXPECT_EQ(e[odd], odd);
}

TEST_F(LoggerTest, FieldsKeepTheirOrderEvenWithRepeatedKeys) {
  Logger log(path_, true, false, {}, clock_.clock());
  // The raw text is searched, because parsing would keep only one z, and the point is that Data
  // keeps both in their order.
  log.Info("m", Data({"z", 1, "a", 2, "z", 3}));
  std::string text = ReadFile(path_);
  EXPECT_NE(text.find("\"msg\":\"m\",\"z\":1,\"a\":2,\"z\":3}"), std::string::npos) << text;
}

TEST_F(LoggerTest, FractionsStayFractions) {
  Logger log(path_, true, false, {}, clock_.clock());
  // NaN and infinities have no JSON number form, so they are expected as the strings NaN and -Inf.
  // 1e-7 and 1e21 must come back exact, and 1.0 as a float.
  log.Info("m", Data({"one", 1.0, "tiny", 1e-7, "big", 1e21, "nan", std::nan(""), "inf",
                      -std::numeric_limits<double>::infinity()}));
  auto e = Entries().at(0);
  EXPECT_TRUE(e["one"].is_number_float());
  EXPECT_EQ(e["one"].get<double>(), 1.0);
  EXPECT_EQ(e["tiny"].get<double>(), 1e-7);
  EXPECT_EQ(e["big"].get<double>(), 1e21);
  EXPECT_TRUE(e["big"].is_number_float());
  EXPECT_EQ(e["nan"], "NaN");
  EXPECT_EQ(e["inf"], "-Inf");
}

TEST_F(LoggerTest, LinesGoToStandardOutputUnlessSilenced) {
  {
    // With the first flag false, each entry is also printed, and standard output must get
    // byte-for-byte the same text as the file.
    Logger log(path_, false, true, {}, clock_.clock());
    ::testing::internal::CaptureStdout();
    log.Info("one", Data({"n", 1}));
    log.Warn("two");
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, ReadFile(path_));
    EXPECT_EQ(Lines(out).size(), 2u);
  }
  {
    TempDir tmp;
    Logger log(tmp.File("client.log"), true, true, {}, clock_.clock());
    ::testing::internal::CaptureStdout();
    log.Info("quiet");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(Lines(ReadFile(tmp.File("client.log"))).size(), 1u);
  }
}

TEST_F(LoggerTest, EntriesFromManyThreadsNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kEntries = 300;
  // Each thread's filler has its own letter and length, from 1000 to 4500 bytes. A torn or
  // interleaved write therefore shows up as a message of the wrong length or letter, and seq
  // checks that each thread's entries keep their order, in both outputs.
  Logger log(path_, false, true, {}, clock_.clock());
  ::testing::internal::CaptureStdout();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, t] {
      std::string filler(1000 + t * 500, static_cast<char>('a' + t));
      for (int i = 0; i < kEntries; ++i) {
        log.Info(filler, Data({"thread", t, "seq", i}));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::string out = ::testing::internal::GetCapturedStdout();
  for (const std::string& text : {ReadFile(path_), out}) {
    std::vector<std::string> lines = Lines(text);
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kEntries));
    // A thread's counter starts at zero the first time map's operator[] meets it.
    std::map<int, int> next;
    for (const auto& line : lines) {
      ordered_json e = ordered_json::parse(line);
      int t = e["thread"];
      ASSERT_EQ(e["msg"], std::string(1000 + t * 500, static_cast<char>('a' + t)));
      EXPECT_EQ(e["seq"].get<int>(), next[t]++);
    }
  }
}

TEST_F(LoggerTest, FailedStandardOutputIsReportedAndLoggingGoesOn) {
  ScopedTz tz("UTC");
  // Runs in a child, so that pointing standard output at /dev/full, where every write fails for
  // lack of space, leaves the test process alone. The report is matched on the child's stderr,
  // with the fake clock's timestamp. Exit code 3 marks a failed setup and fails the exit check.
  EXPECT_EXIT(
      {
        int full = ::open("/dev/full", O_WRONLY);
        if (full < 0 || ::dup2(full, STDOUT_FILENO) < 0) std::_Exit(3);
        Logger log(path_, false, true, {}, clock_.clock());
        log.Info("one");
        log.Info("two");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      "2024-03-05T01:02:03\\.045Z write error: write /dev/stdout: No space left on device");
  // The child's file writes went on despite the failing standard output, and the parent reads them
  // once the child has ended.
  auto entries = Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1]["msg"], "two");
}

TEST_F(LoggerTest, FailedFileWriteIsReportedAndStandardOutputStillGetsTheLine) {
  ScopedTz tz("UTC");
  // A plain file where the log folder should be makes every attempt to open the log fail with "Not
  // a directory", while the copy to standard output still goes through.
  WriteFile(tmp_.File("blocker"), "a file where a folder should be");
  Logger log(tmp_.File("blocker/client.log"), false, true, {}, clock_.clock());
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  log.Info("one");
  log.Info("two");
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Lines(out).size(), 2u);
  std::vector<std::string> errs = Lines(err);
  // One report per entry shows that the open is retried on each write rather than given up after
  // the first failure.
  ASSERT_EQ(errs.size(), 2u) << err;
  for (const auto& line : errs) {
    EXPECT_EQ(line.rfind("2024-03-05T01:02:03.045Z write error: error getting log file info: ", 0), 0u) << line;
    EXPECT_NE(line.find("Not a directory"), std::string::npos) << line;
  }
}

TEST_F(LoggerTest, EntryCutShortByAFullDiskLeavesNoPartOfItInTheFile) {
  ScopedTz tz("UTC");
  // The text InChild gives back is compared with the logger's error report, so the child's stderr
  // is what is checked.
  std::optional<std::string> err = logger_test::InChild([&] {
    Logger log(path_, true, false, {}, clock_.clock());
    log.Info("one");
    log.Info("two");
    // The disk fills inside the next, long entry; a short one still fits.
    if (!logger_test::LimitFileSize(ReadFile(path_).size() + 100)) std::_Exit(3);
    log.Info(std::string(200, 'x'));
    log.Info("three");
  });
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(*err, "2024-03-05T01:02:03.045Z write error: write " + path_ + ": File too large\n");
  {
    Logger log(path_, true, false, {}, clock_.clock());  // a restart once space is back
    log.Info("four");
  }
  std::vector<std::string> msgs;
  for (const ordered_json& entry : Entries()) msgs.push_back(entry["msg"]);  // every line whole JSON
  // "three" following directly on "two" shows that the partial bytes of the failed entry were
  // taken back out before the next write.
  EXPECT_EQ(msgs, (std::vector<std::string>{"one", "two", "three", "four"}));
}

TEST_F(LoggerTest, OverlongEntryIsRefusedWithItsLengthAndLoggingGoesOn) {
  ScopedTz tz("UTC");
  Rotation rotation;
  // 200 bytes is less than one entry carrying a 300-byte message, so the file must refuse that
  // entry whole.
  rotation.max_bytes = 200;
  Logger log(path_, false, false, rotation, clock_.clock());
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  log.Info(std::string(300, 'x'));
  log.Info("short");
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  std::vector<std::string> lines = Lines(out);
  ASSERT_EQ(lines.size(), 2u);
  // The reported length counts the line feed, one more than the printed line, and the entry still
  // reaches standard output even though the file refuses it.
  EXPECT_EQ(err, "2024-03-05T01:02:03.045Z write error: write length " + std::to_string(lines[0].size() + 1) +
                     " exceeds maximum file size 200\n");
  auto entries = Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["msg"], "short");
}

TEST_F(LoggerTest, FatalWritesTheEntryAndExitsWithStatus1) {
  std::string out = tmp_.File("stdout");
  // Runs in a child because Fatal ends the process. A detached thread keeps logging Debug lines up
  // to the exit, yet the FATAL entry must be the last whole line in the file and on standard
  // output.
  EXPECT_EXIT(
      {
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) std::_Exit(3);
        Logger log(path_, false, true, {}, clock_.clock());
        log.Info("before");
        std::thread busy([&log] {
          for (;;) log.Debug("busy");
        });
        busy.detach();
        log.Fatal("the end", Data({"why", "test"}));
      },
      ::testing::ExitedWithCode(1), "");
  auto entries = Entries();
  ASSERT_GE(entries.size(), 2u);
  const ordered_json& last = entries.back();
  EXPECT_EQ(last["level"], "FATAL");
  EXPECT_EQ(last["msg"], "the end");
  EXPECT_EQ(last["why"], "test");
  EXPECT_EQ(Keys(last), (std::vector<std::string>{"level", "ts", "caller", "msg", "why"}));
  // Only the prefix is checked, since the line of the Fatal call is not recorded here.
  EXPECT_EQ(last["caller"].get<std::string>().rfind("logger/logger_test.cc:", 0), 0u);
  std::vector<std::string> out_lines = Lines(ReadFile(out));
  ASSERT_FALSE(out_lines.empty());
  EXPECT_EQ(out_lines.back(), Lines(ReadFile(path_)).back()) << "standard output got it too";
}

TEST_F(LoggerTest, RotationKeepsWholeEntries) {
  Rotation rotation;
  // 400 bytes holds only a few entries, so 40 entries force several rotations. The one-second
  // advance before each entry gives every backup a distinct name.
  rotation.max_bytes = 400;
  {
    Logger log(path_, true, false, rotation, clock_.clock());
    for (int i = 0; i < 40; ++i) {
      clock_.Advance(std::chrono::seconds(1));
      log.Info("entry", Data({"i", i}));
    }
  }  // the logger's end finishes pending housekeeping
  std::vector<std::string> names = Names(tmp_.File("log"));
  ASSERT_GT(names.size(), 2u);
  std::vector<std::string> lines;
  for (const auto& name : names) {  // backups sort by time, before "client.log"
    std::string text;
    if (name == "client.log") {
      text = ReadFile(tmp_.File("log/" + name));
    } else {
      ASSERT_TRUE(std::regex_match(name, std::regex(R"(client-\d{4}-\d{2}-\d{2}T\d{2}-\d{2}-\d{2}\.\d{3}\.log\.gz)")))
          << name;
      auto plain = Gunzip(tmp_.File("log/" + name));
      ASSERT_TRUE(plain.has_value()) << name;
      text = *plain;
    }
    // No file, live or backup, may pass the limit. Read in name order, the files must give entries
    // 0 to 39 in order, with none split across two files.
    EXPECT_LE(text.size(), 400u);
    for (const auto& line : Lines(text)) lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 40u);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(ordered_json::parse(lines[i])["i"], i);
}

TEST_F(LoggerTest, HousekeepingRefusedItsThreadIsDoneByTheEntryThatAskedForIt) {
  ASSERT_EQ(::mkdir(tmp_.File("log").c_str(), 0755), 0);
  // This backup is dated 31 days back, for housekeeping to delete on its first pass.
  const std::string old = BackupName("client.log", clock_.Now() - std::chrono::hours(24 * 31));
  WriteFile(tmp_.File("log/" + old), "31 days");
  Rotation rotation;
  rotation.max_bytes = 400;
  rotation.max_backups = 3;
  // asked counts the thread requests the spawner refuses, showing that housekeeping did try for a
  // thread.
  auto asked = std::make_shared<std::atomic<int>>(0);
  concurrency::Spawner spawner(testing_support::RefuseThreads({.every = 1}, asked));  // no thread, ever
  // With every thread refused, the logger must run the pass on the entry's own thread before Info
  // returns, which the checks inside the loop rely on.
  Logger log(path_, true, false, rotation, clock_.clock(), &spawner);
  for (int i = 0; i < 40; ++i) {
    clock_.Advance(std::chrono::seconds(1));
    log.Info("entry", Data({"i", i}));
    // Once the entry is written, the pass it asked for is done.
    std::vector<std::string> names = Names(tmp_.File("log"));
    EXPECT_LE(names.size(), 4u) << "three backups and client.log";
    for (const std::string& name : names) {
      if (name == "client.log") continue;
      EXPECT_TRUE(Gunzip(tmp_.File("log/" + name)).has_value()) << name << " after entry " << i;
    }
    EXPECT_FALSE(Exists(tmp_.File("log/" + old)));
  }
  EXPECT_GE(asked->load(), 4) << "every rotation asked for a thread";
  // The files kept hold the latest entries, whole and in order.
  std::vector<int> kept;
  for (const std::string& name : Names(tmp_.File("log"))) {  // backups sort before client.log
    std::optional<std::string> text = name == "client.log" ? ReadFile(path_) : Gunzip(tmp_.File("log/" + name));
    ASSERT_TRUE(text.has_value()) << name;
    for (const auto& line : Lines(*text)) kept.push_back(ordered_json::parse(line)["i"].get<int>());
  }
  ASSERT_GT(kept.size(), 10u);
  // Only the newest entries survive, and in order. With n kept, the k-th must be 40 - n + k: for n
  // = 12 the list runs from 28 to 39.
  for (size_t k = 0; k < kept.size(); ++k) EXPECT_EQ(kept[k], 40 - static_cast<int>(kept.size() - k)) << k;
}

TEST(DataTest, PairsKeysAndTypedValues) {
  // A non-string key such as 7 becomes its text, integers become int64_t unless given as uint64_t,
  // and C strings and string_view are stored as std::string.
  Fields fields = Data({"a", 1, "b", true, "c", 2.5, "d", "text", 7, "seven", "e", uint64_t{9}, "f", std::string("s"),
                        "g", std::string_view("v")});
  ASSERT_EQ(fields.size(), 8u);
  EXPECT_EQ(fields[0].key, "a");
  EXPECT_EQ(std::get<int64_t>(fields[0].value), 1);
  EXPECT_EQ(std::get<bool>(fields[1].value), true);
  EXPECT_EQ(std::get<double>(fields[2].value), 2.5);
  EXPECT_EQ(std::get<std::string>(fields[3].value), "text");
  EXPECT_EQ(fields[4].key, "7");
  EXPECT_EQ(std::get<std::string>(fields[4].value), "seven");
  EXPECT_EQ(std::get<uint64_t>(fields[5].value), 9u);
  EXPECT_EQ(std::get<std::string>(fields[6].value), "s");
  EXPECT_EQ(std::get<std::string>(fields[7].value), "v");
  std::vector<Arg> list = {"x", 1};
  Fields from_vector = Data(list);
  ASSERT_EQ(from_vector.size(), 1u);
  EXPECT_EQ(from_vector[0].key, "x");
}

TEST(DataTest, OddListPrintsTheWarningLineAndGivesNoFields) {
  ::testing::internal::CaptureStdout();
  // An odd count, or an empty list, prints one warn line to standard output and yields no fields.
  // Its lowercase level and missing ts set it apart from logger entries, and the items appear in
  // their plain text form, space-separated in brackets.
  Fields fields = Data({"a", 1, "b"});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "{\"level\":\"warn\",\"msg\":\"Keyvalues must appear in pairs: [a 1 b]\"}\n");
  EXPECT_TRUE(fields.empty());

  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(Data({}).empty());
  EXPECT_TRUE(Data(std::vector<Arg>{true, 2.5, "x y"}).empty());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "{\"level\":\"warn\",\"msg\":\"Keyvalues must appear in pairs: []\"}\n"
            "{\"level\":\"warn\",\"msg\":\"Keyvalues must appear in pairs: [true 2.5 x y]\"}\n");

  ::testing::internal::CaptureStdout();
  // The quotes stay raw inside the bracketed list but are escaped in the JSON, so the warning
  // still parses.
  Data({"say \"hi\""});
  std::string out = ::testing::internal::GetCapturedStdout();
  auto warning = ordered_json::parse(out);
  EXPECT_EQ(Keys(warning), (std::vector<std::string>{"level", "msg"}));
  EXPECT_EQ(warning["msg"], "Keyvalues must appear in pairs: [say \"hi\"]");
}

TEST_F(LoggerTest, EntryWithAnOddDataListHasNoFields) {
  Logger log(path_, true, true, {}, clock_.clock());
  ::testing::internal::CaptureStdout();
  // The warning reaches standard output even though this logger is silenced, while the entry
  // itself is still written, only without fields.
  log.Info("meant for fields", Data({"a", 1, "b"}));
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "{\"level\":\"warn\",\"msg\":\"Keyvalues must appear in pairs: [a 1 b]\"}\n");
  auto entries = Entries();
  ASSERT_EQ(entries.size(), 1u) << "the warning is not in the file";
  EXPECT_EQ(Keys(entries[0]), (std::vector<std::string>{"level", "ts", "caller", "msg"}));
  EXPECT_EQ(entries[0]["msg"], "meant for fields");
}

// Doubles use the shortest digits that round-trip and switch to exponent form once the decimal
// exponent reaches 6 or drops below -4. So 123456 stays plain, 1e6 becomes 1e+06, 1234567 keeps
// all seven digits, 0.0001 stays plain and 0.00001 becomes 1e-05.
TEST(ArgTest, PlainTextForms) {
  EXPECT_EQ(Arg("text").Text(), "text");
  EXPECT_EQ(Arg(std::string("s")).Text(), "s");
  EXPECT_EQ(Arg(-42).Text(), "-42");
  EXPECT_EQ(Arg(std::numeric_limits<int64_t>::min()).Text(), "-9223372036854775808");
  EXPECT_EQ(Arg(std::numeric_limits<uint64_t>::max()).Text(), "18446744073709551615");
  // An unsigned char prints as a number, not as a character.
  EXPECT_EQ(Arg(static_cast<unsigned char>(200)).Text(), "200");
  EXPECT_EQ(Arg(true).Text(), "true");
  EXPECT_EQ(Arg(false).Text(), "false");
  EXPECT_EQ(Arg(2.5).Text(), "2.5");
  EXPECT_EQ(Arg(0.0).Text(), "0");
  EXPECT_EQ(Arg(3.0).Text(), "3");
  EXPECT_EQ(Arg(0.1).Text(), "0.1");
  EXPECT_EQ(Arg(123456.0).Text(), "123456");
  EXPECT_EQ(Arg(1e6).Text(), "1e+06");
  EXPECT_EQ(Arg(1234567.0).Text(), "1.234567e+06");
  EXPECT_EQ(Arg(0.0001).Text(), "0.0001");
  EXPECT_EQ(Arg(0.00001).Text(), "1e-05");
  EXPECT_EQ(Arg(-1.5).Text(), "-1.5");
  EXPECT_EQ(Arg(std::nan("")).Text(), "NaN");
  EXPECT_EQ(Arg(std::numeric_limits<double>::infinity()).Text(), "+Inf");
}

class NewTest : public ::testing::Test {
 protected:
  // Saves the working folder for TearDown to restore, because these tests change it and would
  // otherwise leave later tests inside a removed temp folder.
  void SetUp() override {
    char* cwd = ::getcwd(nullptr, 0);
    ASSERT_NE(cwd, nullptr);
    old_cwd_ = cwd;
    std::free(cwd);
  }
  void TearDown() override { ASSERT_EQ(::chdir(old_cwd_.c_str()), 0); }

  std::string old_cwd_;
};

TEST_F(NewTest, FileIsLogBelowTheWorkingFolder) {
  TempDir tmp;
  char* real = ::realpath(tmp.path().c_str(), nullptr);
  ASSERT_NE(real, nullptr);
  std::string dir = real;
  std::free(real);
  ASSERT_EQ(::chdir(dir.c_str()), 0);
  // New puts the file under log in the working folder and creates nothing until the first entry.
  auto log = New("client.log", true, true);
  ASSERT_NE(log, nullptr);
  EXPECT_FALSE(Exists(dir + "/log")) << "created by the first entry";
  const int line = __LINE__ + 1;  // the line of the call below
  log->Info("started");
  log.reset();
  std::string text = ReadFile(dir + "/log/client.log");
  auto e = ordered_json::parse(text);
  EXPECT_EQ(e["msg"], "started");
  EXPECT_EQ(e["caller"], Caller(line));
  mode_t mask = Umask();
  // The folder gets 0744 and the file 0644, each reduced by the process umask.
  EXPECT_EQ(Mode(dir + "/log"), 0744 & ~mask);
  EXPECT_EQ(Mode(dir + "/log/client.log"), 0644 & ~mask);
}

TEST_F(NewTest, UnknownWorkingFolderEndsTheProcess) {
  TempDir tmp;
  std::string gone = tmp.File("gone");
  EXPECT_EXIT(
      {
        if (::mkdir(gone.c_str(), 0755) != 0 || ::chdir(gone.c_str()) != 0 || ::rmdir(gone.c_str()) != 0) {
          std::_Exit(0);
        }
        New("client.log", false, true);
        std::_Exit(0);
      },
      [](int status) { return WIFEXITED(status) && WEXITSTATUS(status) != 0; }, "getwd: No such file or directory");
}

}  // namespace
}  // namespace logger
