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

// What of a secret may stand in one log line: the secret itself and, when it holds line ends,
// each of its lines, as is and without its blanks at either end. An encoder's output is read in
// lines that end at CR, LF or CR LF, and a stored line is trimmed, so a secret that holds a
// line end reaches the log in pieces.
std::vector<std::string_view> SecretParts(std::string_view secret) {
  std::vector<std::string_view> parts{secret};
  if (secret.find_first_of("\r\n") == std::string_view::npos) return parts;
  for (std::size_t begin = 0; begin <= secret.size();) {
    const auto end = std::min(secret.find_first_of("\r\n", begin), secret.size());
    const auto line = secret.substr(begin, end - begin);
    parts.push_back(line);
    const auto first = line.find_first_not_of(" \t\v\f");
    if (first != std::string_view::npos) parts.push_back(line.substr(first, line.find_last_not_of(" \t\v\f") + 1 - first));
    begin = end + (secret.compare(end, 2, "\r\n") == 0 ? 2 : 1);
  }
  return parts;
}

// Finds every spelling of the known secrets in a text in one pass: an Aho-Corasick automaton
// over the text with its percent escapes decoded. Its states are the trie of the spellings,
// numbered breadth first, so that the children of a state are the states from its firstChild
// up to the next state's firstChild, in the order of their bytes; a byte without a child
// follows the failure links. The start state and its children, where nearly every byte of a
// log line is read, have full tables instead (at most 257 rows of 256). Memory and build time
// grow with the total length of the spellings: about 13 bytes per byte of a spelling.
// Immutable once built.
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
      for (const auto part : SecretParts(secret)) {
        if (CodePoints(part) < MinKnownSecretLength) continue;
        // The text is matched with its escapes decoded, so an encoded secret is found as the
        // secret itself; a secret that holds "%XX" may show up decoded or as written.
        for (const auto& spelling : {std::string(part), culture_->ToLower(part)}) {
          forms.insert(spelling);
          forms.insert(PercentDecode(spelling));
        }
      }
    }
    Build(forms);
  }

  const platform::Culture* Culture() const { return culture_.get(); }

  // Appends to found the ranges of text that show a known secret or a piece of one.
  void Find(std::string_view text, std::vector<Range>& found) const {
    if (label_.size() <= 1) return;  // no secret long enough
    std::vector<std::uint32_t> offsets;
    std::string decoded;
    std::string_view view = text;
    if (std::memchr(text.data(), '%', text.size())) {
      decoded = PercentDecode(text, &offsets);
      view = decoded;
    }
    const auto position = [&](std::size_t i) { return offsets.empty() ? i : offsets[i]; };

    const auto* rows = rows_.data();
    const auto deep = deep_;
    std::uint32_t at = 0;
    for (std::size_t i = 0; i < view.size(); ++i) {
      const auto byte = static_cast<unsigned char>(view[i]);
      auto next = at < deep ? rows[at + byte] : Next(at - deep, byte);
      if (next & Shown) [[unlikely]] {
        next &= ~Shown;
        const std::size_t length = states_[StateAt(next)].shown;
        const Range range{position(i + 1 - length), position(i + 1)};
        // A secret read byte by byte extends the range found one byte earlier.
        if (!found.empty() && found.back().end >= range.begin && found.back().end <= range.end) {
          found.back().begin = std::min(found.back().begin, range.begin);
          found.back().end = range.end;
        } else {
          found.push_back(range);
        }
      }
      at = next;
    }
  }

 private:
  struct State {
    std::uint32_t firstChild;  // the state of its first child; the next state's firstChild ends them
    std::uint32_t fail;        // the state of the longest proper suffix that is a state too
    std::uint32_t shown;       // bytes of the piece of a secret that ends here, or 0
  };

  // The walk names a state by where it stands: a state with a full table by the offset of its
  // row in rows_, any other by deep_ plus its number. Shown marks one that shows a piece of a
  // secret, so that the walk needs no second look-up for the bytes that show none.
  static constexpr std::uint32_t Shown = 0x8000'0000;

  std::uint32_t At(std::uint32_t state) const {
    return (state < shallow_ ? state * 256 : deep_ + state) | (states_[state].shown ? Shown : 0);
  }
  std::uint32_t StateAt(std::uint32_t at) const { return at < deep_ ? at / 256 : at - deep_; }

  // The child of state on byte, or 0.
  std::uint32_t Child(std::uint32_t state, unsigned char byte) const {
    const auto begin = label_.begin() + states_[state].firstChild;
    const auto end = label_.begin() + states_[state + 1].firstChild;
    const auto child = std::lower_bound(begin, end, byte);
    return child != end && *child == byte ? static_cast<std::uint32_t>(child - label_.begin()) : 0;
  }

  // Where the walk goes from state on byte.
  std::uint32_t Next(std::uint32_t state, unsigned char byte) const {
    for (;;) {
      if (state < shallow_) return rows_[state * 256 + byte];
      if (const auto child = Child(state, byte)) return At(child);
      state = states_[state].fail;
    }
  }

  bool Shows(std::uint32_t bytes, std::uint32_t characters, std::uint32_t shortestSecret, bool whole) const {
    return whole || (characters >= MinKnownSecretLength && 2 * static_cast<std::size_t>(bytes) >= shortestSecret);
  }

  void Build(const std::set<std::string>& forms) {
    // The trie, each state's children in a list from the last made. The forms come in byte
    // order, so a form's next byte is either that of the last child made or a greater one.
    struct Node {
      std::int32_t lastChild = -1, previousSibling = -1;
      std::uint32_t shortestSecret = UINT32_MAX;  // bytes of the shortest form through it
      unsigned char byte = 0;
      bool whole = false;  // a whole form ends here
    };
    std::vector<Node> trie(1);
    std::size_t total = 1;
    for (const auto& form : forms) total += form.size();
    trie.reserve(std::min<std::size_t>(total, UINT32_MAX));
    for (const auto& form : forms) {
      if (trie.size() + form.size() >= Shown - 257 * 256) break;  // beyond what the walk can name
      std::size_t node = 0;
      for (unsigned char c : form) {
        auto child = trie[node].lastChild;
        if (child < 0 || trie[child].byte != c) {
          trie.push_back({-1, trie[node].lastChild, UINT32_MAX, c, false});
          child = static_cast<std::int32_t>(trie.size() - 1);
          trie[node].lastChild = child;
        }
        node = static_cast<std::size_t>(child);
        trie[node].shortestSecret = std::min<std::uint32_t>(trie[node].shortestSecret, static_cast<std::uint32_t>(form.size()));
      }
      trie[node].whole = true;
    }

    // Breadth-first numbering: order[state] is the trie node of a state.
    const std::size_t count = trie.size();
    std::vector<std::uint32_t> order;
    order.reserve(count);
    order.push_back(0);
    states_.assign(count + 1, State{0, 0, 0});
    label_.assign(count, 0);
    for (std::size_t state = 0; state < count; ++state) {
      states_[state].firstChild = static_cast<std::uint32_t>(order.size());
      const auto first = order.size();
      for (auto child = trie[order[state]].lastChild; child >= 0; child = trie[child].previousSibling)
        order.push_back(static_cast<std::uint32_t>(child));
      std::reverse(order.begin() + static_cast<std::ptrdiff_t>(first), order.end());
      for (auto i = first; i < order.size(); ++i) label_[i] = trie[order[i]].byte;
    }
    states_[count].firstChild = static_cast<std::uint32_t>(count);
    std::vector<std::uint32_t> shortestSecret(count);
    std::vector<bool> whole(count);
    for (std::size_t state = 0; state < count; ++state) {
      shortestSecret[state] = trie[order[state]].shortestSecret;
      whole[state] = trie[order[state]].whole;
    }
    trie = {};
    order = {};

    // Failure links and shown pieces, breadth first: a state's links lead to shallower states,
    // whose links are known by then.
    std::vector<std::uint32_t> bytes(count, 0), characters(count, 0);
    for (std::size_t state = 0; state < count; ++state) {
      if (state != 0) {
        states_[state].shown =
            Shows(bytes[state], characters[state], shortestSecret[state], whole[state]) ? bytes[state]
                                                                                         : states_[states_[state].fail].shown;
      }
      for (auto child = states_[state].firstChild; child < states_[state + 1].firstChild; ++child) {
        const unsigned char c = label_[child];
        bytes[child] = bytes[state] + 1;
        characters[child] = characters[state] + ((c & 0xC0) != 0x80);
        if (state == 0) continue;
        auto fail = states_[state].fail;
        std::uint32_t link;
        while (!(link = Child(fail, c)) && fail != 0) fail = states_[fail].fail;
        states_[child].fail = link;
      }
    }

    // The full tables of the start state and its children, whose failure links lead to the start.
    shallow_ = states_[1].firstChild;
    deep_ = shallow_ * 256;
    rows_.assign(static_cast<std::size_t>(shallow_) * 256, 0);
    for (auto child = states_[0].firstChild; child < shallow_; ++child) rows_[label_[child]] = child;
    for (std::uint32_t state = 1; state < shallow_; ++state) {
      auto* row = &rows_[static_cast<std::size_t>(state) * 256];
      std::copy_n(rows_.begin(), 256, row);
      for (auto child = states_[state].firstChild; child < states_[state + 1].firstChild; ++child)
        row[label_[child]] = child;
    }
    for (auto& next : rows_) next = At(next);
  }

  std::shared_ptr<const platform::Culture> culture_;  // whose lower-casing the forms follow
  std::vector<State> states_;              // and one more, whose firstChild ends the last state's children
  std::vector<unsigned char> label_;       // the byte that leads into each state
  std::uint32_t shallow_ = 1;           // the states before it have full tables
  std::uint32_t deep_ = 256;            // shallow_ * 256
  std::vector<std::uint32_t> rows_;     // state * 256 + byte -> where the walk goes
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
