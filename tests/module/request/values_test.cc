/*
 * Checks QueryEscape's form encoding and the string Values::Encode builds. Encode sorts keys by
 * byte value, a later Set replaces an earlier one, and an empty value is still written as "key=".
 */
#include "module/request/values.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace request {
namespace {

TEST(QueryEscapeTest, EncodesAsAnHtmlForm) {
  struct Case {
    std::string text;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"", ""},
           {"AZaz09-_.~", "AZaz09-_.~"},
           {"a b", "a+b"},
           {"a+b", "a%2Bb"},
           {"&=?#/%", "%26%3D%3F%23%2F%25"},
           {"中", "%E4%B8%AD"},
           {"\n\x7f", "%0A%7F"},
       }) {
    // Only letters, digits and "-_.~" pass unchanged. A space becomes "+", so a literal "+" must
    // become "%2B" to stay distinct, and multibyte UTF-8 is escaped byte by byte.
    EXPECT_EQ(QueryEscape(c.text), c.want) << c.text;
  }
}

TEST(ValuesTest, SendsKeysInByteOrderAndEmptyValuesWithEquals) {
  Values values;
  values.Set("search_type", "bili_user");
  values.Set("page", "1");
  values.Set("keyword", "a b");
  // "Z" comes first because byte order puts 'Z' (0x5A) before every lowercase letter ('a' is
  // 0x61).
  values.Set("Z", "upper before lower");
  values.Set("offset", "");
  EXPECT_EQ(values.Encode(), "Z=upper+before+lower&keyword=a+b&offset=&page=1&search_type=bili_user");
}

TEST(ValuesTest, LaterSetReplacesAndNothingSetGivesNothing) {
  Values values;
  EXPECT_EQ(values.Encode(), "");
  values.Set("pn", "1");
  // A second Set on the same key leaves one pair, not two.
  values.Set("pn", "2");
  EXPECT_EQ(values.Encode(), "pn=2");
}

}  // namespace
}  // namespace request
