#include "logging/logger.hpp"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

#include "logging/gelf_logger.hpp"
#include "logging/redact.hpp"
#include "platform/console.hpp"
#include "platform/culture.hpp"
#include "platform/culture_calendar.hpp"
#include "platform/failure_text.hpp"
#include "platform/udp_client.hpp"
#include "shared/vars.hpp"

namespace norvane {
namespace {

constexpr std::string_view Version = " v5.2.1";

// The sender, none until a creation succeeds. A call that finds it set takes no lock.
std::atomic<GelfLogger*> GelfInstance{nullptr};
std::mutex creationLock;                 // serialises creation
std::unique_ptr<GelfLogger> gelfOwner;  // owns *GelfInstance; written under creationLock

std::optional<std::string> Copy(std::optional<std::string_view> text) {
  return text ? std::optional<std::string>(std::string(*text)) : std::nullopt;
}

// Messages carry whatever an encoder printed, which may be its input address with the
// camera's code in it: both the console line and the record get the masked text.
std::optional<std::string> Masked(std::optional<std::string_view> text,
                                  const std::shared_ptr<const platform::Culture>& culture) {
  return text ? std::optional<std::string>(MaskSecrets(*text, culture)) : std::nullopt;
}

void AppendTwoDigits(std::string& out, int value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d", value);
  out += buf;
}

// The console line of an event whose message is already masked. Tag and message come from
// outside (a camera id, an encoder's output): their control characters are shown escaped.
std::string MakeConsoleLine(std::optional<std::string_view> tag, const std::optional<std::string>& message,
                            platform::DateTime time, const platform::Culture& culture) {
  const auto& separator = culture.TimeSeparator();
  const auto date = platform::DateInCalendarOf(culture, time);
  std::string line = "[";
  if (tag) platform::Console::AppendEscapingControls(line, *tag);
  line += "][";
  AppendTwoDigits(line, date.day);
  line += '-';
  AppendTwoDigits(line, date.month);
  line += '-';
  char year[16];
  std::snprintf(year, sizeof year, "%04d", date.year);
  line += year;
  line += ' ';
  AppendTwoDigits(line, time.Hour());
  line += separator;
  AppendTwoDigits(line, time.Minute());
  line += separator;
  AppendTwoDigits(line, time.Second());
  line += "] ";
  if (message) platform::Console::AppendEscapingControls(line, *message);
  return line;
}

// The record of an event whose message is already masked.
LogRecord MakeMaskedRecord(std::optional<std::string_view> tag, std::optional<std::string> message,
                           const platform::Culture& culture) {
  LogRecord record;
  record.centerId = Vars::CenterId;
  record.camName = Copy(tag);
  record.centerName = Vars::CenterName;
  record.message = std::move(message);
  record.host = culture.ToUpper(ExecuteModeName(Vars::Mode)) + std::string(Version);
  record.name = "norvane";
  if (Vars::StreamingServer) record.streamingServer = Vars::StreamingServer->servername;
  return record;
}

}  // namespace

std::string Logger::ConsoleLine(std::optional<std::string_view> tag, std::optional<std::string_view> message,
                                platform::DateTime time) {
  const auto culture = platform::Culture::Current();
  return MakeConsoleLine(tag, Masked(message, culture), time, *culture);
}

LogRecord Logger::MakeRecord(std::optional<std::string_view> tag, std::optional<std::string_view> message) {
  const auto culture = platform::Culture::Current();
  return MakeMaskedRecord(tag, Masked(message, culture), *culture);
}

void Logger::Log(std::optional<std::string_view> tag, std::optional<std::string_view> message) {
  const auto culture = platform::Culture::Current();
  auto masked = Masked(message, culture);
  const auto line = MakeConsoleLine(tag, masked, platform::DateTime::Now(), *culture);
  const auto record = MakeMaskedRecord(tag, std::move(masked), *culture);
  platform::Console::WriteLine(line);

  GelfLogger* sender = GelfInstance.load(std::memory_order_acquire);
  if (!sender) {
    try {
      std::lock_guard lock(creationLock);
      sender = GelfInstance.load(std::memory_order_relaxed);
      if (!sender) {
        // The name is resolved once, here; the sender keeps its address for the rest of the run.
        auto socket = std::make_unique<platform::UdpClient>(Vars::GelfHost(), GelfLogger::GelfPort);
        gelfOwner = std::make_unique<GelfLogger>(std::move(socket));
        sender = gelfOwner.get();
        GelfInstance.store(sender, std::memory_order_release);
      }
    } catch (...) {
      platform::Console::WriteLine(platform::CurrentFailureText() +
                                   "\n   at norvane::Logger::Log, creating the log sender");
      return;
    }
  }
  sender->Log(record);
}

void Logger::ResetForTesting() {
  std::lock_guard lock(creationLock);
  GelfInstance.store(nullptr, std::memory_order_release);
  gelfOwner.reset();
}

}  // namespace norvane
