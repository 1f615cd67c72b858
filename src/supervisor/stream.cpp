/*
 * Keeps one camera's encoder state: its settings, the child process it owns once set, and the
 * recorded process id that Kill and ProcessExited clear. Encoder processes are recognised by a
 * name built from the stream's id.
 */
#include "supervisor/stream.hpp"

#include <stdexcept>

#include "platform/process.hpp"

namespace norvane {

Stream::Stream(std::string id, std::optional<std::string> source, std::optional<std::string> target,
               std::string workingDirectory, CamAdditionalDetails additionalDetails,
               CamLocalAddress localAddress)
    : Id(std::move(id)),
      Source(std::move(source)),
      Target(std::move(target)),
      WorkingDirectory(std::move(workingDirectory)),
      AdditionalDetails(std::move(additionalDetails)),
      LocalAddress(std::move(localAddress)) {}

// Set at most once; a second call throws logic_error and keeps the first process.
void Stream::SetProcess(std::unique_ptr<ChildProcess> process) {
  if (process_) throw std::logic_error("the stream " + Id + " already has its process");
  process_ = std::move(process);
}

std::string Stream::ExecutableProcessName() const { return "cam-encoder-" + Id; }

// A failed lookup counts as no process.
bool Stream::ProcessExists() const {
  try {
    return platform::AnyProcessNamed(ExecutableProcessName());
  } catch (...) {
    return false;
  }
}

// Kills only a process whose name matches; a process of another name under that id is left
// running, yet its id is still cleared. On a lookup or kill failure the id is kept.
void Stream::Kill() {
  FreezeCount.store(0);
  std::int32_t id = ProcessId.load();
  if (id == 0) return;
  try {
    auto process = platform::ProcessHandle::Open(id);
    if (platform::ProcessNameEquals(process.Name(), ExecutableProcessName())) process.KillTree();
  } catch (...) {
    return;
  }
  // Clears the id only if it still equals the one killed, so an id recorded meanwhile stays.
  ProcessId.compare_exchange_strong(id, 0);
}

// Clears the id only when it is this exited process's; an id recorded for a newer start stays.
void Stream::ProcessExited(std::int32_t processId) { ProcessId.compare_exchange_strong(processId, 0); }

}  // namespace norvane
