// test-label: integration
// The start-up load of the real executable against the TDS server fixture: the "SERVER" line and
// its record, the encoder copies in both modes, the leftover kill, and every start-up failure.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "logging/gelf_logger.hpp"
#include "logging/logger.hpp"
#include "platform/process.hpp"
#include "shared/vars.hpp"
#include "supervisor/worker.hpp"
#include "support/database_settings.hpp"
#include "utilities/extensions.hpp"
#include "support/gelf_receiver.hpp"
#include "support/process_support.hpp"
#include "support/tds_fixture.hpp"
#include "support/test_support.hpp"

namespace norvane {
namespace {

namespace fs = std::filesystem;
using test::GelfReceiver;
using test::TdsServerFixture;
using test::TempDir;
using Args = std::vector<std::string>;

// The same login is handed to the fixture and written into every settings section, so each run of
// the program can connect.
const std::string kUser = "norvane";
// The failure test checks that this password never shows in the program's output or error text,
// whichever way the start-up ends.
const std::string kPassword = "Db-Pa55word";

// Camera ids and centre uids unique to this test process, so that encoder names never meet
// those of another test running at the same time.
std::string Unique(const std::string& name) { return "t" + std::to_string(::getpid()) + "-" + name; }

// Reads every byte of the file, so that a copy can be compared byte for byte with the executable
// it was made from.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Centre 1 holds a, b and the second "dup" row. Centre 2 holds s and the first "dup" row. Centre 3
// points at a stream server with no streaming_servers row. Centre 4 has no cameras. "GO" separates
// the batches, and the two app_config rows are the encoder argument templates of each mode.
std::string Script() {
  // Every argument after the centre number must already be an SQL literal, quoted or NULL, so that
  // rows with absent code, address, public stream or publish URL can be seeded.
  auto cam = [](const std::string& id, int centre, const std::string& code, const std::string& lan,
                const std::string& publicStream, const std::string& publish) {
    return "insert into dbo.cameras values (N'" + Unique(id) + "', " + std::to_string(centre) + ", N'n', N'ip', " +
           code + ", NULL, N'08:00', N'18:00', " + publicStream + ", 1, " + lan + ", " + publish + ", 1, 0);\n";
  };
  return "create table dbo.cameras (id nvarchar(100), training_center_id int, name nvarchar(50),"
         " ip_address nvarchar(50), code nvarchar(50), holidays nvarchar(100), start_time nvarchar(8),"
         " end_time nvarchar(8), public_stream nvarchar(200), static_ip bit, lan_ip nvarchar(50),"
         " publish_url nvarchar(200), enabled bit, force_start bit);\n" +
         cam("a", 1, "N'cam-code-a'", "N'10.0.0.1'", "N'rtsp://public/a'", "N'rtmp://media/a'") +
         cam("b", 1, "NULL", "N'10.0.0.2'", "NULL", "N'rtmp://media/b'") +
         cam("s", 2, "N'cam-code-s'", "N'10.0.0.3'", "N'rtsp://public/s'", "NULL") +
         cam("lost", 3, "NULL", "NULL", "NULL", "NULL") +
         cam("dup", 2, "NULL", "NULL", "N'rtsp://public/dup'", "NULL") +
         cam("dup", 1, "NULL", "NULL", "N'rtsp://public/dup-2'", "NULL") +
         "GO\n"
         "create table dbo.[training-centers] (id int, uid nvarchar(100), center_name nvarchar(100),"
         " stream_server nvarchar(50));\n"
         "insert into dbo.[training-centers] values (1, N'" + Unique("centre-1") + "', N'Zentrum Süd', N'media-1');\n"
         "insert into dbo.[training-centers] values (2, N'" + Unique("centre-2") + "', N'Harbour', N'media-2');\n"
         "insert into dbo.[training-centers] values (3, N'" + Unique("centre-3") + "', N'Lost', N'nowhere');\n"
         "insert into dbo.[training-centers] values (4, N'" + Unique("centre-4") + "', N'Empty', N'media-1');\n"
         "GO\n"
         "create table streaming_servers (server_name nvarchar(50), api_url nvarchar(200));\n"
         "insert into streaming_servers values (N'media-1', N'http://media-1:9997/v3');\n"
         "insert into streaming_servers values (N'media-2', N'http://media-2:9997/v3');\n"
         "GO\n"
         "create table dbo.app_config (category nvarchar(50), [key] nvarchar(50), value nvarchar(max));\n"
         "insert into dbo.app_config values (N'norvane', N'ffmpeg.client', N'-i {source} -f flv {target}');\n"
         "insert into dbo.app_config values (N'norvane', N'ffmpeg.server', N'-i {source} --interval 100 --exit-after 5 {target}');\n";
}

// All tests of the suite share one seeded TDS server and one GELF receiver, made once. Each test
// gets its own temporary directory, its own link of the program and its own settings file.
class StartUpLoad : public ::testing::Test {
 protected:
  // The receiver is released into a raw pointer, which TearDownTestSuite deletes together with the
  // server.
  static void SetUpTestSuite() {
    server_ = new TdsServerFixture();
    server_->Start(Script(), {.user = kUser, .password = kPassword});
    receiver_ = GelfReceiver::AtFreeLoopbackAddress(GelfLogger::GelfPort).release();
  }
  static void TearDownTestSuite() {
    delete server_;
    delete receiver_;
  }

