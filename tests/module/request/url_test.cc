// Query values and decimal numbers, read as the decoration list reads its
// items' links and the space collector its dynamics' ids.
#include "module/request/url.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/escaping.h"
#include "gtest/gtest.h"

namespace request {
namespace {

TEST(QueryValue, IsTheFirstWellFormedValueOfTheKey) {
  struct Case {
    std::string uri;
    std::optional<std::string> want;  // nullopt: not a URL
  };
  for (const Case& c : std::vector<Case>{
           {"https://www.bilibili.com/h5/mall/suit/detail?id=5&navhide=1", "5"},
           {"https://www.bilibili.com/h5/mall/suit/detail?navhide=1&id=5&id=6", "5"},
           {"https://www.bilibili.com/h5/mall/suit/detail?navhide=1", ""},
           {"https://www.bilibili.com/h5/mall/suit/detail", ""},
           {"https://www.bilibili.com/?id=%31%32", "12"},
           {"https://www.bilibili.com/?xid=3&id=4", "4"},
           {"bilibili://garb/detail?id=7", "7"},
           {"/h5/mall/suit/detail?id=8", "8"},
           {"", ""},
           {"http://[::1/?id=9", std::nullopt},
           {"https://www.bilibili.com:99999/?id=9", std::nullopt},
           {std::string("https://www.bilibili.com/?id=9\0&id=1", 36), std::nullopt},  // a NUL byte
       }) {
    absl::StatusOr<std::string> got = QueryValue(c.uri, "id");
    if (c.want) {
      EXPECT_TRUE(got.ok() && *got == *c.want) << c.uri << " gave " << (got.ok() ? *got : got.status().ToString());
    } else {
      EXPECT_FALSE(got.ok()) << c.uri;
    }
  }
}

// One table for both readings: ParseDecimal gives the value exactly when
// ReadDecimal gives no error.
TEST(ReadDecimal, TakesOneOptionalSignAndDigitsOnly) {
  struct Case {
    std::string text;
    int64_t value;
    std::string error;  // empty: the text is a number that fits
  };
  for (const Case& c : std::vector<Case>{
           {"42", 42, ""},
           {"123", 123, ""},
           {"+7", 7, ""},
           {"-7", -7, ""},
           {"-5", -5, ""},
           {"9223372036854775807", INT64_MAX, ""},
           {"-9223372036854775808", INT64_MIN, ""},
           // Too large: the nearest limit.
           {"9223372036854775808", INT64_MAX, "parsing \"9223372036854775808\": value out of range"},
           {"-9223372036854775809", INT64_MIN, "parsing \"-9223372036854775809\": value out of range"},
           {"99999999999999999999", INT64_MAX, "parsing \"99999999999999999999\": value out of range"},
           {"+-1", 0, "parsing \"+-1\": invalid syntax"},
           {"-+1", 0, "parsing \"-+1\": invalid syntax"},
           {"++1", 0, "parsing \"++1\": invalid syntax"},
           {"+", 0, "parsing \"+\": invalid syntax"},
           {"-", 0, "parsing \"-\": invalid syntax"},
           {"", 0, "parsing \"\": invalid syntax"},
           {"12a", 0, "parsing \"12a\": invalid syntax"},
           {"99999999999999999999a", 0, "parsing \"99999999999999999999a\": invalid syntax"},
           {" 1", 0, "parsing \" 1\": invalid syntax"},
           // The text is escaped: the error stays one whole line.
           {"1\n2", 0, R"(parsing "1\n2": invalid syntax)"},
           {"3\r", 0, R"(parsing "3\r": invalid syntax)"},
           {std::string("4\0z", 3), 0, R"(parsing "4\x00z": invalid syntax)"},
           {"6\"7", 0, R"(parsing "6\"7": invalid syntax)"},
           {"8\\", 0, R"(parsing "8\\": invalid syntax)"},
           {"\x1b[2J", 0, R"(parsing "\x1b[2J": invalid syntax)"},
       }) {
    SCOPED_TRACE(absl::CHexEscape(c.text));
    const ParsedDecimal got = ReadDecimal(c.text);
    EXPECT_EQ(got.value, c.value);
    EXPECT_EQ(got.error, c.error);
    EXPECT_EQ(ParseDecimal(c.text), c.error.empty() ? std::optional<int64_t>(c.value) : std::nullopt);
  }
}

}  // namespace
}  // namespace request
