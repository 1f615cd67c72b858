/*
 * Wraps a Stream whose process is a copied fake encoder, so that each output or error line passes
 * through Kept into the stream's latest line and each exit reaches Stream::ProcessExited. Start
 * launches that process and adds its id to started, and the destructor kills the current process
 * and then waits for every id in started.
 */
#include "support/encoder_stream.hpp"

#include <unistd.h>

#include "platform/culture.hpp"
#include "platform/process.hpp"

namespace norvane::test {
namespace {

// A missing line stays missing and an all-whitespace line becomes empty; otherwise both ends are
// trimmed and the rest is lower-cased, e.g. "  Error X\r\n" gives "error x".
std::optional<std::string> Kept(const std::optional<std::string>& line) {
  if (!line) return std::nullopt;
  const auto first = line->find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return std::string();
  const auto last = line->find_last_not_of(" \t\r\n\f\v");
  return platform::Culture::Current()->ToLower(line->substr(first, last - first + 1));
}

}  // namespace

bool EndEncodersOf(Stream& stream) {
  if (stream.Process()) stream.Process()->Kill();
  for (int pid : platform::ProcessIdsNamed(stream.ExecutableProcessName())) {
    // Opening or killing a process that ended after the name scan can throw; that is ignored, and
    // the wait below decides the result.
    try {
      platform::ProcessHandle::Open(pid).KillTree();
    } catch (...) {
    }
  }
  return WaitUntil([&] { return platform::ProcessIdsNamed(stream.ExecutableProcessName()).empty(); });
}

std::string UniqueCameraId(const std::string& suffix) { return "w" + std::to_string(::getpid()) + "-" + suffix; }

EncoderStream::EncoderStream(const std::string& id, const std::string& encoderArguments)
    : stream(std::make_shared<Stream>(id, "rtsp://source", "rtmp://target", dir.path(), CamAdditionalDetails{},
                                      CamLocalAddress{"127.0.0.1", 554})) {
  const auto program = CopyHelper("fake_encoder", dir.path(), stream->ExecutableProcessName() + ".exe");
  auto child = std::make_unique<ChildProcess>(id, program, encoderArguments, dir.path());
  // The handlers hold the raw Stream rather than the shared_ptr, so the child that the stream owns
  // keeps no reference back to it.
  Stream* s = stream.get();
  auto keep = [s](ChildProcess&, const LineEvent& line) { s->LastMessage.Store(Kept(line)); };
  child->add_onData(keep);
  child->add_onError(keep);
  child->onExit = [s](const std::string&, std::int32_t processId) { s->ProcessExited(processId); };
  stream->SetProcess(std::move(child));
}

EncoderStream::~EncoderStream() {
  stream->Process()->Kill();
  WaitUntil([&] {
    for (int pid : started)
      if (!ProcessEnded(pid)) return false;
    return true;
  });
}

int EncoderStream::Start() {
  auto& process = stream->Process()->SystemProcess;
  process.Start();
  process.BeginOutputReadLine();
  process.BeginErrorReadLine();
  const int id = stream->Process()->Id();
  // Each id stays in started even if a later Start gives a new one, so the destructor waits for
  // all of them.
  started.push_back(id);
  stream->ProcessId = id;
  return id;
}

bool EncoderStream::WaitForLineOtherThan(const std::optional<std::string>& previous) const {
  return WaitUntil([&] {
    auto line = stream->LastMessage.Load();
    return line && line != previous;
  });
}

}  // namespace norvane::test
