#include "platform/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>
#include <unordered_set>

#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "platform/command_line.hpp"
#include "platform/line_decoder.hpp"

extern char** environ;

namespace norvane::platform {
namespace {

namespace asio = boost::asio;

// ---------------------------------------------------------------------------------------------
// Descriptors and pidfds

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~UniqueFd() { Reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

int PidfdOpen(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// 0 when the signal was sent, else the errno value (ESRCH: the process has been reaped).
int PidfdSignal(int pidfd, int sig) {
  if (::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0) return 0;
  return errno;
}

// Whether the process behind a pidfd has ended (it may still wait to be reaped).
bool PidfdEnded(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// ---------------------------------------------------------------------------------------------
// The process table (/proc)

UniqueFd OpenProc() {
  UniqueFd fd(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) throw ProcessError(std::string("cannot read the process table: ") + std::strerror(errno));
  return fd;
}

struct Dirent64 {
  ino64_t d_ino;
  off64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

// Calls fn(pid, pidText) for every process in the table; fn returns false to stop.
template <typename F>
void ForEachPid(int procFd, F&& fn) {
  alignas(8) std::array<char, 32768> buffer;
  if (::lseek(procFd, 0, SEEK_SET) < 0) throw ProcessError("cannot read the process table");
  for (;;) {
    long n = ::syscall(SYS_getdents64, procFd, buffer.data(), buffer.size());
    if (n < 0) throw ProcessError(std::string("cannot read the process table: ") + std::strerror(errno));
    if (n == 0) return;
    for (long offset = 0; offset < n;) {
      const auto* entry = reinterpret_cast<const Dirent64*>(buffer.data() + offset);
      offset += entry->d_reclen;
      const char* name = entry->d_name;
      if (*name < '1' || *name > '9') continue;
      int pid = 0;
      std::size_t length = std::strlen(name);
      auto [end, ec] = std::from_chars(name, name + length, pid);
      if (ec != std::errc() || end != name + length) continue;
      if (!fn(pid, std::string_view(name, length))) return;
    }
  }
}

// Reads a small file below /proc; none when it cannot be read.
std::optional<std::string> ReadProcFile(int procFd, std::string_view pidText, const char* leaf,
                                        std::size_t limit) {
  char path[64];
  std::snprintf(path, sizeof path, "%.*s/%s", static_cast<int>(pidText.size()), pidText.data(), leaf);
  UniqueFd fd(::openat(procFd, path, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string content(limit, '\0');
  std::size_t used = 0;
  while (used < limit) {
    ssize_t n = ::read(fd.get(), content.data() + used, limit - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  content.resize(used);
  return content;
}

struct ProcStat {
  char state = '?';
  int ppid = 0;
  int pgrp = 0;
  std::string comm;
};

std::optional<ProcStat> ReadStat(int procFd, std::string_view pidText) {
  auto text = ReadProcFile(procFd, pidText, "stat", 1024);
  if (!text) return std::nullopt;
  // "pid (comm) state ppid pgrp ...": comm may hold spaces and parentheses.
  auto open = text->find('(');
  auto close = text->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcStat stat;
  stat.comm = text->substr(open + 1, close - open - 1);
  const char* p = text->c_str() + close + 1;
  if (std::sscanf(p, " %c %d %d", &stat.state, &stat.ppid, &stat.pgrp) != 3) return std::nullopt;
  return stat;
}

std::optional<ProcStat> ReadStat(int procFd, int pid) {
  char text[16];
  auto [end, ec] = std::to_chars(text, text + sizeof text, pid);
  (void)ec;
  return ReadStat(procFd, std::string_view(text, static_cast<std::size_t>(end - text)));
}

bool IsAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool AsciiEqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The file name of a path without a trailing ".exe".
std::string_view NameFromPath(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  if (path.size() > 4 && AsciiEqualsIgnoreCase(path.substr(path.size() - 4), ".exe"))
    path.remove_suffix(4);
  return path;
}

// The executable's file name, read from the exe link: one system call, and no allocation.
// On failure, errno tells why (ENOENT: a kernel thread or an ended process, which have no
// executable; EACCES: access refused).
std::optional<std::string_view> NameFromExe(int procFd, std::string_view pidText,
                                            std::array<char, PATH_MAX + 1>& buffer) {
  char path[32];
  std::snprintf(path, sizeof path, "%.*s/exe", static_cast<int>(pidText.size()), pidText.data());
  ssize_t n = ::readlinkat(procFd, path, buffer.data(), buffer.size());
  if (n <= 0) {
    if (n == 0) errno = ENOENT;
    return std::nullopt;
  }
  std::string_view target(buffer.data(), static_cast<std::size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (target.size() > kDeleted.size() && target.substr(target.size() - kDeleted.size()) == kDeleted)
    target.remove_suffix(kDeleted.size());
  return NameFromPath(target);
}

// When the exe link cannot be read (kernel threads, ended processes, access refused): the first
// word of the command line, then the kernel's short name. An ended process has no name.
// exeErrno is the failure of the exe link: without an executable (ENOENT) there is no command
// line either, so only the short name is read.
std::optional<std::string> FallbackName(int procFd, std::string_view pidText, int exeErrno) {
  if (exeErrno != ENOENT) {
    if (auto cmdline = ReadProcFile(procFd, pidText, "cmdline", 4096)) {
      std::string_view first(cmdline->c_str());
      if (!first.empty()) return std::string(NameFromPath(first));
    }
  }
  auto stat = ReadStat(procFd, pidText);
  if (!stat || stat->state == 'Z' || stat->state == 'X') return std::nullopt;
  return std::string(NameFromPath(stat->comm));
}

std::optional<std::string> ReadName(int procFd, std::string_view pidText) {
  std::array<char, PATH_MAX + 1> buffer;
  if (auto name = NameFromExe(procFd, pidText, buffer)) return std::string(*name);
  return FallbackName(procFd, pidText, errno);
}

std::string PidText(int pid) {
  char text[16];
  auto [end, ec] = std::to_chars(text, text + sizeof text, pid);
  (void)ec;
  return std::string(text, end);
}

// Visits the processes that bear the name; visit returns false to stop.
template <typename F>
void ForEachNamed(std::string_view name, F&& visit) {
  UniqueFd proc = OpenProc();
  std::array<char, PATH_MAX + 1> buffer;
  ForEachPid(proc.get(), [&](int pid, std::string_view pidText) {
    if (auto exeName = NameFromExe(proc.get(), pidText, buffer)) {
      if (ProcessNameEquals(*exeName, name)) return visit(pid);
      return true;
    }
    auto fallback = FallbackName(proc.get(), pidText, errno);
    if (fallback && ProcessNameEquals(*fallback, name)) return visit(pid);
    return true;
  });
}

// ---------------------------------------------------------------------------------------------
// Killing a tree

// Kills the process behind rootFd with all its descendants. Descendants are found from the
// parent ids in /proc; while the tree is collected every member is stopped, so that none can
// fork a process that escapes. When the root leads its own process group, members of that
// group count as descendants as well: they are what is left of the tree after a member that
// forked them has ended. The group number only counts while the root has not been reaped, so
// that it cannot belong to someone else.
void KillTree(int rootPid, int rootFd) {
  bool refused = false;
  std::vector<UniqueFd> members;
  const auto stopOrKill = [&](int fd, int sig) {
    int e = PidfdSignal(fd, sig);
    if (e == EPERM) refused = true;
    return e == 0;
  };

  try {
    stopOrKill(rootFd, SIGSTOP);
    UniqueFd proc = OpenProc();
    auto rootStat = ReadStat(proc.get(), rootPid);
    const bool group = rootStat && rootStat->pgrp == rootPid;
    std::unordered_set<int> tree{rootPid};
    const int self = ::getpid();
    // The root's id names the root only while the root has not been reaped; after that it may
    // belong to an unrelated process, whose children must not count as the root's.
    const auto belongs = [&](const ProcStat& stat) {
      if (stat.ppid != rootPid && tree.count(stat.ppid)) return true;
      if (stat.ppid != rootPid && !(group && stat.pgrp == rootPid)) return false;
      return PidfdSignal(rootFd, 0) == 0;
    };
    for (bool added = true; added;) {
      added = false;
      ForEachPid(proc.get(), [&](int pid, std::string_view pidText) {
        if (pid == self || pid == 1 || tree.count(pid)) return true;
        auto stat = ReadStat(proc.get(), pidText);
        if (!stat || !belongs(*stat)) return true;
        // Pin the process, then check again that the entry read is still that process.
        UniqueFd fd(PidfdOpen(pid));
        if (!fd) return true;
        stat = ReadStat(proc.get(), pidText);
        if (!stat || !belongs(*stat)) return true;
        if (!stopOrKill(fd.get(), SIGSTOP)) return true;
        tree.insert(pid);
        members.push_back(std::move(fd));
        added = true;
        return true;
      });
    }
  } catch (...) {
    for (auto& fd : members) PidfdSignal(fd.get(), SIGKILL);
    PidfdSignal(rootFd, SIGKILL);
    throw;
  }
  for (auto& fd : members) stopOrKill(fd.get(), SIGKILL);
  stopOrKill(rootFd, SIGKILL);
  if (refused) throw ProcessError("the kill was refused for a member of the process tree");
}

// ---------------------------------------------------------------------------------------------
// The reactor: a fixed set of threads that serve every pipe and every exit.

class Reactor {
 public:
  static asio::io_context& Context() {
    // Never destroyed: runs may outlive static destruction (the service's streams are statics).
    static Reactor* const instance = new Reactor();
    return instance->io_;
  }

 private:
  static constexpr int kThreads = 2;

  Reactor() : guard_(asio::make_work_guard(io_)) {
    for (int i = 0; i < kThreads; ++i) {
      threads_.emplace_back([this] {
        for (;;) {
          try {
            io_.run();
            return;
          } catch (...) {
            // A handler must not end the reactor.
          }
        }
      });
    }
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// A mutex that the thread holding it may take again: a delivery holds its gate while it calls
// a handler, and that handler may stop the same reading.
thread_local std::vector<const void*> tlHeldGates;

class GateLock {
 public:
  explicit GateLock(std::mutex& gate) : gate_(gate) {
    reentered_ = std::find(tlHeldGates.begin(), tlHeldGates.end(), &gate) != tlHeldGates.end();
    if (!reentered_) {
      gate_.lock();
      tlHeldGates.push_back(&gate);
    }
  }
  ~GateLock() {
    if (!reentered_) {
      tlHeldGates.erase(std::find(tlHeldGates.begin(), tlHeldGates.end(), &gate_));
      gate_.unlock();
    }
  }
  GateLock(const GateLock&) = delete;
  GateLock& operator=(const GateLock&) = delete;

 private:
  std::mutex& gate_;
  bool reentered_;
};

// Reads one pipe of a child into lines. Once begun, the pipe is read until it ends, also while
// the reading is stopped (lines are then dropped), so that a child never blocks on a full pipe.
class PipeReader : public std::enable_shared_from_this<PipeReader> {
 public:
  PipeReader(asio::io_context& io, UniqueFd fd, LineHandler sink)
      : stream_(io, fd.release()), sink_(std::move(sink)) {}

  void Begin() {
    GateLock lock(gate_);
    if (released_) throw ProcessError("the process was released by a new start");
    if (reading_ == Reading::Active) throw ProcessError("the line reading has already begun");
    reading_ = Reading::Active;
    StartChain();
  }

  void Cancel() {
    GateLock lock(gate_);
    if (reading_ == Reading::NotBegun) throw ProcessError("the line reading has not begun");
    reading_ = Reading::Stopped;
  }

  // Nothing more is delivered; the pipe is drained until it ends.
  void Release() {
    GateLock lock(gate_);
    released_ = true;
    if (reading_ == Reading::Active) reading_ = Reading::Stopped;
    StartChain();
  }

 private:
  enum class Reading { NotBegun, Active, Stopped };

  void StartChain() {
    if (chain_) return;
    chain_ = true;
    ReadNext();
  }

  void ReadNext() {
    stream_.async_read_some(asio::buffer(buffer_),
                            [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                              self->OnRead(ec, n);
                            });
  }

  void OnRead(boost::system::error_code ec, std::size_t n) {
    {
      GateLock lock(gate_);
      if (!released_) {
        if (n > 0) {
          decoder_.Feed(std::string_view(buffer_.data(), n), [this](std::string&& line) {
            if (reading_ == Reading::Active) Deliver(std::move(line));
          });
        }
        if (ec && reading_ == Reading::Active) {
          auto last = decoder_.Finish();
          if (last) Deliver(std::move(last));
          if (reading_ == Reading::Active) Deliver(std::nullopt);
        }
      }
    }
    if (!ec) {
      ReadNext();
    } else {
      boost::system::error_code ignored;
      stream_.close(ignored);
    }
  }

  void Deliver(std::optional<std::string> line) {
    if (!sink_) return;
    try {
      sink_(line);
    } catch (...) {
      // A failing handler must not end the reading or the service.
    }
  }

  asio::posix::stream_descriptor stream_;
  LineHandler sink_;
  LineDecoder decoder_;
  std::mutex gate_;
  Reading reading_ = Reading::NotBegun;
  bool released_ = false;
  bool chain_ = false;
  std::array<char, 8192> buffer_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// One started process

struct ProcessRun::State : std::enable_shared_from_this<ProcessRun::State> {
  State(asio::io_context& io, int pid, UniqueFd pidfd, UniqueFd out, UniqueFd err,
        LineHandler onOutput, LineHandler onError, ExitHandler onExit)
      : pid(pid),
        pidfd(io, pidfd.release()),
        output(std::make_shared<PipeReader>(io, std::move(out), std::move(onOutput))),
        error(std::make_shared<PipeReader>(io, std::move(err), std::move(onError))),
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
      GateLock lock(exitGate);
      if (watched) {
        watched = false;
        if (exited) {
          ProcessRun run(shared_from_this());
          try {
            exited(run);
          } catch (...) {
            // A failing exit handler must not keep the child from being reaped.
          }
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
  void Release() {
    output->Release();
    error->Release();
    GateLock lock(exitGate);
    watched = false;
  }

  const int pid;
  asio::posix::stream_descriptor pidfd;
  std::shared_ptr<PipeReader> output;
  std::shared_ptr<PipeReader> error;
  const ExitHandler exited;

  std::mutex exitGate;  // held while the exit handler runs
  bool watched = true;

  std::mutex reapMutex;  // held while the pid is used, so that it cannot be reaped meanwhile
  bool reaped = false;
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
}

// ---------------------------------------------------------------------------------------------
// Process

namespace {

std::string SpawnPath(const ProcessStartInfo& info) {
  // The working directory is entered before the program is looked up, so a relative program
  // path is made absolute against this process's own directory first.
  if (info.FileName.empty() || info.FileName.front() == '/' ||
      info.FileName.find('/') == std::string::npos || info.WorkingDirectory.empty())
    return info.FileName;
  std::array<char, PATH_MAX> cwd;
  if (!::getcwd(cwd.data(), cwd.size())) return info.FileName;
  return std::string(cwd.data()) + "/" + info.FileName;
}

class SpawnSettings {
 public:
  SpawnSettings() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSettings() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

}  // namespace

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
    previous = std::move(current_);
  }
  if (previous) previous->Release();

  std::vector<std::string> argumentStrings{info.FileName};
  for (auto& a : SplitCommandLine(info.Arguments.value_or(""))) argumentStrings.push_back(std::move(a));
  std::vector<char*> argv;
  for (auto& a : argumentStrings) argv.push_back(a.data());
  argv.push_back(nullptr);

  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) throw ProcessStartError(std::string("pipe: ") + std::strerror(errno));
  UniqueFd outRead(outPipe[0]), outWrite(outPipe[1]);
  if (::pipe2(errPipe, O_CLOEXEC) != 0) throw ProcessStartError(std::string("pipe: ") + std::strerror(errno));
  UniqueFd errRead(errPipe[0]), errWrite(errPipe[1]);

  SpawnSettings spawn;
  posix_spawn_file_actions_adddup2(&spawn.actions_, outWrite.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&spawn.actions_, errWrite.get(), STDERR_FILENO);
  if (!info.WorkingDirectory.empty())
    posix_spawn_file_actions_addchdir_np(&spawn.actions_, info.WorkingDirectory.c_str());
  // Nothing but the three standard streams reaches the child, whoever forgot O_CLOEXEC.
  posix_spawn_file_actions_addclosefrom_np(&spawn.actions_, 3);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&spawn.attr_, &none);
  posix_spawnattr_setsigdefault(&spawn.attr_, &all);
  // Its own process group: what a member of its tree forks stays findable after that member
  // has ended.
  posix_spawnattr_setpgroup(&spawn.attr_, 0);
  posix_spawnattr_setflags(&spawn.attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  const std::string path = SpawnPath(info);
  pid_t pid = 0;
  int rc = path.find('/') == std::string::npos
               ? ::posix_spawnp(&pid, path.c_str(), &spawn.actions_, &spawn.attr_, argv.data(), environ)
               : ::posix_spawn(&pid, path.c_str(), &spawn.actions_, &spawn.attr_, argv.data(), environ);
  outWrite.Reset();
  errWrite.Reset();
  if (rc != 0) throw ProcessStartError("cannot start " + info.FileName + ": " + std::strerror(rc));

  UniqueFd pidfd(PidfdOpen(pid));
  if (!pidfd) {
    int e = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    throw ProcessStartError("cannot watch " + info.FileName + ": " + std::strerror(e));
  }

  auto& io = Reactor::Context();
  auto run = std::make_shared<ProcessRun::State>(io, pid, std::move(pidfd), std::move(outRead),
                                                 std::move(errRead), OutputDataReceived,
                                                 ErrorDataReceived, Exited);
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

// ---------------------------------------------------------------------------------------------
// Lookups

ProcessHandle ProcessHandle::Open(int pid) {
  if (pid <= 0) throw ProcessNotFoundError("no process has the id " + PidText(pid));
  int fd = PidfdOpen(pid);
  if (fd < 0) {
    if (errno == ESRCH || errno == EINVAL) throw ProcessNotFoundError("no process has the id " + PidText(pid));
    throw ProcessError("cannot open the process " + PidText(pid) + ": " + std::strerror(errno));
  }
  return ProcessHandle(pid, fd);
}

ProcessHandle::~ProcessHandle() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept
    : pid_(other.pid_), pidfd_(std::exchange(other.pidfd_, -1)) {}

std::string ProcessHandle::Name() const {
  if (PidfdEnded(pidfd_)) throw ProcessError("the process has ended");
  UniqueFd proc = OpenProc();
  auto name = ReadName(proc.get(), PidText(pid_));
  // Read after the check above, the name belongs to this process only if it still runs.
  if (!name || PidfdEnded(pidfd_)) throw ProcessError("the process name cannot be read");
  return *name;
}

void ProcessHandle::KillTree() { platform::KillTree(pid_, pidfd_); }

bool ProcessNameEquals(std::string_view a, std::string_view b) {
  if (AsciiEqualsIgnoreCase(a, b)) return true;
  if (IsAscii(a) && IsAscii(b)) return false;
  auto x = icu::UnicodeString::fromUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size())));
  auto y = icu::UnicodeString::fromUTF8(icu::StringPiece(b.data(), static_cast<int32_t>(b.size())));
  return x.caseCompare(y, U_FOLD_CASE_DEFAULT) == 0;
}

std::optional<std::string> ProcessNameOf(int pid) {
  if (pid <= 0) return std::nullopt;
  try {
    UniqueFd proc = OpenProc();
    return ReadName(proc.get(), PidText(pid));
  } catch (const ProcessError&) {
    return std::nullopt;
  }
}

bool AnyProcessNamed(std::string_view name) {
  bool found = false;
  ForEachNamed(name, [&](int) {
    found = true;
    return false;
  });
  return found;
}

std::vector<int> ProcessIdsNamed(std::string_view name) {
  std::vector<int> ids;
  ForEachNamed(name, [&](int pid) {
    ids.push_back(pid);
    return true;
  });
  return ids;
}

std::vector<ProcessEntry> ListProcesses() {
  std::vector<ProcessEntry> entries;
  UniqueFd proc = OpenProc();
  std::array<char, PATH_MAX + 1> buffer;
  ForEachPid(proc.get(), [&](int pid, std::string_view pidText) {
    if (auto exeName = NameFromExe(proc.get(), pidText, buffer)) {
      entries.push_back({pid, std::string(*exeName)});
    } else if (auto fallback = FallbackName(proc.get(), pidText, errno)) {
      entries.push_back({pid, std::move(*fallback)});
    }
    return true;
  });
  return entries;
}

}  // namespace norvane::platform
