// The cost of Stream::ProcessExists (one full pass over the process table when no process of the
// name runs) with a given number of unrelated processes running, next to a variant that reads
// each process's short kernel name first and the exe link only when that could match.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "supervisor/stream.hpp"

extern char** environ;

namespace {

// Unrelated `sleep` children, grown or shrunk to the size a benchmark asks for; all are killed
// and reaped when the program ends.
class SleeperPool {
 public:
  ~SleeperPool() { Resize(0); }

  void Resize(std::size_t count) {
    while (pids_.size() < count) {
      char sleep[] = "sleep";
      char forever[] = "100000";
      char* argv[] = {sleep, forever, nullptr};
      pid_t pid;
      if (posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ) != 0) break;
      pids_.push_back(pid);
    }
    while (pids_.size() > count) {
      kill(pids_.back(), SIGKILL);
      waitpid(pids_.back(), nullptr, 0);
      pids_.pop_back();
    }
  }

 private:
  std::vector<pid_t> pids_;
};

SleeperPool pool;

int CountProcesses() {
  int count = 0;
  if (DIR* dir = opendir("/proc")) {
    while (dirent* entry = readdir(dir))
      if (entry->d_name[0] >= '1' && entry->d_name[0] <= '9') ++count;
    closedir(dir);
  }
  return count;
}

void BM_ProcessExists(benchmark::State& state) {
  pool.Resize(static_cast<std::size_t>(state.range(0)));
  norvane::Stream stream("bench-absent", std::nullopt, std::nullopt, "/tmp", {}, {});
  for (auto _ : state) benchmark::DoNotOptimize(stream.ProcessExists());
  state.counters["processes"] = CountProcesses();
  state.counters["per_process_ns"] =
      benchmark::Counter(static_cast<double>(CountProcesses()), benchmark::Counter::kIsIterationInvariantRate |
                                                                    benchmark::Counter::kInvert);
}

// The variant: /proc/<pid>/comm (the first 15 bytes of the name the process was started by)
// as a pre-filter, the exe link only when it agrees with the name's start.
bool CommPrefilterExists(const std::string& name) {
  int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return false;
  bool found = false;
  const std::string prefix = name.substr(0, 15);
  DIR* dir = fdopendir(dup(proc));
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    char path[64];
    std::snprintf(path, sizeof path, "%s/comm", entry->d_name);
    int fd = openat(proc, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char comm[32];
    ssize_t n = read(fd, comm, sizeof comm);
    close(fd);
    if (n <= 0 || strncasecmp(comm, prefix.c_str(), prefix.size()) != 0) continue;
    if (auto actual = norvane::platform::ProcessNameOf(std::atoi(entry->d_name));
        actual && norvane::platform::ProcessNameEquals(*actual, name)) {
      found = true;
      break;
    }
  }
  closedir(dir);
  close(proc);
  return found;
}

void BM_CommPrefilter(benchmark::State& state) {
  pool.Resize(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(CommPrefilterExists("cam-encoder-bench-absent"));
  state.counters["processes"] = CountProcesses();
}

BENCHMARK(BM_ProcessExists)->Arg(0)->Arg(250)->Arg(1000)->Arg(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CommPrefilter)->Arg(0)->Arg(250)->Arg(1000)->Arg(2000)->Unit(benchmark::kMicrosecond);

}  // namespace
