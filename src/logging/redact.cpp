#include "logging/redact.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "platform/culture.hpp"
#include "shared/installation_settings.hpp"
#include "shared/vars.hpp"

namespace norvane {
namespace {

constexpr std::string_view Mask = "***";

struct Range {
  std::size_t begin, end;
};

bool IsSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

bool IsHostStart(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '[' ||
         c == '%' || u >= 0x80;
}

// The next "://" at or after from that follows a scheme character.
std::size_t FindAddress(std::string_view text, std::size_t from) {
  for (auto mark = text.find("://", from); mark != std::string_view::npos; mark = text.find("://", mark + 1))
    if (mark > 0 && IsSchemeChar(text[mark - 1])) return mark;
  return std::string_view::npos;
}

// The passwords of the URL credentials in text.
void FindUrlCredentials(std::string_view text, std::vector<Range>& found) {
  for (auto mark = FindAddress(text, 0); mark != std::string_view::npos;) {
    const std::size_t start = mark + 3;
    const auto next = FindAddress(text, start);
    // This address may reach as far as the scheme of the next one.
    std::size_t end = text.size();
    if (next != std::string_view::npos) {
      end = next;
      while (end > start && IsSchemeChar(text[end - 1])) --end;
    }
    for (std::size_t at = end; at-- > start;) {
      if (text[at] != '@' || at + 1 >= end || !IsHostStart(text[at + 1])) continue;
      const auto colon = text.substr(start, at - start).find(':');
      if (colon != std::string_view::npos && start + colon + 1 < at) found.push_back({start + colon + 1, at});
      break;
    }
    mark = next;
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsEscape(std::string_view text, std::size_t i) {
  return text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0;
}

// Every "%XX" replaced by its byte; when offsets is given, it receives the position in text
// of each byte of the result, and text's size after the last.
std::string PercentDecode(std::string_view text, std::vector<std::uint32_t>* offsets = nullptr) {
  std::string out;
  out.reserve(text.size());
  if (offsets) offsets->reserve(text.size() + 1);
  for (std::size_t i = 0; i < text.size();) {
    if (offsets) offsets->push_back(static_cast<std::uint32_t>(i));
    if (IsEscape(text, i)) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 3;
    } else {
      out += text[i++];
    }
  }
  if (offsets) offsets->push_back(static_cast<std::uint32_t>(text.size()));
  return out;
}

std::size_t CodePoints(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Finds every spelling of the known secrets in a text in one pass: an Aho-Corasick automaton
// over the text with its percent escapes decoded, as a full transition table over the bytes
// that occur in the secrets (every other byte leads back to the start). Immutable once built.
//
// Besides whole secrets it finds their cut pieces: ffmpeg cuts a line at 65535 bytes and goes
// on with its next message on the same line, and a line reader cuts at its own bound, so a
// secret may show only its first part, followed by anything. A first part counts when it
// holds at least MinKnownSecretLength characters and at least half the secret.
class SecretMatcher {
 public:
  SecretMatcher(const std::vector<std::string>& secrets, std::shared_ptr<const platform::Culture> culture)
      : culture_(std::move(culture)) {
    std::set<std::string> forms;
    for (const auto& secret : secrets) {
      if (CodePoints(secret) < MinKnownSecretLength) continue;
      // The text is matched with its escapes decoded, so an encoded secret is found as the
      // secret itself; a secret that holds "%XX" may show up decoded or as written.
      for (const auto& spelling : {secret, culture_->ToLower(secret)}) {
        forms.insert(spelling);
        forms.insert(PercentDecode(spelling));
      }
    }
    for (const auto& form : forms)
      for (unsigned char c : form)
        if (!classOf_[c]) classOf_[c] = static_cast<std::uint16_t>(++classCount_);
    ++classCount_;  // class 0: bytes that no secret holds
    AddState(0, 0);
    for (const auto& form : forms) Insert(form);
    Link();
    Compile();
  }

  const platform::Culture* Culture() const { return culture_.get(); }

  // Appends to found the ranges of text that show a known secret or a piece of one.
  void Find(std::string_view text, std::vector<Range>& found) const {
    if (table_.size() == classCount_ + 1) return;  // no secret long enough
    std::vector<std::uint32_t> offsets;
    std::string decoded;
    std::string_view view = text;
    if (std::memchr(text.data(), '%', text.size())) {
      decoded = PercentDecode(text, &offsets);
      view = decoded;
    }
    const auto position = [&](std::size_t i) { return offsets.empty() ? i : offsets[i]; };

    const auto* table = table_.data();
    std::uint32_t row = 0;
    for (std::size_t i = 0; i < view.size(); ++i) {
      row = table[row + classOf_[static_cast<unsigned char>(view[i])]];
      if (const std::size_t length = table[row + classCount_]) {
        const Range range{position(i + 1 - length), position(i + 1)};
        // A secret read byte by byte extends the range found one byte earlier.
        if (!found.empty() && found.back().end >= range.begin && found.back().end <= range.end) {
          found.back().begin = std::min(found.back().begin, range.begin);
          found.back().end = range.end;
        } else {
          found.push_back(range);
        }
      }
    }
  }

 private:
  struct State {
    std::int32_t bytes;       // length of the secret's first part that the state stands for
    std::int32_t characters;  // the same in characters
    std::size_t shortestSecret = SIZE_MAX;  // bytes of the shortest secret that begins so
    bool whole = false;                     // a whole secret ends here
  };

  std::int32_t AddState(std::int32_t bytes, std::int32_t characters) {
    states_.push_back({bytes, characters});
    next_.resize(next_.size() + classCount_, -1);
    return static_cast<std::int32_t>(states_.size() - 1);
  }

  void Insert(std::string_view form) {
    std::int32_t state = 0;
    for (unsigned char c : form) {
      const auto slot = static_cast<std::size_t>(state) * classCount_ + classOf_[c];
      if (next_[slot] < 0) {
        const auto& parent = states_[state];
        const auto child = AddState(parent.bytes + 1, parent.characters + ((c & 0xC0) != 0x80));  // grows next_
        next_[slot] = child;
      }
      state = next_[slot];
      states_[state].shortestSecret = std::min(states_[state].shortestSecret, form.size());
    }
    states_[state].whole = true;
  }

  bool Shows(const State& s) const {
    return s.whole || (static_cast<std::size_t>(s.characters) >= MinKnownSecretLength &&
                       2 * static_cast<std::size_t>(s.bytes) >= s.shortestSecret);
  }

  // Completes the transitions with the failure links, breadth first, so that every state's
  // row is a full transition table; shown_ gets the longest piece of a secret that ends in a
  // state (the state's own or that of its failure link).
  void Link() {
    const std::size_t count = states_.size();
    std::vector<std::int32_t> fail(count, 0), queue;
    shown_.assign(count, 0);
    queue.reserve(count);
    for (std::size_t c = 0; c < classCount_; ++c) {
      auto& slot = next_[c];
      if (slot < 0) {
        slot = 0;
      } else {
        queue.push_back(slot);
      }
    }
    for (std::size_t head = 0; head < queue.size(); ++head) {
      const auto state = queue[head];
      const auto row = static_cast<std::size_t>(state) * classCount_;
      const auto failRow = static_cast<std::size_t>(fail[state]) * classCount_;
      shown_[state] = Shows(states_[state]) ? states_[state].bytes : shown_[fail[state]];
      for (std::size_t c = 0; c < classCount_; ++c) {
        auto& slot = next_[row + c];
        if (slot < 0) {
          slot = next_[failRow + c];
        } else {
          fail[slot] = next_[failRow + c];
          queue.push_back(slot);
        }
      }
    }
  }

  // The table that Find walks: per state a row of its transitions by class, each the start of
  // the next state's row, and after them the state's shown_ entry.
  void Compile() {
    const std::size_t stride = classCount_ + 1;
    table_.resize(states_.size() * stride);
    for (std::size_t state = 0; state < states_.size(); ++state) {
      for (std::size_t c = 0; c < classCount_; ++c)
        table_[state * stride + c] = static_cast<std::uint32_t>(next_[state * classCount_ + c] * stride);
      table_[state * stride + classCount_] = static_cast<std::uint32_t>(shown_[state]);
    }
    next_ = {};
    shown_ = {};
    states_ = {};
  }

  std::shared_ptr<const platform::Culture> culture_;  // whose lower-casing the forms follow
  std::array<std::uint16_t, 256> classOf_{};
  std::size_t classCount_ = 0;
  std::vector<State> states_;
  std::vector<std::int32_t> next_;   // state * classCount_ + class -> state
  std::vector<std::int32_t> shown_;  // bytes of the piece of a secret that ends in a state, or 0
  std::vector<std::uint32_t> table_;
};

// The known secrets, and the matcher last built from them.
struct Registry {
  std::mutex lock;
  std::vector<std::string> secrets;
  std::shared_ptr<const SecretMatcher> matcher;
  std::uint64_t matcherGeneration = 0;
  std::atomic<std::uint64_t> generation{1};  // changes with every change of secrets
};

Registry& Secrets() {
  static Registry registry;
  return registry;
}

// This thread's copy of the matcher, so that a log call takes no lock while nothing changes.
struct CachedMatcher {
  std::uint64_t generation = 0;
  std::shared_ptr<const SecretMatcher> matcher;
};
thread_local CachedMatcher cached;

const SecretMatcher& CurrentMatcher(const std::shared_ptr<const platform::Culture>& culture) {
  auto& registry = Secrets();
  const auto generation = registry.generation.load(std::memory_order_acquire);
  if (cached.generation == generation && cached.matcher->Culture() == culture.get()) return *cached.matcher;
  std::lock_guard guard(registry.lock);
  const auto current = registry.generation.load(std::memory_order_relaxed);
  if (!registry.matcher || registry.matcherGeneration != current || registry.matcher->Culture() != culture.get()) {
    registry.matcher = std::make_shared<const SecretMatcher>(registry.secrets, culture);
    registry.matcherGeneration = current;
  }
  cached = {current, registry.matcher};
  return *cached.matcher;
}

// text with every range replaced by one mask; overlapping and adjoining ranges become one.
std::string Apply(std::string_view text, std::vector<Range>& ranges) {
  if (ranges.empty()) return std::string(text);
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.begin < b.begin; });
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (std::size_t i = 0; i < ranges.size();) {
    const auto begin = ranges[i].begin;
    auto end = ranges[i].end;
    for (++i; i < ranges.size() && ranges[i].begin <= end; ++i) end = std::max(end, ranges[i].end);
    out.append(text.substr(copied, begin - copied));
    out += Mask;
    copied = end;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace

std::string RedactUrlPasswords(std::string_view text) {
  std::vector<Range> ranges;
  FindUrlCredentials(text, ranges);
  return Apply(text, ranges);
}

std::string MaskSecrets(std::string_view text, const std::shared_ptr<const platform::Culture>& culture) {
  std::vector<Range> ranges;
  FindUrlCredentials(text, ranges);
  CurrentMatcher(culture).Find(text, ranges);
  return Apply(text, ranges);
}

std::string MaskSecrets(std::string_view text) { return MaskSecrets(text, platform::Culture::Current()); }

void AddKnownSecret(std::string_view secret) {
  if (secret.empty()) return;
  auto& registry = Secrets();
  std::lock_guard guard(registry.lock);
  registry.secrets.emplace_back(secret);
  registry.generation.fetch_add(1, std::memory_order_release);
}

void AddInstallationSecrets(const InstallationSettings& settings, ExecuteMode mode) {
  const auto& set = mode == ExecuteMode::Server ? settings.server : settings.client;
  for (const auto* setting : {&set.database.password, &settings.mediaServer.password})
    if (setting->value) AddKnownSecret(*setting->value);
}

void ForgetKnownSecretsForTesting() {
  auto& registry = Secrets();
  std::lock_guard guard(registry.lock);
  registry.secrets.clear();
  registry.generation.fetch_add(1, std::memory_order_release);
}

}  // namespace norvane
