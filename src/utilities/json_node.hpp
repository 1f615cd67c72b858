#pragma once
// The JSON node tree that service answers are read into, and the writer of log records.
// Numbers keep the text they were written with; JSON null is never a node: "none" is nullptr.
// Output is indented: CR LF line ends, two blanks per level, members as "name": value.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace norvane {

// Malformed text, too deep a nesting, a lookup on something that is no object, a repeated
// member name, or the text of none.
struct JsonError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class JsonNode {
 public:
  enum class Kind { Object, Array, String, Number, True, False };

  struct Member {
    std::string name;
    std::unique_ptr<const JsonNode> value;  // nullptr for JSON null
  };

  Kind GetKind() const { return kind_; }
  bool IsObject() const { return kind_ == Kind::Object; }

  // A string's text with its escape sequences resolved, or a number's text as written;
  // empty for every other kind.
  const std::string& Text() const { return text_; }
  // An object's members in the order of the text.
  const std::vector<Member>& Members() const { return members_; }
  // An array's elements in order (nullptr for JSON null).
  const std::vector<std::unique_ptr<const JsonNode>>& Elements() const { return elements_; }

 private:
  friend class JsonTreeBuilder;
  friend const JsonNode* ObjectMember(const JsonNode* node, std::string_view name);
  explicit JsonNode(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string text_;
  std::vector<Member> members_;
  std::vector<std::unique_ptr<const JsonNode>> elements_;
  bool repeatedName_ = false;  // an object whose text names a member twice
};

// The root of a parsed tree; nullptr for the text "null".
using JsonNodePtr = std::unique_ptr<const JsonNode>;

// Parses exactly one JSON value (RFC 8259) surrounded by nothing but whitespace, nested at most
// 64 levels; no comments, no trailing commas. Throws JsonError otherwise.
JsonNodePtr ParseJson(std::string_view text);

// The member of an object by exact name; nullptr when missing or JSON null. Throws JsonError
// when node is nullptr or no object, or when the object names one of its members twice.
// The result belongs to the tree of node.
const JsonNode* ObjectMember(const JsonNode* node, std::string_view name);

// A string's text, or the indented JSON text of any other node. Throws JsonError for nullptr.
std::string NodeText(const JsonNode* node);

// One text member of a record written by ToJson; an absent value is written as null.
struct JsonMember {
  std::string_view name;
  std::optional<std::string_view> value;
};

// One indented JSON object holding the members in the given order under their own names.
std::string ToJson(std::span<const JsonMember> members);

// A record that lists its members with Members() (an array or vector of JsonMember).
template <typename Record>
  requires requires(const Record& r) { std::span<const JsonMember>(r.Members()); }
std::string ToJson(const Record& record) {
  const auto members = record.Members();
  return ToJson(std::span<const JsonMember>(members));
}

}  // namespace norvane
