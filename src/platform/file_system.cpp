/*
 * Wraps POSIX and std::filesystem calls for the program's directory, file checks, '/'-joined
 * paths, directory creation and file copying, turning every failure into FileSystemError with the
 * path and system reason. CopyFile reads through a closing descriptor wrapper, writes with
 * WriteAll, then renames a temporary into place.
 */
#include "platform/file_system.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

namespace norvane::platform {
namespace {

std::string Reason(int error) { return std::strerror(error); }

// Closes a descriptor at the end of its scope.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the result.
  int Close() {
    int result = ::close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

// Loops because write may accept only part of the buffer; EINTR retries the same bytes.
void WriteAll(int fd, const char* data, std::size_t size, const std::string& path) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileSystemError("Cannot write '" + path + "': " + Reason(errno));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string BaseDirectory() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw FileSystemError("Cannot read the program's own path: " + ec.message());
  return exe.parent_path().string();
}

bool FileExists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// "/a/b" gives "/a", "/b" gives "/", "b" gives the empty text.
std::string DirectoryName(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string CombinePaths(const std::string& directory, const std::string& name) {
  // "d" and "x" give "d/x"; "d/" or "" with "x" gets no extra slash.
  if (directory.empty() || directory.back() == '/') return directory + name;
  return directory + "/" + name;
}

void CreateDirectories(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) throw FileSystemError("Cannot create the directory '" + path + "': " + ec.message());
  // create_directories reports no error when a file of that name is in the way.
  if (!std::filesystem::is_directory(path, ec))
    throw FileSystemError("Cannot create the directory '" + path + "': a file of that name is in the way");
}

void CopyFile(const std::string& source, const std::string& target) {
  FileDescriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) throw FileSystemError("Cannot read '" + source + "': " + Reason(errno));
  struct stat info;
  if (::fstat(in.get(), &info) != 0) throw FileSystemError("Cannot read '" + source + "': " + Reason(errno));
  if (!S_ISREG(info.st_mode)) throw FileSystemError("Cannot read '" + source + "': it is not a file");

  // A hidden name beside the target, never the target's own name.
  const std::string fileName = target.substr(target.rfind('/') == std::string::npos ? 0 : target.rfind('/') + 1);
  // For target "/d/f" this is "/d/.f.XXXXXX"; mkostemp creates the file exclusively, replacing the
  // six X's with a unique suffix.
  std::string temporary = CombinePaths(DirectoryName(target), "." + fileName + ".XXXXXX");
  std::vector<char> name(temporary.begin(), temporary.end());
  name.push_back('\0');
  FileDescriptor out(::mkostemp(name.data(), O_CLOEXEC));
  if (out.get() < 0) throw FileSystemError("Cannot write a file beside '" + target + "': " + Reason(errno));
  // mkostemp wrote the real name into the buffer; rename and unlink need it.
  temporary = name.data();

  try {
    // 128 KiB chunks; a read returning 0 ends the copy.
    std::vector<char> buffer(1 << 17);
    for (;;) {
      ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        throw FileSystemError("Cannot read '" + source + "': " + Reason(errno));
      }
      if (n == 0) break;
      WriteAll(out.get(), buffer.data(), static_cast<std::size_t>(n), target);
    }
    // fchmod is not subject to the umask.
    if (::fchmod(out.get(), info.st_mode & 07777) != 0 || ::fsync(out.get()) != 0 || out.Close() != 0)
      throw FileSystemError("Cannot write '" + target + "': " + Reason(errno));
    // The temporary shares the target's directory, so rename swaps the target in one step.
    if (::rename(temporary.c_str(), target.c_str()) != 0)
      throw FileSystemError("Cannot write '" + target + "': " + Reason(errno));
  } catch (...) {
    ::unlink(temporary.c_str());
    // The partial temporary is gone; the original failure propagates unchanged.
    throw;
  }
}

}  // namespace norvane::platform
