// A stand-in for the ffmpeg encoder in tests of the service. It understands these arguments and
// ignores every other one:
//   -i URL            prints "Input #0, rtsp, from 'URL':" on standard error, as ffmpeg does
//   --print-args      first prints every argument between angle brackets, one per line
//   --interval MS     one progress line every MS milliseconds (default 1000)
//   --freeze-after N  after N progress lines the line stops changing (the same line again)
//   --silent-after N  after N progress lines nothing more is written
//   --exit-after N    ends with status 0 after N progress lines
//   --linger MS       with --exit-after, the main thread ends alone and a second thread ends
//                     the process MS milliseconds later, as a process that is being torn down
//                     thread by thread: no longer listed under its name, not yet ended
//   --child           starts one child process that sleeps until killed ("child <pid>")
//   --cr              ends progress lines with a carriage return only, as ffmpeg does
//   --stdout          progress lines on standard output (default: standard error, as ffmpeg)
// Progress lines look like ffmpeg's: "frame=N fps=25 q=-1.0 size=NkB time=... speed=1x".
// Like ffmpeg it ignores SIGPIPE: it outlives the reader of its output (a killed service).

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer the leak check at exit runs in a second process of this executable,
// which tests would count as a second encoder of the camera, and it prolongs the exit.
extern "C" int __lsan_is_turned_off() { return 1; }
#endif

namespace {

void WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  long interval = 1000, freezeAfter = -1, silentAfter = -1, exitAfter = -1, linger = -1;
  bool child = false, cr = false, toStdout = false, printArgs = false;
  std::string input;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "-i" && hasValue) input = argv[++i];
    else if (a == "--interval" && hasValue) interval = std::atol(argv[++i]);
    else if (a == "--freeze-after" && hasValue) freezeAfter = std::atol(argv[++i]);
    else if (a == "--silent-after" && hasValue) silentAfter = std::atol(argv[++i]);
    else if (a == "--exit-after" && hasValue) exitAfter = std::atol(argv[++i]);
    else if (a == "--linger" && hasValue) linger = std::atol(argv[++i]);
    else if (a == "--child") child = true;
    else if (a == "--cr") cr = true;
    else if (a == "--stdout") toStdout = true;
    else if (a == "--print-args") printArgs = true;
  }
  if (printArgs)
    for (int i = 1; i < argc; ++i) WriteAll(1, "<" + std::string(argv[i]) + ">\n");
  if (!input.empty()) WriteAll(2, "Input #0, rtsp, from '" + input + "':\n");
  if (child) {
    pid_t pid = fork();
    if (pid == 0) {
      for (;;) pause();
    }
    WriteAll(1, "child " + std::to_string(pid) + "\n");
  }
  const int fd = toStdout ? 1 : 2;
  for (long n = 1;; ++n) {
    if (exitAfter >= 0 && n > exitAfter) {
      if (linger < 0) return 0;
      std::thread([linger] {
        usleep(static_cast<useconds_t>(linger) * 1000);
        std::_Exit(0);
      }).detach();
      pthread_exit(nullptr);
    }
    if (silentAfter < 0 || n <= silentAfter) {
      const long frame = (freezeAfter >= 0 && n > freezeAfter) ? freezeAfter : n;
      char line[160];
      std::snprintf(line, sizeof line, "frame=%5ld fps=25 q=-1.0 size=%8ldkB time=00:00:%02ld.00 bitrate=N/A speed=1x%s",
                    frame * 25, frame * 64, frame % 60, cr ? "\r" : "\n");
      WriteAll(fd, line);
    }
    usleep(static_cast<useconds_t>(interval) * 1000);
  }
}
