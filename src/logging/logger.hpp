#pragma once
// The log call: one timestamped console line per event, and its structured record handed to
// the GELF sender, which the first call creates.

#include <optional>
#include <string>
#include <string_view>

#include "logging/log_record.hpp"
#include "platform/clock.hpp"

namespace norvane {

class Logger {
 public:
  // Writes "[tag][dd-MM-yyyy HH:mm:ss] message" to the console and sends the event's record;
  // URL credentials and the run's known secrets in the message are masked in both (redact.hpp).
  // Creates the sender when there is none yet; when that fails, the failure's text follows the
  // line on the console, the record is lost and the next call tries again. Any thread.
  static void Log(std::optional<std::string_view> tag, std::optional<std::string_view> message);

  // The console line of an event at a local time, under the current culture; an absent tag or
  // message adds nothing.
  static std::string ConsoleLine(std::optional<std::string_view> tag,
                                 std::optional<std::string_view> message, platform::DateTime time);
  // The record of an event from the tag, the message and what Vars holds now.
  static LogRecord MakeRecord(std::optional<std::string_view> tag, std::optional<std::string_view> message);

  // Tests only: forgets the sender so that the next call creates one anew. No log call may run.
  static void ResetForTesting();
};

}  // namespace norvane
