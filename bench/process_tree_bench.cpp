// The cost of one tree kill (ProcessHandle::KillTree) of a child with one grandchild, beside a
// given number of unrelated processes. Spawning and reaping the tree is outside the timing.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "platform/process.hpp"

extern char** environ;

namespace {

std::vector<pid_t> sleepers;

pid_t Spawn(const char* command) {
  char sh[] = "sh";
  char c[] = "-c";
  std::vector<char> text(command, command + strlen(command) + 1);
  char* argv[] = {sh, c, text.data(), nullptr};
  pid_t pid = -1;
  posix_spawnp(&pid, "sh", nullptr, nullptr, argv, environ);
  return pid;
}

void Grow(std::size_t count) {
  while (sleepers.size() < count) {
    char sleep[] = "sleep";
    char forever[] = "100000";
    char* argv[] = {sleep, forever, nullptr};
    pid_t pid;
    if (posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ) != 0) break;
    sleepers.push_back(pid);
  }
}

void BM_KillTree(benchmark::State& state) {
  Grow(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    pid_t root = Spawn("sleep 100000 & wait");
    usleep(20000);  // the grandchild has been started
    auto handle = norvane::platform::ProcessHandle::Open(root);
    state.ResumeTiming();
    handle.KillTree();
    state.PauseTiming();
    waitpid(root, nullptr, 0);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_KillTree)->Arg(0)->Arg(1000)->Unit(benchmark::kMicrosecond)->Iterations(30);

struct Cleanup {
  ~Cleanup() {
    for (pid_t pid : sleepers) kill(pid, SIGKILL);
    for (pid_t pid : sleepers) waitpid(pid, nullptr, 0);
  }
} cleanup;

}  // namespace
