/*
 * StartResolve answers an empty or numeric host at once on the caller's thread. Otherwise it files
 * the callback under the host in one shared map of pending lookups. Only the first caller for that
 * host starts a detached thread, which runs LookUpForAll. That thread resolves with getaddrinfo,
 * takes every callback queued for the host out of the map under the lock, and calls them after
 * releasing it.
 */
#include "platform/name_resolver.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace norvane::platform {
namespace {

namespace ip = boost::asio::ip;

ResolveResult Lookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // SOCK_STREAM keeps getaddrinfo from listing each address once per socket type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  ResolveResult result;
  if (rc != 0) {
    // For EAI_SYSTEM the cause lies in errno, which is not read here, so a fixed text replaces
    // gai_strerror's.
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
  // A list holding only non-IP families also ends as a failure, so addresses and error are never
  // both empty.
  if (result.addresses.empty()) result.error = "no address found for the host";
  return result;
}

// Lookups under way, by host, with everyone waiting for each: a host is looked up by one
// thread at a time however many ask, so a stalled name server cannot pile up threads.
struct Pending {
  std::mutex mutex;
  std::map<std::string, std::vector<std::function<void(ResolveResult)>>> byHost;
};

// Never destroyed: a lookup thread may still finish while the process exits.
Pending& PendingLookups() {
  static Pending* const lookups = new Pending;
  return *lookups;
}

void LookUpForAll(const std::string& host) {
  auto result = Lookup(host);
  std::vector<std::function<void(ResolveResult)>> waiting;
  auto& lookups = PendingLookups();
  {
    std::lock_guard lock(lookups.mutex);
    auto it = lookups.byHost.find(host);
    // The entry exists: StartResolve made it before starting this thread, and nothing else erases
    // it once the thread runs.
    waiting = std::move(it->second);
    lookups.byHost.erase(it);
  }
  // The callbacks run outside the lock, so one may call StartResolve for the same host; the entry
  // is gone, so that starts a fresh lookup.
  for (auto& done : waiting) done(result);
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
  auto& lookups = PendingLookups();
  std::lock_guard lock(lookups.mutex);
  // first is true only for the first caller since the last lookup of this host finished.
  auto [it, first] = lookups.byHost.try_emplace(host);
  it->second.push_back(std::move(done));
  if (!first) return;
  try {
    std::thread([host] { LookUpForAll(host); }).detach();
  } catch (...) {
    // The entry holds only done; removing it lets a later call for the host try again.
    lookups.byHost.erase(it);
    throw;
  }
}

}  // namespace norvane::platform
