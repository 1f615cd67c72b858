#include "platform/process_tree.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <optional>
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

}  // namespace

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

}  // namespace norvane::platform::detail
