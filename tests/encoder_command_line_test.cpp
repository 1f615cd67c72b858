// The encoder command lines and how their inserted values come through the command-line split.

#include "supervisor/encoder_command_line.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/command_line.hpp"
#include "platform/process.hpp"
#include "support/encoder_arguments.hpp"
#include "support/process_support.hpp"

namespace norvane {
namespace {

using platform::SplitCommandLine;
using Args = std::vector<std::string>;

TEST(EncoderCommandLine, PlaceholdersReplacedAsTheModeSays) {
  struct Case {
    bool server;
    std::string commandTemplate;
    std::optional<std::string> source, target;
    std::string text;
    Args argv;
  };
  const Case cases[] = {
      {false, "-i {source} -f flv {target}", "rtsp://admin:pw@10.0.0.1:554", "rtmp://m/live/a",
       "-i \"rtsp://admin:pw@10.0.0.1:554\" -f flv \"rtmp://m/live/a\"",
       {"-i", "rtsp://admin:pw@10.0.0.1:554", "-f", "flv", "rtmp://m/live/a"}},
      {true, "-i {source} -f hls {target}", "rtsp://public/s", "/live/s/index.m3u8",
       "-i rtsp://public/s -f hls /live/s/index.m3u8", {"-i", "rtsp://public/s", "-f", "hls", "/live/s/index.m3u8"}},
      {false, "{source} {source} {target}{x}", "a", "b", "\"a\" \"a\" \"b\"{x}", {"a", "a", "b{x}"}},
      {true, "{source}-{source}", "a", "b", "a-a", {"a-a"}},
      {false, "{Source} {TARGET} {source }", "a", "b", "{Source} {TARGET} {source }",
       {"{Source}", "{TARGET}", "{source", "}"}},
      {false, "no placeholders", "a", "b", "no placeholders", {"no", "placeholders"}},
      {false, "", "a", "b", "", {}},
      // A source that holds "{target}" gets the target in the second pass.
      {false, "-i {source}", "x{target}y", "t", "-i \"x\"t\"y\"", {"-i", "xty"}},
      {true, "-i {source}", "x{target}y", "t", "-i xty", {"-i", "xty"}},
      // A target is not searched again for the placeholder it replaced.
      {false, "{target}", "s", "{target}", "\"{target}\"", {"{target}"}},
      // Absent values insert nothing.
      {false, "-i {source} {target}", "s", std::nullopt, "-i \"s\" \"\"", {"-i", "s", ""}},
      {true, "-i {source} {target}", std::nullopt, "/o/index.m3u8", "-i  /o/index.m3u8", {"-i", "/o/index.m3u8"}},
      {true, "-i \"{source}\" {target}", std::nullopt, "t", "-i \"\" t", {"-i", "", "t"}},
      // Server mode: a value with a blank gets quotes of its own where the template has none;
      // an empty one too, so that it stays an argument.
      {true, "-i {source} -f hls {target}", "pub -f mp4 -y /tmp/owned.mp4", "/srv/my live/c1/index.m3u8",
       "-i \"pub -f mp4 -y /tmp/owned.mp4\" -f hls \"/srv/my live/c1/index.m3u8\"",
       {"-i", "pub -f mp4 -y /tmp/owned.mp4", "-f", "hls", "/srv/my live/c1/index.m3u8"}},
      {true, "-i {source}.mp4 -y", "a b", "t", "-i \"a b\".mp4 -y", {"-i", "a b.mp4", "-y"}},
      {true, "-i {source} -y", "", "t", "-i \"\" -y", {"-i", "", "-y"}},
      // Inside the template's own quotes a value gets none of its own, in either mode.
      {true, "-i \"{source}\"", "a b", "t", "-i \"a b\"", {"-i", "a b"}},
      {false, "-i \"{source}\" \"{target}\"", "a b", "c", "-i \"a b\" \"c\"", {"-i", "a b", "c"}},
      // Quotes that would meet the template's or another value's become one quoted stretch.
      {false, "{source}{target}", "a", "b c", "\"ab c\"", {"ab c"}},
      {false, "\"x\"{source}", "a", "b", "\"xa\"", {"xa"}},
      {false, "-i {source}", "x{target}y", "t t", "-i \"xt ty\"", {"-i", "xt ty"}},
  };
  for (const auto& c : cases) {
    const std::string text = c.server ? ServerCommandLine(c.commandTemplate, c.source, c.target)
                                      : ClientCommandLine(c.commandTemplate, c.source, c.target);
    EXPECT_EQ(text, c.text) << c.commandTemplate;
    EXPECT_EQ(SplitCommandLine(text), c.argv) << text;
  }
}

// Whatever the values hold and however the template quotes its placeholders, the split gives
// the template's own arguments with each value in its place as its own characters, in both
// modes.
TEST(EncoderCommandLine, EveryValueArrivesAsItsOwnCharacters) {
  const std::string templates[] = {
      "-i {source} -f flv {target} -y",
      "-i \"{source}\" -f flv \"{target}\"",
      "-i {source}.mp4 x{target}y",
      "{source}{target}",
      "{source}",
      "\"pre {source} post\" {target}",
      "\"a\"{source}\"b\" {target}\"\"",
      "a\\{source} \\\\{target}\\",
      "\"{source}\\\" {target}\"",
      "\"x\"\"{source}\"\"\" {target}",
      "\t{source}\t\t{target} ",
      "-i {source} {source} -o {target}",
      "\"\"{target}\"\" \\\"{source}\\\"",
  };
  const std::string values[] = {
      "rtsp://admin:pw@10.0.0.1:554",
      "pub -f mp4 -y /tmp/owned.mp4",
      "/srv/my live/c1/index.m3u8",
      "tab\there",
      "x\" -y /tmp/own \"",
      "trailing\\",
      "two\\\\",
      "\\\"",
      "\"",
      "\"\"",
      "a\\\\\"b",
      "\\",
      "end\" \\",
      " lead",
      "trail ",
      "",
      "<{target}>",
      "{target}{target}",
      "{source}",
  };
  int shown = 0;
  for (const auto& commandTemplate : templates)
    for (const auto& source : values)
      for (const auto& target : values) {
        const Args expected = test::ExpectedEncoderArguments(commandTemplate, source, target);
        for (bool server : {false, true}) {
          const std::string text = server ? ServerCommandLine(commandTemplate, source, target)
                                          : ClientCommandLine(commandTemplate, source, target);
          const Args argv = SplitCommandLine(text);
          if (argv == expected || shown >= 10) continue;
          ++shown;
          ADD_FAILURE() << (server ? "server" : "client") << " template [" << commandTemplate << "] source ["
                        << source << "] target [" << target << "] gave [" << text << "]: "
                        << ::testing::PrintToString(argv) << " instead of " << ::testing::PrintToString(expected);
        }
      }
}

// A started program gets each value as one unchanged argument: in client mode a camera code with
// a double quote, blanks and a trailing backslash; in server mode a public stream that reads as
// options and an output root with a blank, under a template that quotes neither.
TEST(EncoderCommandLine, StartedProgramGetsEachValueInOneArgument) {
  const std::string code = "x\" -y /tmp/own \"\\";
  struct Case {
    bool server;
    std::string source, target;
  };
  const Case cases[] = {
      {false, "rtsp://admin:" + code + "@10.0.0.1:554", "rtmp://m/live/a\\"},
      {true, "pub -f mp4 -y /tmp/owned.mp4", "/srv/my live/c1/index.m3u8"},
  };
  for (const auto& c : cases) {
    const std::string commandTemplate = "-i {source} -f flv {target}";
    platform::Process process;
    process.StartInfo.FileName = test::HelperPath("echo_args");
    const std::string text = c.server ? ServerCommandLine(commandTemplate, c.source, c.target)
                                      : ClientCommandLine(commandTemplate, c.source, c.target);
    process.StartInfo.Arguments = text;
    test::LineLog out;
    process.OutputDataReceived = [&](const std::optional<std::string>& line) { out.Add(line); };
    process.Start();
    process.BeginOutputReadLine();
    ASSERT_TRUE(out.WaitForEnd());
    process.Close();
    EXPECT_EQ(out.Lines(), (std::vector<std::optional<std::string>>{"<-i>", "<" + c.source + ">", "<-f>", "<flv>",
                                                                    "<" + c.target + ">", std::nullopt}))
        << text;
  }
}

}  // namespace
}  // namespace norvane
