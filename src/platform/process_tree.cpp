#include "platform/process_tree.hpp"

#include <signal.h>
#include <unistd.h>

#include <unordered_set>
#include <vector>

#include "platform/process_table.hpp"

namespace norvane::platform::detail {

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

}  // namespace norvane::platform::detail
