// The driver's configuration file of this process: one section per set of server settings,
// in a private directory (mkdtemp, mode 0700) that FREETDSCONF names; removed again when the
// process ends. The directory is made and FREETDSCONF set during static initialisation, before
// main and so before any thread runs: setenv beside another thread's getenv (name resolution,
// time zones, the driver itself) is a data race.
//
// A run stopped by a signal cannot remove its directory, so the directory's name says whose it
// is: "norvane-freetds-<pid>-<start time>-XXXXXX", the start time in clock ticks since boot as
// /proc/<pid>/stat gives it. At start-up, before making its own, a run removes the directories
// of this user whose owner is gone (no process with that id, or one started at another time).
#include "platform/sql_driver_configuration.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/sql.hpp"

namespace norvane::platform::detail {
namespace {

constexpr std::string_view kPrefix = "norvane-freetds-";
constexpr const char* kFileName = "freetds.conf";
constexpr const char* kNewFileName = "freetds.conf.new";

// The start time of a process (field 22 of its stat line); none when there is no such process.
std::optional<unsigned long long> StartTimeOf(long pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[1024];
  ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::string_view text(buffer, static_cast<std::size_t>(n));
  // "pid (comm) state ppid ...": comm may hold blanks and parentheses; the state is field 3.
  auto close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  text.remove_prefix(close + 1);
  for (int field = 3; field < 22; ++field) {
    auto blank = text.find(' ', 1);
    if (blank == std::string_view::npos) return std::nullopt;
    text.remove_prefix(blank);
  }
  text.remove_prefix(1);
  unsigned long long start = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), start);
  if (ec != std::errc()) return std::nullopt;
  return start;
}

struct Owner {
  long pid = 0;
  unsigned long long start = 0;
};

// The owner named by a directory name, none when the name is not one of ours.
std::optional<Owner> OwnerOf(std::string_view name) {
  if (name.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  name.remove_prefix(kPrefix.size());
  Owner owner;
  auto [pidEnd, pidError] = std::from_chars(name.data(), name.data() + name.size(), owner.pid);
  if (pidError != std::errc() || pidEnd == name.data() + name.size() || *pidEnd != '-') return std::nullopt;
  const char* startAt = pidEnd + 1;
  auto [startEnd, startError] = std::from_chars(startAt, name.data() + name.size(), owner.start);
  if (startError != std::errc() || startEnd == name.data() + name.size() || *startEnd != '-')
    return std::nullopt;
  return owner;
}

// Removes the configuration directories below base that belong to this user and whose owner
// is gone. Only the files that a run writes are removed; a directory that holds anything else
// stays.
void RemoveStaleDirectories(const std::string& base) {
  int baseFd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (baseFd < 0) return;
  std::vector<std::string> stale;
  if (DIR* listing = ::fdopendir(::dup(baseFd))) {
    while (dirent* entry = ::readdir(listing)) {
      auto owner = OwnerOf(entry->d_name);
      if (owner && StartTimeOf(owner->pid) != owner->start) stale.emplace_back(entry->d_name);
    }
    ::closedir(listing);
  }
  for (const std::string& name : stale) {
    int fd = ::openat(baseFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && info.st_uid == ::geteuid()) {
      ::unlinkat(fd, kFileName, 0);
      ::unlinkat(fd, kNewFileName, 0);
      ::unlinkat(baseFd, name.c_str(), AT_REMOVEDIR);
    }
    ::close(fd);
  }
  ::close(baseFd);
}

class FreeTdsConfiguration {
 public:
  FreeTdsConfiguration() {
    const char* tmp = std::getenv("TMPDIR");
    const std::string base = tmp && *tmp ? tmp : "/tmp";
    RemoveStaleDirectories(base);
    const auto start = StartTimeOf(::getpid());
    if (!start) return;  // SectionFor reports it
    std::string pattern = base + "/" + std::string(kPrefix) + std::to_string(::getpid()) + "-" +
                          std::to_string(*start) + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return;
    directory_ = pattern;
    path_ = directory_ + "/" + kFileName;
    ::setenv("FREETDSCONF", path_.c_str(), 1);
  }

  std::string SectionFor(const std::string& lines) {
    std::lock_guard lock(mutex_);
    for (const auto& [name, body] : sections_)
      if (body == lines) return name;
    if (path_.empty())
      throw SqlError("the database client's configuration directory cannot be made");
    std::string name = "norvane" + std::to_string(sections_.size() + 1);
    const std::string temporary = directory_ + "/" + kNewFileName;
    {
      std::ofstream out(temporary, std::ios::trunc);
      for (const auto& [section, body] : sections_) out << "[" << section << "]\n" << body;
      out << "[" << name << "]\n" << lines;
      if (!out.flush()) throw SqlError("the database client's configuration cannot be written");
    }
    if (std::rename(temporary.c_str(), path_.c_str()) != 0)
      throw SqlError("the database client's configuration cannot be written");
    sections_.emplace_back(name, lines);
    return name;
  }

  ~FreeTdsConfiguration() {
    if (directory_.empty()) return;
    ::unlink((directory_ + "/" + kNewFileName).c_str());
    ::unlink(path_.c_str());
    ::rmdir(directory_.c_str());
  }

 private:
  std::mutex mutex_;
  std::string directory_;
  std::string path_;
  std::vector<std::pair<std::string, std::string>> sections_;
};

FreeTdsConfiguration freeTdsConfiguration;

}  // namespace

std::string FreeTdsSectionFor(const std::string& lines) { return freeTdsConfiguration.SectionFor(lines); }

}  // namespace norvane::platform::detail
