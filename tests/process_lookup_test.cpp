// The schedule cycle's process lookup: names compared as ProcessNameEquals compares them, and
// the cycle's own starts and stops seen at once.
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "supervisor/process_lookup.hpp"

namespace norvane {
namespace {

TEST(ProcessLookup, OneKeyExactlyWhenProcessNameEqualsHoldsNamesEqual) {
  const std::pair<const char*, const char*> pairs[] = {
      {"cam-encoder-7", "CAM-ENCODER-7"},
      {"cam-encoder-7", "cam-encoder-8"},
      {"cam-encoder-7", "cam-encoder-7 "},
      {"cam-encoder-k", "cam-encoder-\u212a"},  // KELVIN SIGN folds to k
      {"cam-encoder-STRASSE", "cam-encoder-stra\u00dfe"},
      {"cam-encoder-\u00c4", "cam-encoder-\u00e4"},
      {"cam-encoder-\u0130", "cam-encoder-i"},  // dotted capital I: no simple match
      {"cam-encoder-\xff", "cam-encoder-\xfe"},  // not UTF-8
      {"", ""},
  };
  for (const auto& [a, b] : pairs)
    EXPECT_EQ(ProcessLookup::FoldedName(a) == ProcessLookup::FoldedName(b), platform::ProcessNameEquals(a, b))
        << a << " / " << b;
}

TEST(ProcessLookup, StartsAndStopsOfTheCycleAreSeen) {
  ProcessLookup lookup({{10, "cam-encoder-a"}, {11, "Cam-Encoder-B"}, {12, "cam-encoder-b"}, {13, "bash"}});
  EXPECT_TRUE(lookup.Exists("CAM-ENCODER-A"));
  EXPECT_FALSE(lookup.Exists("cam-encoder-c"));

  lookup.Started("cam-encoder-c", 20);
  EXPECT_TRUE(lookup.Exists("cam-encoder-C"));
  lookup.Stopped("cam-encoder-c", 20);
  EXPECT_FALSE(lookup.Exists("cam-encoder-c"));

  // Another process of the name still counts after one of them was stopped.
  lookup.Stopped("cam-encoder-b", 11);
  EXPECT_TRUE(lookup.Exists("cam-encoder-b"));
  lookup.Stopped("cam-encoder-b", 99);
  EXPECT_TRUE(lookup.Exists("cam-encoder-b"));
  lookup.Stopped("cam-encoder-B", 12);
  EXPECT_FALSE(lookup.Exists("cam-encoder-b"));
}

TEST(ProcessLookup, ReadFindsThisProcess) {
  auto self = platform::ProcessNameOf(getpid());
  ASSERT_TRUE(self);
  EXPECT_TRUE(ProcessLookup(platform::ListProcesses()).Exists(*self));
}

}  // namespace
}  // namespace norvane
