#pragma once
// Turns the bytes of a child's output stream into lines of UTF-8 text: lines end at CR, LF or
// CR LF (one end even when CR and LF come in separate reads); a byte-order mark at the start
// selects UTF-8, UTF-16 or UTF-32, otherwise the bytes are UTF-8. Invalid sequences become
// U+FFFD.
//
// A line has a fixed upper bound, so that memory stays bounded whatever a child writes: a line
// longer than the bound (counted in UTF-8 bytes) is cut. Its first bytes up to the bound, less
// a character that the bound would split, are delivered as soon as a byte beyond the bound has
// arrived; the rest of it, up to its line end, is dropped. A line of exactly the bound is
// delivered whole. The lines do not depend on how the bytes are cut into reads.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace norvane::platform {

class LineDecoder {
 public:
  enum class Encoding { Undecided, Utf8, Utf16LE, Utf16BE, Utf32LE, Utf32BE };

  // Plenty for ffmpeg, whose longest lines (stream descriptions) are a few hundred bytes.
  static constexpr std::size_t kMaxLineBytes = 64 * 1024;

  explicit LineDecoder(std::size_t maxLineBytes = kMaxLineBytes) : maxLineBytes_(maxLineBytes) {}

  // Feeds the next bytes of the stream; calls onLine for every line they complete.
  void Feed(std::string_view bytes, const std::function<void(std::string&&)>& onLine);
  // The stream has ended: the text after the last line end, none when there is none.
  std::optional<std::string> Finish();

  Encoding encoding() const { return encoding_; }

 private:
  void Decide(bool final);
  void Decode(std::string_view bytes, bool final);
  void Split(std::string_view utf8, const std::function<void(std::string&&)>& onLine);
  // Appends to the line being collected; delivers it cut once it grows beyond the bound.
  void Append(std::string_view utf8, const std::function<void(std::string&&)>& onLine);
  void AppendCodePoint(std::uint32_t cp);

  Encoding encoding_ = Encoding::Undecided;
  std::string prefix_;       // bytes held back while the byte-order mark is undecided
  std::string units_;        // an incomplete UTF-16/32 code unit carried to the next feed
  std::uint32_t highSurrogate_ = 0;
  std::string decoded_;      // UTF-8 produced by the current feed (UTF-16/32 only)
  std::string line_;         // the line being collected (raw UTF-8 bytes)
  bool skipLineFeed_ = false;
  bool dropping_ = false;    // the line was cut: its rest is dropped up to its line end
  std::size_t maxLineBytes_;
};

// Replaces every invalid UTF-8 sequence in text with U+FFFD.
std::string SanitizeUtf8(std::string_view text);

}  // namespace norvane::platform