  void SetUp() override {
    base_ = dir_.path() + "/base";
    fs::create_directories(base_);
    // The executable's own directory is where client mode puts its copies: run a link of it
    // from a directory of the test's own.
    binary_ = base_ + "/norvane";
    std::error_code ec;
    // A hard link is tried first; when it cannot be made, for example across file systems, a plain
    // copy takes its place.
    fs::create_hard_link(NORVANE_BINARY, binary_, ec);
    if (ec) fs::copy_file(NORVANE_BINARY, binary_);
    // The settings point at the suite's server; the failure test writes them again with a port
    // nobody listens on.
    WriteSettings(server_->Port());
  }

  // Both the [client] and the [server] sections get the same database and log host, so either mode
  // reaches this fixture's server and sends its records to this test's receiver.
  void WriteSettings(int port) {
    settings_ = dir_.path() + "/norvane.toml";
    std::ofstream out(settings_);
    for (const char* mode : {"client", "server"}) {
      out << "[" << mode << "]\n"
          << "database_server = \"127.0.0.1\"\n"
          << "database_port = " << port << "\n"
          << "database = \"norvane\"\n"
          << "login = \"" << kUser << "\"\n"
          << "password = \"" << kPassword << "\"\n"
          << "ca_file = \"" << TdsServerFixture::CaFile() << "\"\n"
          << "time_service_url = \"http://127.0.0.1:9\"\n"
          << "log_host = \"" << receiver_->Address() << "\"\n";
    }
  }

  // The settings file reaches the program only through NORVANE_SETTINGS, so each run reads this
  // test's file and nothing else.
  test::ProcessResult Run(const std::vector<std::string>& arguments) {
    return test::RunProgramUntilIdle(binary_, arguments, "", {"NORVANE_SETTINGS=" + settings_, "LANG=C"});
  }

  // The records received whose message contains text.
  std::vector<std::string> RecordsWith(const std::string& text) {
    // On every pass the list is rebuilt from all messages received so far, so a repeated poll
    // never counts a record twice. If nothing matches within ten seconds, the list comes back
    // empty.
    std::vector<std::string> found;
    test::WaitUntil([&] {
      found.clear();
      for (const auto& message : receiver_->WaitForMessages(0, std::chrono::milliseconds(0)))
        if (message.json.find(text) != std::string::npos) found.push_back(message.json);
      return !found.empty();
    }, std::chrono::seconds(10));
    return found;
  }

