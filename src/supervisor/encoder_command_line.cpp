#include "supervisor/encoder_command_line.hpp"

#include <cstddef>
#include <string_view>

namespace norvane {
namespace {

constexpr std::string_view kSourcePlaceholder = "{source}";
constexpr std::string_view kTargetPlaceholder = "{target}";
static_assert(kSourcePlaceholder.size() == kTargetPlaceholder.size());

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool HasBlank(std::string_view text) { return text.find_first_of(" \t") != std::string_view::npos; }

// Writes an argument text that platform/command_line.hpp splits back into what it was told: the
// characters of arguments, the quotes that start and end quoted stretches, and the blanks
// between arguments. What a character means to the split depends on what comes after it, so
// the writer holds back what the next character can still change:
// - literal backslashes, which are doubled when a double quote comes next (the split pairs up a
//   run of backslashes in front of a quote);
// - a quote that ends a quoted stretch: when the next thing is a quote that starts one, both
//   are left out and the stretch goes on (written one after the other, the split would take
//   them for one literal quote).
class ArgumentTextWriter {
 public:
  bool Quoted() const { return quoted_; }

  // A character of the current argument. A blank is one only inside a quoted stretch.
  void Character(char c) {
    WriteHeldQuote();
    if (c == '\\') {
      ++backslashes_;
      return;
    }
    if (c == '"') {
      WriteBackslashes(true);
      text_ += "\\\"";
      return;
    }
    WriteBackslashes(false);
    text_ += c;
  }

  // A double quote that is a character of the argument, written as two quotes inside a quoted
  // stretch (the spelling a template may use).
  void DoubledQuote() {
    WriteHeldQuote();
    WriteBackslashes(true);
    text_ += "\"\"";
  }

  // The start or the end of a quoted stretch.
  void Quote() {
    if (heldQuote_) {  // the end of a stretch, then at once the start of the next: one stretch
      heldQuote_ = false;
      quoted_ = true;
      return;
    }
    if (quoted_) {
      heldQuote_ = true;
      quoted_ = false;
      return;
    }
    WriteBackslashes(true);
    text_ += '"';
    quoted_ = true;
  }

  // A blank outside quotes: the end of an argument.
  void Separator(char c) {
    WriteHeldQuote();
    WriteBackslashes(false);
    text_ += c;
  }

  std::string Finish() {
    WriteHeldQuote();
    WriteBackslashes(false);
    return std::move(text_);
  }

 private:
  void WriteBackslashes(bool quoteFollows) {
    text_.append(quoteFollows ? 2 * backslashes_ : backslashes_, '\\');
    backslashes_ = 0;
  }
  void WriteHeldQuote() {
    if (!heldQuote_) return;
    heldQuote_ = false;
    WriteBackslashes(true);
    text_ += '"';
  }

