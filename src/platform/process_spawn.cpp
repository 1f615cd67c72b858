#include "platform/process_spawn.hpp"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "platform/command_line.hpp"

extern char** environ;

namespace norvane::platform::detail {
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

SpawnedChild Spawn(const ProcessStartInfo& info) {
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
  // No terminal as input: a child in a background group that reads it or sets its attributes
  // (ffmpeg does both) is stopped by the kernel, and it must never take the console's input.
  posix_spawn_file_actions_addopen(&spawn.actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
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
  return SpawnedChild{pid, std::move(pidfd), std::move(outRead), std::move(errRead)};
}

}  // namespace norvane::platform::detail
