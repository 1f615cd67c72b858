#pragma once
// Reading the local process table below /proc: the ids of all processes, a process's stat
// line (state, parent, group) and its name. Used by the lookups, the tree kill and the runs.

#include <array>
#include <charconv>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <sys/syscall.h>
#include <unistd.h>

#include "platform/process.hpp"
#include "platform/process_descriptors.hpp"

namespace norvane::platform::detail {

// /proc, opened as a directory; throws ProcessError when it cannot be opened.
UniqueFd OpenProc();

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

struct ProcStat {
  char state = '?';
  int ppid = 0;
  int pgrp = 0;
  std::string comm;
};

// The stat line of a process; none when there is no such process or the line cannot be read.
std::optional<ProcStat> ReadStat(int procFd, std::string_view pidText);
std::optional<ProcStat> ReadStat(int procFd, int pid);

// The process's name (see process.hpp); none when it cannot be read.
std::optional<std::string> ReadName(int procFd, std::string_view pidText);

std::string PidText(int pid);

}  // namespace norvane::platform::detail
