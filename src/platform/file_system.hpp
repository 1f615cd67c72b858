#pragma once
// The file system as the supervisor needs it: the program's own directory, file existence,
// directories made with their parents, paths joined, and a file copy that never leaves a
// partial target behind.

#include <stdexcept>
#include <string>

namespace norvane::platform {

// A file-system operation that failed; the message names the path and the system's reason.
struct FileSystemError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The directory that holds this program's executable (from /proc/self/exe). Throws
// FileSystemError when that link cannot be read.
std::string BaseDirectory();

// Whether a regular file (or a link to one) is at path; a directory does not count, and a
// path that cannot be examined gives false.
bool FileExists(const std::string& path);

// The directory part of a path: everything before its last '/' ("/" for a file in the root,
// the empty text for a bare file name).
std::string DirectoryName(const std::string& path);

// directory and name joined with one '/' between them (none added when directory is empty or
// already ends with one).
std::string CombinePaths(const std::string& directory, const std::string& name);

// Creates the directory with its missing parents; an existing directory is no failure.
// Throws FileSystemError.
void CreateDirectories(const std::string& path);

// Copies the regular file source to target, replacing a file that is there. The content goes
// to a temporary file in the target's directory first, which is renamed into place once it is
// complete, so target is either absent, the old file or the whole copy. The copy gets the
// source's permission bits whatever the umask. Throws FileSystemError.
void CopyFile(const std::string& source, const std::string& target);

}  // namespace norvane::platform
