#pragma once
// The run-wide values of a client-mode run of one centre, as start-up sets them, with the test
// encoder as the ffmpeg to copy.

#include <string>

namespace norvane::test {

void SetClientRunArguments(const std::string& centre);

}  // namespace norvane::test
