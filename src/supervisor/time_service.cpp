/*
 * Asks the time service for the current time with one HTTP GET on the awaiting coroutine's
 * executor, and reads the answer's "datetime" member under the current culture; a non-success
 * status falls back to the local clock.
 */
#include "supervisor/time_service.hpp"

#include <boost/asio/this_coro.hpp>

#include "platform/culture.hpp"
#include "platform/http_client.hpp"
#include "utilities/date_time_text.hpp"
#include "utilities/extensions.hpp"
#include "utilities/json_node.hpp"

namespace norvane {

boost::asio::awaitable<platform::DateTime, boost::asio::any_io_executor> Vars::GetCurrentServerTime() {
  const std::string url = TimeServiceUrl() + "/timezone/Asia/Kolkata";
  platform::HttpClient client(co_await boost::asio::this_coro::executor);
  const platform::StatusRange success{200, 299};
  const auto response = co_await client.Get(url, {}, success);
  // Only the status decides the fallback; a success body that cannot be read still fails below.
  if (!success.Contains(response.status)) co_return platform::DateTime::Now();

  const auto root = ParseJson(response.Text());
  const std::string text = NodeText(ObjectMember(root.get(), "datetime"));
  const auto value = ReadDateTime(text, *platform::Culture::Current());
  if (!value) throw FormatError("The text '" + text + "' is not a date and time.");
  co_return *value;
}

}  // namespace norvane
