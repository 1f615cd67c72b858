/*
 * Runs helper programs for the tests and returns their exit status and output. Run spawns the
 * program with pipes on all three standard streams and an environment copied from this process
 * with the caller's entries replacing same-named ones, then services the pipes in one poll loop
 * until output and error close and the input has been fed. In until-idle mode the loop also
 * samples the main thread's system call every 200 ms and, after two sleeping samples, kills the
 * process tree and reaps the children it listed beforehand. ChildrenOf finds children by scanning
 * /proc.
 */
#include "support/test_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <dirent.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/process.hpp"
#include "support/process_support.hpp"

extern char** environ;

namespace norvane::test {

namespace {

// Whether the process's main thread sleeps (clock_nanosleep) right now.
bool MainThreadSleeps(pid_t pid) {
  // The file starts with the number of the system call the main thread is blocked in; "running" or
  // an unreadable file fails the extraction and counts as not sleeping.
  std::ifstream syscall("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  return syscall >> number && number == SYS_clock_nanosleep;
}

ProcessResult Run(const std::string& program, const std::vector<std::string>& arguments,
                  const std::string& stdinText, const std::vector<std::string>& environment, bool untilIdle) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe failed");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);

  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e) envStrings.emplace_back(*e);
  for (const auto& extra : environment) {
    // The name keeps its '=', so overriding with "TZ=UTC" removes an inherited "TZ=..." but not
    // "TZX=...".
    auto name = extra.substr(0, extra.find('=') + 1);
    std::erase_if(envStrings, [&](const std::string& s) { return s.rfind(name, 0) == 0; });
    envStrings.push_back(extra);
  }
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argStrings{program};
  argStrings.insert(argStrings.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid;
  // posix_spawn does no PATH search, so program must be a path.
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // With the child's ends closed here, output and error reach end of file only once the program
  // and every descendant that inherited them have closed them.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) throw std::runtime_error(std::string("spawn failed: ") + std::strerror(rc));

  ProcessResult result;
  std::size_t written = 0;
  // Closing at once gives the child end of file on its first read; poll ignores the -1 entry.
  if (stdinText.empty()) {
    close(in[1]);
    in[1] = -1;
  }
  pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
  // open counts output and error still open; the loop goes on while either is open or input
  // remains to be written.
  int open = 2;
  int sleepingLooks = 0;
  bool stopped = false;
  auto nextLook = std::chrono::steady_clock::now();
  while (open > 0 || fds[2].fd >= 0) {
    if (untilIdle && !stopped && std::chrono::steady_clock::now() >= nextLook) {
      nextLook = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
      sleepingLooks = MainThreadSleeps(pid) ? sleepingLooks + 1 : 0;
      // Example: samples at 0, 200 and 400 ms reading sleep, sleep give counts 1 then 2 and stop
      // at the second; a sample that is not sleeping resets the count to 0.
      if (sleepingLooks == 2) {
        // Listed before the kill, because once pid is gone its children get another parent and
        // ChildrenOf(pid) would no longer find them.
        auto children = ChildrenOf(pid);
        try {
          platform::ProcessHandle::Open(pid).KillTree();
        } catch (...) {
        }
        ReapDescendants(children);
        stopped = true;
      }
    }
    // While watching for idleness poll waits at most 50 ms so samples keep to their schedule;
    // otherwise 30 s without pipe activity ends the loop through the break below.
    int ready = poll(fds, 3, untilIdle && !stopped ? 50 : 30'000);
    if (ready == 0 && untilIdle && !stopped) continue;
    if (ready <= 0) break;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP without data makes read return 0, which closes that pipe.
      if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP))) {
        char buf[4096];
        auto n = read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          close(fds[i].fd);
          fds[i].fd = -1;
          --open;
        } else {
          (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
        }
      }
    }
    if (fds[2].fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      // Partial writes advance written; a failed write or the last byte closes the input so the
      // child sees end of file.
      auto n = write(fds[2].fd, stdinText.data() + written, stdinText.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      if (n <= 0 || written == stdinText.size()) {
        close(fds[2].fd);
        fds[2].fd = -1;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  waitpid(pid, &status, 0);
  // A program killed in until-idle mode reports 0 whatever the signal; otherwise a normal exit
  // gives its code and anything else -1.
  result.status = stopped ? 0 : WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace

std::vector<int> ChildrenOf(pid_t pid) {
  std::vector<int> children;
  if (DIR* dir = opendir("/proc")) {
    while (dirent* entry = readdir(dir)) {
      // Only names starting with a digit 1 to 9 are processes; the rest of /proc is skipped.
      if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
      std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), {});
      // The command name in parentheses may hold spaces or ')', so parsing starts after the last
      // ')': "123 (my prog) S 45 ..." yields state S and parent 45. A process that vanished
      // meanwhile gives empty text and is skipped.
      auto close = text.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(text.substr(close + 2));
      char state;
      int parent = 0;
      rest >> state >> parent;
      if (parent == pid) children.push_back(std::atoi(entry->d_name));
    }
    closedir(dir);
  }
  return children;
}

ProcessResult RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                         const std::string& stdinText, const std::vector<std::string>& environment) {
  return Run(program, arguments, stdinText, environment, false);
}

ProcessResult RunProgramUntilIdle(const std::string& program, const std::vector<std::string>& arguments,
                                  const std::string& stdinText, const std::vector<std::string>& environment) {
  return Run(program, arguments, stdinText, environment, true);
}

}  // namespace norvane::test