  std::string text_;
  std::size_t backslashes_ = 0;
  bool quoted_ = false;
  bool heldQuote_ = false;
};

// How a value is written where the template has it outside quotes.
enum class Quoting {
  Always,    // between double quotes
  WhenNeeded // bare, unless it is empty or holds a blank
};

// A value as characters of the argument it stands in: inside the template's quotes as they are;
// outside them between quotes of its own when the quoting asks for it.
void WriteValue(ArgumentTextWriter& out, std::string_view value, Quoting quoting) {
  const bool ownQuotes = !out.Quoted() && (quoting == Quoting::Always || value.empty() || HasBlank(value));
  if (ownQuotes) out.Quote();
  for (char c : value) out.Character(c);
  if (ownQuotes) out.Quote();
}

std::string WithTargets(std::string_view source, std::string_view target) {
  std::string result;
  std::size_t from = 0;
  for (std::size_t at; (at = source.find(kTargetPlaceholder, from)) != std::string_view::npos;) {
    result.append(source, from, at - from);
    result.append(target);
    from = at + kTargetPlaceholder.size();
  }
  result.append(source, from);
  return result;
}

// The template's text as the split reads it, with each placeholder handed to insert, which
// writes what takes its place. A placeholder is plain text to the split, so the quoting of the
// template around it is the same whatever is put in.
template <typename Insert>
std::string Render(std::string_view commandTemplate, Insert&& insert) {
  ArgumentTextWriter out;
  std::size_t i = 0;
  while (i < commandTemplate.size()) {
    const std::string_view rest = commandTemplate.substr(i);
    if (rest.starts_with(kSourcePlaceholder) || rest.starts_with(kTargetPlaceholder)) {
      insert(out, rest.starts_with(kSourcePlaceholder));
      i += kSourcePlaceholder.size();
      continue;
    }
    const char c = commandTemplate[i];
    if (c == '\\') {
      std::size_t end = commandTemplate.find_first_not_of('\\', i);
      if (end == std::string_view::npos) end = commandTemplate.size();
      const std::size_t count = end - i;
      const bool quoteFollows = end < commandTemplate.size() && commandTemplate[end] == '"';
      for (std::size_t k = 0; k < (quoteFollows ? count / 2 : count); ++k) out.Character('\\');
      i = end;
      if (quoteFollows && count % 2 == 1) {
        out.Character('"');
        ++i;
      }
      continue;
    }
    if (c == '"') {
      if (out.Quoted() && i + 1 < commandTemplate.size() && commandTemplate[i + 1] == '"') {
        out.DoubledQuote();
        i += 2;
      } else {
        out.Quote();
        ++i;
      }
      continue;
    }
    if (IsBlank(c) && !out.Quoted())
      out.Separator(c);
    else
      out.Character(c);
    ++i;
  }
  return out.Finish();
}

}  // namespace

// Client mode: every "{source}" becomes the source between double quotes, every "{target}" the
// target between double quotes. A "{target}" that the source brought in ends the source's
// quotes, stands bare and opens them again, as the plain text would have it; a target that
// cannot stand bare stays inside the source's quotes instead. A placeholder that the template
// quotes itself gets no quotes of its own, so that the value stays inside the template's.
std::string ClientCommandLine(const std::string& commandTemplate, const std::optional<std::string>& source,
                              const std::optional<std::string>& target) {
  const std::string_view targetText = target ? std::string_view(*target) : std::string_view();
  return Render(commandTemplate, [&](ArgumentTextWriter& out, bool isSource) {
    if (!isSource) return WriteValue(out, targetText, Quoting::Always);
    const std::string_view sourceText = source ? std::string_view(*source) : std::string_view();
    if (out.Quoted()) return WriteValue(out, WithTargets(sourceText, targetText), Quoting::Always);
    out.Quote();
    std::size_t from = 0;
    for (std::size_t at; (at = sourceText.find(kTargetPlaceholder, from)) != std::string_view::npos;) {
      for (char c : sourceText.substr(from, at - from)) out.Character(c);
      out.Quote();
      WriteValue(out, targetText, Quoting::WhenNeeded);
      out.Quote();
      from = at + kTargetPlaceholder.size();
    }
    for (char c : sourceText.substr(from)) out.Character(c);
    out.Quote();
  });
}

// Server mode: the values bare where they have no blank, between double quotes of their own
// where the template leaves them outside quotes and they have a blank or are empty. An absent
// value puts nothing in.
std::string ServerCommandLine(const std::string& commandTemplate, const std::optional<std::string>& source,
                              const std::optional<std::string>& target) {
  return Render(commandTemplate, [&](ArgumentTextWriter& out, bool isSource) {
    const std::optional<std::string>& value = isSource ? source : target;
    if (!value) return;
    if (isSource)
      WriteValue(out, WithTargets(*value, target.value_or("")), Quoting::WhenNeeded);
    else
      WriteValue(out, *value, Quoting::WhenNeeded);
  });
}

}  // namespace norvane
