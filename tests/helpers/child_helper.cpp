// A child program for the process tests. It runs its arguments as a list of commands:
//   out TEXT    write TEXT to standard output (escapes: \r \n \t \\ \xHH), no line end added
//   err TEXT    the same on standard error
//   sleep MS    sleep MS milliseconds
//   fork N      start N grandchildren that sleep until killed; prints "child <pid>\n" for each
//   threadfork N  start N grandchildren from a second thread that keeps running (they are
//               that thread's children); prints "child <pid>\n" for each
//   chain N     start a chain of N descendants, each the child of the one before; prints
//               "child <pid>\n" for each
//   pwd         print the working directory and a line feed
//   fds         print the open descriptors above 2, separated by blanks, and a line feed
//   flood N     write N lines "line <i>\n" to standard output
//   close       close standard output and standard error (their readers see the end)
//   waitfile P  wait until the file P exists
//   exit CODE   end with CODE
//   terminal    set the terminal attributes of standard input and read one byte of it, as
//               ffmpeg does (a process in a background group of that terminal is stopped)
//   job PROGRAM start PROGRAM and "sleep 1001" as one job, the way a job-control shell runs
//               "PROGRAM | sleep 1001": both children of this program, in one process group
//               led by PROGRAM; prints "child <pid>\n" for each
// After the last command the program sleeps until it is killed.

#include <dirent.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

void WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::string Unescape(const char* s) {
  std::string out;
  for (; *s; ++s) {
    if (*s != '\\' || !s[1]) {
      out.push_back(*s);
      continue;
    }
    ++s;
    switch (*s) {
      case 'r': out.push_back('\r'); break;
      case 'n': out.push_back('\n'); break;
      case 't': out.push_back('\t'); break;
      case 'x': {
        char hex[3] = {s[1], s[1] ? s[2] : '\0', '\0'};
        out.push_back(static_cast<char>(std::strtol(hex, nullptr, 16)));
        s += 2;
        break;
      }
      default: out.push_back(*s);
    }
  }
  return out;
}

[[noreturn]] void SleepForever() {
  for (;;) pause();
}

void PrintChild(pid_t pid) { WriteAll(1, "child " + std::to_string(pid) + "\n"); }

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string command = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : "";
    if (command == "out") {
      WriteAll(1, Unescape(value));
      ++i;
    } else if (command == "err") {
      WriteAll(2, Unescape(value));
      ++i;
    } else if (command == "sleep") {
      usleep(static_cast<useconds_t>(std::atoi(value)) * 1000);
      ++i;
    } else if (command == "fork") {
      for (int k = 0; k < std::atoi(value); ++k) {
        pid_t pid = fork();
        if (pid == 0) SleepForever();
        PrintChild(pid);
      }
      ++i;
    } else if (command == "threadfork") {
      const int count = std::atoi(value);
      std::thread([count] {
        for (int k = 0; k < count; ++k) {
          pid_t pid = fork();
          if (pid == 0) SleepForever();
          PrintChild(pid);
        }
        SleepForever();
      }).detach();
      ++i;
    } else if (command == "chain") {
      int depth = std::atoi(value);
      for (int k = 0; k < depth; ++k) {
        pid_t pid = fork();
        if (pid != 0) {
          PrintChild(pid);
          SleepForever();  // every member but the last waits here
        }
      }
      SleepForever();
    } else if (command == "pwd") {
      char cwd[4096];
      if (getcwd(cwd, sizeof cwd)) WriteAll(1, std::string(cwd) + "\n");
    } else if (command == "fds") {
      std::string list;
      if (DIR* dir = opendir("/proc/self/fd")) {
        int own = dirfd(dir);
        while (dirent* entry = readdir(dir)) {
          int fd = std::atoi(entry->d_name);
          if (entry->d_name[0] == '.' || fd <= 2 || fd == own) continue;
          list += (list.empty() ? "" : " ") + std::string(entry->d_name);
        }
        closedir(dir);
      }
      WriteAll(1, list + "\n");
    } else if (command == "flood") {
      std::string text;
      for (int k = 0; k < std::atoi(value); ++k) text += "line " + std::to_string(k) + "\n";
      WriteAll(1, text);
      ++i;
    } else if (command == "close") {
      close(1);
      close(2);
    } else if (command == "waitfile") {
      while (access(value, F_OK) != 0) usleep(1000);
      ++i;
    } else if (command == "terminal") {
      termios settings{};
      if (tcgetattr(0, &settings) == 0) tcsetattr(0, TCSANOW, &settings);
      char byte;
      if (read(0, &byte, 1) < 0) WriteAll(2, "cannot read standard input\n");
    } else if (command == "job") {
      pid_t leader = fork();
      if (leader == 0) {
        setpgid(0, 0);
        execl(value, value, static_cast<char*>(nullptr));
        std::_Exit(127);
      }
      setpgid(leader, leader);
      pid_t member = fork();
      if (member == 0) {
        setpgid(0, leader);
        execlp("sleep", "sleep", "1001", static_cast<char*>(nullptr));
        std::_Exit(127);
      }
      setpgid(member, leader);
      PrintChild(leader);
      PrintChild(member);
      ++i;
    } else if (command == "exit") {
      std::_Exit(std::atoi(value));
    }
  }
  SleepForever();
}
