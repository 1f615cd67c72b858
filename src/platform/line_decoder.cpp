/*
 * Decodes a child's byte stream into bounded UTF-8 lines in stages. Feed holds bytes in prefix_
 * until Decide settles the encoding from a byte-order mark. UTF-16/32 input then goes through
 * Decode, which builds code points and writes UTF-8 to decoded_ through AppendCodePoint; UTF-8
 * input skips that stage. Split finds line ends and hands each piece to Append, which collects
 * line_ and cuts it at the bound. Every delivered line passes through SanitizeUtf8, and Finish
 * flushes what each stage still holds.
 */
#include "platform/line_decoder.hpp"

#include <array>

namespace norvane::platform {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct Bom {
  std::string_view bytes;
  LineDecoder::Encoding encoding;
};
// Longer marks first: FF FE 00 00 (UTF-32LE) begins like FF FE (UTF-16LE).
constexpr std::array<Bom, 5> kBoms{{
    {std::string_view("\xFF\xFE\x00\x00", 4), LineDecoder::Encoding::Utf32LE},
    {std::string_view("\x00\x00\xFE\xFF", 4), LineDecoder::Encoding::Utf32BE},
    {std::string_view("\xEF\xBB\xBF", 3), LineDecoder::Encoding::Utf8},
    {std::string_view("\xFF\xFE", 2), LineDecoder::Encoding::Utf16LE},
    {std::string_view("\xFE\xFF", 2), LineDecoder::Encoding::Utf16BE},
}};

// Writes cp as one to four UTF-8 bytes, chosen by its range; for example 0xE9 becomes C3 A9.
// Callers pass only values up to 0x10FFFF.
void AppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::string SanitizeUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  while (i < text.size()) {
    unsigned char b = byte(i);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    // A length of 0 marks a byte that cannot start a sequence: a continuation byte, C0, C1, or F5
    // and above.
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3;
      if (b == 0xE0) low = 0xA0;   // no overlong forms
      if (b == 0xED) high = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4;
      if (b == 0xF0) low = 0x90;
      if (b == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    }
    if (length == 0) {
      out.append(kReplacement);
      ++i;
      continue;
    }
    // Take the longest valid start of the sequence; a broken one is replaced once.
    std::size_t valid = 1;
    while (valid < length && i + valid < text.size()) {
      unsigned char c = byte(i + valid);
      bool ok = valid == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
      if (!ok) break;
      ++valid;
    }
    if (valid == length) {
      out.append(text.substr(i, length));
    } else {
      out.append(kReplacement);
    }
    // Advancing by valid rather than length lets the byte that broke a sequence be read again as a
    // new start, so E2 82 41 gives one U+FFFD followed by A. A sequence that the end of text cuts
    // short is also replaced once.
    i += valid;
  }
  return out;
}

// Chooses the encoding from prefix_ and removes its mark. Unless final is set, it leaves the
// encoding Undecided while more bytes could still change the choice: FF FE alone waits, since FF
// FE 00 00 may follow, while FF FE 00 41 selects UTF-16LE.
void LineDecoder::Decide(bool final) {
  for (const auto& bom : kBoms) {
    if (prefix_.size() >= bom.bytes.size() && prefix_.compare(0, bom.bytes.size(), bom.bytes) == 0) {
      // A longer mark that is still possible wins over a shorter one that is complete.
      bool longerPossible = false;
      if (!final) {
        for (const auto& other : kBoms) {
          if (other.bytes.size() > bom.bytes.size() && prefix_.size() < other.bytes.size() &&
              other.bytes.compare(0, prefix_.size(), prefix_) == 0)
            longerPossible = true;
        }
      }
      if (longerPossible) return;
      encoding_ = bom.encoding;
      prefix_.erase(0, bom.bytes.size());
      return;
    }
  }
  // No mark matches: wait if prefix_ could still be the beginning of one, as EF BB could;
  // otherwise the stream is UTF-8 and nothing is removed.
  if (!final) {
    for (const auto& bom : kBoms) {
      if (prefix_.size() < bom.bytes.size() && bom.bytes.compare(0, prefix_.size(), prefix_) == 0)
        return;  // could still become this mark
    }
  }
  encoding_ = Encoding::Utf8;
}

// A UTF-16 high surrogate is held until the next unit arrives. If that unit is no low surrogate,
// one U+FFFD stands for the held half and cp is then handled on its own.
void LineDecoder::AppendCodePoint(std::uint32_t cp) {
  if (highSurrogate_ != 0) {
    if (cp >= 0xDC00 && cp <= 0xDFFF) {
      // D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      AppendUtf8(decoded_, 0x10000 + ((highSurrogate_ - 0xD800) << 10) + (cp - 0xDC00));
      highSurrogate_ = 0;
      return;
    }
    decoded_.append(kReplacement);
    highSurrogate_ = 0;
  }
  if (cp >= 0xD800 && cp <= 0xDBFF && (encoding_ == Encoding::Utf16LE || encoding_ == Encoding::Utf16BE)) {
    highSurrogate_ = cp;
    return;
  }
  // Surrogates in UTF-32, lone low surrogates and values beyond Unicode are each replaced.
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
    decoded_.append(kReplacement);
    return;
  }
  AppendUtf8(decoded_, cp);
}

