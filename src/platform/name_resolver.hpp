#pragma once
// Host-name resolution that a caller can give up on: the lookup runs on a thread of its own, so
// a slow name server never holds the caller past its time limit. An abandoned lookup finishes
// in the background and its result is dropped.

#include <functional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace norvane::platform {

struct ResolveResult {
  // The addresses in the resolver's order; empty when the lookup failed.
  std::vector<boost::asio::ip::address> addresses;
  // Why the lookup failed; empty on success.
  std::string error;
};

// Resolves host (a name, or a numeric IPv4 or IPv6 address) and calls done with the result.
// A numeric address is answered at once on the calling thread; a name is looked up on a
// thread of its own, which calls done; callers that ask for a host whose lookup is under way
// share it. Throws std::system_error only when no thread can be started.
void StartResolve(const std::string& host, std::function<void(ResolveResult)> done);

}  // namespace norvane::platform
