#pragma once
// The argument dictionary: the typed command line of one run.

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace norvane {

// A number (64-bit floating point), a truth value or a text.
class ArgumentValue {
 public:
  using Storage = std::variant<double, bool, std::string>;
  ArgumentValue(double number) : value_(number) {}
  ArgumentValue(bool truth) : value_(truth) {}
  ArgumentValue(std::string text) : value_(std::move(text)) {}
  // A string literal is a text; without this it would silently become the truth value true.
  ArgumentValue(const char* text) : value_(std::string(text)) {}

  const Storage& Get() const { return value_; }
  bool IsNumber() const { return std::holds_alternative<double>(value_); }
  bool IsTruth() const { return std::holds_alternative<bool>(value_); }
  bool IsText() const { return std::holds_alternative<std::string>(value_); }
  // The text form under the current culture: a text itself, "True"/"False", or the shortest
  // round-trip form of a number.
  std::string ToText() const;

  friend bool operator==(const ArgumentValue&, const ArgumentValue&) = default;

 private:
  Storage value_;
};

// The command line as a whole cannot be used (no value is named at all).
struct ArgumentError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};
struct DuplicateArgumentError : std::invalid_argument {
  explicit DuplicateArgumentError(const std::string& name);
  std::string name;
};
struct MissingArgumentError : std::out_of_range {
  explicit MissingArgumentError(const std::string& name);
  std::string name;
};

// Map from name (compared exactly, letter case included) to value.
class ArgumentDictionary {
 public:
  std::size_t Count() const { return entries_.size(); }
  bool Contains(std::string_view name) const { return entries_.find(name) != entries_.end(); }
  // The value of a name that must be present; MissingArgumentError names an absent one.
  const ArgumentValue& At(std::string_view name) const;
  const ArgumentValue* Find(std::string_view name) const;
  // DuplicateArgumentError when the name is already present.
  void Add(std::string name, ArgumentValue value);
  void Set(std::string name, ArgumentValue value) { entries_.insert_or_assign(std::move(name), std::move(value)); }
  void Remove(std::string_view name);

  using Entries = std::map<std::string, ArgumentValue, std::less<>>;
  const Entries& All() const { return entries_; }

 private:
  Entries entries_;
};

}  // namespace norvane
