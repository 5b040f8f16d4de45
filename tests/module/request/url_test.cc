// Query values and decimal numbers of links, read as the decoration list
// reads its items' links.
#include "module/request/url.h"

#include <optional>
#include <string>
#include <vector>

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

TEST(ParseDecimal, TakesOneOptionalSignAndDigitsOnly) {
  struct Case {
    std::string text;
    std::optional<int64_t> want;
  };
  for (const Case& c : std::vector<Case>{
           {"42", 42},
           {"+7", 7},
           {"-7", -7},
           {"9223372036854775807", INT64_MAX},
           {"9223372036854775808", std::nullopt},
           {"+-1", std::nullopt},
           {"++1", std::nullopt},
           {"", std::nullopt},
           {"12a", std::nullopt},
           {" 1", std::nullopt},
       }) {
    EXPECT_EQ(ParseDecimal(c.text), c.want) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace request
