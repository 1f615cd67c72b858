#include "logging/redact.hpp"

#include <mutex>
#include <vector>

namespace norvane {
namespace {

bool IsSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

// Where a URL's authority ends (RFC 3986: at "/", "?" or "#"), or the text around it does.
bool EndsAuthority(char c) {
  return c == '/' || c == '?' || c == '#' || c == ' ' || c == '\t' || c == '\r' || c == '\n' ||
         c == '"' || c == '\'' || c == '<' || c == '>';
}

}  // namespace

std::string RedactUrlPasswords(std::string_view text) {
  std::string out;
  std::size_t copied = 0;
  for (std::size_t mark = text.find("://"); mark != std::string_view::npos; mark = text.find("://", mark + 3)) {
    if (mark == 0 || !IsSchemeChar(text[mark - 1])) continue;
    const std::size_t start = mark + 3;
    std::size_t end = start;
    while (end < text.size() && !EndsAuthority(text[end])) ++end;
    const auto authority = text.substr(start, end - start);
    const auto at = authority.rfind('@');
    if (at == std::string_view::npos) continue;
    const auto colon = authority.substr(0, at).find(':');
    if (colon == std::string_view::npos) continue;
    out.append(text.substr(copied, start + colon + 1 - copied));
    out += "***";
    copied = start + at;
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

// Masking of known secrets in log lines is still to come; the secrets are only collected.
namespace {
std::mutex secretsLock;
std::vector<std::string> knownSecrets;
}  // namespace

void AddKnownSecret(std::string_view secret) {
  if (secret.empty()) return;
  std::lock_guard lock(secretsLock);
  knownSecrets.emplace_back(secret);
}

}  // namespace norvane
