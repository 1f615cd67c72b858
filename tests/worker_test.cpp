// The encoder command lines and how their inserted values come through the command-line split,
// the streams that camera rows become, and the keeping of an encoder's latest line.

#include "supervisor/worker.hpp"

#include <gtest/gtest.h>

#include "platform/command_line.hpp"
#include "platform/culture.hpp"
#include "platform/file_system.hpp"
#include "platform/process.hpp"
#include "shared/vars.hpp"
#include "support/process_support.hpp"
#include "utilities/extensions.hpp"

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

// BuildStream and the other protected steps, open to the tests.
struct OpenWorker : WorkerBase {
  using WorkerBase::BuildStream;
};

class WorkerState : public ::testing::Test {
 protected:
  void SetUp() override { Vars::Streams.clear(); }
  void TearDown() override {
    Vars::Streams.clear();
    Vars::Args.reset();
    Vars::Mode = ExecuteMode::Client;
  }
  static void UseArguments(ExecuteMode mode, const Args& arguments) {
    Vars::Mode = mode;
    Vars::Args = Extensions::ParseCommandLineArgs(arguments);
  }
  static std::shared_ptr<Stream> MakeStream(const std::string& id) {
    return std::make_shared<Stream>(id, std::nullopt, std::nullopt, "", CamAdditionalDetails{}, CamLocalAddress{});
  }
};

TEST_F(WorkerState, ClientStreamFromACameraRow) {
  UseArguments(ExecuteMode::Client, {"--mode", "client", "--id", "c1"});
  OpenWorker worker;
  EXPECT_FALSE(worker.IsServer);
  camera row;
  row.id = "cam-1";
  row.code = "pw";
  row.lanip = "10.0.0.9";
  row.publicstream = "rtsp://public/1";
  row.publishurl = "rtmp://m/cam-1";
  row.centername = "Centre";
  row.centeruid = "c1";
  auto stream = worker.BuildStream(row);
  EXPECT_EQ(stream->Id, "cam-1");
  EXPECT_EQ(stream->Source, "rtsp://admin:pw@10.0.0.9:554");
  EXPECT_EQ(stream->Target, "rtmp://m/cam-1");
  EXPECT_EQ(stream->WorkingDirectory, platform::BaseDirectory());
  EXPECT_EQ(stream->AdditionalDetails.CenterName, "Centre");
  EXPECT_EQ(stream->AdditionalDetails.CenterUid, "c1");
  EXPECT_EQ(stream->LocalAddress.Host, "10.0.0.9");
  EXPECT_EQ(stream->LocalAddress.Port, 554);
  EXPECT_EQ(stream->ProcessId.load(), 0);
  EXPECT_EQ(stream->Process(), nullptr);

  // Absent parts of the address add nothing.
  camera bare;
  bare.id = "cam-2";
  bare.lanip = "10.0.0.2";
  EXPECT_EQ(worker.BuildStream(bare)->Source, "rtsp://admin:@10.0.0.2:554");
  EXPECT_EQ(worker.BuildStream(camera{})->Source, "rtsp://admin:@:554");
  EXPECT_EQ(worker.BuildStream(bare)->Target, std::nullopt);
}

TEST_F(WorkerState, ServerStreamWritesItsPlaylistBelowTheOutputRoot) {
  camera row;
  row.id = "cam-7";
  row.publicstream = "rtsp://public/7";
  row.lanip = "10.0.0.7";
  for (const std::string root : {"/srv/live", "/srv/live/"}) {
    UseArguments(ExecuteMode::Server, {"--mode", "server", "--camName", "cam-7", "--liveOutput", root});
    OpenWorker worker;
    EXPECT_TRUE(worker.IsServer);
    auto stream = worker.BuildStream(row);
    EXPECT_EQ(stream->Source, "rtsp://public/7");
    EXPECT_EQ(stream->Target, "/srv/live/cam-7/index.m3u8") << root;
    EXPECT_EQ(stream->WorkingDirectory, "/srv/live/cam-7") << root;
    EXPECT_EQ(stream->LocalAddress.Host, "10.0.0.7");
  }
  UseArguments(ExecuteMode::Server, {"--mode", "server", "--camName", "cam-7"});
  OpenWorker worker;
  EXPECT_THROW(worker.BuildStream(row), MissingArgumentError);
}

TEST_F(WorkerState, LatestLineTrimmedAndLowerCasedForTheFirstStreamOfTheId) {
  WorkerBase worker;
  Vars::Streams = {MakeStream("a"), MakeStream("b"), MakeStream("a")};
  auto& streams = worker.Streams;
  ASSERT_EQ(&streams, &Vars::Streams);

  worker.LogMessageBuffer("a", " \t Frame=  10 FPS=25 Q=-1.0\r\n ");
  EXPECT_EQ(streams[0]->LastMessage.Load(), "frame=  10 fps=25 q=-1.0");
  EXPECT_EQ(streams[2]->LastMessage.Load(), std::nullopt);
  EXPECT_EQ(streams[1]->LastMessage.Load(), std::nullopt);

  worker.LogMessageBuffer("A", "other case");
  worker.LogMessageBuffer("unknown", "nobody");
  EXPECT_EQ(streams[0]->LastMessage.Load(), "frame=  10 fps=25 q=-1.0");

  worker.LogMessageBuffer("b", "\u00a0\u3000ÄÖÜ Straße\u2003");
  EXPECT_EQ(streams[1]->LastMessage.Load(), "äöü straße");
  worker.LogMessageBuffer("b", "   ");
  EXPECT_EQ(streams[1]->LastMessage.Load(), "");

  worker.LogMessageBuffer("a", std::nullopt);
  EXPECT_EQ(streams[0]->LastMessage.Load(), std::nullopt);

  {
    platform::ScopedCulture turkish("tr_TR");
    worker.LogMessageBuffer("a", "  INPUT İ  ");
    EXPECT_EQ(streams[0]->LastMessage.Load(), "ınput i");
  }
  worker.LogMessageBuffer("a", "INPUT");
  EXPECT_EQ(streams[0]->LastMessage.Load(), "input");
}

}  // namespace
}  // namespace norvane