// Each call replaces decoded_ with the UTF-8 of the complete units now available. A partial unit
// stays in units_ for the next call; with final set, that unit or a held high surrogate becomes
// one U+FFFD.
void LineDecoder::Decode(std::string_view bytes, bool final) {
  decoded_.clear();
  const bool wide32 = encoding_ == Encoding::Utf32LE || encoding_ == Encoding::Utf32BE;
  const bool little = encoding_ == Encoding::Utf16LE || encoding_ == Encoding::Utf32LE;
  const std::size_t unit = wide32 ? 4 : 2;
  units_.append(bytes);
  std::size_t i = 0;
  for (; i + unit <= units_.size(); i += unit) {
    std::uint32_t cp = 0;
    for (std::size_t k = 0; k < unit; ++k) {
      // Little-endian units are read from their last byte back, so cp is assembled most
      // significant byte first: 41 00 in UTF-16LE gives 0x0041.
      std::uint32_t b = static_cast<unsigned char>(units_[i + (little ? unit - 1 - k : k)]);
      cp = (cp << 8) | b;
    }
    AppendCodePoint(cp);
  }
  units_.erase(0, i);
  if (final) {
    if (highSurrogate_ != 0 || !units_.empty()) decoded_.append(kReplacement);
    highSurrogate_ = 0;
    units_.clear();
  }
}

void LineDecoder::Append(std::string_view utf8, const std::function<void(std::string&&)>& onLine) {
  if (dropping_ || utf8.empty()) return;
  // One byte beyond the bound is enough to know that the line is too long.
  const std::size_t room = maxLineBytes_ + 1 - line_.size();
  line_.append(utf8.substr(0, room));
  if (line_.size() <= maxLineBytes_) return;
  // Cut before a character that the bound would split: back to its lead byte.
  std::size_t cut = maxLineBytes_;
  const auto continuation = [&](std::size_t at) { return (static_cast<unsigned char>(line_[at]) & 0xC0) == 0x80; };
  while (cut > 0 && cut + 3 > maxLineBytes_ && continuation(cut)) --cut;
  if (continuation(cut)) cut = maxLineBytes_;  // no lead byte near: the bytes are invalid anyway
  line_.resize(cut);
  std::string line = SanitizeUtf8(line_);
  line_.clear();
  // Set before onLine so that later Appends ignore the rest of this line; Split clears the flag at
  // the line's end.
  dropping_ = true;
  onLine(std::move(line));
}

void LineDecoder::Split(std::string_view utf8, const std::function<void(std::string&&)>& onLine) {
  std::size_t start = 0;
  for (std::size_t i = utf8.find_first_of("\r\n"); i != std::string_view::npos;
       i = utf8.find_first_of("\r\n", start)) {
    const char c = utf8[i];
    // Only an LF that directly follows the ending CR, with nothing collected between them, is
    // skipped. This works across Feed calls because skipLineFeed_ survives between them.
    if (c == '\n' && skipLineFeed_ && i == start && line_.empty()) {
      // The LF of a CR LF whose CR ended the previous line.
      skipLineFeed_ = false;
      start = i + 1;
      continue;
    }
    Append(utf8.substr(start, i - start), onLine);
    skipLineFeed_ = c == '\r';
    start = i + 1;
    // Append may have set the flag in this very call; either way the cut part was already
    // delivered, so the line end only stops the dropping.
    if (dropping_) {  // the end of a line that was delivered cut
      dropping_ = false;
      continue;
    }
    std::string line = SanitizeUtf8(line_);
    line_.clear();
    onLine(std::move(line));
  }
  if (start < utf8.size()) {
    Append(utf8.substr(start), onLine);
    // Text after the CR means that a later LF no longer belongs to that CR.
    skipLineFeed_ = false;
  }
}

// While the encoding is Undecided, bytes wait in prefix_; once it is decided, they are fed again
// with the mark removed. A stream that held only a mark leaves held empty, which the first check
// ignores.
void LineDecoder::Feed(std::string_view bytes, const std::function<void(std::string&&)>& onLine) {
  if (bytes.empty()) return;
  if (encoding_ == Encoding::Undecided) {
    prefix_.append(bytes);
    Decide(false);
    if (encoding_ == Encoding::Undecided) return;
    std::string held = std::move(prefix_);
    prefix_.clear();
    Feed(held, onLine);
    return;
  }
  if (encoding_ == Encoding::Utf8) {
    Split(bytes, onLine);
  } else {
    Decode(bytes, false);
    Split(decoded_, onLine);
  }
}

// keepCut captures a line cut during this last decoding, for example when bytes held back for the
// mark, or a trailing U+FFFD, push line_ past the bound.
std::optional<std::string> LineDecoder::Finish() {
  // What is still held back holds no line end, but it may still cut the line.
  std::optional<std::string> cut;
  const auto keepCut = [&](std::string&& line) { cut = std::move(line); };
  if (encoding_ == Encoding::Undecided) {
    Decide(true);
    std::string held = std::move(prefix_);
    prefix_.clear();
    Feed(held, keepCut);
  }
  if (encoding_ != Encoding::Utf8 && encoding_ != Encoding::Undecided) {
    Decode({}, true);
    Split(decoded_, keepCut);
  }
  skipLineFeed_ = false;
  dropping_ = false;
  // A cut line has already left line_ empty and its rest is dropped, so the cut line is the only
  // result.
  if (cut) return cut;
  if (line_.empty()) return std::nullopt;
  std::string last = SanitizeUtf8(line_);
  line_.clear();
  return last;
}

}  // namespace norvane::platform
