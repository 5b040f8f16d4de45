/*
 * Tests the client's YAML settings end to end. SerializeConfig writes a Config as block-style text
 * that ParseConfig must read back to an equal value. ParseConfig's handling of unknown, missing,
 * null, mistyped and repeated keys is checked down to exact position messages. AskConsole is fed
 * canned answers and its prompt output is compared, and Load is checked to parse an existing file
 * or, only when the path is absent, ask on the console and write the answers to a new owner-only
 * file.
 */
#include "app/client/config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/process.h"

namespace config {
namespace {

using ::testing::HasSubstr;

// kUpToPort is the start of kPrompts: the exact output when AskConsole fails at the port answer
// and so never writes the token prompt.
constexpr char kUpToPort[] = "请输入客户端名称: 请输入服务端地址: 请输入服务端端口: ";
constexpr char kPrompts[] = "请输入客户端名称: 请输入服务端地址: 请输入服务端端口: 请输入服务端Token: ";

// Builds the Config that the four console answers produce, with every other field left at its
// default, so tests can compare whole structs.
Config Answers(std::string name, std::string addr, int64_t port, std::string token) {
  Config conf;
  conf.Name = std::move(name);
  // Server is aggregate-initialised in member order: address, port, token.
  conf.Server = {std::move(addr), port, std::move(token)};
  return conf;
}

// A fresh folder below the test's temporary folder.
std::string Slurp(const std::string& path) {
  // Reads the whole file into one string so the file Load wrote can be compared byte for byte with
  // SerializeConfig's text.
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Truncates and rewrites the file; the stream is closed when out leaves scope, so the text is on
// disk before Load opens the path.
void Spit(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
}

// The expected text fixes the key order, the four-space indent, empty strings written as "" and
// zero numbers written bare, including a zero version as 0.
TEST(SerializeConfig, WritesEveryKeyInBlockStyleWithFourSpaces) {
  absl::StatusOr<std::string> text = SerializeConfig(Answers("worker-1", "127.0.0.1", 8080, "s3cret"));
  ASSERT_TRUE(text.ok()) << text.status();
  EXPECT_EQ(*text,
            "version: 0\n"
            "name: worker-1\n"
            "server:\n"
            "    addr: 127.0.0.1\n"
            "    port: 8080\n"
            "    token: s3cret\n"
            "proxy:\n"
            "    api: \"\"\n"
            "    app: \"\"\n"
            "    grpc: \"\"\n"
            "threads:\n"
            "    new_rank: 0\n"
            "    old_rank: 0\n"
            "    grab_list: 0\n"
            "    regular_task: 0\n"
            "    dynamic_reply: 0\n"
            "    small_activity: 0\n"
            "    big_activity: 0\n"
            "    collection_holder_rank: 0\n"
            "    collection_owner: 0\n"
            "    dan_mu: 0\n"
            "    space_dynamic: 0\n");
}

// The version loop uses a fraction, a value with no exact binary form, a negative and a huge
// exponent, so the double must be written in a form that parses back to an equal value.
TEST(SerializeConfig, RoundTripsEveryField) {
  Config conf = Answers("名字", "tasks.example.net", 443, "tok");
  conf.Version = 1.25;
  conf.Proxy = {"https://api.example.net", "https://app.example.net", "grpc.example.net:443"};
  // Eleven distinct thread counts, one per key, so two keys swapped on write or read would show as
  // an inequality.
  conf.Threads = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  for (double version : {1.25, 0.1, -3.0, 1e100}) {
    conf.Version = version;
    absl::StatusOr<std::string> text = SerializeConfig(conf);
    ASSERT_TRUE(text.ok()) << text.status();
    absl::StatusOr<Config> back = ParseConfig(*text);
    ASSERT_TRUE(back.ok()) << back.status() << "\n" << *text;
    EXPECT_EQ(*back, conf) << *text;
  }
}

// quoted says whether the name must be written in double quotes: text a YAML reader would take as
// a number, boolean, null, timestamp, merge key or empty value needs them, while plain words,
// dotted numbers and non-ASCII text stay bare.
TEST(SerializeConfig, QuotesTextThatWouldReadAsAnotherType) {
  struct Case {
    std::string value;
    bool quoted;
  };
  const std::vector<Case> cases = {
      {"123", true},        {"-7", true},   {"true", true},    {"False", true},    {"yes", true},     {"No", true},
      {"on", true},         {"OFF", true},  {"y", true},       {"null", true},     {"~", true},       {"", true},
      {"1e3", true},        {"1.5", true},  {".5", true},      {".inf", true},     {"-.Inf", true},   {".NaN", true},
      {"0x10", true},       {"0o17", true}, {"0b101", true},   {"1_000", true},    {"012", true},     {"12:30", true},
      {"2001-12-14", true}, {"<<", true},   {"worker", false}, {"1.2.3.4", false}, {"abc123", false}, {"truex", false},
      {"名字", false},      {"v1", false},
  };
  for (const Case& c : cases) {
    Config conf = Answers(c.value, "h", 1, "t");
    absl::StatusOr<std::string> text = SerializeConfig(conf);
    ASSERT_TRUE(text.ok()) << text.status();
    // The newlines on both sides anchor the match to the whole name line, so a bare value cannot
    // match as the prefix of a longer one.
    const std::string line = c.quoted ? "\nname: \"" + c.value + "\"\n" : "\nname: " + c.value + "\n";
    EXPECT_THAT(*text, HasSubstr(line)) << "value " << c.value;
    absl::StatusOr<Config> back = ParseConfig(*text);
    ASSERT_TRUE(back.ok()) << back.status();
    // The parse must give back exactly the original text, so quoting may neither add nor drop
    // characters.
    EXPECT_EQ(back->Name, c.value);
  }
}

// Tokens holding YAML indicators, comment marks, leading or trailing spaces, a newline, a tab or a
// backslash must survive a write and a read unchanged; only the round trip is checked, not the
// escaping chosen.
TEST(SerializeConfig, RoundTripsTextWithYamlSyntax) {
  for (const std::string value :
       {"a: b", "#x", "x #y", "- x", "-", "'q'", "\"dq\"", " lead", "trail ", "x\ny", "[a]", "{a}",
        "&a",   "*a", "!a",   "|",   ">", "%x",  "@x",     "`x",    "a,b",    "?",    "\t",  "\\"}) {
    absl::StatusOr<std::string> text = SerializeConfig(Answers("n", "h", 1, value));
    ASSERT_TRUE(text.ok()) << text.status();
    absl::StatusOr<Config> back = ParseConfig(*text);
    ASSERT_TRUE(back.ok()) << back.status() << "\n" << *text;
    EXPECT_EQ(back->Server.Token, value) << *text;
  }
}

// Unknown keys are skipped at the top level and inside server, even when their value is a
// sequence; threads keys match only by exact spelling, so regular_rank sets nothing.
TEST(ParseConfig, IgnoresUnknownKeysAndLeavesMissingOnesZero) {
  absl::StatusOr<Config> conf = ParseConfig(
      "name: w\n"
      "colour: blue\n"
      "server:\n"
      "  addr: 10.0.0.1\n"
      "  port: 9000\n"
      "  token: t\n"
      "  extra: [1, 2]\n"
      "threads:\n"
      "  regular_rank: 7\n"
      "  grab_list: 2\n");
  ASSERT_TRUE(conf.ok()) << conf.status();
  Config want = Answers("w", "10.0.0.1", 9000, "t");
  want.Threads.GrabList = 2;  // regular_rank is not the key of RegularTask
  EXPECT_EQ(*conf, want);
}

// Empty text, a comment-only document, a null document, keys without values, null scalars and an
// empty flow mapping all give a default Config rather than an error.
TEST(ParseConfig, NullAndEmptyValuesLeaveFieldsZero) {
  for (const std::string text : {"", "\n", "# nothing\n", "~\n", "name:\nserver: ~\nthreads:\n",
                                 "name: ~\nserver:\n    port: null\nproxy: {}\n"}) {
    absl::StatusOr<Config> conf = ParseConfig(text);
    ASSERT_TRUE(conf.ok()) << conf.status() << " for " << text;
    EXPECT_EQ(*conf, Config{}) << text;
  }
}

// String fields take the scalar's text as written, so 123, true and 1.5 stay text instead of being
// refused as numbers or booleans.
TEST(ParseConfig, AcceptsAnyScalarAsText) {
  absl::StatusOr<Config> conf = ParseConfig("name: 123\nserver:\n    addr: true\n    token: 1.5\n");
  ASSERT_TRUE(conf.ok()) << conf.status();
  EXPECT_EQ(conf->Name, "123");
  EXPECT_EQ(conf->Server.Addr, "true");
  EXPECT_EQ(conf->Server.Token, "1.5");
}

// mentions is the key path the message must contain. A quoted "8080", a float and a value past the
// int64 range all fail for port, so integer fields take only plain integer scalars. An empty
// mentions covers syntax errors found before any key is typed.
TEST(ParseConfig, RejectsValuesOfTheWrongType) {
  struct Case {
    std::string text;
    std::string mentions;
  };
  const std::vector<Case> cases = {
      {"server:\n    port: abc\n", "server.port"},
      {"server:\n    port: \"8080\"\n", "server.port"},
      {"server:\n    port: 80.5\n", "server.port"},
      {"server:\n    port: {a: 1}\n", "server.port"},
      {"server:\n    port: 99999999999999999999\n", "server.port"},
      {"threads:\n    dan_mu: many\n", "threads.dan_mu"},
      {"version: new\n", "version"},
      {"name: [a, b]\n", "name"},
      {"server: here\n", "server"},
      {"proxy: [x]\n", "proxy"},
      {"- a\n- b\n", "mapping"},
      {"name: [open\n", ""},
      {"name: a: b\n", ""},
      {"server:\n  addr: a\n bad: 1\n", ""},
  };
  for (const Case& c : cases) {
    absl::StatusOr<Config> conf = ParseConfig(c.text);
    ASSERT_FALSE(conf.ok()) << c.text;
    // HasSubstr with an empty needle always matches, so this check is what makes the syntax-error
    // cases require some message.
    EXPECT_FALSE(conf.status().message().empty());
    EXPECT_THAT(std::string(conf.status().message()), HasSubstr(c.mentions)) << c.text;
  }
}

// The message gives the line and column of the second occurrence, the key in quotes (a null key
// unquoted), the dotted path of the enclosing mapping with [index] for sequence items, and the
// first occurrence's line. Quote style and a !!str tag do not make keys distinct, and repeats are
// found before value types are checked.
TEST(ParseConfig, RejectsAKeyWrittenTwiceInOneMapping) {
  struct Case {
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"name: a\nname: b\n", "line 2, column 1: duplicate key \"name\", first on line 1"},
      {"name: a\n\"name\": b\n", "line 2, column 1: duplicate key \"name\", first on line 1"},
      {"'name': a\nname: b\n", "line 2, column 1: duplicate key \"name\", first on line 1"},
      // A corrected block appended at the end.
      {"name: w\nserver:\n    addr: a\nthreads:\n    dan_mu: 1\nserver:\n    addr: b\n",
       "line 6, column 1: duplicate key \"server\", first on line 2"},
      {"server:\n    addr: a\n    token: old\n    port: 1\n    token: new\n",
       "line 5, column 5: duplicate key \"token\" in server, first on line 3"},
      {"server:\n    port: 1\n    !!str port: 2\n",
       "line 3, column 5: duplicate key \"port\" in server, first on line 2"},
      {"proxy:\n    app: x\n    \"app\": y\n", "line 3, column 5: duplicate key \"app\" in proxy, first on line 2"},
      {"proxy: {api: a, api: b}\n", "line 1, column 17: duplicate key \"api\" in proxy, first on line 1"},
      {"threads:\n    dan_mu: 1\n    grab_list: 2\n    dan_mu: 3\n",
       "line 4, column 5: duplicate key \"dan_mu\" in threads, first on line 2"},
      // Keys the settings do not know, in mappings they do not know.
      {"colour: a\ncolour: b\n", "line 2, column 1: duplicate key \"colour\", first on line 1"},
      {"threads:\n    regular_rank: 1\n    regular_rank: 2\n",
       "line 3, column 5: duplicate key \"regular_rank\" in threads, first on line 2"},
      {"extra:\n    deep:\n        k: 1\n        k: 2\n",
       "line 4, column 9: duplicate key \"k\" in extra.deep, first on line 3"},
      {"extra:\n    - k: 1\n    - k: 1\n      j: 2\n      k: 3\n",
       "line 5, column 7: duplicate key \"k\" in extra[1], first on line 3"},
      {"~: 1\nnull: 2\n", "line 2, column 1: duplicate key null, first on line 1"},
      // A third spelling points back at the first; of several duplicates
      // the one written first in the file is named.
      {"name: a\nname: b\nname: c\n", "line 2, column 1: duplicate key \"name\", first on line 1"},
      {"server:\n    addr: a\n    addr: b\nname: a\nname: b\n",
       "line 3, column 5: duplicate key \"addr\" in server, first on line 2"},
      // Before the type of a value is looked at.
      {"server:\n    port: abc\n    port: 1\n", "line 3, column 5: duplicate key \"port\" in server, first on line 2"},
  };
  for (const Case& c : cases) {
    absl::StatusOr<Config> conf = ParseConfig(c.text);
    ASSERT_FALSE(conf.ok()) << c.text;
    // Exact equality: with three copies the second is reported against the first, and with repeats
    // in two mappings the one earliest in the file is the one named.
    EXPECT_EQ(conf.status().message(), c.want) << c.text;
  }
}

// Keys are compared within one mapping and case-sensitively, and an empty-string key differs from
// a null one. A mapping reached through several aliases is not taken as one mapping repeating its
// keys, and a sequence that aliases itself still parses.
TEST(ParseConfig, SameKeyInDifferentMappingsIsNoDuplicate) {
  struct Case {
    std::string text;
    std::string name;
    std::string addr;
  };
  const std::vector<Case> cases = {
      {"name: w\nserver:\n    name: x\n    addr: a\nextra:\n    name: y\n    server: z\n", "w", "a"},
      {"name: w\nName: x\nserver:\n    addr: a\n    Addr: b\n", "w", "a"},
      {"name: w\nextra:\n    - name: x\n    - name: y\n", "w", ""},
      {"\"\": 1\n~: 2\nname: w\n", "w", ""},
      // One anchored mapping reached several times, and an alias inside
      // its own anchor.
      {"base: &b {addr: x}\nmore: *b\nagain: *b\nname: w\nserver: *b\n", "w", "x"},
      {"extra: &x [*x, {a: *x}]\nname: w\n", "w", ""},
  };
  for (const Case& c : cases) {
    absl::StatusOr<Config> conf = ParseConfig(c.text);
    ASSERT_TRUE(conf.ok()) << conf.status() << " for " << c.text;
    EXPECT_EQ(conf->Name, c.name) << c.text;
    // An expected empty addr means the case gives no server mapping to read it from.
    EXPECT_EQ(conf->Server.Addr, c.addr) << c.text;
  }
}

// Answers are read by whitespace-delimited extraction, so any run of spaces, tabs or newlines
// separates them and a name cannot hold a space. prompts is checked on failure too, which shows
// each prompt is written before its answer is read.
TEST(AskConsole, ReadsWhitespaceDelimitedAnswers) {
  struct Case {
    std::string input;
    std::optional<Config> want;  // nullopt: the answers fail
    std::string prompts;         // what was written
  };
  const std::vector<Case> cases = {
      {"w1\n127.0.0.1\n8080\ntok\n", Answers("w1", "127.0.0.1", 8080, "tok"), kPrompts},
      {"\n  \tw1   127.0.0.1\n\n8080 tok", Answers("w1", "127.0.0.1", 8080, "tok"), kPrompts},
      {"+443 h -1 t", Answers("+443", "h", -1, "t"), kPrompts},
      // A two-word name shifts every later answer by one.
      {"my worker 9000 1 tok\n", Answers("my", "worker", 9000, "1"), kPrompts},
      // A port answer that is not an integer fails before the last question.
      {"my worker\n127.0.0.1\n9000\ntok\n", std::nullopt, kUpToPort},
      {"w h 80x t", std::nullopt, kUpToPort},
      {"w h 99999999999999999999 t", std::nullopt, kUpToPort},
      {"", std::nullopt, "请输入客户端名称: "},
      {"  \n ", std::nullopt, "请输入客户端名称: "},
      {"w h 80", std::nullopt, kPrompts},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.input);
    std::ostringstream out;
    absl::StatusOr<Config> conf = AskConsole(in, out);
    // For "w h 80x" the port token is 80x; it fails on the trailing x, so the output stops after
    // the third prompt. "w h 80" writes all four prompts and fails at end of input on the token.
    EXPECT_EQ(out.str(), c.prompts) << c.input;
    if (c.want) {
      ASSERT_TRUE(conf.ok()) << conf.status() << " for " << c.input;
      EXPECT_EQ(*conf, *c.want);
    } else {
      ASSERT_FALSE(conf.ok()) << c.input;
      EXPECT_FALSE(conf.status().message().empty());
    }
  }
}

// Nothing past the fourth token is consumed, so the rest of the stream is still there for the
// caller.
TEST(AskConsole, LeavesWhatFollowsTheLastAnswerUnread) {
  std::istringstream in("w h 1 t rest");
  std::ostringstream out;
  ASSERT_TRUE(AskConsole(in, out).ok());
  std::string rest;
  in >> rest;
  EXPECT_EQ(rest, "rest");
}

// With no file at the path, Load asks once, writes exactly SerializeConfig's text for the answers
// and returns the same Config.
TEST(Load, GeneratesAMissingFileFromTheAnswers) {
  testing_support::TempDir dir;
  const std::string path = dir.File("client.yaml");
  std::istringstream in("w1 127.0.0.1 8080 tok");
  std::ostringstream out;
  absl::StatusOr<Config> conf = Load(path, in, out);
  ASSERT_TRUE(conf.ok()) << conf.status();
  EXPECT_EQ(*conf, Answers("w1", "127.0.0.1", 8080, "tok"));
  EXPECT_EQ(out.str(), kPrompts);
  EXPECT_EQ(Slurp(path), *SerializeConfig(*conf));
  struct stat info;
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  // The 0777 mask keeps only the permission bits, dropping the file-type bits of st_mode.
  EXPECT_EQ(info.st_mode & 0777, 0600) << "the file holds the server token";
}

// An existing file takes precedence over the console: no prompt is written, and the answers stay
// unread. The file has no token, so Token stays empty.
TEST(Load, ReadsAnExistingFileWithoutAsking) {
  testing_support::TempDir dir;
  const std::string path = dir.File("client.yaml");
  Spit(path, "name: w\nserver:\n    addr: a\n    port: 1\n");
  std::istringstream in("x y 2 z");
  std::ostringstream out;
  absl::StatusOr<Config> conf = Load(path, in, out);
  ASSERT_TRUE(conf.ok()) << conf.status();
  EXPECT_EQ(*conf, Answers("w", "a", 1, ""));
  EXPECT_EQ(out.str(), "");
}

// Each block uses its own streams and path, one per failure path of Load.
TEST(Load, ReportsFailuresWithoutWritingAFile) {
  testing_support::TempDir dir;
  const std::string folder = dir.path();
  {  // no answers: nothing is written
    std::istringstream in("");
    std::ostringstream out;
    EXPECT_FALSE(Load(folder + "/client.yaml", in, out).ok());
    struct stat info;
    // stat failing shows that not even an empty file was created when the answers ran out.
    EXPECT_NE(stat((folder + "/client.yaml").c_str(), &info), 0);
  }
  {  // the file cannot be created
    std::istringstream in("w h 1 t");
    std::ostringstream out;
    // The parent folder does not exist, so creating the file fails, and the message must name the
    // path.
    absl::StatusOr<Config> conf = Load(folder + "/missing/client.yaml", in, out);
    ASSERT_FALSE(conf.ok());
    EXPECT_THAT(std::string(conf.status().message()), HasSubstr("missing/client.yaml"));
  }
  {  // an existing path that cannot be read is not regenerated
    const std::string path = folder + "/unreadable";
    // A directory exists at the path but cannot be read as a file; Load must report the read error
    // instead of treating the path as missing, which the empty prompt output confirms.
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    std::istringstream in("w h 1 t");
    std::ostringstream out;
    absl::StatusOr<Config> conf = Load(path, in, out);
    ASSERT_FALSE(conf.ok());
    EXPECT_EQ(out.str(), "");
    EXPECT_THAT(std::string(conf.status().message()), HasSubstr("unreadable"));
  }
  {  // a malformed file
    const std::string path = folder + "/bad.yaml";
    Spit(path, "server:\n    port: abc\n");
    std::istringstream in("w h 1 t");
    std::ostringstream out;
    // A parse error in an existing file comes back as a failed status.
    EXPECT_FALSE(Load(path, in, out).ok());
  }
}

}  // namespace
}  // namespace config
