#include "platform/process_table.hpp"

#include <fcntl.h>
#include <limits.h>

#include <algorithm>
#include <cstdio>

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "platform/process_tree.hpp"

namespace norvane::platform {
namespace detail {

UniqueFd OpenProc() {
  UniqueFd fd(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) throw ProcessError(std::string("cannot read the process table: ") + std::strerror(errno));
  return fd;
}

namespace {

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

// The executable's path, read from the exe link without the kernel's mark of a deleted file:
// one system call, and no allocation. On failure, errno tells why (ENOENT: a kernel thread or
// an ended process, which have no executable; EACCES: access refused).
std::optional<std::string_view> ExePath(int procFd, std::string_view pidText,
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
  return target;
}

// The executable's file name, from the exe link (see ExePath).
std::optional<std::string_view> NameFromExe(int procFd, std::string_view pidText,
                                            std::array<char, PATH_MAX + 1>& buffer) {
  auto path = ExePath(procFd, pidText, buffer);
  if (!path) return std::nullopt;
  return NameFromPath(*path);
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

}  // namespace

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

}  // namespace detail

using namespace detail;

namespace {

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

}  // namespace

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

void ProcessHandle::KillTree() { detail::KillTree(pid_, pidfd_); }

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

std::vector<ProcessEntry> ListProcesses(bool withExecutables) {
  std::vector<ProcessEntry> entries;
  UniqueFd proc = OpenProc();
  std::array<char, PATH_MAX + 1> buffer;
  ForEachPid(proc.get(), [&](int pid, std::string_view pidText) {
    if (auto exe = ExePath(proc.get(), pidText, buffer)) {
      entries.push_back({pid, std::string(NameFromPath(*exe)), withExecutables ? std::string(*exe) : std::string()});
    } else if (auto fallback = FallbackName(proc.get(), pidText, errno)) {
      entries.push_back({pid, std::move(*fallback), {}});
    }
    return true;
  });
  return entries;
}

ProcessTableReader::ProcessTableReader() : proc_(OpenProc().release()) {
  loadavg_ = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
}

ProcessTableReader::~ProcessTableReader() {
  ::close(proc_);
  if (loadavg_ >= 0) ::close(loadavg_);
}

std::vector<int> ProcessTableReader::Ids() {
  std::vector<int> ids;
  ForEachPid(proc_, [&](int pid, std::string_view) {
    ids.push_back(pid);
    return true;
  });
  return ids;
}

std::optional<int> ProcessTableReader::LastCreatedId() {
  if (loadavg_ < 0) return std::nullopt;
  // "0.20 0.18 0.12 1/80 11206": the last field is the most recent id of this process's pid
  // namespace, the one whose processes /proc lists. Each read from the start makes it anew.
  char text[128];
  ssize_t n;
  do n = ::pread(loadavg_, text, sizeof text - 1, 0);
  while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  std::string_view line(text, static_cast<std::size_t>(n));
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.remove_suffix(1);
  const auto blank = line.rfind(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  line.remove_prefix(blank + 1);
  int id = 0;
  auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), id);
  if (ec != std::errc() || end != line.data() + line.size()) return std::nullopt;
  return id;
}

std::optional<std::string> ProcessTableReader::NameOf(int pid) {
  if (pid <= 0) return std::nullopt;
  return ReadName(proc_, PidText(pid));
}

}  // namespace norvane::platform
