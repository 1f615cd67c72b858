#pragma once
// General routines the supervisor stands on: the command line, the schedule window and the
// reachability probe.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "utilities/arguments.hpp"

namespace norvane {

class Extensions {
 public:
  // Turns the program's arguments (without its own name) into the argument dictionary.
  // Throws DuplicateArgumentError when a name is given twice.
  static ArgumentDictionary ParseCommandLineArgs(const std::vector<std::string>& arguments);

  // GetValue<std::string>: the value's text form, none when absent; never fails.
  // GetValue<std::int32_t>: the value as a 32-bit whole number, none when absent; throws
  // std::overflow_error (out of range, infinity, NaN) or FormatError (a text value).
  template <typename T>
  static std::optional<T> GetValue(const ArgumentDictionary& arguments, std::string_view name);

  // Whether `now` lies inside the daily window [start, end] on a day that is no holiday.
  static bool ValidTime(const std::optional<std::string>& start,
                        const std::optional<std::string>& end,
                        const std::optional<std::string>& holidays, platform::DateTime now);

  // Whether host accepts a TCP connection on port within limitMs milliseconds.
  static bool TelnetCheck(const std::optional<std::string>& host, std::int32_t port,
                          std::int32_t limitMs);
};

struct FormatError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

template <>
std::optional<std::string> Extensions::GetValue<std::string>(const ArgumentDictionary&, std::string_view);
template <>
std::optional<std::int32_t> Extensions::GetValue<std::int32_t>(const ArgumentDictionary&, std::string_view);

}  // namespace norvane
