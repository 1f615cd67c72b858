// test-sanitize: thread
// ReadDateTime in the date and time forms of a culture, read again and again on one thread and
// on several at once.

#include "utilities/date_time_text.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace norvane {
namespace {

using platform::Culture;
using platform::DateTime;

struct Case {
  const char* culture;
  const char* text;
  std::optional<DateTime> expected;
};

// Cultures alternate so that a text is read with the formats of its own culture only; "3/5/24"
// is a different day in en_US and in de_DE.
std::vector<Case> CultureCases() {
  return {
      {"en_US", "3/5/24, 2:15:30 PM", DateTime::FromParts(2024, 3, 5, 14, 15, 30)},
      {"de_DE", "3/5/24", DateTime::FromParts(2024, 5, 3)},
      {"en_US", "3/5/24", DateTime::FromParts(2024, 3, 5)},
      {"de_DE", "05.03.24, 14:15", DateTime::FromParts(2024, 3, 5, 14, 15)},
      {"fi_FI", "5.3.2024 klo 14.15.30", DateTime::FromParts(2024, 3, 5, 14, 15, 30)},
      {"ko_KR", "24. 3. 5. 오후 2:15:30", DateTime::FromParts(2024, 3, 5, 14, 15, 30)},
      {"en_US", "Mar 5, 2024", DateTime::FromParts(2024, 3, 5)},
      {"de_DE", "5. März 2024", DateTime::FromParts(2024, 3, 5)},
      // The Buddhist calendar of th_TH: 2567 is 2024.
      {"th_TH", "5/3/2567", DateTime::FromParts(2024, 3, 5)},
      {"en_US", "12/31/9999, 11:59:59 PM", DateTime::FromParts(9999, 12, 31, 23, 59, 59)},
      {"en_US", "1/1/300000", std::nullopt},
      {"de_DE", "soon", std::nullopt},
      {"", "2024-03-05 14:15", DateTime::FromParts(2024, 3, 5, 14, 15)},
  };
}

class CultureTable {
 public:
  CultureTable() {
    for (const auto& c : CultureCases())
      if (!cultures_.count(c.culture)) cultures_.emplace(c.culture, std::make_unique<Culture>(c.culture));
  }
  const Culture& operator[](const std::string& name) const { return *cultures_.at(name); }

 private:
  std::map<std::string, std::unique_ptr<Culture>> cultures_;
};

TEST(ReadDateTime, CultureFormsReadAlikeEveryTime) {
  const CultureTable cultures;
  for (int pass = 0; pass < 3; ++pass) {
    for (const auto& c : CultureCases()) {
      auto read = ReadDateTime(c.text, cultures[c.culture]);
      EXPECT_EQ(read.has_value(), c.expected.has_value()) << pass << " " << c.culture << " '" << c.text << "'";
      if (read && c.expected) {
        EXPECT_EQ(read->Ticks(), c.expected->Ticks()) << pass << " " << c.culture << " '" << c.text << "'";
      }
    }
  }
  // Two culture objects of one name read alike, as do blanks around the text.
  Culture other("de_DE.UTF-8");
  auto read = ReadDateTime("  3/5/24\t", other);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Ticks(), DateTime::FromParts(2024, 5, 3).Ticks());
}

TEST(ReadDateTime, ThreadsReadAtOnce) {
  const CultureTable cultures;
  const auto cases = CultureCases();
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        for (std::size_t i = 0; i < cases.size(); ++i) {
          const auto& c = cases[(i + t) % cases.size()];
          auto read = ReadDateTime(c.text, cultures[c.culture]);
          if (read.has_value() != c.expected.has_value() || (read && read->Ticks() != c.expected->Ticks()))
            ++wrong;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace norvane
