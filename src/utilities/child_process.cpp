/*
 * Wraps one platform process run for a named encoder. The Handle methods pass output and error
 * lines to onData or onError with this object as sender, and report exits by Name and the ended
 * run's id. Id, ProcessName and Kill swallow platform failures, giving 0 or none where a value is
 * expected.
 */
#include "utilities/child_process.hpp"

namespace norvane {
namespace {

// Only '/' separates: "/opt/x/ff" gives "/opt/x", "/ff" gives "/", and "ff" gives empty.
std::string DirectoryOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

ChildProcess::ChildProcess(std::string name, std::string programPath,
                           std::optional<std::string> argumentText,
                           std::optional<std::string> workingDirectory)
    : Name(std::move(name)) {
  SystemProcess.OutputDataReceived = [this](const LineEvent& line) { HandleOutputLine(line); };
  SystemProcess.ErrorDataReceived = [this](const LineEvent& line) { HandleErrorLine(line); };
  SystemProcess.Exited = [this](platform::ProcessRun& run) { HandleExit(run); };
  // Without a working directory, the program's own directory is used.
  SystemProcess.StartInfo.WorkingDirectory =
      workingDirectory ? std::move(*workingDirectory) : DirectoryOf(programPath);
  SystemProcess.StartInfo.FileName = std::move(programPath);
  SystemProcess.StartInfo.Arguments = std::move(argumentText);
}

ChildProcess::~ChildProcess() { SystemProcess.Close(); }

void ChildProcess::HandleOutputLine(const LineEvent& line) { onData.Raise(*this, line); }

void ChildProcess::HandleErrorLine(const LineEvent& line) { onError.Raise(*this, line); }

void ChildProcess::HandleExit(platform::ProcessRun& run) {
  // The run is the process that ended, even when a newer start has raced this notice.
  if (onExit) {
    try {
      // Exceptions from onExit are swallowed, so the ended run's reads are still cancelled and the
      // run killed.
      onExit(Name, run.Id());
    } catch (...) {
    }
  }
  try {
    run.CancelOutputRead();
    run.CancelErrorRead();
    run.Kill(true);
  } catch (...) {
  }
}

std::int32_t ChildProcess::Id() const {
  try {
    return SystemProcess.Id();
  } catch (...) {
    // 0 stands for no process, as with Stream::ProcessId.
    return 0;
  }
}

std::optional<std::string> ChildProcess::ProcessName() const {
  try {
    return SystemProcess.ProcessName();
  } catch (...) {
    return std::nullopt;
  }
}

void ChildProcess::Kill() {
  try {
    SystemProcess.CancelOutputRead();
    SystemProcess.CancelErrorRead();
    SystemProcess.Kill(true);
  } catch (...) {
  }
}

}  // namespace norvane
