/*
 * Turns "--name value" command lines into an ArgumentDictionary and reads values back out. Each
 * value is stored first as text and then replaced by a number or truth value when it parses as one
 * under the current culture; GetValue yields any stored kind as text, or a number or truth value
 * as a 32-bit integer.
 */
#include "utilities/arguments.hpp"

#include <cmath>

#include "platform/culture.hpp"
#include "utilities/extensions.hpp"
#include "utilities/number_text.hpp"

namespace norvane {

DuplicateArgumentError::DuplicateArgumentError(const std::string& name)
    : std::invalid_argument("The argument '" + name + "' is given more than once."), name(name) {}

MissingArgumentError::MissingArgumentError(const std::string& name)
    : std::out_of_range("The argument '" + name + "' is not present."), name(name) {}

std::string ArgumentValue::ToText() const {
  struct Visitor {
    std::string operator()(double number) const { return FormatNumber(number, *platform::Culture::Current()); }
    std::string operator()(bool truth) const { return truth ? "True" : "False"; }
    std::string operator()(const std::string& text) const { return text; }
  };
  return std::visit(Visitor{}, value_);
}

const ArgumentValue& ArgumentDictionary::At(std::string_view name) const {
  auto it = entries_.find(name);
  if (it == entries_.end()) throw MissingArgumentError(std::string(name));
  return it->second;
}

const ArgumentValue* ArgumentDictionary::Find(std::string_view name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

void ArgumentDictionary::Add(std::string name, ArgumentValue value) {
  // try_emplace leaves the map unchanged on a duplicate, so the first value stays when the error
  // is thrown.
  auto [it, inserted] = entries_.try_emplace(name, std::move(value));
  if (!inserted) throw DuplicateArgumentError(name);
}

void ArgumentDictionary::Remove(std::string_view name) {
  auto it = entries_.find(name);
  if (it != entries_.end()) entries_.erase(it);
}

namespace {

// Deletes every occurrence, not just a prefix: "--a--b" becomes "ab".
std::string RemoveAll(std::string_view text, std::string_view token) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    auto hit = text.find(token, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    pos = hit + token.size();
  }
  out.append(text.substr(pos));
  return out;
}

// Number first, then truth value, then text: "1" becomes the number 1, not true.
ArgumentValue Typed(std::string text, const platform::Culture& culture) {
  if (auto number = ParseCultureNumber(text, culture)) return *number;
  if (auto truth = ParseTruthValue(text)) return *truth;
  return text;
}

}  // namespace

ArgumentDictionary Extensions::ParseCommandLineArgs(const std::vector<std::string>& arguments) {
  const auto culture = platform::Culture::Current();
  auto namesValue = [&](const std::string& argument) { return culture->StartsWith(argument, "--"); };

  ArgumentDictionary dictionary;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (!namesValue(arguments[i])) continue;
    std::string name = RemoveAll(arguments[i], "--");
    std::string value;
    // "--port=80" gives name "port" and value "80"; "--a=b=c" keeps only "b", the text between the
    // first two '='.
    if (auto eq = name.find('='); eq != std::string::npos) {
      auto second = name.find('=', eq + 1);
      value = name.substr(eq + 1, second == std::string::npos ? std::string::npos : second - eq - 1);
      name.resize(eq);
    } else if (i + 1 < arguments.size() && !namesValue(arguments[i + 1])) {
      value = arguments[i + 1];
    } else {
      // A bare flag, last or before another name, gets the text "true", typed below like any
      // value.
      value = "true";
    }
    // Add first, so a repeated name throws DuplicateArgumentError; Set then replaces the text with
    // its typed form.
    dictionary.Add(name, ArgumentValue(value));
    dictionary.Set(std::move(name), Typed(std::move(value), *culture));
  }
  return dictionary;
}

template <>
std::optional<std::string> Extensions::GetValue<std::string>(const ArgumentDictionary& arguments,
                                                             std::string_view name) {
  const auto* value = arguments.Find(name);
  if (!value) return std::nullopt;
  return value->ToText();
}

template <>
std::optional<std::int32_t> Extensions::GetValue<std::int32_t>(const ArgumentDictionary& arguments,
                                                               std::string_view name) {
  const auto* value = arguments.Find(name);
  if (!value) return std::nullopt;
  struct Visitor {
    std::string_view name;
    std::int32_t operator()(double v) const {
      // The bounds are the halves just outside the int32 range, so any value that rounds into
      // range passes, while NaN fails the comparison and is rejected; e.g. 2.5 gives 2, 3.5 gives
      // 4, -2147483648.4 gives the minimum.
      if (!(v >= -2147483648.5 && v < 2147483647.5))
        throw std::overflow_error("The value of '" + std::string(name) + "' is too large or too small for a 32-bit whole number.");
      // rint rounds halves to even in the default rounding mode.
      return static_cast<std::int32_t>(std::rint(v));
    }
    std::int32_t operator()(bool truth) const { return truth ? 1 : 0; }
    // A text that did not parse as a number when the line was read is a FormatError here.
    std::int32_t operator()(const std::string&) const {
      throw FormatError("The value of '" + std::string(name) + "' is not a number.");
    }
  };
  return std::visit(Visitor{name}, value->Get());
}

}  // namespace norvane
