// Small file-system helpers shared by the commands and the stores: owned descriptors, stat, whole
// reads and writes, copying a file's contents, renaming without replacing, mkdir -p, directory
// listings, recursive removal. Errors name the system call that failed and the path: "mkdir /x/y:
// permission denied".
#pragma once

#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

#include "errors/error.h"

namespace base {

/// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { int f = fd_; fd_ = -1; return f; }
  /// Closes now and reports the close error ("close <path>: ...").
  errors::Status Close(std::string_view path);

 private:
  int fd_ = -1;
};

/// stat/lstat as results; the error is a PathError ("stat <path>: ...").
errors::Result<struct stat> Stat(std::string_view path);
errors::Result<struct stat> Lstat(std::string_view path);

/// Writes all of `data`, going on after short writes and EINTR, and waiting for room where `fd` is
/// non-blocking. The error is a PathError ("write <path_for_errors>: broken pipe").
errors::Status WriteAll(int fd, std::string_view data, std::string_view path_for_errors);

/// Copies everything from the current position of `in` to its end into `out`, letting the kernel
/// move (or share) the blocks where it can and reading and writing where it cannot (another file
/// system, an old kernel). Errors are PathErrors: "read <in_path>: ..." or "write <out_path>: ...".
errors::Status CopyFileContents(int in, int out, std::string_view in_path, std::string_view out_path);

/// The error of a failed rename: "rename <from> <to>: <errno text>", carrying the number.
errors::Error RenameError(std::string_view from, std::string_view to, int errnum);

/// Renames `from` to `to` only if nothing exists at `to` (a plain rename would silently replace a
/// file, or an empty directory, that appeared there). Where the file system cannot refuse in the same
/// step, a check just before the rename is the best there is. The error is a RenameError, carrying
/// EEXIST when something is at `to`.
errors::Status RenameNoReplace(std::string_view from, std::string_view to);

/// Reads a whole file.
errors::Result<std::string> ReadFile(std::string_view path);

/// The error of OpenRegularFile for a path that is a named pipe, a device, a directory or a socket.
const errors::Error& ErrNotRegularFile();

/// Opens a file for reading only if it is a regular file, without ever blocking on the open (a named
/// pipe without a writer would block a plain open for ever). Otherwise an error wrapping
/// ErrNotRegularFile(): "open <path>: not a regular file".
errors::Result<UniqueFd> OpenRegularFile(std::string_view path);

/// ReadFile for state files: refuses anything that is not a regular file as OpenRegularFile does.
errors::Result<std::string> ReadRegularFile(std::string_view path);

/// Creates `path` and every missing parent with `mode` (before the file-creation mask), as mkdir -p
/// does: existing directories (or links to them) are fine and left as they are; an existing
/// non-directory in the way is "mkdir <that path>: not a directory". Errors are PathErrors ("mkdir ...").
errors::Status MkdirAll(std::string_view path, mode_t mode);

/// One entry of a directory listing.
struct DirEntry {
  std::string name;
  mode_t type = 0;  // S_IFDIR, S_IFREG, S_IFLNK, ... of the entry itself (links are not followed)
};

/// The entries of `dir` other than "." and "..", in ascending byte order of their names. Errors:
/// "open <dir>: ...", "readdirent <dir>: ...", and "lstat <dir>/<name>: ..." where the file system does
/// not give the entry's type and the entry cannot be examined.
errors::Result<std::vector<DirEntry>> ListDir(std::string_view dir);
/// The same for the directory open as `dirfd` (named `path` in errors); `dirfd` stays open (its read
/// position, shared with the listing's own stream, ends at the end).
errors::Result<std::vector<DirEntry>> ListDirAt(int dirfd, std::string_view path);

/// Removes a path and everything below it, never following symbolic links; a missing path is no error.
/// The first failure is reported with the call that failed ("unlinkat <path>: permission denied").
errors::Status RemoveAll(std::string_view path);

/// fsync of a directory, so a rename inside it survives a crash.
errors::Status SyncDir(std::string_view dir);

}  // namespace base
