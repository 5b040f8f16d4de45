/*
 * Checks how ParseAccounts turns a JSON array of account objects into records and how ReadAccounts
 * reads one from a file. Null elements are skipped, and their indexes go to a callback. Member
 * keys match regardless of letter case, and the last one in the text wins. A value of the wrong
 * type fails with "cannot decode", and text that is not JSON fails with the parser's "parse
 * error".
 */
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/client/account/account.h"

namespace account {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Only the name and the DedeUserID cookie are set, and mid defaults to empty, so Named("a") equals
// an account whose other members are all empty.
config::Account Named(std::string uname, std::string mid = "") {
  config::Account a;
  a.Uname = std::move(uname);
  a.Cookies.DedeUserID = std::move(mid);
  return a;
}

// The parse result, plus the index of each null element in the order the callback reported it.
struct Decoded {
  absl::StatusOr<std::vector<config::Account>> records;
  std::vector<int64_t> nulls;
};

Decoded Decode(const std::string& json) {
  Decoded d;
  // The callback captures `d` by reference and appends each index, so "[null, {...}, null, ...]"
  // leaves nulls == {0, 2}.
  d.records = ParseAccounts(json, [&d](int64_t index) { d.nulls.push_back(index); });
  return d;
}

TEST(ParseAccounts, FillsEveryMember) {
  Decoded d = Decode(R"([{
      "uname": "u", "Accesskey": "ak", "refresh_token": "rt", "device_id": "dev",
      "cookies": {"SESSDATA": "s", "BiliJct": "j", "DedeUserID": "42",
                  "DedeUserIDCkMd5": "md5", "Sid": "sid", "Buvid": "bv"}}])");
  ASSERT_TRUE(d.records.ok()) << d.records.status();
  // The aggregate order is uname, Accesskey, refresh_token, device_id, then the cookies SESSDATA,
  // BiliJct, DedeUserID, DedeUserIDCkMd5, Sid, Buvid, as the keys above pair with the values.
  config::Account want{"u", "ak", "rt", "dev", {"s", "j", "42", "md5", "sid", "bv"}};
  EXPECT_THAT(*d.records, ElementsAre(want));
}

TEST(ParseAccounts, AppliesTheKeyRules) {
  struct Case {
    std::string name;
    std::string json;
    config::Account want;
  };
  // The same record as in FillsEveryMember, so keys in any letter case must decode to the same
  // members.
  config::Account shouted{"u", "ak", "rt", "dev", {"s", "j", "42", "md5", "sid", "bv"}};
  config::Account cookies_b;
  cookies_b.Cookies.Sid = "b";
  config::Account skipped = Named("u");
  skipped.Cookies.Sid = "s";
  // In "punctuation counts", bili_jct and DedeUserID__ckMd5 match no member and are skipped, so
  // only letter case is ignored when keys are matched.
  const std::vector<Case> cases = {
      {"keys in any letter case",
       R"({"UNAME": "u", "accesskey": "ak", "Refresh_Token": "rt", "DEVICE_ID": "dev",
           "Cookies": {"sessdata": "s", "BILIJCT": "j", "dedeuserid": "42",
                       "dedeuseridckmd5": "md5", "SID": "sid", "buvid": "bv"}})",
       shouted},
      {"an exact duplicate: the later wins", R"({"uname": "a", "uname": "b"})", Named("b")},
      {"case variants: the last in the text wins", R"({"Accesskey": "a", "accesskey": "b", "Accesskey": "c"})",
       config::Account{"", "c", "", "", {}}},
      {"case variants, other order", R"({"accesskey": "a", "Accesskey": "b"})", config::Account{"", "b", "", "", {}}},
      {"punctuation counts", R"({"cookies": {"bili_jct": "x", "DedeUserID__ckMd5": "y"}})", {}},
      {"unknown keys of any type are skipped",
       R"({"x": {"uname": 5, "y": [1, {"z": null}, [true]]}, "n": 5, "b": false, "uname": "u",
           "cookies": {"extra": 7, "Sid": "s", "more": {"Sid": 1}}, "after": [[]]})",
       skipped},
      {"null members are empty", R"({"uname": null, "Accesskey": null, "cookies": null})", {}},
      {"a later null empties the member", R"({"uname": "a", "uname": null})", {}},
      {"a later cookies object replaces the earlier one", R"({"cookies": {"SESSDATA": "a"}, "cookies": {"Sid": "b"}})",
       cookies_b},
      {"a later null cookies empties them", R"({"cookies": {"SESSDATA": "a"}, "COOKIES": null})", {}},
      {"an empty object", "{}", {}},
  };
  for (const Case& c : cases) {
    // Each case is a single object, wrapped here so that it decodes to exactly one record.
    Decoded d = Decode("[" + c.json + "]");
    ASSERT_TRUE(d.records.ok()) << c.name << ": " << d.records.status();
    EXPECT_THAT(*d.records, ElementsAre(c.want)) << c.name;
  }
}

