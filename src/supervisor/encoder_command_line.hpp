#pragma once
// The encoder argument text of a stream: its mode's command template with the stream's source
// and target put in for the placeholders "{source}" and "{target}".

#include <optional>
#include <string>

namespace norvane {

// The encoder argument text of a stream. Client mode puts each value between double quotes,
// server mode bare; see the source for how inserted values are kept whole.
std::string ClientCommandLine(const std::string& commandTemplate, const std::optional<std::string>& source,
                              const std::optional<std::string>& target);
std::string ServerCommandLine(const std::string& commandTemplate, const std::optional<std::string>& source,
                              const std::optional<std::string>& target);

}  // namespace norvane