  static TdsServerFixture* server_;
  static GelfReceiver* receiver_;
  TempDir dir_;
  std::string base_;
  std::string binary_;
  std::string settings_;
  // The helper the program is told to copy as each camera's encoder; its bytes and mode bits are
  // what the copies are checked against.
  const std::string encoder_ = test::HelperPath("fake_encoder");
};
TdsServerFixture* StartUpLoad::server_ = nullptr;
GelfReceiver* StartUpLoad::receiver_ = nullptr;

TEST_F(StartUpLoad, ClientRunLogsTheCentreAndMakesRunnableCopiesBesideTheProgram) {
  // While the program runs, the umask takes every permission bit away. A copy whose mode still
  // matches the source therefore got its mode from the encoder and not from the umask.
  const mode_t previous = ::umask(0777);
  auto result = Run({"--mode", "client", "--id", Unique("centre-1"), "--ffmpeg", encoder_});
  ::umask(previous);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  // Only centre 1's cameras are listed: a, b and the "dup" row seeded for centre 1, joined by ",
  // ".
  const std::string line =
      "] Zentrum Süd: Cameras - " + Unique("a") + ", " + Unique("b") + ", " + Unique("dup") + "\n";
  EXPECT_NE(result.out.find("[SERVER]["), std::string::npos) << result.out;
  EXPECT_NE(result.out.find(line), std::string::npos) << result.out;

  // The log record of the centre line carries the centre name, the centre's stream_server value
  // and "SERVER" as the camera name.
  auto records = RecordsWith("Zentrum Süd: Cameras - " + Unique("a"));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find("\"centerName\": \"Zentrum Süd\""), std::string::npos) << records[0];
  EXPECT_NE(records[0].find("\"streamingServer\": \"media-1\""), std::string::npos) << records[0];
  EXPECT_NE(records[0].find("\"camName\": \"SERVER\""), std::string::npos) << records[0];

  // Each camera of the centre needs a file named cam-encoder-<id>.exe beside the program. It must
  // equal the encoder byte for byte, keep its permission bits and run on its own.
  for (const char* id : {"a", "b", "dup"}) {
    const std::string copy = base_ + "/cam-encoder-" + Unique(id) + ".exe";
    ASSERT_TRUE(fs::is_regular_file(copy)) << copy;
    EXPECT_EQ(ReadFile(copy), ReadFile(encoder_));
    struct stat source {}, made {};
    ASSERT_EQ(::stat(encoder_.c_str(), &source), 0);
    ASSERT_EQ(::stat(copy.c_str(), &made), 0);
    EXPECT_EQ(made.st_mode & 07777, source.st_mode & 07777);
    EXPECT_EQ(test::RunProgram(copy, {"--exit-after", "0"}).status, 0);
  }
  // Nothing but the program and its copies: no temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(base_), fs::directory_iterator()), 4);
}

// The run is made once with the service root as given and once with a trailing slash; both must
// put the copy at the same path. The nested root does not exist beforehand, so the program must
// create it with its parents.
TEST_F(StartUpLoad, ServerRunFindsTheStreamingServerThroughTheCameraRow) {
  for (const std::string slash : {"", "/"}) {
    TempDir out;
    const std::string root = out.path() + "/encoders/copies";
    // Camera s belongs to centre 2, whose stream_server is media-2, so the streaming server has to
    // be found through the camera's centre row.
    auto result = Run({"--mode", "server", "--camName", Unique("s"), "--liveOutput", out.path() + "/live",
                       "--serviceRoot", root + slash, "--ffmpeg", encoder_});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("] Harbour: Cameras - " + Unique("s") + "\n"), std::string::npos) << result.out;
    const std::string copy = root + "/cam-encoder-" + Unique("s") + ".exe";
    EXPECT_TRUE(fs::is_regular_file(copy)) << slash;
    EXPECT_EQ(ReadFile(copy), ReadFile(encoder_));
    EXPECT_TRUE(fs::is_directory(out.path() + "/live/" + Unique("s")));
    // Nothing beside the program in server mode.
    EXPECT_EQ(std::distance(fs::directory_iterator(base_), fs::directory_iterator()), 1);
  }
  // One record comes from each of the two passes of the loop.
  auto records = RecordsWith("Harbour: Cameras - " + Unique("s"));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_NE(records[0].find("\"streamingServer\": \"media-2\""), std::string::npos) << records[0];
  EXPECT_NE(records[0].find("\"centerId\": \"NULL\""), std::string::npos) << records[0];
}

