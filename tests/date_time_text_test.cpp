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
#include <utility>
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
      // Days and times at the ends of their ranges, in the forms the cultures write and in
      // looser ones that they read.
      {"", "2024-02-29 23:59:59", DateTime::FromParts(2024, 2, 29, 23, 59, 59)},
      {"", "2024-3-5 0:00:00", DateTime::FromParts(2024, 3, 5)},
      {"", "24-12-31 12:00", DateTime::FromParts(2024, 12, 31, 12)},
      {"en_US", "2/29/24, 12:00:00\u202FAM", DateTime::FromParts(2024, 2, 29)},
      {"en_US", "12/31/24, 12:59:59 pm", DateTime::FromParts(2024, 12, 31, 12, 59, 59)},
      {"en_US", "mar 31, 2024, 11:59 PM", DateTime::FromParts(2024, 3, 31, 23, 59)},
      {"de_DE", "29.02.2024 23:59:59", DateTime::FromParts(2024, 2, 29, 23, 59, 59)},
      {"de_DE", "30. April 2024, 0:00", DateTime::FromParts(2024, 4, 30)},
      {"th_TH", "29/2/2567 23:59:59", DateTime::FromParts(2024, 2, 29, 23, 59, 59)},
      {"ja_JP", "2024/12/31 23:59:59", DateTime::FromParts(2024, 12, 31, 23, 59, 59)},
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

// Texts whose fields lie outside their ranges name no date and time at all. Read leniently they
// would roll over into another one (30 February into 1 March, second 61 into the next minute,
// day 2024 into a later year), so each of them must not be read.
TEST(ReadDateTime, TextsNamingNoSuchDateAndTimeAreNotRead) {
  const std::pair<const char*, const char*> cases[] = {
      // The invariant culture, as a service started without a locale has it.
      {"", "2024-02-30 12:00:00"},
      {"", "2023-02-29 12:00:00"},
      {"", "2024-04-31"},
      {"", "2024-13-05 12:00:00"},
      {"", "2024-00-05 12:00:00"},
      {"", "2024-03-00 12:00:00"},
      {"", "2024-03-05 24:00:00"},
      {"", "2024-03-05 12:60"},
      {"", "2024-03-05 12:00:61"},
      {"", "05/03/2024 12:00:00"},
      // ISO 8601 forms, with and without an offset or "Z".
      {"", "2024-02-30T12:00:00Z"},
      {"", "2024-02-30T12:00:00.5+05:30"},
      {"", "2024-13-05T12:00:00-03:00"},
      {"", "2024-03-05T25:00:00+05:30"},
      {"", "2024-03-05T12:00:61Z"},
      {"en_US", "2024-02-30 12:00:00"},
      {"en_US", "2024-03-05T12:00:00+15:00"},
      {"de_DE", "2024-02-30 12:00"},
      // The cultures' own forms.
      {"en_US", "2/30/24, 12:00:00 PM"},
      {"en_US", "13/5/24"},
      {"en_US", "0/5/24"},
      {"en_US", "3/5/24, 13:00:00 PM"},
      {"en_US", "3/5/24, 2:15:61\u202FPM"},
      {"en_US", "3/5/24, 2:60 PM"},
      {"en_US", "Feb 30, 2024"},
      {"de_DE", "30.02.24, 12:00"},
      {"de_DE", "32.01.2024"},
      {"de_DE", "05.13.24"},
      {"de_DE", "31. April 2024"},
      {"de_DE", "05.03.24, 24:00"},
      {"de_DE", "05.03.24, 14:15:60"},
      {"th_TH", "30/2/2567"},
      {"fi_FI", "5.3.2024 klo 14.61"},
      {"ja_JP", "2024/02/30 12:00"},
  };
  std::map<std::string, std::unique_ptr<Culture>> cultures;
  for (const auto& [culture, text] : cases) {
    auto& kept = cultures[culture];
    if (!kept) kept = std::make_unique<Culture>(culture);
    auto read = ReadDateTime(text, *kept);
    EXPECT_FALSE(read) << culture << " '" << text << "' read as " << read->Year() << "-" << read->Month() << "-"
                       << read->Day() << " " << read->Hour() << ":" << read->Minute() << ":" << read->Second();
  }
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
