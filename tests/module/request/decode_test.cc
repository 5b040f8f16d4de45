/*
 * Tests the decoders that fill records declared with REQUEST_FIELDS from JSON or XML answers.
 * Sample and Inner hold one member of each kind the decoder handles. Table cases check the fill
 * rules: key letter case does not matter, the later key wins, null and a missing key leave the
 * member at its default, and unknown keys are ignored. Other cases check that a value of another
 * type fails with an error naming its path, such as list[1].id. DecodeAnswer chooses the decoder
 * from the content type through NamesXml. The last test decodes the api.h records from answers
 * with their full nesting.
 */
#include "module/request/decode.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "module/request/api.h"
#include "module/request/app.h"

namespace request {
namespace {

using ::testing::HasSubstr;

// A record with one member of every kind the decoder knows.
struct Inner {
  int64_t id = 0;
  std::string name;
  // Each REQUEST_FIELD is looked up under the member's own name, so the keys "id" and "name" fill
  // these members.
  REQUEST_FIELDS(Inner, REQUEST_FIELD(id), REQUEST_FIELD(name))
};
struct Sample {
  int64_t code = 0;
  double ratio = 0;
  bool flag = false;
  std::string text;
  // Any takes whatever JSON value arrives, and the tests compare it with Any::parse of the same
  // text.
  Any extra;
  Inner inner;
  std::vector<Inner> list;
  std::vector<int64_t> numbers;
  int64_t odd_key = 0;
  // REQUEST_KEY binds a key that cannot be a member name, "odd key-1", to odd_key. Like the other
  // keys, it matches in any letter case (see the "ODD KEY-1" case).
  REQUEST_FIELDS(Sample, REQUEST_FIELD(code), REQUEST_FIELD(ratio), REQUEST_FIELD(flag), REQUEST_FIELD(text),
                 REQUEST_FIELD(extra), REQUEST_FIELD(inner), REQUEST_FIELD(list), REQUEST_FIELD(numbers),
                 REQUEST_KEY("odd key-1", odd_key))
};

TEST(DecodeJsonTest, FillsMembersByTheRules) {
  struct Case {
    std::string name;
    std::string body;
    // Runs on the filled Sample only after DecodeJson returned OK.
    std::function<void(const Sample&)> check;
  };
  for (const Case& c : std::vector<Case>{
           {"every kind",
            R"({"code":-7,"ratio":1.5,"flag":true,"text":"t","extra":{"a":[1]},"inner":{"id":3,"name":"n"},
                "list":[{"id":1},{"id":2,"name":"b"}],"numbers":[4,5],"odd key-1":9})",
            [](const Sample& s) {
              EXPECT_EQ(s.code, -7);
              EXPECT_EQ(s.ratio, 1.5);
              EXPECT_TRUE(s.flag);
              EXPECT_EQ(s.text, "t");
              // The member holds the nested object as parsed, so it equals a fresh parse of the
              // same text.
              EXPECT_EQ(s.extra, Any::parse(R"({"a":[1]})"));
              EXPECT_EQ(s.inner.id, 3);
              EXPECT_EQ(s.inner.name, "n");
              ASSERT_EQ(s.list.size(), 2u);
              EXPECT_EQ(s.list[1].id, 2);
              EXPECT_EQ(s.list[1].name, "b");
              EXPECT_EQ(s.numbers, (std::vector<int64_t>{4, 5}));
              EXPECT_EQ(s.odd_key, 9);
            }},
           {"keys in any letter case", R"({"CODE":1,"Inner":{"NaMe":"x"},"ODD KEY-1":2})",
            [](const Sample& s) {
              EXPECT_EQ(s.code, 1);
              EXPECT_EQ(s.inner.name, "x");
              EXPECT_EQ(s.odd_key, 2);
            }},
           {"the later of two keys wins, whatever their case", R"({"code":1,"Code":2,"text":"a","text":"b"})",
            [](const Sample& s) {
              // "code" and "Code" are the same key, so the later value, 2, is kept. The same holds
              // for the two "text" keys.
              EXPECT_EQ(s.code, 2);
              EXPECT_EQ(s.text, "b");
            }},
           {"null and missing leave zero",
            R"({"code":null,"text":null,"inner":null,"list":null,"extra":null,"flag":null,"ratio":null})",
            [](const Sample& s) {
              // A JSON null counts as absent, so every member keeps its default, whatever its
              // kind.
              EXPECT_EQ(s.code, 0);
              EXPECT_EQ(s.text, "");
              EXPECT_EQ(s.inner.id, 0);
              EXPECT_TRUE(s.list.empty());
              EXPECT_TRUE(s.extra.is_null());
              EXPECT_FALSE(s.flag);
              EXPECT_EQ(s.ratio, 0);
            }},
           {"unknown keys at any depth are ignored", R"({"nope":{"deep":[1,"x"]},"inner":{"id":1,"more":null}})",
            [](const Sample& s) { EXPECT_EQ(s.inner.id, 1); }},
           {"an integer fills a number member", R"({"ratio":2})", [](const Sample& s) { EXPECT_EQ(s.ratio, 2.0); }},
           {"the int64 limits", R"({"code":-9223372036854775808,"numbers":[9223372036854775807]})",
            [](const Sample& s) {
              // Both ends of the int64 range decode exactly. One past either end fails (see the
              // next test).
              EXPECT_EQ(s.code, INT64_MIN);
              EXPECT_EQ(s.numbers, (std::vector<int64_t>{INT64_MAX}));
            }},
           {"the document null", "null", [](const Sample& s) { EXPECT_EQ(s.code, 0); }},
       }) {
    SCOPED_TRACE(c.name);
    Sample sample;
    // DecodeJson fills `sample` in place and reports only through the status.
    const absl::Status status = DecodeJson(c.body, sample);
    ASSERT_TRUE(status.ok()) << status;
    c.check(sample);
  }
}

