#pragma once
// Keeps passwords out of the logs: the password of every URL in a text ("rtsp://user:password@
// host", as an encoder prints its input) is replaced by "***" before the text is logged.

#include <string>
#include <string_view>

namespace norvane {

std::string RedactUrlPasswords(std::string_view text);

// Adds a secret that the run knows (a camera code, a password) and that no log line may show.
// Any thread; an empty text is ignored.
void AddKnownSecret(std::string_view secret);

}  // namespace norvane
