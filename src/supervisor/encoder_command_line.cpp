#include "supervisor/encoder_command_line.hpp"

#include <string_view>
#include <vector>

namespace norvane {
namespace {

constexpr std::string_view kSourcePlaceholder = "{source}";
constexpr std::string_view kTargetPlaceholder = "{target}";

// One stretch of an encoder argument text: text of the template (searched for placeholders),
// an inserted value (kept whole by escaping), or text put in by the insertion itself (quotes,
// neither searched nor escaped).
struct Piece {
  enum Kind { Template, Value, Fixed };
  std::string text;
  Kind kind = Template;
};
using Pieces = std::vector<Piece>;

// Splits the piece's text at every occurrence of placeholder, left to right, without overlaps,
// and lets insert add the pieces that take each one's place.
template <typename Insert>
void ReplaceIn(const Piece& piece, std::string_view placeholder, Pieces& out, Insert&& insert) {
  std::size_t from = 0;
  for (;;) {
    auto at = piece.text.find(placeholder, from);
    if (at == std::string::npos) break;
    if (at > from) out.push_back({piece.text.substr(from, at - from), piece.kind});
    insert(out);
    from = at + placeholder.size();
  }
  if (from < piece.text.size()) out.push_back({piece.text.substr(from), piece.kind});
}

// The argument text of the pieces. An inserted value must come out of the command-line split
// (platform/command_line.hpp) as exactly its own characters: each double quote becomes \",
// backslashes before a double quote of the value are doubled, and so are the value's trailing
// backslashes when the text that follows it begins (after its own backslashes) with a double
// quote, since the split pairs up a run of backslashes in front of a quote. Pieces are
// rendered from the last to the first so that what follows each value is known.
std::string Render(const Pieces& pieces) {
  std::string rendered;  // reversed
  for (auto piece = pieces.rbegin(); piece != pieces.rend(); ++piece) {
    if (piece->kind != Piece::Value) {
      rendered.append(piece->text.rbegin(), piece->text.rend());
      continue;
    }
    // Whether the text after the value begins, past its backslashes, with a double quote.
    std::size_t k = rendered.size();
    while (k > 0 && rendered[k - 1] == '\\') --k;
    bool quoteFollows = k > 0 && rendered[k - 1] == '"';
    const std::string& value = piece->text;
    for (std::size_t i = value.size(); i > 0; --i) {
      char c = value[i - 1];
      if (c == '"') {
        rendered += "\"\\";
        quoteFollows = true;
      } else if (c == '\\') {
        rendered += quoteFollows ? "\\\\" : "\\";
      } else {
        rendered += c;
        quoteFollows = false;
      }
    }
  }
  return std::string(rendered.rbegin(), rendered.rend());
}

bool HasBlankQuoteOrBackslash(std::string_view text) {
  return text.find_first_of(" \t\"\\") != std::string_view::npos;
}

std::string Text(const std::optional<std::string>& value) { return value.value_or(""); }

}  // namespace

// Client mode: every "{source}" becomes the source between double quotes, then every
// "{target}" the target between double quotes. A "{target}" that the source brought in lies
// inside the source's quotes: it becomes the target as the plain text would have it (closing
// and reopening the quotes around it) when the target has no blank, quote or backslash, and
// the target inside the same quotes otherwise, so that it can never end them.
std::string ClientCommandLine(const std::string& commandTemplate, const std::optional<std::string>& source,
                              const std::optional<std::string>& target) {
  const std::string targetText = Text(target);
  const bool targetCanStandBare = !targetText.empty() && !HasBlankQuoteOrBackslash(targetText);
  auto quotedTarget = [&](Pieces& out) {
    out.push_back({"\"", Piece::Fixed});
    out.push_back({targetText, Piece::Value});
    out.push_back({"\"", Piece::Fixed});
  };
  Pieces pieces;
  ReplaceIn({commandTemplate}, kSourcePlaceholder, pieces, [&](Pieces& out) {
    out.push_back({"\"", Piece::Fixed});
    ReplaceIn({Text(source), Piece::Value}, kTargetPlaceholder, out, [&](Pieces& inner) {
      if (targetCanStandBare)
        inner.push_back({"\"" + targetText + "\"", Piece::Fixed});
      else
        inner.push_back({targetText, Piece::Value});
    });
    out.push_back({"\"", Piece::Fixed});
  });
  Pieces result;
  for (const Piece& piece : pieces) {
    if (piece.kind == Piece::Template)
      ReplaceIn(piece, kTargetPlaceholder, result, quotedTarget);
    else
      result.push_back(piece);
  }
  return Render(result);
}

// Server mode: the values bare, each kept whole by escaping; a template can quote its own
// placeholders.
std::string ServerCommandLine(const std::string& commandTemplate, const std::optional<std::string>& source,
                              const std::optional<std::string>& target) {
  Pieces pieces;
  ReplaceIn({commandTemplate}, kSourcePlaceholder, pieces,
            [&](Pieces& out) { out.push_back({Text(source), Piece::Value}); });
  // As in the plain text, the "{target}" pass also sees one that the source brought in.
  Pieces result;
  for (const Piece& piece : pieces)
    ReplaceIn(piece, kTargetPlaceholder, result,
              [&](Pieces& out) { out.push_back({Text(target), Piece::Value}); });
  return Render(result);
}

}  // namespace norvane