TEST(DecodeJsonTest, FailsOnAValueOfAnotherTypeAnywhere) {
  struct Case {
    std::string body;
    std::string where;  // part of the error text
  };
  // Each error text names the path from the top (inner.id, list[1].id, numbers[1]) and what was
  // found where what was declared. A number written with a point or an exponent, such as 1.0 or
  // 1e3, counts as a number and not as an integer. A later duplicate key is checked too, so "late"
  // fails even after a good value.
  for (const Case& c : std::vector<Case>{
           {R"({"code":"1"})", "code: a string where an integer is declared"},
           {R"({"code":1.5})", "code: the number 1.5 where an integer is declared"},
           {R"({"code":1.0})", "the number 1.0"},
           {R"({"code":1e3})", "the number 1e3"},
           {R"({"code":9223372036854775808})", "beyond the 64-bit range"},
           {R"({"code":-9223372036854775809})", "beyond the 64-bit range"},
           {R"({"code":true})", "a boolean where an integer is declared"},
           {R"({"ratio":"1.5"})", "ratio: a string where a number is declared"},
           {R"({"flag":1})", "flag: an integer where a boolean is declared"},
           {R"({"text":5})", "text: an integer where text is declared"},
           {R"({"text":{}})", "an object where text is declared"},
           {R"({"inner":[]})", "inner: a list where an object is declared"},
           {R"({"inner":{"id":"x"}})", "inner.id: a string"},
           {R"({"list":{}})", "list: an object where a list is declared"},
           {R"({"list":[{"id":1},{"id":2.5}]})", "list[1].id: the number 2.5"},
           {R"({"numbers":[1,"2"]})", "numbers[1]: a string"},
           {R"({"code":1,"code":"late"})", "code: a string"},
           {R"([])", "a list where an object is declared"},
           {R"("text")", "a string where an object is declared"},
       }) {
    Sample sample;
    const absl::Status status = DecodeJson(c.body, sample);
    EXPECT_FALSE(status.ok()) << c.body;
    // Only part of the message is checked, so the wording around the path may vary.
    EXPECT_THAT(std::string(status.message()), HasSubstr(c.where)) << c.body;
  }
}

TEST(DecodeJsonTest, FailsOnWhatIsNotJson) {
  // These cases cover an empty body, markup, an unclosed object, text after the value and
  // single-quoted keys, and each must fail.
  for (const std::string body : {"", "<html></html>", "{\"code\":1", "{\"code\":1} trailing", "{'code':1}"}) {
    Sample sample;
    EXPECT_FALSE(DecodeJson(body, sample).ok()) << body;
  }
  // kMaxDepth + 1 nested lists inside "extra", plus the outer object, go past the nesting limit.
  // So the decoding fails even though Any accepts any value.
  std::string deep(decode::kMaxDepth + 1, '[');
  deep += std::string(decode::kMaxDepth + 1, ']');
  Sample sample;
  EXPECT_FALSE(DecodeJson(R"({"extra":)" + deep + "}", sample).ok());
}

