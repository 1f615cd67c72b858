#include "platform/process_tree.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/process_table.hpp"

namespace norvane::platform::detail {
namespace {

// The processes that may have adopted the orphans of the root's tree: the root's ancestors
// above its parent (init and any subreaper among them), and its parent when that is this
// process and this process is a subreaper. The parent itself otherwise only has children of
// its own, as a job-control shell has the other members of the root's job.
std::unordered_set<int> AdoptersOf(int procFd, const ProcStat& root) {
  std::unordered_set<int> adopters{1};
  int subreaper = 0;
  if (root.ppid == ::getpid() && ::prctl(PR_GET_CHILD_SUBREAPER, &subreaper) == 0 && subreaper)
    adopters.insert(root.ppid);
  auto parent = ReadStat(procFd, root.ppid);
  for (int pid = parent ? parent->ppid : 0, steps = 0; pid > 1 && steps < 4096; ++steps) {
    if (!adopters.insert(pid).second) break;
    auto stat = ReadStat(procFd, pid);
    pid = stat ? stat->ppid : 0;
  }
  return adopters;
}

// Whether the kernel lists every thread's children (/proc/<pid>/task/<tid>/children).
bool ChildrenListed(int procFd) {
  static const bool listed = ::faccessat(procFd, "thread-self/children", F_OK, 0) == 0;
  return listed;
}

// Calls fn(childPid) for every child of the process, as the kernel lists them for each of its
// threads. Nothing when the process has ended.
template <typename F>
void ForEachChild(int procFd, int pid, F&& fn) {
  char path[32];
  std::snprintf(path, sizeof path, "%d/task", pid);
  UniqueFd tasks(::openat(procFd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!tasks) return;
  std::string text;
  ForEachPid(tasks.get(), [&](int, std::string_view tidText) {
    char leaf[40];
    std::snprintf(leaf, sizeof leaf, "%.*s/children", static_cast<int>(tidText.size()), tidText.data());
    UniqueFd fd(::openat(tasks.get(), leaf, O_RDONLY | O_CLOEXEC));
    if (!fd) return true;
    text.clear();
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    int child = 0;
    bool digits = false;
    for (char c : text) {
      if (c >= '0' && c <= '9') {
        child = child * 10 + (c - '0');
        digits = true;
      } else {
        if (digits) fn(child);
        child = 0;
        digits = false;
      }
    }
    if (digits) fn(child);
    return true;
  });
}

}  // namespace

void KillTree(int rootPid, int rootFd) {
  bool refused = false;
  std::vector<UniqueFd> members;
  std::vector<int> memberPids;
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
    std::optional<std::unordered_set<int>> adopters;
    // The root's id names the root only while the root has not been reaped; after that it may
    // belong to an unrelated process, whose children must not count as the root's. A member
    // of the root's group that is no descendant counts only once the root has ended, and only
    // as an orphan: a process that an adopter of the tree's orphans has taken over.
    const auto rootUnreaped = [&] { return PidfdSignal(rootFd, 0) == 0; };
    const auto orphanOfTheTree = [&](const ProcStat& stat) {
      if (!group || stat.pgrp != rootPid || !PidfdEnded(rootFd)) return false;
      if (!adopters) adopters = AdoptersOf(proc.get(), *rootStat);
      return adopters->count(stat.ppid) > 0;
    };
    const auto belongs = [&](const ProcStat& stat) {
      if (stat.ppid != rootPid && tree.count(stat.ppid)) return true;
      if (stat.ppid != rootPid && !orphanOfTheTree(stat)) return false;
      return rootUnreaped();
    };
    // Pins a process that the read of its stat line showed to belong, checks again that the
    // entry read is still that process, and stops it.
    const auto take = [&](int pid, std::string_view pidText) {
      if (pid == self || pid == 1 || tree.count(pid)) return false;
      auto stat = ReadStat(proc.get(), pidText);
      if (!stat || !belongs(*stat)) return false;
      UniqueFd fd(PidfdOpen(pid));
      if (!fd) return false;
      stat = ReadStat(proc.get(), pidText);
      if (!stat || !belongs(*stat)) return false;
      if (!stopOrKill(fd.get(), SIGSTOP)) return false;
      tree.insert(pid);
      members.push_back(std::move(fd));
      memberPids.push_back(pid);
      return true;
    };
    // While the root runs its tree is its descendants: walked from the root through the
    // kernel's lists of children, each member stopped before its own children are read. The
    // walk is repeated until it finds no new member, as a fork under way when its parent was
    // stopped may finish after the parent's children were read.
    if (ChildrenListed(proc.get()) && !PidfdEnded(rootFd)) {
      for (bool added = true; added;) {
        added = false;
        for (std::size_t i = 0; i <= memberPids.size(); ++i) {
          const int parent = i == 0 ? rootPid : memberPids[i - 1];
          const int parentFd = i == 0 ? rootFd : members[i - 1].get();
          std::vector<int> children;
          ForEachChild(proc.get(), parent, [&](int child) { children.push_back(child); });
          // Read after the list, so that the list belongs to this member, not to a process
          // that got its id after it was reaped.
          if (PidfdSignal(parentFd, 0) != 0) continue;
          for (int child : children)
            if (take(child, PidText(child))) added = true;
        }
      }
    }
    // Without the kernel's lists, or once the root has ended (its orphans are in no list of
    // the tree): passes over the whole table until one adds nothing.
    if (!ChildrenListed(proc.get()) || PidfdEnded(rootFd)) {
      for (bool added = true; added;) {
        added = false;
        ForEachPid(proc.get(), [&](int pid, std::string_view pidText) {
          if (take(pid, pidText)) added = true;
          return true;
        });
      }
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

}  // namespace norvane::platform::detail
