#include "supervisor/program.hpp"

#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "logging/redact.hpp"
#include "platform/console.hpp"
#include "platform/failure_text.hpp"
#include "platform/resource_limits.hpp"
#include "shared/vars.hpp"
#include "supervisor/process_watcher.hpp"
#include "supervisor/worker.hpp"
#include "utilities/extensions.hpp"

namespace norvane {
namespace {

using platform::Console;

bool IsClientModeText(const std::string& mode) { return mode == "client" || mode == "client-memory"; }

namespace asio = boost::asio;

// The run's threads: one for the schedule loop and one, the pool, for the watchdog loop and
// every per-stream operation once it has passed its first wait. Only the schedule cycle blocks
// its thread (its statement, its 500 ms probes, its process starts and stops); on a thread of
// its own it never delays the watchdog, the pauses after the starts or an HTTP completion.
// Everything on the pool waits without blocking, so one thread carries it, with no hand-over
// between threads for each completion; the number does not depend on the cameras.
//
// Runs the context on a thread of its own for the life of the process.
void RunForever(asio::io_context& context) {
  std::thread([&context] {
    auto work = asio::make_work_guard(context);
    for (;;) {
      try {
        context.run();
      } catch (...) {
        // A failing handler must not end the loop's thread.
      }
    }
  }).detach();
}

constexpr auto kLoopPause = std::chrono::milliseconds(2000);
constexpr auto kIdlePause = std::chrono::milliseconds(5000);

// One loop: a cycle, the pause, and again, for the life of the process. A cycle that fails
// nevertheless counts as completed.
template <typename Cycle>
asio::awaitable<void> Loop(Cycle cycle) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    try {
      co_await cycle();
    } catch (...) {
    }
    pause.expires_after(kLoopPause);
    boost::system::error_code ignored;
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

// The schedule loop.
asio::awaitable<void> worker_1(Worker& worker) {
  return Loop([&worker] { return worker.CheckStream(); });
}

// The watchdog loop.
asio::awaitable<void> worker_2(ProcessWatcher& watcher) {
  return Loop([&watcher] { return watcher.CheckStream(); });
}

}  // namespace

void Program::StartUp(const std::vector<std::string>& arguments) {
  Console::WriteLine("Norvane");

  auto args = Extensions::ParseCommandLineArgs(arguments);
  if (args.Count() == 0)
    throw ArgumentError("No flags were given: name each value with an argument that begins with \"--\".");

  auto modeText = args.At("mode").ToText();
  if (IsClientModeText(modeText)) {
    Vars::Mode = ExecuteMode::Client;
    if (!Extensions::GetValue<std::string>(args, "id")) {
      Console::Write("\n\nPlease Enter the CenterId: ");
      args.Set("id", ArgumentValue(Console::ReadLine().value_or("")));
    }
    Console::WriteLine("\nMode: Client, Center-ID : " + *Extensions::GetValue<std::string>(args, "id") + "\n");
  } else {
    Console::WriteLine("\nMode: Server, Camera : " + Extensions::GetValue<std::string>(args, "camName").value_or("") + "\n");
    Vars::Mode = ExecuteMode::Server;
  }

  Vars::CenterId = Extensions::GetValue<std::string>(args, "id").value_or("NULL");
  Vars::Args = std::move(args);
  Vars::Installation = InstallationSettings::Load(InstallationSettings::DefaultPath());
  AddInstallationSecrets(Vars::Installation, Vars::Mode);
}

int Program::Main(const std::vector<std::string>& arguments) {
  platform::RaiseOpenFileLimit();
  std::unique_ptr<Worker> worker;
  std::unique_ptr<ProcessWatcher> watcher;
  try {
    StartUp(arguments);
    worker = std::make_unique<Worker>();
    watcher = std::make_unique<ProcessWatcher>();
  } catch (...) {
    Console::WriteErrorLine("Start-up failed: " + platform::CurrentFailureText());
    return 1;
  }

  // The schedule loop first, then the watchdog loop. The starter runs on the schedule loop's
  // thread: the first schedule cycle runs there until its first wait before the watchdog loop
  // is spawned onto the pool.
  asio::io_context scheduleContext(1);
  asio::io_context pool(1);
  worker->SetPoolExecutor(pool.get_executor());
  RunForever(pool);
  RunForever(scheduleContext);
  asio::co_spawn(
      scheduleContext,
      [&]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        asio::co_spawn(executor, worker_1(*worker), asio::detached);
        asio::co_spawn(pool, worker_2(*watcher), asio::detached);
      },
      asio::use_future)
      .get();

  // The run lasts until the process is stopped from outside.
  for (;;) std::this_thread::sleep_for(kIdlePause);
}

}  // namespace norvane
