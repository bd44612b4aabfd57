/*
 * Decides whether a path names a readable gzip-compressed tar file and, if so, copies it into a
 * staging directory. ValidateAndStageFile runs three steps in order and stops at the first
 * failure: file type and access, then format, then the copy. Each step opens the path for itself,
 * so they share no descriptor or offset. The format step chains a descriptor source, GzipReader
 * and CheckFirstTarHeader, and pulls only as much data as the first entry's header needs.
 */
#include "liftwell/internal/filevalidator/validator.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/tempfile.h"
#include "liftwell/internal/filevalidator/gzip_reader.h"
#include "liftwell/internal/filevalidator/tar_header.h"

namespace filevalidator {
namespace {

// ::open needs a terminated string, which a string_view does not promise; the temporary lives
// until the call returns.
std::string S(std::string_view v) { return std::string(v); }

}  // namespace

errors::Status validateFileSystem(std::string_view source_path) {
  auto st = base::Stat(source_path);
  if (!st) {
    if (errors::HasErrno(st.error(), ENOENT)) return errors::Failf("file does not exist: {}", source_path);
    return errors::Fail(st.error(), "failed to access file");
  }
  // Directories are tested first to get their own message; the next test would refuse them too.
  if (S_ISDIR(st->st_mode)) return errors::Failf("path is a directory, not a file: {}", source_path);
  if (!S_ISREG(st->st_mode)) return errors::Failf("path is not a regular file: {}", source_path);
  // O_NONBLOCK: should the path be swapped for a named pipe after the status query, the open still
  // cannot hang waiting for a writer.
  base::UniqueFd fd(::open(S(source_path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    // errno is saved at once, before later calls can change it.
    const int e = errno;
    if (e == EACCES || e == EPERM) return errors::Failf("permission denied reading file: {}", source_path);
    errors::Error cause = errors::PathError("open", source_path, e);
    return errors::Fail(cause, "failed to open file");
  }
  return errors::Ok();
}

errors::Status validateTarGzFormat(std::string_view source_path) {
  base::UniqueFd fd(::open(S(source_path).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    errors::Error cause = errors::PathError("open", source_path, errno);
    return errors::Fail(cause, "failed to open file for format validation");
  }
  unsigned char magic[2];
  std::size_t got = 0;
  // A read may return one byte or be interrupted, so the loop runs until both bytes are in or the
  // file ends. The count then tells an empty file from a one-byte file.
  while (got < sizeof magic) {
    ssize_t n = ::read(fd.get(), magic + got, sizeof magic - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      errors::Error cause = errors::PathError("read", source_path, errno);
      return errors::Fail(cause, "failed to read file header");
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got == 0) return errors::Failf("file is empty");
  if (got == 1) return errors::Failf("file is too small to be a valid gzip archive");
  if (magic[0] != 0x1f || magic[1] != 0x8b) return errors::Failf("file is not a gzip archive (invalid magic bytes)");
  // ReadFromFd starts at the current offset, so without the rewind zlib would begin at the third
  // byte and miss the magic.
  if (::lseek(fd.get(), 0, SEEK_SET) < 0) {
    errors::Error cause = errors::PathError("seek", source_path, errno);
    return errors::Fail(cause, "failed to reset file pointer");
  }

  // The reader borrows fd, which is declared earlier and so outlives it.
  GzipReader gz(ReadFromFd(fd.get()));
  if (auto st = gz.Start(); !st) {
    return errors::Fail(st.error(), "file is not a valid gzip archive");
  }
  // Damage to the compressed data met while reading the header arrives here as a tar error, since
  // only a bad first gzip header fails in Start. Success says nothing about later entries.
  auto first = CheckFirstTarHeader([&gz](char* buf, std::size_t n) { return gz.Read(buf, n); });
  if (!first) {
    return errors::Fail(first.error(), "file is not a valid tar archive");
  }
  if (*first == FirstTarHeader::kEmpty) return errors::Failf("gzip archive is empty (contains no tar data)");
  return errors::Ok();
}

errors::Result<std::string> stageTarGzFile(std::string_view source_path, std::string_view staging_dir) {
  base::UniqueFd in(::open(S(source_path).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!in) {
    errors::Error cause = errors::PathError("open", source_path, errno);
    return errors::Fail(cause, "failed to open source file");
  }
  auto tmp = base::TemporaryFile::Create(staging_dir, "lumicore-staging-*.tar.gz");
  if (!tmp) return errors::Fail(tmp.error(), "failed to create staging file");
  const std::string& path = tmp->path();
  if (auto st = base::CopyFileContents(in.get(), tmp->fd(), source_path, path); !st) {
    return errors::Fail(st.error(), "failed to copy file to staging");
  }
  // The sync needs the open descriptor, so it precedes Close, and it makes a failed write to disk
  // show up before the path is returned.
  if (::fsync(tmp->fd()) != 0) {
    return errors::Fail(errors::PathError("sync", path, errno), "failed to sync staging file");
  }
  if (auto st = tmp->Close(); !st) return errors::Fail(st.error(), "failed to close staging file");
  // Reached only once the copy, sync and close have all succeeded.
  return tmp->Keep();
}

errors::Result<std::string> ValidateAndStageFile(std::string_view source_path, std::string_view staging_dir) {
  // Errors of the two checks pass through unchanged, while a staging error gains a prefix.
  RETURN_IF_ERROR(validateFileSystem(source_path));
  RETURN_IF_ERROR(validateTarGzFormat(source_path));
  auto staged = stageTarGzFile(source_path, staging_dir);
  if (!staged) return errors::Fail(staged.error(), "failed to stage file");
  return staged;
}

}  // namespace filevalidator