// Centre 4 has no cameras, so no copy is needed and no --ffmpeg is given. The run still ends with
// status 0 and writes a line with an empty centre name and an empty camera list.
TEST_F(StartUpLoad, CentreWithoutCamerasIsNoFailure) {
  auto result = Run({"--mode", "client", "--id", Unique("centre-4")});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("] : Cameras - \n"), std::string::npos) << result.out;
}

// A copy that exists is kept and the processes running from it are killed with their trees; a
// process of the name of a copy still to be made is left alone.
TEST_F(StartUpLoad, ExistingCopyKeptAndItsLeftoverProcessesKilled) {
  // A copy for camera a already sits beside the program. A file with the name of b's future copy
  // sits in another directory, so a process of that name runs from a different path.
  const std::string copyA = test::CopyHelper("fake_encoder", base_, "cam-encoder-" + Unique("a") + ".exe");
  fs::create_directories(dir_.path() + "/elsewhere");
  const std::string otherB =
      test::CopyHelper("fake_encoder", dir_.path() + "/elsewhere", "cam-encoder-" + Unique("b") + ".exe");

  platform::Process leftover, unrelated;
  test::LineLog leftoverOut;
  // With --child the leftover starts a child of its own and reports it in its first output line.
  // That line is what ChildPids reads and what WaitForCount(1) waits for.
  leftover.StartInfo = {copyA, "--child --interval 60000", ""};
  leftover.OutputDataReceived = [&](const std::optional<std::string>& line) { leftoverOut.Add(line); };
  leftover.Start();
  leftover.BeginOutputReadLine();
  unrelated.StartInfo = {otherB, "--interval 60000", ""};
  unrelated.Start();
  ASSERT_TRUE(leftoverOut.WaitForCount(1));
  const auto children = test::ChildPids(leftoverOut.Lines());
  ASSERT_EQ(children.size(), 1u);

  // echo_args serves as the encoder, so only copies made during this run carry its bytes. The
  // existing copy of a must keep the fake encoder's bytes.
  auto result = Run({"--mode", "client", "--id", Unique("centre-1"), "--ffmpeg", test::HelperPath("echo_args")});
  EXPECT_EQ(result.status, 0) << result.err;
  // The leftover process and its child must both end. Afterwards the child is reaped, and the
  // process running from the other directory must still be alive.
  EXPECT_TRUE(test::WaitUntil([&] { return test::ProcessEnded(leftover.Id()) && test::ProcessEnded(children[0]); }));
  test::ReapDescendants(children);
  EXPECT_FALSE(test::ProcessEnded(unrelated.Id()));
  // The unrelated process is killed with its tree here, so it does not outlive the test.
  unrelated.Kill(true);

  EXPECT_EQ(ReadFile(copyA), ReadFile(encoder_));
  EXPECT_EQ(ReadFile(base_ + "/cam-encoder-" + Unique("b") + ".exe"), ReadFile(test::HelperPath("echo_args")));

  // With every copy present, "ffmpeg" is not needed.
  result = Run({"--mode", "client", "--id", Unique("centre-1")});
  EXPECT_EQ(result.status, 0) << result.err;
}

