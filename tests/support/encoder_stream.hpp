#pragma once
// A Stream for the watchdog tests whose encoder is the fake encoder (tests/helpers/
// fake_encoder.cpp), copied as "cam-encoder-<id>.exe" so that it bears the stream's process
// name. Its output and error lines become the stream's latest line (trimmed, lower-cased), as
// the service's line handler keeps them.

#include <memory>
#include <string>
#include <vector>

#include "supervisor/stream.hpp"
#include "support/process_support.hpp"

namespace norvane::test {

// Ends the stream's encoder and every other process of its name (with their trees) and waits
// until none is left; false when one is still there at the limit.
bool EndEncodersOf(Stream& stream);

// "w" + this process's id + "-" + suffix: unique to this test process.
std::string UniqueCameraId(const std::string& suffix);

class EncoderStream {
 public:
  // Nothing is started yet.
  EncoderStream(const std::string& id, const std::string& encoderArguments);
  // Kills every encoder that it started and waits for their ends.
  ~EncoderStream();
  EncoderStream(const EncoderStream&) = delete;
  EncoderStream& operator=(const EncoderStream&) = delete;

  // Starts the encoder, begins its line readings and records its id in ProcessId, as the
  // schedule cycle does; gives the id.
  int Start();
  // Waits until the stream has a latest line other than previous (none: any line).
  bool WaitForLineOtherThan(const std::optional<std::string>& previous) const;

  Stream& operator*() const { return *stream; }
  Stream* operator->() const { return stream.get(); }

  TempDir dir;
  std::shared_ptr<Stream> stream;
  std::vector<int> started;
};

}  // namespace norvane::test
