/*
 * Reads JSON text into a JsonNode tree and writes nodes and flat string records back as indented
 * text. ParseJson drives Boost.JSON's basic_parser with JsonTreeBuilder as its handler. The
 * builder stacks one frame per open object or array and hangs each finished value onto the frame
 * below it, or makes it the root. WriteNode and ToJson share AppendQuoted and AppendIndent, and
 * all of them take their line end, indent width and depth limit from the single SerializerContext.
 */
#include "utilities/json_node.hpp"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <cstdint>
#include <cstdio>

namespace norvane {
namespace {

// The one JSON configuration of the process: how text is read and how nodes and records are
// written. Read-only once made.
struct SerializerContext {
  std::string_view lineEnd = "\r\n";
  std::size_t indentSize = 2;
  std::size_t maxDepth = 64;
  boost::json::parse_options parseOptions;

  // Copies maxDepth into the parser options, so reading refuses the same nesting that WriteNode
  // refuses to write, and turns off the relaxed forms so that only strict JSON is read.
  SerializerContext() {
    parseOptions.max_depth = maxDepth;
    parseOptions.allow_comments = false;
    parseOptions.allow_trailing_commas = false;
    parseOptions.allow_invalid_utf8 = false;
  }

  static const SerializerContext& Instance() {
    static const SerializerContext context;  // initialised once, safely under concurrent use
    return context;
  }
};

// Appends s as a quoted JSON string: the quotation mark, the backslash and the control
// characters escaped; a byte sequence that is no valid UTF-8 becomes U+FFFD, so that the
// output is always valid JSON text.
void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04X", c);
            out += buf;
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++p;
      continue;
    }
    // Length and lowest allowed value of the sequence that this lead byte begins.
    std::size_t length = 0;
    std::uint32_t cp = 0, min = 0;
    // The lead byte's low bits start cp; bytes C0, C1, F5 to FF and stray continuation bytes 80 to
    // BF leave length 0 and so count as invalid.
    if (c >= 0xC2 && c <= 0xDF) length = 2, cp = c & 0x1F, min = 0x80;
    else if (c >= 0xE0 && c <= 0xEF) length = 3, cp = c & 0x0F, min = 0x800;
    else if (c >= 0xF0 && c <= 0xF4) length = 4, cp = c & 0x07, min = 0x10000;
    bool valid = length != 0 && static_cast<std::size_t>(end - p) >= length;
    for (std::size_t i = 1; valid && i < length; ++i) {
      if ((p[i] & 0xC0) != 0x80) valid = false;
      else cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Rejects overlong forms, values past U+10FFFF and surrogates. For example, C3 A9 gives (0x03
    // << 6) | 0x29 = 0xE9, which is valid. E0 80 80 gives cp 0, below 0x800, so only the lead byte
    // is replaced; each 80 byte then begins no sequence and is replaced too, giving three U+FFFD.
    valid = valid && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (valid) {
      out.append(reinterpret_cast<const char*>(p), length);
      p += length;
    } else {
      out += "\xEF\xBF\xBD";
      ++p;
    }
  }
  out.push_back('"');
}

void AppendIndent(std::string& out, std::size_t level) {
  out.append(level * SerializerContext::Instance().indentSize, ' ');
}

// Writes node at nesting level, which is 0 for the root, and entries at level + 1, so the throw
// fires once containers nest deeper than maxDepth. A nullptr stands for JSON null and is written
// as null.
void WriteNode(std::string& out, const JsonNode* node, std::size_t level) {
  const auto& context = SerializerContext::Instance();
  if (level > context.maxDepth) throw JsonError("JSON nesting deeper than 64 levels");
  if (!node) {
    out += "null";
    return;
  }
  switch (node->GetKind()) {
    case JsonNode::Kind::String: AppendQuoted(out, node->Text()); return;
    // Numbers are written from the text kept while parsing, so their digits come back exactly as
    // they were read.
    case JsonNode::Kind::Number: out += node->Text(); return;
    case JsonNode::Kind::True: out += "true"; return;
    case JsonNode::Kind::False: out += "false"; return;
    case JsonNode::Kind::Object: {
      const auto& members = node->Members();
      // Empty containers stay on one line; otherwise each entry starts its own line one level
      // deeper, and the closing bracket returns to the container's own indent.
      if (members.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      for (std::size_t i = 0; i < members.size(); ++i) {
        out += context.lineEnd;
        AppendIndent(out, level + 1);
        AppendQuoted(out, members[i].name);
        out += ": ";
        WriteNode(out, members[i].value.get(), level + 1);
        if (i + 1 < members.size()) out += ',';
      }
      out += context.lineEnd;
      AppendIndent(out, level);
      out += '}';
      return;
    }
    case JsonNode::Kind::Array: {
      const auto& elements = node->Elements();
      if (elements.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      for (std::size_t i = 0; i < elements.size(); ++i) {
        out += context.lineEnd;
        AppendIndent(out, level + 1);
        WriteNode(out, elements[i].get(), level + 1);
        if (i + 1 < elements.size()) out += ',';
      }
      out += context.lineEnd;
      AppendIndent(out, level);
      out += ']';
      return;
    }
  }
}

}  // namespace

// Builds the node tree from the events of Boost.JSON's parser. Numbers are kept as the text
// that the parser saw, never as the converted value.
class JsonTreeBuilder {
 public:
  // Size limits that basic_parser takes from its handler; the largest size_t leaves keys, strings,
  // arrays and objects unlimited in length.
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  using error_code = boost::json::error_code;
  using string_view = boost::json::string_view;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_array_begin(error_code&) { return Open(JsonNode::Kind::Array); }
  bool on_array_end(std::size_t, error_code&) { return Close(); }
  bool on_object_begin(error_code&) { return Open(JsonNode::Kind::Object); }
  bool on_object_end(std::size_t, error_code&) { return Close(); }

  bool on_key_part(string_view s, std::size_t, error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  // A key may arrive in pieces: on_key_part gathers them in text_ and on_key adds the last one.
  // text_ is cleared after the move because a moved-from string's value is unspecified, and text_
  // is reused for the next key or value.
  bool on_key(string_view s, std::size_t, error_code&) {
    text_.append(s.data(), s.size());
    open_.back().key = std::move(text_);
    text_.clear();
    return true;
  }
  bool on_string_part(string_view s, std::size_t, error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code&) { return Scalar(JsonNode::Kind::String, s); }
  bool on_number_part(string_view s, error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  // The converted value is ignored, and Scalar joins the pieces from on_number_part with s, so
  // 1.50 keeps its trailing zero.
  bool on_int64(std::int64_t, string_view s, error_code&) { return Scalar(JsonNode::Kind::Number, s); }
  bool on_uint64(std::uint64_t, string_view s, error_code&) { return Scalar(JsonNode::Kind::Number, s); }
  bool on_double(double, string_view s, error_code&) { return Scalar(JsonNode::Kind::Number, s); }
  bool on_bool(bool b, error_code&) {
    Add(std::unique_ptr<JsonNode>(new JsonNode(b ? JsonNode::Kind::True : JsonNode::Kind::False)));
    return true;
  }
  bool on_null(error_code&) {
    Add(nullptr);
    return true;
  }
  // Comments are refused by the parse options; these are never reached.
  bool on_comment_part(string_view, error_code&) { return false; }
  bool on_comment(string_view, error_code&) { return false; }

  std::unique_ptr<JsonNode> TakeRoot() { return std::move(root_); }

 private:
  struct Frame {
    std::unique_ptr<JsonNode> node;
    std::string key;  // name of the member whose value comes next
  };

  bool Open(JsonNode::Kind kind) {
    open_.push_back(Frame{std::unique_ptr<JsonNode>(new JsonNode(kind)), {}});
    return true;
  }

  // Hands the finished container to the one below it, or makes it the root. For an object with two
  // or more members, a sorted copy of the names is checked for equal neighbours:
  // {"a":1,"b":2,"a":3} sorts to a, a, b and sets repeatedName_.
  bool Close() {
    auto node = std::move(open_.back().node);
    open_.pop_back();
    if (node->kind_ == JsonNode::Kind::Object && node->members_.size() > 1) {
      std::vector<std::string_view> names;
      names.reserve(node->members_.size());
      for (const auto& m : node->members_) names.emplace_back(m.name);
      std::sort(names.begin(), names.end());
      node->repeatedName_ = std::adjacent_find(names.begin(), names.end()) != names.end();
    }
    Add(std::move(node));
    return true;
  }

  bool Scalar(JsonNode::Kind kind, string_view last) {
    auto node = std::unique_ptr<JsonNode>(new JsonNode(kind));
    text_.append(last.data(), last.size());
    node->text_ = std::move(text_);
    text_.clear();
    Add(std::move(node));
    return true;
  }

  // Inside an object, the value is paired with the key that on_key stored, and that key is moved
  // out; inside an array, the value is appended.
  void Add(std::unique_ptr<JsonNode> value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return;
    }
    auto& top = *open_.back().node;
    if (top.kind_ == JsonNode::Kind::Object)
      top.members_.push_back(JsonNode::Member{std::move(open_.back().key), std::move(value)});
    else
      top.elements_.push_back(std::move(value));
  }

  std::vector<Frame> open_;
  std::string text_;
  std::unique_ptr<JsonNode> root_;
};

// write_some with more set to false treats text as the whole input; any bytes left unused after a
// complete value are reported as extra_data and make the parse fail.
JsonNodePtr ParseJson(std::string_view text) {
  boost::json::basic_parser<JsonTreeBuilder> parser(SerializerContext::Instance().parseOptions);
  boost::json::error_code ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec && used < text.size()) ec = boost::json::error::extra_data;
  if (ec) throw JsonError("invalid JSON text: " + ec.message());
  return parser.handler().TakeRoot();
}

const JsonNode* ObjectMember(const JsonNode* node, std::string_view name) {
  if (!node) throw JsonError("cannot take member \"" + std::string(name) + "\" of none");
  if (!node->IsObject()) throw JsonError("cannot take member \"" + std::string(name) + "\" of a JSON value that is no object");
  const auto& members = node->Members();
  const auto found = std::find_if(members.begin(), members.end(),
                                  [&](const JsonNode::Member& m) { return m.name == name; });
  // Checked here rather than while parsing: a repeated name fails the lookup, not the parse.
  if (node->repeatedName_) throw JsonError("JSON object names one of its members more than once");
  return found == members.end() ? nullptr : found->value.get();
}

// A string node gives its raw text without quotes; any other kind is written as JSON from level 0,
// so an object comes back as several lines.
std::string NodeText(const JsonNode* node) {
  if (!node) throw JsonError("a JSON value that is none has no text");
  if (node->GetKind() == JsonNode::Kind::String) return node->Text();
  std::string out;
  WriteNode(out, node, 0);
  return out;
}

std::string ToJson(std::span<const JsonMember> members) {
  const auto& context = SerializerContext::Instance();
  std::string out;
  // A capacity guess: the braces and last line end, plus for each member its name, its value (4
  // for null) and 10 more for quotes, colon, blank, indent, comma and line end. Escapes can exceed
  // it.
  std::size_t size = 4;
  for (const auto& m : members) size += m.name.size() + (m.value ? m.value->size() : 4) + 10;
  out.reserve(size);
  if (members.empty()) return "{}";
  out += '{';
  for (std::size_t i = 0; i < members.size(); ++i) {
    out += context.lineEnd;
    AppendIndent(out, 1);
    AppendQuoted(out, members[i].name);
    out += ": ";
    // Every present value is written as a JSON string, even one whose text looks like a number.
    if (members[i].value) AppendQuoted(out, *members[i].value);
    else out += "null";
    if (i + 1 < members.size()) out += ',';
  }
  out += context.lineEnd;
  out += '}';
  return out;
}

}  // namespace norvane
