#pragma once
// Keeps secrets out of the logs. A log line is masked before it is written: every URL
// credential ("rtsp://user:password@host", as an encoder prints its input) and every secret
// that the run knows (camera codes, passwords) become "***".
//
// A known secret is found in its own spelling, lower-cased under the current culture (the
// encoder's latest line is stored lower-cased) and percent-encoded in any mix of escapes and
// hex case; a line that ends in the first part of a secret (a line cut short) is masked from
// there. Secrets shorter than MinKnownSecretLength characters would match ordinary words and
// numbers, so they are masked only where they stand as a URL credential.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace norvane {

namespace platform {
class Culture;
}
struct InstallationSettings;
enum class ExecuteMode;

inline constexpr std::size_t MinKnownSecretLength = 6;  // characters (code points)

// The text with the password of every URL credential replaced by "***". The credential of an
// address runs from the first ":" after "scheme://" to the last "@" that a host follows
// before the next address begins, so passwords with "/ ? # @ :", blanks or quotes are
// masked whole. An "@" in an address's path cannot be told from one in a password: such an
// address is masked up to it.
std::string RedactUrlPasswords(std::string_view text);

// The text as a log line may show it: URL credentials and known secrets masked (see above),
// under the given culture's lower-casing. Cheap: one pass over the text, no lock unless the
// known secrets or the culture changed since this thread's last call. Any thread.
std::string MaskSecrets(std::string_view text, const std::shared_ptr<const platform::Culture>& culture);
// The same under the current culture.
std::string MaskSecrets(std::string_view text);

// Adds a secret that the run knows (a camera code, a password) and that no log line may show.
// Any thread; an empty text is ignored.
void AddKnownSecret(std::string_view secret);
// Adds the installation's secrets: the database password of the mode's set and the media
// server's password (those that are set).
void AddInstallationSecrets(const InstallationSettings& settings, ExecuteMode mode);

// Tests only: forgets every known secret.
void ForgetKnownSecretsForTesting();

}  // namespace norvane
