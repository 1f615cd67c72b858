// The schedule cycle's process lookup: names compared as ProcessNameEquals compares them, the
// cycle's own starts and stops seen at once, and every other change of the table seen at the
// next lookup at the cost of a listing only when a process was created.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "supervisor/process_lookup.hpp"

namespace norvane {
namespace {

// A process table that the test changes, and counts of how it was read.
struct FakeTable {
  std::map<int, std::string> processes;
  std::optional<int> lastCreated;
  int listings = 0;
  std::map<int, int> nameReads;

  void Create(int pid, std::string name) {
    processes[pid] = std::move(name);
    lastCreated = pid;
  }

  ProcessLookup::Table Reader() {
    return {[this] {
              std::vector<platform::ProcessEntry> entries;
              for (const auto& [pid, name] : processes) entries.push_back({pid, name, {}});
              return entries;
            },
            [this] {
              ++listings;
              std::vector<int> ids;
              for (const auto& entry : processes) ids.push_back(entry.first);
              return ids;
            },
            [this] { return lastCreated; },
            [this](int pid) -> std::optional<std::string> {
              ++nameReads[pid];
              auto it = processes.find(pid);
              if (it == processes.end()) return std::nullopt;
              return it->second;
            }};
  }
};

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
  FakeTable table;
  table.processes = {{10, "cam-encoder-a"}, {11, "Cam-Encoder-B"}, {12, "cam-encoder-b"}, {13, "bash"}};
  ProcessLookup lookup(table.Reader());
  EXPECT_TRUE(lookup.Exists("CAM-ENCODER-A"));
  EXPECT_FALSE(lookup.Exists("cam-encoder-c"));

  table.processes[20] = "cam-encoder-c";  // as a start gives it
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

TEST(ProcessLookup, EachLookupSeesTheTableAsItIsThen) {
  FakeTable table;
  table.processes = {{10, "cam-encoder-a"}, {11, "cam-encoder-b"}, {12, "cam-encoder-c"}, {13, "bash"}};
  table.lastCreated = 13;
  ProcessLookup lookup(table.Reader());

  // Nothing created since the table was read: only the name's own ids are read.
  EXPECT_TRUE(lookup.Exists("cam-encoder-a"));
  EXPECT_FALSE(lookup.Exists("cam-encoder-d"));
  EXPECT_EQ(table.nameReads, (std::map<int, int>{{10, 1}}));

  // Ended, and ended with its id taken by a process of another name, without any creation that
  // the mark would show: found gone by the check of the name's ids.
  table.processes.erase(10);
  table.processes[11] = "ffprobe";
  EXPECT_FALSE(lookup.Exists("cam-encoder-a"));
  EXPECT_FALSE(lookup.Exists("cam-encoder-b"));
  EXPECT_TRUE(lookup.Exists("ffprobe"));

  // Created after the table was read: the ids after the last mark are read, each once (those of
  // threads, and those already free again, among them).
  table.Create(30, "cam-encoder-d");
  table.Create(31, "CAM-ENCODER-A");
  table.nameReads.clear();
  EXPECT_TRUE(lookup.Exists("cam-encoder-d"));
  EXPECT_TRUE(lookup.Exists("cam-encoder-a"));
  EXPECT_TRUE(lookup.Exists("cam-encoder-c"));
  EXPECT_EQ(table.nameReads.size(), 19u) << "14 to 31, and 12";
  EXPECT_EQ(table.nameReads[20], 1);
  EXPECT_EQ(table.nameReads[30], 2);
  EXPECT_EQ(table.listings, 0);

  // Many new ids at once: one listing instead.
  table.Create(1000, "cam-encoder-e");
  EXPECT_TRUE(lookup.Exists("cam-encoder-e"));
  EXPECT_EQ(table.listings, 1);

  // The ids wrapped around: an id that ended and was given to a new process is read anew.
  table.processes.erase(12);
  EXPECT_FALSE(lookup.Exists("cam-encoder-c"));
  table.Create(12, "cam-encoder-f");
  EXPECT_TRUE(lookup.Exists("cam-encoder-f"));
  EXPECT_TRUE(lookup.Exists("cam-encoder-e"));
  EXPECT_TRUE(lookup.Exists("cam-encoder-d"));
}

TEST(ProcessLookup, WithoutTheCreationMarkEveryLookupLists) {
  FakeTable table;
  table.processes = {{10, "bash"}};
  table.lastCreated = std::nullopt;
  ProcessLookup lookup(table.Reader());
  table.processes[20] = "cam-encoder-a";
  EXPECT_TRUE(lookup.Exists("cam-encoder-a"));
  EXPECT_TRUE(lookup.Exists("cam-encoder-a"));
  EXPECT_EQ(table.listings, 2);
}

TEST(ProcessLookup, ReadsTheLocalTable) {
  auto self = platform::ProcessNameOf(getpid());
  ASSERT_TRUE(self);
  ProcessLookup lookup;
  EXPECT_TRUE(lookup.Exists(*self));
  platform::ProcessTableReader reader;
  const auto before = reader.LastCreatedId();
  ASSERT_TRUE(before.has_value());
  ASSERT_EQ(std::system("true"), 0);
  EXPECT_NE(reader.LastCreatedId(), before) << "a creation changes the mark";
  auto ids = reader.Ids();
  EXPECT_NE(std::find(ids.begin(), ids.end(), getpid()), ids.end());
  EXPECT_EQ(reader.NameOf(getpid()), self);
}

}  // namespace
}  // namespace norvane
