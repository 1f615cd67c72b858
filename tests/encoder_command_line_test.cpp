// The encoder command lines and how their inserted values come through the command-line split.

#include "supervisor/encoder_command_line.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/command_line.hpp"
#include "platform/process.hpp"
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
  };
  for (const auto& c : cases) {
    const std::string text = c.server ? ServerCommandLine(c.commandTemplate, c.source, c.target)
                                      : ClientCommandLine(c.commandTemplate, c.source, c.target);
    EXPECT_EQ(text, c.text) << c.commandTemplate;
    EXPECT_EQ(SplitCommandLine(text), c.argv) << text;
  }
}

// Whatever an inserted value holds, the split gives it back as its own characters and the
// arguments of the template around it stay as they are.
TEST(EncoderCommandLine, InsertedValuesComeThroughTheSplitWhole) {
  const std::string values[] = {
      "x\" -y /tmp/own \"",  "pass word", "trailing\\",   "two\\\\",  "\\\"",  "\"",
      "a\\\\\"b",            "\\",        "in\\side",     "",         "\"\"",  "end\" \\",
  };
  for (const auto& v : values) {
    // Client mode quotes every value itself.
    EXPECT_EQ(SplitCommandLine(ClientCommandLine("-i {source} -f flv {target} -y", v, v)),
              (Args{"-i", v, "-f", "flv", v, "-y"}))
        << v;
    // A source with "{target}" in it: the target stays inside the source's argument.
    EXPECT_EQ(SplitCommandLine(ClientCommandLine("-i {source} -y", "<{target}>", v)), (Args{"-i", "<" + v + ">", "-y"}))
        << v;
    // Server mode inserts bare; a template that quotes its placeholders gets them whole.
    EXPECT_EQ(SplitCommandLine(ServerCommandLine("-i \"{source}\" \"{target}\" -y", v, v)),
              (Args{"-i", v, v, "-y"}))
        << v;
    if (v.find(' ') == std::string::npos && !v.empty())
      EXPECT_EQ(SplitCommandLine(ServerCommandLine("-i {source} {target} -y", v, v)), (Args{"-i", v, v, "-y"})) << v;
  }
}

// A camera code with a double quote, blanks and a trailing backslash reaches a started program
// as one unchanged argument.
TEST(EncoderCommandLine, StartedProgramGetsTheCodeInOneArgument) {
  const std::string code = "x\" -y /tmp/own \"\\";
  const std::string source = "rtsp://admin:" + code + "@10.0.0.1:554";
  const std::string target = "rtmp://m/live/a\\";
  platform::Process process;
  process.StartInfo.FileName = test::HelperPath("echo_args");
  process.StartInfo.Arguments = ClientCommandLine("-i {source} -f flv {target}", source, target);
  test::LineLog out;
  process.OutputDataReceived = [&](const std::optional<std::string>& line) { out.Add(line); };
  process.Start();
  process.BeginOutputReadLine();
  ASSERT_TRUE(out.WaitForEnd());
  process.Close();
  EXPECT_EQ(out.Lines(), (std::vector<std::optional<std::string>>{
                             "<-i>", "<" + source + ">", "<-f>", "<flv>", "<" + target + ">", std::nullopt}));
}

}  // namespace
}  // namespace norvane
