#include "platform/name_resolver.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <thread>

namespace norvane::platform {
namespace {

namespace ip = boost::asio::ip;

ResolveResult Lookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  ResolveResult result;
  if (rc != 0) {
    result.error = rc == EAI_SYSTEM ? std::string("name resolution failed") : gai_strerror(rc);
    return result;
  }
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      auto* sa = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), &sa->sin_addr, bytes.size());
      result.addresses.emplace_back(ip::address_v4(bytes));
    } else if (ai->ai_family == AF_INET6) {
      auto* sa = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &sa->sin6_addr, bytes.size());
      result.addresses.emplace_back(ip::address_v6(bytes, sa->sin6_scope_id));
    }
  }
  freeaddrinfo(list);
  if (result.addresses.empty()) result.error = "no address found for the host";
  return result;
}

}  // namespace

void StartResolve(const std::string& host, std::function<void(ResolveResult)> done) {
  if (host.empty()) {
    done(ResolveResult{{}, "no host"});
    return;
  }
  boost::system::error_code ec;
  auto numeric = ip::make_address(host, ec);
  if (!ec) {
    done(ResolveResult{{numeric}, {}});
    return;
  }
  std::thread([host, done = std::move(done)] { done(Lookup(host)); }).detach();
}

}  // namespace norvane::platform
