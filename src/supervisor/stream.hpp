#pragma once
// A Stream is one served camera with its encoder process: what the encoder needs (input, output,
// working directory, its ChildProcess) and the run-time state that the schedule cycle, the
// watchdog and the encoder's output lines share. Every shared field is read and written whole.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "utilities/child_process.hpp"

namespace norvane {

struct SqlQuery;

// The camera's training centre.
struct CamAdditionalDetails {
  std::optional<std::string> CenterName;
  std::optional<std::string> CenterUid;
};

// The camera's address on the local network, for the reachability probe.
struct CamLocalAddress {
  std::optional<std::string> Host;
  std::int32_t Port = 554;
};

// A text or none that threads share: every read sees one whole written value.
class SharedText {
 public:
  std::optional<std::string> Load() const {
    std::shared_ptr<const std::string> value;
    {
      std::lock_guard lock(mutex_);
      value = value_;
    }
    if (!value) return std::nullopt;
    return *value;
  }
  void Store(std::optional<std::string> text) {
    auto value = text ? std::make_shared<const std::string>(std::move(*text)) : nullptr;
    std::lock_guard lock(mutex_);
    value_.swap(value);
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const std::string> value_;
};

class Stream {
 public:
  Stream(std::string id, std::optional<std::string> source, std::optional<std::string> target,
         std::string workingDirectory, CamAdditionalDetails additionalDetails,
         CamLocalAddress localAddress);
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  const std::string Id;
  const std::optional<std::string> Source;
  const std::optional<std::string> Target;
  const std::string WorkingDirectory;
  const CamAdditionalDetails AdditionalDetails;
  const CamLocalAddress LocalAddress;

  // The encoder's wrapper; none until SetProcess, which the encoder preparation calls once,
  // before the loops start.
  ChildProcess* Process() const { return process_.get(); }
  // Throws std::logic_error when the stream already has its process.
  void SetProcess(std::unique_ptr<ChildProcess> process);

  // The encoder's latest output or error line (trimmed, lower-cased); none at the end of a
  // stream and before the first line.
  SharedText LastMessage;
  // The id of the encoder the schedule cycle last started; 0 when none is recorded.
  std::atomic<std::int32_t> ProcessId{0};
  std::atomic<std::int32_t> FreezeCount{0};
  std::atomic<bool> TimeOff{false};
  std::atomic<bool> Cooling{false};

  // "cam-encoder-" and Id: the process name of the encoder copy.
  std::string ExecutableProcessName() const;
  // Whether a local process bears ExecutableProcessName (letter case ignored); false when the
  // process table cannot be read.
  bool ProcessExists() const;
  // Resets FreezeCount, then kills the process of the recorded id with its whole tree when it
  // bears the stream's process name, and clears the id unless a newer one was recorded
  // meanwhile. Silent: on a failure the id stays.
  void Kill();
  // Clears ProcessId when it holds processId (an ended encoder of this stream).
  void ProcessExited(std::int32_t processId);

  // The statement that reads this stream's schedule row, with Id as its parameter
  // parameterName (see supervisor/queries.hpp).
  SqlQuery CameraSqlQuery(std::string_view parameterName = "id") const;

 private:
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace norvane