// Every case must end with status 1, the "Start-up failed: " prefix and its own cause on standard
// error. The password may appear in neither output stream.
TEST_F(StartUpLoad, EveryStartUpFailureEndsWithItsCause) {
  // A regular file, so that any directory requested below it cannot be created.
  const std::string file = dir_.path() + "/a-file";
  std::ofstream(file) << "x";
  const std::string live = dir_.path() + "/live";
  struct Case {
    Args arguments;
    std::string cause;
  };
  const Case cases[] = {
      {{"--mode", "server", "--camName", Unique("none")}, "LoadError: No camera row came back"},
      {{"--mode", "client", "--id", Unique("centre-3")}, "LoadError: No streaming server was found for the centre"},
      {{"--mode", "server", "--camName", Unique("s")}, "'liveOutput'"},
      {{"--mode", "client", "--id", Unique("centre-1")}, "'ffmpeg'"},
      {{"--mode", "client", "--id", Unique("centre-1"), "--ffmpeg", dir_.path() + "/missing"},
       "Cannot read '" + dir_.path() + "/missing'"},
      {{"--mode", "client", "--id", Unique("centre-1"), "--ffmpeg", dir_.path()}, "it is not a file"},
      {{"--mode", "server", "--camName", Unique("s"), "--liveOutput", live, "--serviceRoot", file + "/root",
        "--ffmpeg", encoder_},
       "Cannot create the directory '" + file + "/root'"},
      {{"--mode", "server", "--camName", Unique("s"), "--liveOutput", file + "/live", "--serviceRoot", dir_.path(),
        "--ffmpeg", encoder_},
       "Cannot create the directory '" + file + "/live/" + Unique("s") + "'"},
  };
  for (const auto& c : cases) {
    auto result = Run(c.arguments);
    EXPECT_EQ(result.status, 1) << c.cause;
    EXPECT_NE(result.err.find("Start-up failed: "), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(c.cause), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find(kPassword), std::string::npos) << result.err;
    EXPECT_EQ(result.out.find(kPassword), std::string::npos) << result.out;
  }
  // Nothing half made beside the program.
  EXPECT_EQ(std::distance(fs::directory_iterator(base_), fs::directory_iterator()), 1);

  // A database that cannot be reached: a port on which nobody listens any more.
  TdsServerFixture gone;
  // A server started with an empty script only supplies a port. Once it is stopped, the rewritten
  // settings point at a closed port, and the failure must be reported as an SqlError.
  const int port = gone.Start("");
  gone.Stop();
  WriteSettings(port);
  auto result = Run({"--mode", "client", "--id", Unique("centre-1"), "--ffmpeg", encoder_});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("SqlError"), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find(kPassword), std::string::npos) << result.err;
}

// The Worker made in this process: the handlers on every stream's ChildProcess.
class WorkerInProcess : public StartUpLoad {
 protected:
  // Sets the globals a server-mode start-up would set, without running the program. The camera
  // name "dup" matches two rows, so the worker gets two streams with one id.
  void SetUp() override {
    StartUpLoad::SetUp();
    Vars::Installation.server.database = test::DatabaseSettingsFor(*server_, kUser, kPassword);
    Vars::Installation.server.gelfHost = {"server.log_host", receiver_->Address()};
    Vars::Mode = ExecuteMode::Server;
    Vars::Args = Extensions::ParseCommandLineArgs({"--mode", "server", "--camName", Unique("dup"), "--liveOutput",
                                                   dir_.path() + "/live", "--serviceRoot", dir_.path() + "/root",
                                                   "--ffmpeg", encoder_});
    Vars::Streams.clear();
  }
  // Every global set in SetUp is put back, so later tests start from client mode with empty state.
  void TearDown() override {
    Vars::Streams.clear();  // before the worker that the handlers call goes
    Vars::Args.reset();
    Vars::CenterName.reset();
    Vars::StreamingServer.reset();
    Vars::Installation = {};
    Vars::Mode = ExecuteMode::Client;
  }
};

