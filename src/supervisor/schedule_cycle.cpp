// The schedule cycle: every stream's encoder started while its camera's schedule allows it and
// stopped while it does not.
//
// A cycle reads the time and every camera's schedule row once, then starts one operation per
// stream without waiting for it. Each operation runs inline on the cycle's thread up to the
// pause after a start, so the cycle itself makes every decision, probe, start and stop, one
// stream after another; the cycle's process lookup is only touched in that stretch. Each turn
// asks the lookup afresh, so its decision sees the processes as they are at that turn, however
// long the probes before it took.

#include <chrono>
#include <exception>
#include <stdexcept>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging/logger.hpp"
#include "platform/failure_text.hpp"
#include "supervisor/process_lookup.hpp"
#include "supervisor/time_service.hpp"
#include "supervisor/worker.hpp"
#include "utilities/extensions.hpp"

namespace norvane {
namespace {

constexpr std::int32_t kProbeLimitMs = 500;
constexpr auto kStartPause = std::chrono::milliseconds(1000);

// A stream whose camera has no row among the cycle's schedule rows.
struct ScheduleRowMissing : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The completion of a per-stream operation: a failure ends it alone and is reported under the
// stream's id.
auto FailureLoggedUnder(std::string id) {
  return [id = std::move(id)](std::exception_ptr failure) {
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (...) {
      Logger::Log(id, platform::CurrentFailureText());
    }
  };
}

}  // namespace

// What one cycle made, shared by the operations it started until the last of them has ended.
struct Worker::ScheduleCycle {
  platform::DateTime CycleTime;
  std::vector<camera> ScheduleRows;
  // The first row of every id.
  std::unordered_map<std::string, const camera*> RowsById;
  // Used only on the cycle's thread, before the operations' first pauses.
  std::optional<ProcessLookup> Processes;
};

bool Worker::ShouldRun(const camera& row, const platform::DateTime& time) {
  if (row.enabled && Extensions::ValidTime(row.starttime, row.endtime, row.holidays, time)) return true;
  return row.forcestart;
}

boost::asio::awaitable<void> Worker::CheckStream() {
  try {
    auto cycle = std::make_shared<ScheduleCycle>();
    if (IsServer)
      cycle->CycleTime = platform::DateTime::Now();
    else
      cycle->CycleTime = co_await Vars::GetCurrentServerTime();

    platform::SqlConnection connection(Vars::DbConnectionString());
    SqlQuery query = ScheduleSqlQuery(Streams);
    cycle->ScheduleRows = GeneratedQueries::Query0(connection, query.text, query.parameters);
    for (const camera& row : cycle->ScheduleRows)
      if (row.id) cycle->RowsById.try_emplace(*row.id, &row);
    // A table that cannot be read fails the cycle: read as empty, it would start a second
    // encoder for every stream whose encoder runs.
    ProcessLookup::Table table = ProcessLookup::Table::Local();
    table.list = [this] { return ListProcesses(false); };
    cycle->Processes.emplace(std::move(table));

    auto executor = co_await boost::asio::this_coro::executor;
    for (const auto& stream : Streams) {
      // A failed operation ends alone; it is reported under the stream's id.
      boost::asio::co_spawn(executor, CheckOneStream(stream, cycle), FailureLoggedUnder(stream->Id));
    }
  } catch (...) {
    Logger::Log("FATAL", platform::CurrentFailureText());
  }
}

boost::asio::awaitable<void> Worker::CheckOneStream(std::shared_ptr<Stream> stream,
                                                    std::shared_ptr<ScheduleCycle> cycle) {
  auto row = cycle->RowsById.find(stream->Id);
  if (row == cycle->RowsById.end()) throw ScheduleRowMissing("no schedule row for the camera " + stream->Id);

  const bool run = ShouldRun(*row->second, cycle->CycleTime);
  if (!run) Logger::Log(stream->Id, "TIME OFF");
  stream->TimeOff.store(!run);

  if (run && !IsServer) {
    const bool reachable =
        Extensions::TelnetCheck(stream->LocalAddress.Host, stream->LocalAddress.Port, kProbeLimitMs);
    Logger::Log(stream->Id, reachable ? "[TELNET] OK" : "[TELNET] NOT OK");
  }

  const std::string name = stream->ExecutableProcessName();
  const bool exists = cycle->Processes->Exists(name);
  ChildProcess* process = stream->Process();
  if (run && !exists) {
    if (!process) throw std::logic_error("the camera " + stream->Id + " has no prepared encoder");
    process->SystemProcess.Start();
    cycle->Processes->Started(name, process->Id());
    process->SystemProcess.BeginOutputReadLine();
    process->SystemProcess.BeginErrorReadLine();

    // The pause and what follows run on the pool: this thread goes on with the cycle.
    // (No co_await inside a conditional expression: GCC 12 miscompiles it.)
    boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
    if (pool_) executor = *pool_;
    boost::asio::co_spawn(executor, RecordAfterPause(stream, process), FailureLoggedUnder(stream->Id));
  } else if (!run && exists) {
    if (process) {
      const std::int32_t id = process->Id();
      process->Kill();
      cycle->Processes->Stopped(name, id);
    }
    stream->ProcessId.store(0);
  }
}

boost::asio::awaitable<void> Worker::RecordAfterPause(std::shared_ptr<Stream> stream, ChildProcess* process) {
  boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, kStartPause);
  co_await pause.async_wait(boost::asio::use_awaitable);

  const std::int32_t id = process->Id();
  stream->ProcessId.store(id);
  // An encoder that ended during the pause gave its exit notice before its id was recorded:
  // clear the id as that notice would have.
  if (!process->ProcessName()) stream->ProcessExited(id);
}

}  // namespace norvane