// In XML an attribute and a child element both fill a member (code="-3", and id="2" on the second
// list). Element names match in any case (Ratio). Repeated elements add to a list (list, numbers).
// Entities are decoded, blanks around numbers are trimmed (" 8 "), an empty <name/> gives empty
// text, and unknown elements are skipped.
TEST(DecodeXmlTest, ReadsElementsAsMembers) {
  Sample sample;
  const absl::Status status = DecodeXml(R"(<?xml version="1.0"?>
      <answer code="-3">
        <Ratio>0.25</Ratio><flag>true</flag><text>a &amp; b</text>
        <inner><id>4</id><name/></inner>
        <list><id>1</id></list><list id="2"><name>two</name></list>
        <numbers>7</numbers><numbers> 8 </numbers>
        <unknown><x>1</x></unknown>
      </answer>)",
                                        sample);
  ASSERT_TRUE(status.ok()) << status;
  EXPECT_EQ(sample.code, -3);
  EXPECT_EQ(sample.ratio, 0.25);
  EXPECT_TRUE(sample.flag);
  EXPECT_EQ(sample.text, "a & b");
  EXPECT_EQ(sample.inner.id, 4);
  ASSERT_EQ(sample.list.size(), 2u);
  EXPECT_EQ(sample.list[0].id, 1);
  EXPECT_EQ(sample.list[1].id, 2);
  EXPECT_EQ(sample.list[1].name, "two");
  EXPECT_EQ(sample.numbers, (std::vector<int64_t>{7, 8}));
}

TEST(DecodeXmlTest, FailsOnTextThatIsNotTheDeclaredType) {
  // XML fails on text that does not parse as the declared type (x, 1.5, yes), on text where an
  // object is declared, on an unclosed root and on input that is not XML.
  for (const std::string body : {"<a><code>x</code></a>", "<a><code>1.5</code></a>", "<a><flag>yes</flag></a>",
                                 "<a><inner>text</inner></a>", "<a><code>1</code>", "not xml"}) {
    Sample sample;
    EXPECT_FALSE(DecodeXml(body, sample).ok()) << body;
  }
}

// Members that are given or not: each stays empty unless the answer gives it
// a value, and a value of another type fails the decoding as it would for
// the plain member.
struct Given {
  std::optional<int64_t> code;
  std::optional<std::string> text;
  std::optional<Inner> inner;
  REQUEST_FIELDS(Given, REQUEST_FIELD(code), REQUEST_FIELD(text), REQUEST_FIELD(inner))
};

// Each decoded case expects the three optionals to be empty or set. For example,
// {"code":1,"code":null} keeps 1 because the later null leaves the earlier value. In XML an empty
// or blank element gives "" for text but leaves an integer or an object empty.
TEST(DecodeOptionalTest, FillsAMemberOnlyWhenTheAnswerGivesAValue) {
  struct Case {
    std::string content_type;
    std::string body;
    bool decodes;
    std::optional<int64_t> code;
    std::optional<std::string> text;
    std::optional<int64_t> inner_id;
  };
  const std::string json = "application/json";
  const std::string xml = "application/xml";
  for (const Case& c : std::vector<Case>{
           {json, "{}", true, std::nullopt, std::nullopt, std::nullopt},
           {json, "null", true, std::nullopt, std::nullopt, std::nullopt},
           {json, R"({"code":null,"text":null,"inner":null})", true, std::nullopt, std::nullopt, std::nullopt},
           {json, R"({"code":0,"text":"","inner":{}})", true, 0, "", 0},
           {json, R"({"Code":-101,"inner":{"id":3}})", true, -101, std::nullopt, 3},
           {json, R"({"code":1,"code":null})", true, 1, std::nullopt, std::nullopt},
           {json, R"({"code":"0"})", false},
           {json, R"({"code":0.5})", false},
           {json, R"({"code":0.0})", false},
           {json, R"({"code":false})", false},
           {json, R"({"text":0})", false},
           {json, R"({"inner":{"id":"3"}})", false},
           {xml, "<a><other>0</other></a>", true, std::nullopt, std::nullopt, std::nullopt},
           {xml, "<a><code>0</code><text>t</text><inner><id>2</id></inner></a>", true, 0, "t", 2},
           {xml, R"(<a code="-101"/>)", true, -101, std::nullopt, std::nullopt},
           {xml, "<a><code/><text/><inner/></a>", true, std::nullopt, "", std::nullopt},
           {xml, "<a><code> </code><text> </text></a>", true, std::nullopt, "", std::nullopt},
           {xml, "<a><code>0.0</code></a>", false},
           {xml, "<a><code>x</code></a>", false},
       }) {
    SCOPED_TRACE(c.content_type + " " + c.body);
    Given given;
    const absl::Status status = DecodeAnswer(c.content_type, c.body, given);
    // A case that must fail stops here, before its values are compared.
    ASSERT_EQ(status.ok(), c.decodes) << status;
    if (!c.decodes) continue;
    EXPECT_EQ(given.code, c.code);
    EXPECT_EQ(given.text, c.text);
    // Only the inner id is compared, and only when inner holds a value.
    EXPECT_EQ(given.inner.has_value() ? std::optional<int64_t>(given.inner->id) : std::nullopt, c.inner_id);
  }
}

