#pragma once
// The encoder argument text of a stream: its mode's command template with the stream's source
// and target put in for the placeholders "{source}" and "{target}".

#include <optional>
#include <string>

namespace norvane {

// The encoder argument text of a stream. Client mode puts each value between double quotes,
// server mode bare where it has no blank. Either way the command-line split
// (platform/command_line.hpp) gives the template's own arguments with every value in its place
// as its own characters, whether or not the template quotes the placeholder, and whatever the
// value holds. An absent value is an empty one in client mode and puts nothing in server mode.
std::string ClientCommandLine(const std::string& commandTemplate, const std::optional<std::string>& source,
                              const std::optional<std::string>& target);
std::string ServerCommandLine(const std::string& commandTemplate, const std::optional<std::string>& source,
                              const std::optional<std::string>& target);

}  // namespace norvane
