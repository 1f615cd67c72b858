/*
 * Tests the JSON helpers. ParseJson turns text into an owning node pointer, giving none for a
 * top-level null and throwing JsonError for any text that does not follow strict JSON.
 * ObjectMember looks up a member by name, and NodeText gives a string's unescaped contents, a
 * number or literal as written, and a container as indented text. ToJson writes a type's Members()
 * as an object, and its output parses back through the same functions. Text output puts two spaces
 * of indent per level and ends each line with CR LF.
 */
#include "utilities/json_node.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace norvane {
namespace {

// For example, Nested(3) is "[[[]]]", three nested arrays.
std::string Nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// What a text parses to: a failure, none, or a node whose NodeText is given.
struct ParseCase {
  std::string text;
  enum { Fails, None, Text } outcome;
  // An empty nodeText means only that a node exists is checked, as the check below shows.
  std::string nodeText;
};

// Comments, trailing commas, text after the value, single quotes and bytes that are not UTF-8 all
// fail. Nesting of 64 levels parses, but 65 fails.
TEST(JsonNodeTest, ParseTable) {
  const ParseCase cases[] = {
      {"null", ParseCase::None, ""},
      {" \r\n\tnull ", ParseCase::None, ""},
      {"  {}  ", ParseCase::Text, "{}"},
      {"[ ]", ParseCase::Text, "[]"},
      {"", ParseCase::Fails, ""},
      {"   ", ParseCase::Fails, ""},
      {"{\"a\": 1 /* note */}", ParseCase::Fails, ""},
      {"// note\n{}", ParseCase::Fails, ""},
      {"[1, 2,]", ParseCase::Fails, ""},
      {"{\"a\": 1,}", ParseCase::Fails, ""},
      {"{} {}", ParseCase::Fails, ""},
      {"1 2", ParseCase::Fails, ""},
      {"{\"a\": }", ParseCase::Fails, ""},
      {"'a'", ParseCase::Fails, ""},
      {"\"\xff\"", ParseCase::Fails, ""},  // not UTF-8
      {Nested(64), ParseCase::Text, ""},
      {Nested(65), ParseCase::Fails, ""},
      {"\"\\u0041\\n\\\"x\\\\\"", ParseCase::Text, "A\n\"x\\"},
      {"1.50", ParseCase::Text, "1.50"},
      {"-0.0e+10", ParseCase::Text, "-0.0e+10"},
      {"123456789012345678901234567890", ParseCase::Text, "123456789012345678901234567890"},
      {"true", ParseCase::Text, "true"},
      {"false", ParseCase::Text, "false"},
      {"{\"a\":1}", ParseCase::Text, "{\r\n  \"a\": 1\r\n}"},
      {"{\"a\":[true,null,{}],\"b\":{\"c\":\"d\"}}", ParseCase::Text,
       "{\r\n  \"a\": [\r\n    true,\r\n    null,\r\n    {}\r\n  ],\r\n  \"b\": {\r\n"
       "    \"c\": \"d\"\r\n  }\r\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("text: " + c.text);
    switch (c.outcome) {
      case ParseCase::Fails:
        EXPECT_THROW(ParseJson(c.text), JsonError);
        break;
      case ParseCase::None:
        EXPECT_EQ(ParseJson(c.text), nullptr);
        break;
      case ParseCase::Text: {
        const auto node = ParseJson(c.text);
        ASSERT_NE(node, nullptr);
        if (!c.nodeText.empty()) {
          EXPECT_EQ(NodeText(node.get()), c.nodeText);
        }
        break;
      }
    }
  }
}

TEST(JsonNodeTest, ObjectMember) {
  // A member whose value is null counts as absent, the same as a missing one, and names must match
  // exactly in letter case.
  const auto root = ParseJson(R"({"source": {"id": "x", "n": null}, "a": null, "list": [1], "s": "t"})");
  ASSERT_NE(root, nullptr);
  const JsonNode* source = ObjectMember(root.get(), "source");
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(NodeText(ObjectMember(source, "id")), "x");
  EXPECT_EQ(ObjectMember(source, "n"), nullptr);          // JSON null is none
  EXPECT_EQ(ObjectMember(root.get(), "Source"), nullptr);  // letter case counts
  EXPECT_EQ(ObjectMember(root.get(), "a"), nullptr);
  EXPECT_EQ(ObjectMember(root.get(), "missing"), nullptr);

  // Not an object, or none.
  EXPECT_THROW(ObjectMember(ObjectMember(root.get(), "list"), "a"), JsonError);
  // ObjectMember throws on any node that is not an object, and on none.
  EXPECT_THROW(ObjectMember(ObjectMember(root.get(), "s"), "a"), JsonError);
  const auto number = ParseJson("5");
  EXPECT_THROW(ObjectMember(number.get(), "a"), JsonError);
  EXPECT_THROW(ObjectMember(nullptr, "a"), JsonError);
  EXPECT_THROW(NodeText(nullptr), JsonError);
}

// Repeated names are accepted when parsing. A lookup in that object then throws for every name,
// even for one that is absent.
TEST(JsonNodeTest, RepeatedMemberNameFailsTheLookupNotTheParse) {
  const auto root = ParseJson(R"({"a": 1, "b": {"a": 1, "a": 2}})");
  ASSERT_NE(root, nullptr);
  const JsonNode* inner = ObjectMember(root.get(), "b");  // the outer object is fine
  EXPECT_THROW(ObjectMember(inner, "a"), JsonError);
  EXPECT_THROW(ObjectMember(inner, "other"), JsonError);
}

// Members() pairs each name with its optional, and ToJson writes them in this order, with null for
// an empty one.
struct Record {
  std::optional<std::string> a, b;
  std::array<JsonMember, 2> Members() const { return {{{"a", a}, {"b", b}}}; }
};

TEST(JsonNodeTest, ToJsonWritesEveryMemberInOrderWithNullForAbsent) {
  EXPECT_EQ(ToJson(Record{"x", std::nullopt}), "{\r\n  \"a\": \"x\",\r\n  \"b\": null\r\n}");

  // Escapes that JSON requires, other text as it is, and invalid UTF-8 replaced so the
  // output stays valid JSON; the result reads back as the same text.
  const std::string text = "q\"b\\c\x01\x1f\t\r\n\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80";
  // The second value contains invalid byte sequences. They come back as replacement characters,
  // while the valid "(" is kept.
  const auto json = ToJson(Record{text, "\xff\xc3(\xed\xa0\x80"});
  EXPECT_NE(json.find(R"("q\"b\\c\u0001\u001F\t\r\n)"), std::string::npos) << json;
  const auto root = ParseJson(json);
  EXPECT_EQ(NodeText(ObjectMember(root.get(), "a")), text);
  EXPECT_EQ(NodeText(ObjectMember(root.get(), "b")),
            "\xEF\xBF\xBD\xEF\xBF\xBD(\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace norvane
