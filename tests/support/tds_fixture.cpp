/*
 * Starts tds_server.py as a child process for integration tests and reads back the JSON-lines log
 * it writes. A process-wide Certificates object creates the test certificates once through
 * make_test_certs.sh and deletes them at exit. Each fixture owns a temporary directory that holds
 * the script, the log and freetds.conf. Launch spawns python3 with pipes on its standard input and
 * output and waits for a "PORT n" line. Stop, DropConnections and the log queries then work on the
 * recorded pid or on that directory's log file.
 */
#include "support/tds_fixture.hpp"

#include "support/process_support.hpp"
#include "support/test_support.hpp"

#include <boost/json.hpp>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace norvane::test {
namespace {

// NORVANE_SOURCE_DIR must be defined at build time as the source tree's root, since the scripts
// are run from there rather than from the build tree.
const std::string kFixtures = std::string(NORVANE_SOURCE_DIR) + "/tests/fixtures";

// mkdtemp replaces the six trailing X's in place with a unique suffix and creates the directory,
// so the filled-in pattern is the new path, e.g. /tmp/norvane-tds-k3Q9zP for prefix
// "norvane-tds-".
std::string MakeTempDir(const char* prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// One set of test certificates per test process, removed when the process ends.
class Certificates {
 public:
  // The function-local static is built on the first call and its construction is serialised by the
  // language, so the script runs once per process even if tests ask concurrently; the destructor
  // runs at normal process exit.
  static const std::string& Dir() {
    static Certificates instance;
    return instance.dir_;
  }

 private:
  // If the script fails, the exception leaves the static uninitialised, so the next Dir() call
  // runs the script again.
  Certificates() : dir_(MakeTempDir("norvane-certs-")) {
    auto r = RunProgram("/bin/bash", {kFixtures + "/make_test_certs.sh", dir_});
    if (r.status != 0) throw std::runtime_error("make_test_certs.sh failed: " + r.err);
  }
  // Errors are ignored because this runs during static destruction, where a thrown exception would
  // terminate the process.
  ~Certificates() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string dir_;
};

// A file that cannot be opened gives an empty string, e.g. a log the server has not yet written.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Reads one line from fd within the time limit; empty when none came.
std::string ReadLine(int fd, std::chrono::milliseconds limit) {
  // Reads one byte per poll so nothing past the newline is consumed; the deadline is recomputed on
  // every pass, so the total wait stays within limit however the bytes trickle in. A timeout, a
  // closed pipe or a read error all give the empty string.
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (line.empty() || line.back() != '\n') {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
    char c;
    if (read(fd, &c, 1) != 1) return {};
    line.push_back(c);
  }
  return line;
}

}  // namespace

// The server is stopped before the directory goes, so it is no longer writing its log there; dir_
// stays empty when neither Start variant ran.
TdsServerFixture::~TdsServerFixture() {
  Stop();
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

// Both paths point into the shared certificate directory, so the first call to either one
// generates the certificates.
std::string TdsServerFixture::CaFile() { return Certificates::Dir() + "/ca.pem"; }
std::string TdsServerFixture::OtherCaFile() { return Certificates::Dir() + "/other-ca.pem"; }

// A second Start on the same fixture reuses the directory and overwrites script.sql; Launch then
// stops the earlier server before starting the new one.
int TdsServerFixture::Start(const std::string& scriptText, const TdsServerOptions& options) {
  if (dir_.empty()) dir_ = MakeTempDir("norvane-tds-");
  std::string path = dir_ + "/script.sql";
  std::ofstream(path, std::ios::binary | std::ios::trunc) << scriptText;
  return Launch(path, options);
}

int TdsServerFixture::StartWithScriptFile(const std::string& scriptPath, const TdsServerOptions& options) {
  // The directory is needed even with an outside script, because the log and freetds.conf live in
  // it.
  if (dir_.empty()) dir_ = MakeTempDir("norvane-tds-");
  return Launch(scriptPath, options);
}

int TdsServerFixture::Launch(const std::string& scriptPath, const TdsServerOptions& options) {
  // Stopping first means a relaunch never leaves the earlier server running with its pid
  // forgotten.
  Stop();
  const std::string& certs = Certificates::Dir();
  // Each choice selects a matching .pem and .key pair; Valid maps to the "server" files.
  const char* cert = options.certificate == TdsServerOptions::Certificate::OtherHost ? "other-host"
                     : options.certificate == TdsServerOptions::Certificate::OtherCa ? "other-ca-server"
                                                                                      : "server";
  std::vector<std::string> args{"python3", kFixtures + "/tds_server.py", "--port", std::to_string(options.port),
                                "--cert", certs + "/" + cert + ".pem", "--key", certs + "/" + cert + ".key",
                                "--encryption",
                                options.encryption == TdsServerOptions::Encryption::Off ? "off" : "required",
                                "--script", scriptPath, "--log", dir_ + "/log.jsonl"};
  // Options left empty are not passed at all.
  if (!options.user.empty()) args.insert(args.end(), {"--user", options.user});
  if (!options.password.empty()) args.insert(args.end(), {"--password", options.password});
  if (!options.dropOn.empty()) args.insert(args.end(), {"--drop-on", options.dropOn});
  // The previous run's log is deleted so LogText, Logins and the Logged* queries see only this
  // server's events; a missing file is not an error for remove.
  std::filesystem::remove(dir_ + "/log.jsonl");

  // Both pipes are close-on-exec, so the child keeps only the ends that dup2 puts on descriptors 0
  // and 1, and later children never inherit the write end of the server's input.
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // posix_spawnp looks python3 up on PATH; standard error is not redirected, so the server's
  // errors appear in the test's own output.
  int rc = posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops the child's ends at once, so out[0] reaches end of file if the server exits,
  // and stdinFd_ is the only write end of its input.
  close(in[0]);
  close(out[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    pid_ = -1;
    throw std::runtime_error(std::string("cannot start tds_server.py: ") + std::strerror(rc));
  }
  stdinFd_ = in[1];  // the server ends when this closes, also if this process dies
  // The server gets up to 30 seconds to bind and print its port; an empty result from a timeout or
  // an early exit fails the prefix check below.
  std::string line = ReadLine(out[0], std::chrono::seconds(30));
  close(out[0]);
  if (line.rfind("PORT ", 0) != 0) {
    Stop();
    throw std::runtime_error("tds_server.py did not report its port");
  }
  // Example: "PORT 51234\n" gives 51234, as stoi stops at the newline; with options.port 0 this is
  // the free port the server chose.
  port_ = std::stoi(line.substr(5));
  return port_;
}

// Closes the input first, then sends SIGTERM and polls waitpid every 10 ms for up to 5 s before
// SIGKILL and a blocking wait. Resetting pid_ to -1 makes a second call do nothing after the
// descriptor check.
void TdsServerFixture::Stop() {
  if (stdinFd_ >= 0) {
    close(stdinFd_);
    stdinFd_ = -1;
  }
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  // waitpid with WNOHANG returns 0 while the child still runs; its pid, once reaped, or -1 ends
  // the loop.
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
  port_ = 0;
}

std::string TdsServerFixture::ConnectionString(const std::string& user, const std::string& password,
                                               const std::string& caFile) const {
  // FreeTDS 1.3 takes no CA file from a connection string (and ignores one in [global] for
  // Server=... connections): only a freetds.conf server section makes it validate the certificate.
  std::string conf = dir_ + "/freetds.conf";
  // The file is rewritten on every call with the current port_, so this must follow Start;
  // FREETDSCONF is process-wide, so the latest call decides for every later connection in the
  // process.
  std::ofstream(conf, std::ios::trunc) << "[norvane_fixture]\n"
                                       << "\thost = 127.0.0.1\n"
                                       << "\tport = " << port_ << "\n"
                                       << "\ttds version = 7.4\n"
                                       << "\tencryption = require\n"
                                       << "\tca file = " << caFile << "\n"
                                       << "\tcheck certificate hostname = yes\n";
  setenv("FREETDSCONF", conf.c_str(), 1);
  // User and password are inserted unquoted, so a password holding ';' must be braced by the
  // caller, as TdsFixtureTest::Connection does.
  return "Driver=FreeTDS;Servername=norvane_fixture;Database=norvane;UID=" + user + ";PWD=" + password + ";";
}

void TdsServerFixture::DropConnections() {
  if (pid_ <= 0) throw std::runtime_error("the TDS server is not running");
  // Counts "dropped" events in the raw log before and after SIGUSR1 and waits up to 10 s for the
  // count to grow, e.g. with 2 earlier drops it waits until there are 3; the match depends on the
  // log's exact "\"event\": \"dropped\"" spacing.
  const auto drops = [&] {
    std::string log = LogText();
    int n = 0;
    for (auto at = log.find("\"event\": \"dropped\""); at != std::string::npos;
         at = log.find("\"event\": \"dropped\"", at + 1))
      ++n;
    return n;
  };
  const int before = drops();
  kill(pid_, SIGUSR1);
  if (!WaitUntil([&] { return drops() > before; }, std::chrono::seconds(10)))
    throw std::runtime_error("tds_server.py did not drop its connections");
}

// Empty before any Start; otherwise the whole log file as it stands now.
std::string TdsServerFixture::LogText() const { return dir_.empty() ? "" : ReadFile(dir_ + "/log.jsonl"); }

namespace {

// Parses each non-empty line as a JSON object and keeps the string value of field from "rpc"
// events, plus "batch" events when rpcOnly is false; entries lacking the field or holding a
// non-string are skipped. A line that is not an object, or has no string "event", throws from
// boost::json.
std::vector<std::string> LoggedField(const std::string& log, const char* field, bool rpcOnly) {
  std::vector<std::string> values;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    auto entry = boost::json::parse(line).as_object();
    auto event = entry["event"].as_string();
    // Example: a "batch" event passes only when rpcOnly is false; events other than rpc and batch
    // are always skipped.
    if (event != "rpc" && (rpcOnly || event != "batch")) continue;
    if (auto* v = entry.if_contains(field); v && v->is_string()) values.emplace_back(v->as_string());
  }
  return values;
}

}  // namespace

// Compares each line's "event" value with "login"; a non-string value compares unequal, so only
// login events add to the count.
int TdsServerFixture::Logins() const {
  int logins = 0;
  std::istringstream lines(LogText());
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && boost::json::parse(line).as_object()["event"] == "login") ++logins;
  return logins;
}

std::vector<std::string> TdsServerFixture::LoggedParameterDeclarations() const {
  return LoggedField(LogText(), "declarations", true);
}

// Both batch and RPC events contribute, in the order the server logged them.
std::vector<std::string> TdsServerFixture::LoggedStatements() const {
  return LoggedField(LogText(), "statement", false);
}

}  // namespace norvane::test
