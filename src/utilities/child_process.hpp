#pragma once
// ChildProcess wraps one external program run as a child of the service: it fixes the start
// settings, raises the program's output and error lines as its own events with itself as the
// sender, gives an exit notice for every end of the program and then kills what is left of its
// tree, so that the same wrapper can be started and read again any number of times.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace norvane {

class ChildProcess;

// One line of output without its line end, or none when the stream has ended.
using LineEvent = std::optional<std::string>;

// A list of handlers that is replaced whole on every add, so that adds never get lost and a
// raise takes the list once and calls it without holding the lock.
template <typename... Args>
class Event {
 public:
  using Handler = std::function<void(Args...)>;

  void Add(Handler handler) {
    std::lock_guard lock(mutex_);
    auto next = std::make_shared<std::vector<Handler>>(handlers_ ? *handlers_ : std::vector<Handler>{});
    next->push_back(std::move(handler));
    handlers_ = std::move(next);
  }

  // Calls the handlers in the order they were added; a failing one does not stop the others.
  void Raise(Args... args) const {
    std::shared_ptr<const std::vector<Handler>> handlers;
    {
      std::lock_guard lock(mutex_);
      handlers = handlers_;
    }
    if (!handlers) return;
    for (const auto& handler : *handlers) {
      try {
        handler(args...);
      } catch (...) {
      }
    }
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const std::vector<Handler>> handlers_;
};

class ChildProcess {
 public:
  using LineHandler = std::function<void(ChildProcess& sender, const LineEvent& line)>;
  using ExitCallback = std::function<void(const std::string& name, std::int32_t processId)>;

  // workingDirectory none: the directory part of programPath; an empty text: this service's
  // current directory. Nothing is started or checked.
  ChildProcess(std::string name, std::string programPath, std::optional<std::string> argumentText,
               std::optional<std::string> workingDirectory);
  // Gives up the current process first: no event of it arrives once the members are gone.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  const std::string Name;
  // The wrapped process; its users set the argument text, start it and begin its line reading.
  platform::Process SystemProcess;
  // The exit notice (name, id of the ended process); set once before any start.
  ExitCallback onExit;
  Event<ChildProcess&, const LineEvent&> onData;
  Event<ChildProcess&, const LineEvent&> onError;

  void add_onData(LineHandler handler) { onData.Add(std::move(handler)); }
  void add_onError(LineHandler handler) { onError.Add(std::move(handler)); }

  // The id of the process last started through the wrapper, also after it has ended; 0 before
  // any start or when it cannot be read.
  std::int32_t Id() const;
  // The name of the running process; none when it cannot be read (before any start, after it
  // has ended).
  std::optional<std::string> ProcessName() const;

  // Stops both line readings and kills the process with its whole tree. The first failure ends
  // it silently: on a wrapper whose reading never began nothing is killed.
  void Kill();

 private:
  void HandleOutputLine(const LineEvent& line);
  void HandleErrorLine(const LineEvent& line);
  void HandleExit(platform::ProcessRun& run);
};

}  // namespace norvane
