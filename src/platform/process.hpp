#pragma once
// Child processes and the local process table. A Process starts a program directly (no shell)
// with /dev/null as its input and its output and error piped and read line by line (a line
// longer than LineDecoder::kMaxLineBytes is cut, see line_decoder.hpp), and reports its exit;
// pipes and exits are served by a small fixed set of reactor threads, however many children
// run. Handlers run on those threads; a handler that blocks holds up only its own process's
// events. Free functions look processes up by name or id and kill a process with its whole
// tree of descendants.
//
// A process's name is its executable's file name without a trailing ".exe"; names compare with
// letter case ignored.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace norvane::platform {

struct ProcessError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The program could not be started (missing file or directory, access refused).
struct ProcessStartError : ProcessError {
  using ProcessError::ProcessError;
};

// No running process has the id that was asked for.
struct ProcessNotFoundError : ProcessError {
  using ProcessError::ProcessError;
};

struct ProcessStartInfo {
  std::string FileName;
  // One text, split into arguments by SplitCommandLine; none means no arguments.
  std::optional<std::string> Arguments;
  // Empty: the child starts in this process's current directory.
  std::string WorkingDirectory;
};

// A line without its line end, or none when the stream has ended.
using LineHandler = std::function<void(const std::optional<std::string>& line)>;

// One process started through a Process: its id, its two line readings and its tree. A run
// stays valid after the process has ended; the layer reaps every child it started, watched or
// not.
class ProcessRun {
 public:
  struct State;
  explicit ProcessRun(std::shared_ptr<State> state) : state_(std::move(state)) {}

  int Id() const;
  // The name of the running process; throws ProcessError once it has ended or when it cannot
  // be read.
  std::string ProcessName() const;

  // Begin delivering lines; throws ProcessError while a reading of that stream is active or
  // after the run was released by a new start.
  void BeginOutputReadLine();
  void BeginErrorReadLine();
  // Stop delivering lines: when this returns, nothing more of that stream is delivered, not
  // even its end. Called from a handler, it does not wait for a line that another handler of
  // that stream is still delivering. Throws ProcessError when the reading was never begun.
  // Stopping twice is harmless.
  void CancelOutputRead();
  void CancelErrorRead();

  // SIGKILL to the process, and with entireProcessTree to all its descendants. An ended process
  // is no failure; throws ProcessError when a signal is refused.
  void Kill(bool entireProcessTree);

 private:
  friend class Process;
  std::shared_ptr<State> state_;
};

// Called once when a watched process ends, on a reactor thread, before the layer reaps it.
// Handlers may stop the readings of their own run, but must not start or close the Process
// that calls them.
using ExitHandler = std::function<void(ProcessRun& run)>;

class Process {
 public:
  Process();
  // Closes (see Close).
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Start settings and handlers: set them before Start; each start takes a copy.
  ProcessStartInfo StartInfo;
  LineHandler OutputDataReceived;
  LineHandler ErrorDataReceived;
  ExitHandler Exited;

  // Starts the program. A previous run's process that is still running is given up to a
  // second to end (one killed from outside may take a moment); throws ProcessError when it
  // still runs then, and ProcessStartError when the program cannot be started. A previous run whose process has
  // ended is released first: its readings are dropped and its exit notice, if it has not come
  // yet, no longer comes (the layer still reaps it).
  void Start();
  // Releases the current run as a new start would, and waits for any of its handlers still
  // running: afterwards no handler of this object is called. The process is not stopped. Not
  // to be called from a handler.
  void Close();

  // The operations of ProcessRun on the most recent run; all throw ProcessError before the
  // first start.
  int Id() const;
  std::string ProcessName() const;
  void BeginOutputReadLine();
  void BeginErrorReadLine();
  void CancelOutputRead();
  void CancelErrorRead();
  void Kill(bool entireProcessTree);

 private:
  ProcessRun Current() const;

  mutable std::mutex mutex_;
  std::shared_ptr<ProcessRun::State> current_;
};

// A running process opened by id. The handle pins the process: its name and its kill never
// reach another process that later gets the same id.
class ProcessHandle {
 public:
  // Throws ProcessNotFoundError when no process has that id.
  static ProcessHandle Open(int pid);
  ~ProcessHandle();
  ProcessHandle(ProcessHandle&& other) noexcept;
  ProcessHandle& operator=(ProcessHandle&&) = delete;

  int Id() const { return pid_; }
  // Throws ProcessError when the name cannot be read or the process has ended.
  std::string Name() const;
  // SIGKILL to the process and all its descendants; an ended process is no failure. Throws
  // ProcessError when a signal is refused.
  void KillTree();

 private:
  ProcessHandle(int pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  int pid_;
  int pidfd_;
};

// Whether two process names are equal, letter case ignored.
bool ProcessNameEquals(std::string_view a, std::string_view b);

// The name of the process with that id, none when there is no such process or it cannot be
// read.
std::optional<std::string> ProcessNameOf(int pid);

// Whether a local process bears the name; throws ProcessError when the process table cannot be
// read.
bool AnyProcessNamed(std::string_view name);

// The ids of the local processes that bear the name, in the order of the process table; throws
// ProcessError when the table cannot be read.
std::vector<int> ProcessIdsNamed(std::string_view name);

// One process of the local table.
struct ProcessEntry {
  int pid = 0;
  std::string name;
  // The path of the file that the process runs, as its exe link names it, also when that file
  // has since been deleted or replaced; empty unless asked for or when it cannot be read.
  std::string executable;
};
// Every local process whose name can be read, with its name (and with withExecutables its
// executable's path), in one pass over the table (for callers that answer many lookups at
// once); throws ProcessError when the table cannot be read.
std::vector<ProcessEntry> ListProcesses(bool withExecutables = false);

// Reads of the local process table for a caller that reads it often: the process directory
// and the kernel's count of created ids stay open between reads. For one thread at a time.
class ProcessTableReader {
 public:
  // Throws ProcessError when the process table cannot be opened.
  ProcessTableReader();
  ~ProcessTableReader();
  ProcessTableReader(const ProcessTableReader&) = delete;
  ProcessTableReader& operator=(const ProcessTableReader&) = delete;

  // The ids of every local process (thread ids aside), from one listing of the process
  // directory: no file of any process is read, so it costs a fraction of ListProcesses.
  // Throws ProcessError when the table cannot be read.
  std::vector<int> Ids();
  // The id most recently given to a new process or thread, as the kernel reports it: it
  // changes with every creation, so two equal readings mean that no process was created in
  // between (short of the ids wrapping around in full). None when it cannot be read.
  std::optional<int> LastCreatedId();
  // The name of the process with that id (that of its process for the id of a thread); none
  // when there is no such process or its name cannot be read.
  std::optional<std::string> NameOf(int pid);

 private:
  int proc_ = -1;
  int loadavg_ = -1;
};

}  // namespace norvane::platform