TEST(ParseAccounts, EmptyDocumentsAndNullElements) {
  struct Case {
    std::string json;
    std::vector<config::Account> want;
    std::vector<int64_t> nulls;
  };
  // Both "[]" and a top-level null give no records and report no nulls. Duplicate accounts are
  // both kept.
  const std::vector<Case> cases = {
      {"[]", {}, {}},
      {"null", {}, {}},
      {" \n null \n", {}, {}},
      {"[null]", {}, {0}},
      {R"([null, {"uname": "a"}, null, {"uname": "b"}])", {Named("a"), Named("b")}, {0, 2}},
      {R"([{"uname": "a"}, {"uname": "a"}])", {Named("a"), Named("a")}, {}},
  };
  for (const Case& c : cases) {
    Decoded d = Decode(c.json);
    ASSERT_TRUE(d.records.ok()) << c.json << ": " << d.records.status();
    EXPECT_EQ(*d.records, c.want) << c.json;
    EXPECT_EQ(d.nulls, c.nulls) << c.json;
  }
}

TEST(ParseAccounts, RejectsOtherShapes) {
  // A top-level object or scalar is rejected while a top-level null is accepted. One bad element
  // fails the whole document, even after a valid one.
  for (const std::string json : {
           R"([{"cookies": {"DedeUserID": 123}}])",
           R"([{"uname": true}])",
           R"([{"Accesskey": 1.5}])",
           R"([{"uname": {}}])",
           R"([{"uname": ["a"]}])",
           R"([{"cookies": "x"}])",
           R"([{"cookies": []}])",
           R"([{"cookies": 0}])",
           R"([{"uname": "a"}, {"cookies": {"sid": {"a": 1}}}])",
           R"({})",
           R"({"uname": "a"})",
           R"("accounts")",
           R"(7)",
           R"(true)",
           R"(["x"])",
           R"([[]])",
           R"([5])",
           R"([{}, false])",
       }) {
    Decoded d = Decode(json);
    ASSERT_FALSE(d.records.ok()) << json;
    EXPECT_THAT(std::string(d.records.status().message()), HasSubstr("cannot decode")) << json;
  }
}

TEST(ParseAccounts, RejectsInvalidJsonWithTheParsersText) {
  // Empty input, trailing text, a cut-off array and a string with the byte 0xff all fail in the
  // parser rather than in decoding.
  for (const std::string json : {"", "  ", "[", "[{]", R"([{"uname": "a"},])", "nul", "[] x", R"([{"uname": "a")",
                                 "[1, ", R"([{"uname": 5}, )", "[\"\xff\"]"}) {
    Decoded d = Decode(json);
    ASSERT_FALSE(d.records.ok()) << json;
    EXPECT_THAT(std::string(d.records.status().message()), HasSubstr("parse error")) << json;
  }
}

TEST(ReadAccounts, ReportsAFileThatCannotBeRead) {
  std::string folder = ::testing::TempDir() + "accounts_XXXXXX";
  // mkdtemp rewrites the XXXXXX in place, which is why it is given the string's own buffer.
  ASSERT_NE(mkdtemp(folder.data()), nullptr);
  // A missing file and a folder both fail, and the message names the path.
  for (const std::string& path : {folder + "/missing.json", folder}) {
    absl::StatusOr<std::vector<config::Account>> records = ReadAccounts(path, nullptr);
    ASSERT_FALSE(records.ok()) << path;
    EXPECT_THAT(std::string(records.status().message()), HasSubstr(path));
  }
  const std::string path = folder + "/cookies.json";
  // The temporary stream is closed at the end of this statement, so the text is on disk before
  // ReadAccounts reads it. The null callback still lets the null element be skipped.
  std::ofstream(path) << R"([null, {"uname": "a"}])";
  absl::StatusOr<std::vector<config::Account>> records = ReadAccounts(path, nullptr);
  ASSERT_TRUE(records.ok()) << records.status();
  EXPECT_THAT(*records, ElementsAre(Named("a")));
}

}  // namespace
}  // namespace account
