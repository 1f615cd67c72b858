/*
 * Loads the run's cameras at start-up and routes each encoder's output and exit back to its
 * stream. WorkerBase::Init reads the command templates and camera rows over one connection, builds
 * a Stream per row, leaves out ids that cannot name a file, and resolves the centre and its
 * streaming server. PrepareEncoder then kills leftover encoders through one process table cached
 * for the whole load, copies the ffmpeg binary under the stream's process name and attaches a
 * ChildProcess with the mode's command line. Vars::Streams receives the list only after every
 * stream is prepared. Worker hooks each ChildProcess's lines and exits back to its stream by
 * camera id.
 */
#include "supervisor/worker.hpp"

#include <filesystem>
#include <unordered_map>
#include <utility>

#include "logging/logger.hpp"
#include "logging/redact.hpp"
#include "platform/culture.hpp"
#include "platform/file_system.hpp"
#include "platform/sql.hpp"
#include "shared/vars.hpp"
#include "supervisor/encoder_command_line.hpp"
#include "supervisor/process_lookup.hpp"
#include "utilities/extensions.hpp"

namespace norvane {
namespace {

// Whether the code point is white space (the ASCII controls \t to \r, the space, and the
// Unicode space separators, line and paragraph separators and U+0085).
bool IsWhiteSpace(char32_t c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point of the UTF-8 sequence text[at, at + length); none when it is not one.
std::optional<char32_t> CodePoint(std::string_view text, std::size_t at, std::size_t length) {
  // Checked first, so callers may probe lengths 1 to 3 at any offset: a sequence running past the
  // end is simply no code point.
  if (at + length > text.size()) return std::nullopt;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  for (std::size_t i = 1; i < length; ++i)
    if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
  // Lengths above 3 give none, and every code point IsWhiteSpace accepts fits in three bytes. E.g.
  // C2 A0 gives (2 << 6) | 0x20 = U+00A0, and E3 80 80 gives 3 << 12 = U+3000.
  switch (length) {
    case 1: return byte(0) < 0x80 ? std::optional<char32_t>(byte(0)) : std::nullopt;
    case 2: if ((byte(0) & 0xE0) != 0xC0) return std::nullopt;
      return char32_t((byte(0) & 0x1F) << 6 | (byte(1) & 0x3F));
    case 3: if ((byte(0) & 0xF0) != 0xE0) return std::nullopt;
      return char32_t((byte(0) & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F));
  }
  return std::nullopt;
}

// text without its leading and trailing white space.
std::string_view Trimmed(std::string_view text) {
  auto spaceLengthAt = [&](std::size_t at) -> std::size_t {
    for (std::size_t length = 1; length <= 3; ++length)
      if (auto c = CodePoint(text, at, length); c && IsWhiteSpace(*c)) return length;
    return 0;
  };
  while (!text.empty()) {
    std::size_t n = spaceLengthAt(0);
    if (n == 0) break;
    text.remove_prefix(n);
  }
  // Trailing white space is found backwards: a sequence of length n must start n bytes before the
  // end and decode there with exactly n bytes. E.g. for a trailing E3 80 80, lengths 1 and 2 fail
  // and length 3 decodes U+3000, so 3 bytes go.
  while (!text.empty()) {
    std::size_t n = 0;
    for (std::size_t length = 1; length <= 3 && length <= text.size() && n == 0; ++length)
      if (spaceLengthAt(text.size() - length) == length) n = length;
    if (n == 0) break;
    text.remove_suffix(n);
  }
  return text;
}

std::string Text(const std::optional<std::string>& value) { return value.value_or(""); }

// Whether a camera id can stand as one part of a file name: the encoder copy and, in server
// mode, the output directory are named after it, and must stay inside their directories.
bool IsPlainFileNamePart(std::string_view id) {
  // The two-character view holds '/' and NUL; a plain "/\0" literal would stop at the NUL and hold
  // '/' alone.
  return !id.empty() && id != "." && id != ".." && id.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// The path as the kernel names a running executable: absolute, without "." and ".." parts
// and, as far as it exists, with its links resolved.
std::string ExecutablePath(const std::string& path) {
  // Failures are ignored: the error_code overloads then return an empty path, and an empty
  // canonical result falls back to the lexically normalised absolute path.
  std::error_code ignored;
  auto absolute = std::filesystem::absolute(path, ignored);
  auto resolved = std::filesystem::weakly_canonical(absolute, ignored);
  return (resolved.empty() ? absolute.lexically_normal() : resolved).string();
}

}  // namespace

// Streams is bound to Vars::Streams itself, so Init's final assignment is what the worker sees;
// Args is a copy, empty when no arguments were parsed.
WorkerBase::WorkerBase()
    : Streams(Vars::Streams),
      Args(Vars::Args ? *Vars::Args : ArgumentDictionary()),
      IsServer(Vars::Mode == ExecuteMode::Server),
      BaseDirectory_(platform::BaseDirectory()) {}

void WorkerBase::Init() {
  platform::SqlConnection connection(Vars::DbConnectionString());

  // Server mode selects cameras by "camName", client mode by "id"; a given "id" also names the
  // centre in either mode.
  const auto id = Extensions::GetValue<std::string>(Args, "id");
  const auto camName = Extensions::GetValue<std::string>(Args, "camName");

  ClientCommandTemplate = GeneratedQueries::QueryFirstOrDefault1(connection, ClientTemplateSqlQuery).value_or("");
  ServerCommandTemplate = GeneratedQueries::QueryFirstOrDefault1(connection, ServerTemplateSqlQuery).value_or("");

  const SqlQuery cameraList = CameraListSqlQuery(IsServer, IsServer ? camName : id);
  std::vector<std::shared_ptr<Stream>> streams;
  std::optional<CamAdditionalDetails> firstCentre;
  std::vector<std::string> leftOut;
  for (const camera& row : GeneratedQueries::Query0(connection, cameraList.text, cameraList.parameters)) {
    // The camera code goes to AddKnownSecret before the stream is built, since client mode writes
    // it into the RTSP source.
    if (row.code) AddKnownSecret(*row.code);
    auto stream = BuildStream(row);
    // The centre details come from the first row, even when that row's id is later left out.
    if (!firstCentre) firstCentre = stream->AdditionalDetails;
    // An id that is no plain file name would put its copy (and its output) elsewhere and give
    // its encoder a name that no lookup finds: such a camera is not served.
    if (IsPlainFileNamePart(stream->Id))
      streams.push_back(std::move(stream));
    else
      leftOut.push_back(stream->Id);
  }

  std::optional<std::string> centre = id;
  // Without "id" the first row's CenterUid names the centre; with no rows at all the load stops.
  if (!centre) {
    if (!firstCentre)
      throw LoadError("No camera row came back for the camera '" + Text(camName) +
                      "', so there is no centre whose streaming server could be looked up.");
    centre = firstCentre->CenterUid;
  }

  // The centre name comes from the first row, also when "id" named the centre.
  Vars::CenterName = firstCentre ? firstCentre->CenterName : std::nullopt;

  auto server = GeneratedQueries::QueryFirstOrDefault2(connection, StreamingServerSqlQuery, UidParameter{centre});
  if (!server) throw LoadError("No streaming server was found for the centre '" + Text(centre) + "'.");
  Vars::StreamingServer = streaming_server{server->servername, server->apiurl};

  std::string message = Text(Vars::CenterName) + ": Cameras - ";
  for (std::size_t i = 0; i < streams.size(); ++i) {
    if (i > 0) message += ", ";
    message += streams[i]->Id;
  }
  Logger::Log("SERVER", message);
  for (const auto& camera : leftOut)
    Logger::Log(camera, "The camera id cannot be used as a file name (it is empty, \".\" or \"..\", or holds \"/\" "
                        "or a NUL character), so this camera is left out of the run.");
  // Encoders are found by name without regard to letter case: of two ids that differ only in
  // case, one encoder keeps the other from ever starting.
  std::unordered_map<std::string, std::string> idsByFoldedName;
  for (const auto& stream : streams) {
    // Only the first id per folded name is kept; a later identical id is not reported, one
    // differing only in case is.
    auto [first, added] = idsByFoldedName.try_emplace(ProcessLookup::FoldedName(stream->ExecutableProcessName()), stream->Id);
    if (!added && first->second != stream->Id)
      Logger::Log(stream->Id, "The camera ids '" + first->second + "' and '" + stream->Id +
                                  "' differ only in letter case; their encoders bear one process name, so while "
                                  "one of them runs the other is never started.");
  }

  // The cached table is dropped on both paths, so it never outlives the load; on a throw the
  // streams prepared so far are not published.
  try {
    for (const auto& stream : streams) PrepareEncoder(*stream);
  } catch (...) {
    processTable_.reset();
    throw;
  }
  processTable_.reset();

  Vars::Streams = std::move(streams);
}

std::shared_ptr<Stream> WorkerBase::BuildStream(const camera& row) const {
  const std::string id = Text(row.id);
  std::optional<std::string> source, target;
  std::string workingDirectory;
  // Server mode: the public stream goes to an HLS playlist index.m3u8 in liveOutput/<id>; a
  // missing "liveOutput" fails the load at its first row.
  if (IsServer) {
    auto liveOutput = Extensions::GetValue<std::string>(Args, "liveOutput");
    if (!liveOutput) throw MissingArgumentError("liveOutput");
    if (!row.id) throw LoadError("A camera row has no id, so its output directory cannot be named.");
    source = row.publicstream;
    workingDirectory = platform::CombinePaths(*liveOutput, id);
    target = platform::CombinePaths(workingDirectory, "index.m3u8");
  } else {
    source = "rtsp://admin:" + Text(row.code) + "@" + Text(row.lanip) + ":554";
    target = row.publishurl;
    workingDirectory = BaseDirectory_;
  }
  return std::make_shared<Stream>(id, std::move(source), std::move(target), std::move(workingDirectory),
                                  CamAdditionalDetails{row.centername, row.centeruid},
                                  CamLocalAddress{row.lanip, 554});
}

void WorkerBase::KillLeftovers(const std::string& processName, const std::string& copyPath, bool copyExists) const {
  // Read on the first call and reused for every later stream until Init resets it; true asks for
  // executable paths.
  if (!processTable_) {
    try {
      processTable_ = ListProcesses(true);
    } catch (const std::exception& failure) {
      // Taking this for "nothing runs" would leave an earlier run's encoder running unreached.
      throw LoadError(std::string("The encoders left running by an earlier run cannot be looked up: ") + failure.what());
    }
  }
  const std::string executable = copyExists ? std::string() : ExecutablePath(copyPath);
  // A failure while opening or killing ends the loop quietly, and the preparation goes on.
  try {
    for (const auto& entry : *processTable_) {
      if (!platform::ProcessNameEquals(entry.name, processName)) continue;
      if (!copyExists && entry.executable != executable) continue;
      auto process = platform::ProcessHandle::Open(entry.pid);
      // The table was read earlier: the id may have gone to another process since.
      if (platform::ProcessNameEquals(process.Name(), processName)) process.KillTree();
    }
  } catch (...) {
  }
}

void WorkerBase::PrepareEncoder(Stream& stream) const {
  std::string directory = BaseDirectory_;
  // Server mode puts the copy under "serviceRoot" when given, else beside the program.
  if (IsServer) directory = Extensions::GetValue<std::string>(Args, "serviceRoot").value_or(BaseDirectory_);
  // E.g. Id "cam7" gives <directory>/cam-encoder-cam7.exe, so each stream runs its own copy under
  // its own process name.
  const std::string copyPath = platform::CombinePaths(directory, stream.ExecutableProcessName() + ".exe");

  const bool copyExists = platform::FileExists(copyPath);
  KillLeftovers(stream.ExecutableProcessName(), copyPath, copyExists);
  // An existing copy is reused as it is; only a missing one is copied from the "ffmpeg" argument,
  // whose absence then fails the load.
  if (!copyExists) {
    platform::CreateDirectories(platform::DirectoryName(copyPath));
    auto ffmpeg = Extensions::GetValue<std::string>(Args, "ffmpeg");
    if (!ffmpeg) throw MissingArgumentError("ffmpeg");
    platform::CopyFile(*ffmpeg, copyPath);
  }

  // No argument text yet: the mode's template, source and target set it just below.
  auto process = std::make_unique<ChildProcess>(stream.Id, copyPath, std::nullopt, stream.WorkingDirectory);
  if (IsServer) {
    process->SystemProcess.StartInfo.Arguments = ServerCommandLine(ServerCommandTemplate, stream.Source, stream.Target);
    platform::CreateDirectories(stream.WorkingDirectory);
  } else {
    process->SystemProcess.StartInfo.Arguments = ClientCommandLine(ClientCommandTemplate, stream.Source, stream.Target);
  }
  stream.SetProcess(std::move(process));
}

void WorkerBase::LogMessageBuffer(const std::string& id, const std::optional<std::string>& message) {
  for (const auto& stream : Streams) {
    if (stream->Id != id) continue;
    // End of stream clears the message; otherwise e.g. "  Connection Refused\r\n" is kept as
    // "connection refused".
    if (!message)
      stream->LastMessage.Store(std::nullopt);
    else
      stream->LastMessage.Store(platform::Culture::Current()->ToLower(Trimmed(*message)));
    return;
  }
}

Worker::Worker() {
  Init();
  for (const auto& stream : Streams) {
    ChildProcess& process = *stream->Process();
    process.add_onData([this](ChildProcess& sender, const LineEvent& line) { ProcessExecutable_onData(sender, line); });
    process.add_onError([this](ChildProcess& sender, const LineEvent& line) { ProcessExecutable_onData(sender, line); });
    process.onExit = [this](const std::string& name, std::int32_t processId) { ProcessExecutable_onExit(name, processId); };
  }
}

// sender.Name is the stream Id given to the ChildProcess in PrepareEncoder, which is how a line
// finds its stream.
void Worker::ProcessExecutable_onData(ChildProcess& sender, const LineEvent& line) { LogMessageBuffer(sender.Name, line); }

// processId is the run that ended; ProcessExited clears the recorded id only when it matches, so a
// late notice of an old run leaves a newer id in place.
void Worker::ProcessExecutable_onExit(const std::string& name, std::int32_t processId) {
  for (const auto& stream : Streams) {
    if (stream->Id == name) {
      stream->ProcessExited(processId);
      return;
    }
  }
}

}  // namespace norvane
