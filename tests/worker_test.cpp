// The streams that camera rows become, and the keeping of an encoder's latest line.

#include "supervisor/worker.hpp"

#include <gtest/gtest.h>

#include "platform/culture.hpp"
#include "platform/file_system.hpp"
#include "shared/vars.hpp"
#include "utilities/extensions.hpp"

namespace norvane {
namespace {

using Args = std::vector<std::string>;

// BuildStream and the other protected steps, open to the tests.
struct OpenWorker : WorkerBase {
  using WorkerBase::BuildStream;
};

// The stream list, the arguments and the mode are globals read by WorkerBase, so each test starts
// and ends with them cleared.
class WorkerState : public ::testing::Test {
 protected:
  void SetUp() override { Vars::Streams.clear(); }
  void TearDown() override {
    Vars::Streams.clear();
    Vars::Args.reset();
    Vars::Mode = ExecuteMode::Client;
  }
  // BuildStream and IsServer take the mode and the parsed arguments from Vars, so every worker
  // must be made after this call.
  static void UseArguments(ExecuteMode mode, const Args& arguments) {
    Vars::Mode = mode;
    Vars::Args = Extensions::ParseCommandLineArgs(arguments);
  }
  // A stream that has only an id, for tests that need nothing but id lookup.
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

// In server mode the source is the public stream and the target is <liveOutput>/<id>/index.m3u8. A
// trailing slash on the root adds no second slash. Without --liveOutput, BuildStream throws
// MissingArgumentError.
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

// The line goes only to the first stream whose id matches exactly: "A" and unknown ids reach no
// stream. Unicode spaces are trimmed and the text is lower-cased; an all-space line becomes "" and
// a null line clears the message.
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
    // Lower-casing follows the current culture. Under tr_TR, "I" becomes dotless "ı" and "İ"
    // becomes "i"; once the scope ends, "INPUT" lower-cases to "input" again.
    platform::ScopedCulture turkish("tr_TR");
    worker.LogMessageBuffer("a", "  INPUT İ  ");
    EXPECT_EQ(streams[0]->LastMessage.Load(), "ınput i");
  }
  worker.LogMessageBuffer("a", "INPUT");
  EXPECT_EQ(streams[0]->LastMessage.Load(), "input");
}

}  // namespace
}  // namespace norvane
