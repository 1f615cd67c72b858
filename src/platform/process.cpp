#include "platform/process.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "platform/process_pipe.hpp"
#include "platform/process_reactor.hpp"
#include "platform/process_spawn.hpp"
#include "platform/process_table.hpp"
#include "platform/process_tree.hpp"

namespace norvane::platform {

using namespace detail;
namespace asio = boost::asio;

namespace {
// How long a start waits for the previous process of its Process to end.
constexpr auto kEndingWait = std::chrono::milliseconds(1000);
}  // namespace

// ---------------------------------------------------------------------------------------------
// One started process

struct ProcessRun::State : std::enable_shared_from_this<ProcessRun::State> {
  State(int pid, UniqueFd pidfd, UniqueFd out, UniqueFd err, LineHandler onOutput,
        LineHandler onError, ExitHandler onExit)
      : pid(pid),
        pidfd(ExitReactor(), pidfd.release()),
        output(std::make_shared<PipeReader>(OutputReactor(), std::move(out), std::move(onOutput))),
        error(std::make_shared<PipeReader>(ErrorReactor(), std::move(err), std::move(onError))),
        exited(std::move(onExit)) {}

  void WatchExit() {
    pidfd.async_wait(asio::posix::stream_descriptor::wait_read,
                     [self = shared_from_this()](boost::system::error_code) { self->OnExit(); });
  }

  void OnExit() {
    siginfo_t info{};
    int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (rc == 0 && info.si_pid == 0) {  // not ended after all
      WatchExit();
      return;
    }
    {
      std::lock_guard notifying(exitDelivery);
      if (TakeWatch() && exited) {
        ProcessRun run(shared_from_this());
        try {
          exited(run);
        } catch (...) {
          // A failing exit handler must not keep the child from being reaped.
        }
      }
    }
    std::lock_guard lock(reapMutex);
    ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
    reaped = true;
    boost::system::error_code ignored;
    pidfd.close(ignored);
  }

  // Gives the process up: no more lines, no exit notice. It is still reaped when it ends.
  // Off the reactor, waits for a handler of the run that is still under way.
  void Release() {
    output->Release();
    error->Release();
    TakeWatch();
    if (!OnReactorThread()) std::lock_guard wait(exitDelivery);
  }

  // Whether the process is still alive and was not killed: an ended one that is not yet
  // reaped has ended, and one that got SIGKILL is ending.
  bool Running() {
    std::lock_guard lock(reapMutex);
    return !reaped && !killed && !PidfdEnded(pidfd.native_handle());
  }

  // Waits until the process is no longer Running, at most for limit.
  void AwaitEnd(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (Running() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

  // Whether the run was still watched; it is not any more.
  bool TakeWatch() {
    std::lock_guard lock(watchMutex);
    return std::exchange(watched, false);
  }

  const int pid;
  asio::posix::stream_descriptor pidfd;
  std::shared_ptr<PipeReader> output;
  std::shared_ptr<PipeReader> error;
  const ExitHandler exited;

  std::mutex exitDelivery;  // held while the exit handler runs
  std::mutex watchMutex;
  bool watched = true;

  std::mutex reapMutex;  // held while the pid is used, so that it cannot be reaped meanwhile
  bool reaped = false;
  bool killed = false;  // SIGKILL went to the process itself
};

int ProcessRun::Id() const { return state_->pid; }

std::string ProcessRun::ProcessName() const {
  std::lock_guard lock(state_->reapMutex);
  if (state_->reaped || PidfdEnded(state_->pidfd.native_handle()))
    throw ProcessError("the process has ended");
  UniqueFd proc = OpenProc();
  auto name = ReadName(proc.get(), PidText(state_->pid));
  if (!name || PidfdEnded(state_->pidfd.native_handle()))
    throw ProcessError("the process name cannot be read");
  return *name;
}

void ProcessRun::BeginOutputReadLine() { state_->output->Begin(); }
void ProcessRun::BeginErrorReadLine() { state_->error->Begin(); }
void ProcessRun::CancelOutputRead() { state_->output->Cancel(); }
void ProcessRun::CancelErrorRead() { state_->error->Cancel(); }

void ProcessRun::Kill(bool entireProcessTree) {
  std::lock_guard lock(state_->reapMutex);
  if (state_->reaped) return;  // ended and gone
  const int fd = state_->pidfd.native_handle();
  if (entireProcessTree) {
    KillTree(state_->pid, fd);
  } else if (PidfdSignal(fd, SIGKILL) == EPERM) {
    throw ProcessError("the kill was refused");
  }
  state_->killed = true;
}

// ---------------------------------------------------------------------------------------------
// Process

Process::Process() = default;

Process::~Process() { Close(); }

void Process::Close() {
  std::shared_ptr<ProcessRun::State> run;
  {
    std::lock_guard lock(mutex_);
    run = std::move(current_);
  }
  if (run) run->Release();
}

void Process::Start() {
  const ProcessStartInfo info = StartInfo;
  std::shared_ptr<ProcessRun::State> previous;
  {
    std::lock_guard lock(mutex_);
    previous = current_;
  }
  // Killed from outside a moment ago, the previous process may still be ending: its threads
  // being torn down, or its exit not yet seen. It gets a brief, bounded time to end.
  if (previous) previous->AwaitEnd(kEndingWait);
  previous.reset();
  {
    std::lock_guard lock(mutex_);
    // Letting a running process go would leave it with nobody to read, watch or stop it.
    if (current_ && current_->Running()) throw ProcessError("the process started before still runs");
    previous = std::move(current_);
  }
  if (previous) previous->Release();

  SpawnedChild child = Spawn(info);
  auto run = std::make_shared<ProcessRun::State>(child.pid, std::move(child.pidfd),
                                                 std::move(child.output), std::move(child.error),
                                                 OutputDataReceived, ErrorDataReceived, Exited);
  run->WatchExit();
  std::lock_guard lock(mutex_);
  current_ = std::move(run);
}

ProcessRun Process::Current() const {
  std::lock_guard lock(mutex_);
  if (!current_) throw ProcessError("no process has been started");
  return ProcessRun(current_);
}

int Process::Id() const { return Current().Id(); }
std::string Process::ProcessName() const { return Current().ProcessName(); }
void Process::BeginOutputReadLine() { Current().BeginOutputReadLine(); }
void Process::BeginErrorReadLine() { Current().BeginErrorReadLine(); }
void Process::CancelOutputRead() { Current().CancelOutputRead(); }
void Process::CancelErrorRead() { Current().CancelErrorRead(); }
void Process::Kill(bool entireProcessTree) { Current().Kill(entireProcessTree); }

}  // namespace norvane::platform
