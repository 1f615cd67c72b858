#pragma once
// The time service: Vars::GetCurrentServerTime asks the run mode's time service for the current
// date and time. Include this header to await it.
//
// One GET of TimeServiceUrl() + "/timezone/Asia/Kolkata" per call, no caching. A success status
// (200 to 299) gives the member "datetime" of the JSON answer read as a date and time (an
// instant with "Z" or an offset converted to local time); any other final status gives the
// local clock. Everything else fails the call and goes to the caller unchanged: a missing
// setting (MissingSettingError), no connection or no answer in time (platform::HttpError), a
// body that is no JSON object or lacks "datetime" (JsonError), an unreadable "datetime"
// (FormatError). I/O runs on the executor of the awaiting coroutine.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/clock.hpp"
#include "shared/vars.hpp"
