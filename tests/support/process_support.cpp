/*
 * Provides Linux test helpers: a temporary directory removed with its contents, helper programs
 * copied into place, a polling wait, process state read from /proc, descriptor and thread counts,
 * and a thread-safe line log. During static initialisation the process makes itself a child
 * subreaper and registers a GoogleTest environment. Descendants orphaned by killed children
 * therefore become its children and are reaped at the end of the run.
 */
#include "support/process_support.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <stdexcept>
#include <thread>

namespace norvane::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "norvane-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

std::string HelperPath(const std::string& name) { return std::string(NORVANE_HELPERS_DIR) + "/" + name; }

std::string CopyHelper(const std::string& name, const std::string& directory, const std::string& fileName) {
  fs::path target = fs::path(directory) / fileName;
  fs::copy_file(HelperPath(name), target, fs::copy_options::overwrite_existing);
  // replace sets exactly rwx for the owner and r-x for the group, whatever the source had, so the
  // copy is executable.
  fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                  fs::perm_options::replace);
  return target.string();
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    // Past the deadline the condition is checked once more, so one that came true during the last
    // sleep still counts; a limit of 0 checks it twice.
    if (std::chrono::steady_clock::now() > deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::optional<char> ProcessState(int pid) {
  // Plain reads: a process reaped between the open and the read fails the read (ESRCH), which
  // a stream would throw as an exception.
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[1024];
  ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::string text(buffer, static_cast<std::size_t>(n));
  // The command name in parentheses may hold spaces or ')', so the state is taken two characters
  // past the last ')', e.g. "42 (a) b) S 1" gives 'S'.
  auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
  return text[close + 2];
}

bool ProcessEnded(int pid) {
  auto state = ProcessState(pid);
  // 'Z' (zombie) and 'X' (dead) count as ended even though the /proc entry can remain until the
  // process is reaped.
  return !state || *state == 'Z' || *state == 'X';
}

namespace {
int CountEntries(const char* path) {
  int count = 0;
  if (DIR* dir = opendir(path)) {
    while (dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.') ++count;
    closedir(dir);
  }
  // The open directory stream of /proc/self/fd is itself a descriptor, so it is subtracted from
  // that count.
  return count - (std::string(path) == "/proc/self/fd" ? 1 : 0);  // the listing's own descriptor
}
}  // namespace

int CountOpenFds() { return CountEntries("/proc/self/fd"); }
int SettledFdCount() {
  int count = CountOpenFds();
  // Polls every 20 ms until two reads in a row agree, for at most 100 rounds (about two seconds),
  // then gives the last count.
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int now = CountOpenFds();
    if (now == count) return count;
    count = now;
  }
  return count;
}

int CountThreads() { return CountEntries("/proc/self/task"); }

namespace {

// At the end of the program, waits for the children that the tests killed and reaps them with
// the descendants adopted meanwhile, so that none is left to an init that may never reap it.
class ReapAtExit : public ::testing::Environment {
 public:
  void TearDown() override {
    WaitUntil(
        [] {
          while (waitpid(-1, nullptr, WNOHANG) > 0) {
          }
          return !HasChildren();
        },
        std::chrono::seconds(10));
  }
};

// As a subreaper, this process adopts orphaned descendants, so waitpid(-1) in ReapAtExit can reap
// them.
[[maybe_unused]] const bool kSubreaper = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
[[maybe_unused]] ::testing::Environment* const kReapAtExit =
    ::testing::AddGlobalTestEnvironment(new ReapAtExit);  // owned by GoogleTest

}  // namespace

void ReapDescendants(const std::vector<int>& pids) {
  for (int pid : pids) {
    WaitUntil([pid] { return waitpid(pid, nullptr, WNOHANG) == pid || !ProcessState(pid); },
              std::chrono::seconds(5));
  }
}

bool HasChildren() {
  siginfo_t info{};
  // With WNOHANG, waitid gives 0 while any child exists, even a running one, and fails when there
  // is none; WNOWAIT leaves an exited child unreaped.
  return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

void LineLog::Add(const std::optional<std::string>& line) {
  {
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
  }
  changed_.notify_all();
}

std::vector<std::optional<std::string>> LineLog::Lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::size_t LineLog::Size() const {
  std::lock_guard lock(mutex_);
  return lines_.size();
}

bool LineLog::WaitForCount(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return lines_.size() >= count; });
}

bool LineLog::WaitForEnd(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return !lines_.empty() && !lines_.back(); });
}

std::vector<int> ChildPids(const std::vector<std::optional<std::string>>& lines) {
  std::vector<int> pids;
  for (const auto& line : lines)
    if (line && line->rfind("child ", 0) == 0) pids.push_back(std::atoi(line->c_str() + 6));
  return pids;
}

}  // namespace norvane::test
