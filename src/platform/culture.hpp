#pragma once
// The culture layer: what the system needs of a locale's conventions, backed by ICU.
//
// The current culture is named by LC_ALL, else LANG ("de_DE.UTF-8" -> de_DE); "C", "POSIX" or
// nothing selects the invariant culture. Tests replace it with ScopedCulture.
// All texts are UTF-8.

#include <memory>
#include <string>
#include <string_view>

namespace norvane::platform {

struct NumberSymbols {
  std::string decimalSeparator;
  std::string groupSeparator;
  std::string positiveSign;
  std::string negativeSign;
  std::string positiveInfinity;
  std::string negativeInfinity;
  std::string notANumber;
};

class Culture {
 public:
  // localeName: an ICU or POSIX locale name ("de_DE", "tr_TR.UTF-8"); empty, "C" or "POSIX"
  // give the invariant culture.
  explicit Culture(std::string_view localeName);
  ~Culture();
  Culture(const Culture&) = delete;
  Culture& operator=(const Culture&) = delete;

  // The culture of this process (see above). Safe to call from any thread.
  static std::shared_ptr<const Culture> Current();
  static const Culture& Invariant();
  // Replaces the current culture; for start-up and tests.
  static void SetCurrent(std::shared_ptr<const Culture> culture);

  // "" for the invariant culture, else the ICU locale id, e.g. "de_DE".
  const std::string& Name() const;
  bool IsInvariant() const;

  const NumberSymbols& Numbers() const;
  // The separator between hours, minutes and seconds (":" in most cultures).
  const std::string& TimeSeparator() const;
  const std::string& AmDesignator() const;
  const std::string& PmDesignator() const;

  std::string ToUpper(std::string_view text) const;
  std::string ToLower(std::string_view text) const;

  // Whether text begins with prefix under this culture's collation: characters that the
  // collation ignores do not stop a prefix from matching.
  bool StartsWith(std::string_view text, std::string_view prefix) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Makes a culture current for the lifetime of the object (tests).
class ScopedCulture {
 public:
  explicit ScopedCulture(std::string_view localeName);
  ~ScopedCulture();
  ScopedCulture(const ScopedCulture&) = delete;
  ScopedCulture& operator=(const ScopedCulture&) = delete;

 private:
  std::shared_ptr<const Culture> previous_;
};

}  // namespace norvane::platform
