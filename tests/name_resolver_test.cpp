// test-sanitize: thread
// Name resolution on threads of its own, shared by callers that ask for the same host.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/name_resolver.hpp"

namespace norvane::platform {
namespace {

TEST(StartResolve, CallersOfOneHostAllGetTheAnswer) {
  constexpr int kCallers = 16;
  std::mutex mutex;
  std::condition_variable allDone;
  std::vector<ResolveResult> results;
  // A label of 64 characters is refused before any name server is asked.
  const std::string unresolvable = std::string(64, 'a') + ".invalid";
  for (int i = 0; i < kCallers; ++i) {
    StartResolve(i % 2 ? "localhost" : unresolvable, [&](ResolveResult result) {
      std::lock_guard lock(mutex);
      results.push_back(std::move(result));
      allDone.notify_all();
    });
  }
  std::unique_lock lock(mutex);
  ASSERT_TRUE(allDone.wait_for(lock, std::chrono::seconds(30), [&] { return results.size() == kCallers; }));
  int found = 0, failed = 0;
  for (const auto& r : results) {
    if (r.error.empty() && !r.addresses.empty()) ++found;
    if (!r.error.empty() && r.addresses.empty()) ++failed;
  }
  EXPECT_EQ(found, kCallers / 2);
  EXPECT_EQ(failed, kCallers / 2);
}

TEST(StartResolve, NumericAddressesAnswerAtOnce) {
  for (const char* host : {"127.0.0.1", "::1", "fe80::1%1"}) {
    bool called = false;
    StartResolve(host, [&](ResolveResult result) {
      called = true;
      EXPECT_EQ(result.addresses.size(), 1u) << host;
    });
    EXPECT_TRUE(called) << host;
  }
  bool called = false;
  StartResolve("", [&](ResolveResult result) {
    called = true;
    EXPECT_FALSE(result.error.empty());
  });
  EXPECT_TRUE(called);
}

}  // namespace
}  // namespace norvane::platform
