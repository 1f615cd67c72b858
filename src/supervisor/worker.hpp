#pragma once
// The Worker: the start-up load (WorkerBase::Init: templates, cameras and the streaming server
// from the database, one prepared encoder per camera) and the schedule cycle
// (Worker::CheckStream: every encoder started or stopped by its camera's schedule).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/clock.hpp"
#include "platform/process.hpp"
#include "supervisor/queries.hpp"
#include "supervisor/stream.hpp"
#include "utilities/arguments.hpp"

namespace norvane {

// The start-up load cannot go on: no centre to look the streaming server up for, or no
// streaming server for the centre.
struct LoadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class WorkerBase {
 public:
  // IsServer and Args from Vars; nothing is loaded.
  WorkerBase();
  WorkerBase(const WorkerBase&) = delete;
  WorkerBase& operator=(const WorkerBase&) = delete;

  // "ffmpeg.client" and "ffmpeg.server" of the settings table; empty when absent.
  std::string ClientCommandTemplate;
  std::string ServerCommandTemplate;
  // The run's one stream list: the same object as Vars::Streams.
  std::vector<std::shared_ptr<Stream>>& Streams;
  ArgumentDictionary Args;
  bool IsServer = false;
  // How the local process table is read, by the leftover kill and by every schedule cycle. A
  // test may put a failing table in its place.
  std::function<std::vector<platform::ProcessEntry>(bool withExecutables)> ListProcesses = platform::ListProcesses;

  // The start-up load on one database connection, released on every path. Throws on a
  // start-up failure.
  void Init();

  // Keeps line (trimmed, lower-cased under the current culture; none at the end of a stream)
  // as the LastMessage of the first stream whose Id is id; an unknown id is ignored.
  void LogMessageBuffer(const std::string& id, const std::optional<std::string>& message);

 protected:
  std::shared_ptr<Stream> BuildStream(const camera& row) const;
  void PrepareEncoder(Stream& stream) const;

  // The directory of the program's own executable.
  std::string BaseDirectory_;

 private:
  // The leftover kill of PrepareEncoder, each process with its tree: with the copy present,
  // every process of the name; without it, the processes that run or ran the copy's path.
  // Throws LoadError when the process table cannot be read.
  void KillLeftovers(const std::string& processName, const std::string& copyPath, bool copyExists) const;
  // The process table with executables, read once for all streams (none until then).
  mutable std::optional<std::vector<platform::ProcessEntry>> processTable_;
};

class Worker : public WorkerBase {
 public:
  // WorkerBase(), Init(), then the line and exit handlers on every stream's ChildProcess.
  Worker();

  // One schedule cycle: completes once every stream's operation has been started; never
  // fails (a failure of the cycle is logged under "FATAL").
  boost::asio::awaitable<void> CheckStream();

  // Where an operation goes on after the pause that follows its start: the shared pool, while
  // the cycle's own thread is still busy with the cycle. Until set, the cycle's own executor.
  void SetPoolExecutor(boost::asio::any_io_executor pool) { pool_ = std::move(pool); }

  void ProcessExecutable_onData(ChildProcess& sender, const LineEvent& line);
  void ProcessExecutable_onExit(const std::string& name, std::int32_t processId);

  // Whether a camera's encoder should run at time: enabled and inside its window, or forced.
  static bool ShouldRun(const camera& row, const platform::DateTime& time);

 private:
  struct ScheduleCycle;
  // The per-stream operation of a cycle: decision, "TIME OFF", the client-mode probe, then the
  // start (and the id recorded after a 1000 ms pause) or the stop. Everything up to that pause
  // runs on the thread that starts it.
  boost::asio::awaitable<void> CheckOneStream(std::shared_ptr<Stream> stream,
                                              std::shared_ptr<ScheduleCycle> cycle);
  // The rest of a started operation: the pause, then the process id recorded.
  static boost::asio::awaitable<void> RecordAfterPause(std::shared_ptr<Stream> stream, ChildProcess* process);

  std::optional<boost::asio::any_io_executor> pool_;
};

}  // namespace norvane