// XML is chosen only when the type names xml in any case and does not name json. So
// "application/json+xml" is decoded as JSON, and types that name neither ("", text/html) are
// decoded as JSON too.
TEST(DecodeAnswerTest, ChoosesXmlOnlyWhenTheContentTypeNamesXmlAndNotJson) {
  struct Case {
    std::string content_type;
    bool xml;
  };
  for (const Case& c : std::vector<Case>{{"application/json", false},
                                         {"", false},
                                         {"text/html", false},
                                         {"application/xml", true},
                                         {"text/XML; charset=utf-8", true},
                                         {"application/json+xml", false}}) {
    EXPECT_EQ(NamesXml(c.content_type), c.xml) << c.content_type;
    Sample sample;
    // The body suits only the decoder the type should choose, so a successful decode with code 5
    // proves the choice.
    const std::string body = c.xml ? "<a><code>5</code></a>" : R"({"code":5})";
    ASSERT_TRUE(DecodeAnswer(c.content_type, body, sample).ok()) << c.content_type;
    EXPECT_EQ(sample.code, 5);
  }
}

// The records of the web API decode real-shaped answers with the types
// they declare, down to their deepest members.
TEST(AnswerRecordsTest, DecodeTheirFullShape) {
  FanRecentResp rank;
  ASSERT_TRUE(DecodeJson(R"({"code":0,"message":"0","ttl":1,"data":{"rank":[
      {"mid":11,"nickname":"a","avatar":"http://x","number":1},{"mid":12,"nickname":"b","number":2}]}})",
                         rank)
                  .ok());
  ASSERT_EQ(rank.data.rank.size(), 2u);
  EXPECT_EQ(rank.data.rank[1].mid, 12);
  EXPECT_EQ(rank.data.rank[1].number, 2);

  FeedSpaceResp feed;
  // Nulls deep inside (following, major) leave their members at default. The hyphenated key
  // "background-color" reaches the background_color member, as checked at 406.
  const absl::Status feed_status = DecodeJson(R"({"code":0,"data":{"has_more":true,"offset":"9","items":[
      {"id_str":"100","basic":{"comment_type":11,"like_icon":{"id":1}},
       "modules":{"module_author":{"name":"up","avatar":{"container_size":{"height":1.5},
                    "fallback_layers":{"layers":[{"general_spec":{"pos_spec":{"coordinate_pos":2}},
                      "layer_config":{"tags":{"AVATAR_LAYER":{},"GENERAL_CFG":{"general_config":
                        {"web_css_style":{"background-color":"red"}}}}}}]}},"following":null},
                  "module_dynamic":{"desc":{"text":"hello","rich_text_nodes":[{"emoji":{"size":1}}]},
                                    "major":null,"additional":{"any":1}},
                  "module_stat":{"like":{"count":3,"status":true}}}}]}})",
                                              feed);
  ASSERT_TRUE(feed_status.ok()) << feed_status;
  ASSERT_EQ(feed.data.items.size(), 1u);
  const FeedSpaceResp::Item& item = feed.data.items[0];
  EXPECT_EQ(item.id_str, "100");
  EXPECT_EQ(item.basic.comment_type, 11);
  EXPECT_EQ(item.modules.module_author.name, "up");
  EXPECT_EQ(item.modules.module_author.avatar.fallback_layers.layers.at(0)
                .layer_config.tags.GENERAL_CFG.general_config.web_css_style.background_color,
            "red");
  EXPECT_EQ(item.modules.module_dynamic.desc.text, "hello");
  EXPECT_EQ(item.modules.module_stat.like.count, 3);

  // A deep member of another type fails the whole answer.
  EXPECT_FALSE(DecodeJson(R"({"data":{"items":[{"modules":{"module_author":{"avatar":
      {"fallback_layers":{"layers":[{"general_spec":{"pos_spec":{"coordinate_pos":2.5}}}]}}}}}]}})",
                          feed)
                   .ok());
  // `major` of the detail accepts any value, that of the feed only an object.
  DynamicV1DetailResp detail;
  EXPECT_TRUE(DecodeJson(R"({"data":{"item":{"modules":{"module_dynamic":{"major":[1,"x"]}}}}})", detail).ok());
  EXPECT_FALSE(DecodeJson(R"({"data":{"items":[{"modules":{"module_dynamic":{"major":[1]}}}]}})", feed).ok());

  GrabListResp list;
  ASSERT_TRUE(DecodeJson(R"({"code":0,"data":{"count":50,"list":[{"garb_title":"t","fans_number":"No.0012",
      "button":{"uri":"https://x/?id=5"},"images":[{"id":1}]}]}})",
                         list)
                  .ok());
  EXPECT_EQ(list.data.count, 50);
  EXPECT_EQ(list.data.list.at(0).button.uri, "https://x/?id=5");
  // fans_number is declared as text, so the integer 12 fails the whole answer.
  EXPECT_FALSE(DecodeJson(R"({"data":{"list":[{"fans_number":12}]}})", list).ok());
}

}  // namespace
}  // namespace request