TEST_F(WorkerInProcess, LinesAndExitsOfEitherEncoderReachTheFirstStreamOfTheId) {
  // Constructing the Worker runs the load against the fixture's database and fills the shared
  // stream list.
  Worker worker;
  ASSERT_EQ(worker.Streams.size(), 2u);
  ASSERT_EQ(&worker.Streams, &Vars::Streams);
  Stream& first = *worker.Streams[0];
  Stream& second = *worker.Streams[1];
  // The first stream comes from the centre-2 "dup" row, seeded before the centre-1 row, and it
  // gives the centre and the streaming server.
  EXPECT_EQ(first.Source, "rtsp://public/dup");
  EXPECT_EQ(Vars::CenterName, "Harbour");
  ASSERT_TRUE(Vars::StreamingServer);
  EXPECT_EQ(Vars::StreamingServer->servername, "media-2");
  EXPECT_EQ(Vars::StreamingServer->apiurl, "http://media-2:9997/v3");
  // The ffmpeg.server template gets {source} replaced by the public stream and {target} by
  // <liveOutput>/<id>/index.m3u8. The process starts in that camera's live directory.
  EXPECT_EQ(first.Process()->SystemProcess.StartInfo.Arguments,
            "-i rtsp://public/dup --interval 100 --exit-after 5 " + dir_.path() + "/live/" + Unique("dup") +
                "/index.m3u8");
  EXPECT_EQ(first.Process()->SystemProcess.StartInfo.WorkingDirectory, dir_.path() + "/live/" + Unique("dup"));

  // A line from the second stream's process is trimmed, lower-cased and stored on the first stream
  // of the same id; the second stream keeps no message.
  worker.ProcessExecutable_onData(*second.Process(), "  Line OF The Second  ");
  EXPECT_EQ(first.LastMessage.Load(), "line of the second");
  EXPECT_EQ(second.LastMessage.Load(), std::nullopt);
  first.ProcessId = 41;
  second.ProcessId = 42;
  // An exit notice for pid 42 under this id leaves both process ids as they were.
  worker.ProcessExecutable_onExit(Unique("dup"), 42);
  EXPECT_EQ(first.ProcessId.load(), 41);
  EXPECT_EQ(second.ProcessId.load(), 42);

  // A real run of the second encoder: its lines, its ends and its exit go to the first stream.
  // It ends its output streams well before it exits: the readings of a process that has ended
  // stop with its exit notice, which may come before the ends of its streams are delivered.
  ChildProcess& process = *second.Process();
  // The second stream's process is pointed at a helper that prints a frame line, closes its output
  // after 500 ms and exits 500 ms later.
  process.SystemProcess.StartInfo.FileName = test::HelperPath("child_helper");
  process.SystemProcess.StartInfo.Arguments = "out \"frame= 1\\n\" sleep 500 close sleep 500 exit 0";
  process.SystemProcess.Start();
  // The first stream holds the real pid, so the exit notice matches it and must reset it to 0.
  first.ProcessId = process.Id();
  process.SystemProcess.BeginOutputReadLine();
  process.SystemProcess.BeginErrorReadLine();
  EXPECT_TRUE(test::WaitUntil([&] { return first.LastMessage.Load().value_or("").starts_with("frame="); }));
  EXPECT_TRUE(test::WaitUntil([&] { return first.ProcessId.load() == 0; }));
  // The end of the output clears the first stream's message back to none, while the second stream
  // stays untouched.
  EXPECT_TRUE(test::WaitUntil([&] { return !first.LastMessage.Load(); }));
  EXPECT_EQ(second.LastMessage.Load(), std::nullopt);
  EXPECT_EQ(second.ProcessId.load(), 42);
}

// A process table that cannot be read during the load is no "nothing runs": an encoder left
// by an earlier run would stay unreached, so the start-up fails and says why.
TEST_F(WorkerInProcess, AProcessTableThatCannotBeReadFailsTheLoad) {
  // ListProcesses is replaced so that reading the process table always throws. Init must turn this
  // into a LoadError naming the lookup and must leave no streams behind.
  WorkerBase load;
  load.ListProcesses = [](bool) -> std::vector<platform::ProcessEntry> {
    throw platform::ProcessError("cannot read the process table: Too many open files");
  };
  try {
    load.Init();
    ADD_FAILURE() << "the load went on";
  } catch (const LoadError& failure) {
    EXPECT_NE(std::string(failure.what()).find("cannot be looked up: cannot read the process table"), std::string::npos)
        << failure.what();
  }
  EXPECT_TRUE(Vars::Streams.empty());
}

}  // namespace
}  // namespace norvane
