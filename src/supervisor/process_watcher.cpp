#include "supervisor/process_watcher.hpp"

#include "shared/vars.hpp"
#include "utilities/extensions.hpp"

namespace norvane {

ProcessWatcher::ProcessWatcher()
    : CoolingPeriod(Extensions::GetValue<std::int32_t>(Vars::Args.value_or(ArgumentDictionary{}), "coolingPeriod")
                        .value_or(60)) {}

boost::asio::awaitable<void> ProcessWatcher::CheckStream() { co_return; }

}  // namespace norvane
