#pragma once
// Helpers for the tests that run child processes: temporary directories, renamed copies of the
// helper programs, waiting for a condition, and counting what this process holds.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace norvane::test {

// A fresh directory below /tmp, removed with everything in it at the end of the scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The path of a helper program built from tests/helpers/<name>.cpp.
std::string HelperPath(const std::string& name);
// Copies helper program `name` to directory/fileName with the run bit; returns the new path.
std::string CopyHelper(const std::string& name, const std::string& directory, const std::string& fileName);

// Polls condition until it holds or the limit has passed; returns its last value.
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds limit = std::chrono::seconds(20));

// Whether the process has ended: it is gone from the process table or waits to be reaped.
bool ProcessEnded(int pid);
// The state letter of /proc/<pid>/stat, none when there is no such process.
std::optional<char> ProcessState(int pid);

int CountOpenFds();
// The descriptor count once it has stopped changing (descriptors of ended children close on the
// reactor shortly after their last event).
int SettledFdCount();
int CountThreads();
// Reaps the given descendants once they have ended. Test executables that link this file are
// child subreapers: the descendants that a test kills come back to them instead of to init,
// which on some machines never reaps them.
void ReapDescendants(const std::vector<int>& pids);

// Whether this process has any child process left (running or waiting to be reaped), without
// reaping any.
bool HasChildren();

// Collects line events from any thread.
class LineLog {
 public:
  void Add(const std::optional<std::string>& line);
  std::vector<std::optional<std::string>> Lines() const;
  std::size_t Size() const;
  // Waits until at least count events have arrived.
  bool WaitForCount(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // Waits until the end-of-stream event has arrived.
  bool WaitForEnd(std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::optional<std::string>> lines_;
};

// Pids from lines "child <pid>" that the child helper prints.
std::vector<int> ChildPids(const std::vector<std::optional<std::string>>& lines);

}  // namespace norvane::test
