#pragma once
// Splits one argument text into the argument vector of a started program, by the usual
// command-line rules: blanks separate, double quotes group, backslashes escape a quote.

#include <string>
#include <string_view>
#include <vector>

namespace norvane::platform {

// Rules:
// - spaces and tabs outside double quotes separate arguments; a run of them counts once;
// - a double quote starts or ends a quoted stretch, in which blanks are kept; inside such a
//   stretch two double quotes in a row give one literal double quote;
// - 2n backslashes followed by a double quote give n backslashes, and the quote toggles;
//   2n+1 backslashes followed by a double quote give n backslashes and a literal quote;
// - backslashes not followed by a double quote are literal;
// - "" on its own is an empty argument.
std::vector<std::string> SplitCommandLine(std::string_view text);

}  // namespace norvane::platform
