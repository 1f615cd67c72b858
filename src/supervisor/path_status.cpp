// ProcessWatcher::GetStreamStatus: whether the media server's path of a stream has a source.

#include <optional>

#include <boost/asio/this_coro.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>

#include "logging/logger.hpp"
#include "platform/failure_text.hpp"
#include "platform/http_client.hpp"
#include "shared/vars.hpp"
#include "supervisor/process_watcher.hpp"
#include "utilities/json_node.hpp"

namespace norvane {

boost::asio::awaitable<bool> ProcessWatcher::GetStreamStatus(std::string id) {
  if (Vars::Mode == ExecuteMode::Server) co_return true;
  std::string failure;
  try {
    std::string url;
    if (Vars::StreamingServer && Vars::StreamingServer->apiurl) url = *Vars::StreamingServer->apiurl;
    // The id stays inside its one path segment: "/", "?", "#" and "%" in it are escaped.
    url += "/paths/get/cam-" + boost::urls::encode(id, boost::urls::pchars);
    const auto& credential = Vars::MediaServer();
    std::optional<platform::BasicCredential> basic =
        platform::BasicCredential{credential.user.Require(), credential.password.Require()};
    platform::HttpClient client(co_await boost::asio::this_coro::executor);
    const auto response = co_await client.Get(url, basic, platform::StatusRange{200, 200});
    if (response.status != 200) co_return false;

    const auto root = ParseJson(response.Text());
    const JsonNode* source = ObjectMember(root.get(), "source");
    const JsonNode* sourceId = ObjectMember(source, "id");
    Logger::Log(id, "[Stream] " + (sourceId ? NodeText(sourceId) : std::string()));
    co_return sourceId != nullptr;
  } catch (...) {
    failure = platform::CurrentFailureText();
  }
  try {
    Logger::Log(id, failure);
  } catch (...) {
    // The log call itself failed; the path still counts as absent.
  }
  co_return false;
}

}  // namespace norvane
