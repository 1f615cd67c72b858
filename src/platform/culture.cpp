#include "platform/culture.hpp"

#include <unicode/casemap.h>
#include <unicode/coll.h>
#include <unicode/dcfmtsym.h>
#include <unicode/dtfmtsym.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>

#include <cstdlib>
#include <mutex>

namespace norvane::platform {
namespace {

std::string ToUtf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

icu::UnicodeString FromUtf8(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

// "de_DE.UTF-8@euro" -> "de_DE"; "C", "POSIX" and "" -> "".
std::string IcuLocaleId(std::string_view name) {
  auto cut = name.find_first_of(".@");
  std::string id(name.substr(0, cut));
  if (id == "C" || id == "POSIX") id.clear();
  return id;
}

std::string LocaleFromEnvironment() {
  for (const char* var : {"LC_ALL", "LANG"}) {
    const char* value = std::getenv(var);
    if (value && *value) return value;
  }
  return "";
}

}  // namespace

struct Culture::Impl {
  std::string name;
  icu::Locale locale;
  NumberSymbols numbers;
  std::string timeSeparator = ":";
  std::string am = "AM";
  std::string pm = "PM";
  std::unique_ptr<icu::Collator> collator;
};

Culture::Culture(std::string_view localeName) : impl_(std::make_unique<Impl>()) {
  impl_->name = IcuLocaleId(localeName);
  impl_->locale = impl_->name.empty() ? icu::Locale::getRoot() : icu::Locale(impl_->name.c_str());
  UErrorCode status = U_ZERO_ERROR;

  if (impl_->name.empty()) {
    impl_->numbers = {".", ",", "+", "-", "Infinity", "-Infinity", "NaN"};
  } else {
    icu::DecimalFormatSymbols symbols(impl_->locale, status);
    if (U_SUCCESS(status)) {
      using S = icu::DecimalFormatSymbols;
      auto get = [&](S::ENumberFormatSymbol which) { return ToUtf8(symbols.getSymbol(which)); };
      impl_->numbers.decimalSeparator = get(S::kDecimalSeparatorSymbol);
      impl_->numbers.groupSeparator = get(S::kGroupingSeparatorSymbol);
      impl_->numbers.positiveSign = get(S::kPlusSignSymbol);
      impl_->numbers.negativeSign = get(S::kMinusSignSymbol);
      impl_->numbers.positiveInfinity = get(S::kInfinitySymbol);
      impl_->numbers.negativeInfinity = impl_->numbers.negativeSign + impl_->numbers.positiveInfinity;
      impl_->numbers.notANumber = get(S::kNaNSymbol);
    } else {
      impl_->numbers = {".", ",", "+", "-", "Infinity", "-Infinity", "NaN"};
    }
    status = U_ZERO_ERROR;
    icu::DateFormatSymbols dates(impl_->locale, status);
    if (U_SUCCESS(status)) {
      icu::UnicodeString sep;
      dates.getTimeSeparatorString(sep);
      if (!sep.isEmpty()) impl_->timeSeparator = ToUtf8(sep);
      int32_t count = 0;
      const icu::UnicodeString* ampm = dates.getAmPmStrings(count);
      if (ampm && count >= 2) {
        impl_->am = ToUtf8(ampm[0]);
        impl_->pm = ToUtf8(ampm[1]);
      }
    }
  }

  status = U_ZERO_ERROR;
  impl_->collator.reset(icu::Collator::createInstance(impl_->locale, status));
  if (U_FAILURE(status)) impl_->collator.reset();
}

Culture::~Culture() = default;

namespace {
// The current culture behind a mutex: libstdc++ 12's atomic<shared_ptr> unlocks its load with
// relaxed order, which is a data race against a concurrent store (ThreadSanitizer sees it).
struct CurrentSlot {
  std::mutex mutex;
  std::shared_ptr<const Culture> culture;
};
CurrentSlot& Slot() {
  static CurrentSlot slot;
  return slot;
}
}  // namespace

std::shared_ptr<const Culture> Culture::Current() {
  auto& slot = Slot();
  std::lock_guard lock(slot.mutex);
  if (!slot.culture) slot.culture = std::make_shared<const Culture>(LocaleFromEnvironment());
  return slot.culture;
}

const Culture& Culture::Invariant() {
  static const Culture invariant("");
  return invariant;
}

void Culture::SetCurrent(std::shared_ptr<const Culture> culture) {
  auto& slot = Slot();
  std::lock_guard lock(slot.mutex);
  slot.culture = std::move(culture);
}

const std::string& Culture::Name() const { return impl_->name; }
bool Culture::IsInvariant() const { return impl_->name.empty(); }
const NumberSymbols& Culture::Numbers() const { return impl_->numbers; }
const std::string& Culture::TimeSeparator() const { return impl_->timeSeparator; }
const std::string& Culture::AmDesignator() const { return impl_->am; }
const std::string& Culture::PmDesignator() const { return impl_->pm; }

std::string Culture::ToUpper(std::string_view text) const {
  return ToUtf8(FromUtf8(text).toUpper(impl_->locale));
}

std::string Culture::ToLower(std::string_view text) const {
  // Text of ASCII letters alone lower-cases letter by letter in every language but Turkish and
  // Azerbaijani (their "I" becomes a dotless i); Lithuanian's rules differ only before
  // combining marks, which ASCII has none of. Encoder lines are such text, many a second.
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  const std::string_view language = impl_->locale.getLanguage();
  if (ascii && language != "tr" && language != "az") {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  return ToUtf8(FromUtf8(text).toLower(impl_->locale));
}

bool Culture::StartsWith(std::string_view text, std::string_view prefix) const {
  if (!impl_->collator) return text.substr(0, prefix.size()) == prefix;
  // Look for a leading stretch of text that the collation holds equal to the prefix and that
  // ends on a character boundary (not in front of a combining mark). Once a stretch sorts after
  // the prefix no longer one can equal it. The search is bounded so that a huge run of
  // ignorable characters cannot make it quadratic.
  icu::StringPiece wanted(prefix.data(), static_cast<int32_t>(prefix.size()));
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  constexpr int kMaxStretchCodePoints = 1024;
  int32_t end = 0;
  for (int step = 0; step <= kMaxStretchCodePoints; ++step) {
    UErrorCode status = U_ZERO_ERROR;
    auto order = impl_->collator->compareUTF8(icu::StringPiece(text.data(), end), wanted, status);
    if (U_FAILURE(status) || order == UCOL_GREATER) return false;
    if (end == length) return order == UCOL_EQUAL;
    UChar32 next;
    int32_t after = end;
    U8_NEXT(bytes, after, length, next);
    if (order == UCOL_EQUAL && !(U_GET_GC_MASK(next < 0 ? 0 : next) & U_GC_M_MASK)) return true;
    end = after;
  }
  return false;
}

ScopedCulture::ScopedCulture(std::string_view localeName) : previous_(Culture::Current()) {
  Culture::SetCurrent(std::make_shared<const Culture>(localeName));
}

ScopedCulture::~ScopedCulture() { Culture::SetCurrent(previous_); }

}  // namespace norvane::platform
