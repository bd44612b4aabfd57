#include "liftwell/internal/installer/extract.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <span>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/files.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/scope_guard.h"
#include "base/tempfile.h"
#include "liftwell/internal/installer/fs_util.h"
#include "liftwell/internal/installer/gzip_stream.h"

namespace installer {

errors::Result<std::string> findBinary(std::string_view extracted_dir) {
  auto entries = base::ListDir(extracted_dir);
  if (!entries) {
    return errors::Fail(entries.error(), "failed to read extraction directory");
  }
  for (const base::DirEntry& e : *entries) {
    if (e.type != S_IFDIR) continue;
    const std::string candidate = base::Join(extracted_dir, e.name, kServerBinary);
    // Whatever kind of file it is: a binary that cannot run shows up when it is asked its version.
    if (base::Stat(candidate)) return candidate;
  }
  return errors::Failf("archive does not contain expected binary at */{}", kServerBinary);
}

namespace {

// No block or no inode left for this user (root may use the reserved ones): what a write that failed
// with ENOSPC leaves behind.
bool isFull(const std::string& dir) {
  struct statvfs vfs;
  if (::statvfs(dir.c_str(), &vfs) != 0) return false;
  const bool root = ::geteuid() == 0;
  const auto blocks = root ? vfs.f_bfree : vfs.f_bavail;
  const auto inodes = root ? vfs.f_ffree : vfs.f_favail;
  return blocks == 0 || (vfs.f_files != 0 && inodes == 0);
}

}  // namespace

namespace {

// The archive, when it is a regular file: only then is it read here (tar is given anything else).
base::UniqueFd openRegular(std::string_view archive_path) {
  base::UniqueFd fd(::open(std::string(archive_path).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat st{};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return base::UniqueFd();
  return fd;
}

// Decompresses `archive` into `out` (a pipe to tar), which is closed at the end so tar sees the end
// of its input. A closed pipe (tar ended) stops it quietly: tar's own status tells what happened.
GzipVerdict inflateInto(int archive, base::UniqueFd out) {
  // A write into the pipe that tar closed fails with EPIPE; the signal stays with this thread.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

  GzipStream gz;
  auto sink = [&out](std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::write(out.get(), data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  };
  std::vector<uint8_t> buf(256 * 1024);
  while (true) {
    const ssize_t n = ::read(archive, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return GzipVerdict::kCorrupt;  // unreadable: as a decompressor that cannot read
    if (n == 0) break;
    if (!gz.Feed(std::span<const uint8_t>(buf.data(), static_cast<std::size_t>(n)), sink)) break;
  }
  return gz.Finish();
}

// Runs tar on the decompressed stream of the regular file `archive`, inflated on a thread of its own
// so that decompression and file creation run at once. The result reads as `tar xzf` would: a stream
// that is not whole gzip fails the run with the status tar gives when its decompressor fails.
errors::Result<base::ProcessResult> runTarOnStream(int archive, const std::string& dir, std::stop_token stop) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errors::Failf("pipe: {}", std::strerror(errno));
  base::UniqueFd read_end(fds[0]);
  base::UniqueFd write_end(fds[1]);
  // A pipe of 1 MiB and records of 1 MiB (-b 2048, blocks of 512 bytes): tar reads the stream in a few
  // hundred calls and writes most files whole, instead of 10 KiB at a time. Best effort: a pipe that
  // stays at its default size only costs more calls.
  (void)::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
  base::ProcessSpec spec{.argv = {"tar", "--no-same-owner", "-m", "-b", "2048", "-xf", "-", "-C", dir}};
  spec.stdin_fd = read_end.get();
  spec.stdout_mode = base::Output::kDiscard;
  spec.stderr_mode = base::Output::kCapture;  // read only for a full disk, see ranOutOfSpace
  spec.own_group = true;                       // tar and its helpers end with it, and with us
  GzipVerdict verdict = GzipVerdict::kOk;
  std::thread inflater([&verdict, archive, out = std::move(write_end)]() mutable {
    verdict = inflateInto(archive, std::move(out));
  });
  auto run = base::RunProcess(spec, stop);
  // A tar that never started, or ended early, no longer holds the inflater up.
  read_end = base::UniqueFd();
  inflater.join();
  if (!run) return run;
  if (run->Success() && verdict != GzipVerdict::kOk && verdict != GzipVerdict::kStopped) {
    run->exit_code = 2;  // what tar exits with when its decompressor reports a fault
  }
  return run;
}

// tar stopped for want of space: it said so (the error's text, or a short write, which is how a file
// system that fills up during a write shows), or the file system is still full. Its words alone can
// miss (another locale), and so can the file system alone: another writer to the same directory (the
// documentation download) may free its space again between tar's failure and this check.
bool ranOutOfSpace(const base::ProcessResult& run, const std::string& dir) {
  return run.err.find(std::strerror(ENOSPC)) != std::string::npos || run.err.find(": Wrote only ") != std::string::npos ||
         isFull(dir);
}

}  // namespace

errors::Result<ExtractResult> ExtractArchive(std::string_view archive_path, std::string_view parent_dir,
                                             std::stop_token stop) {
  auto dir = base::MakeTempDir(parent_dir, "lumicore-extract-*");
  if (!dir) {
    return errors::Fail(dir.error(), "failed to create extraction directory");
  }
  // Every failure from here removes the directory; success hands it to the caller.
  base::ScopeGuard remove_dir([&dir] { (void)base::RemoveAll(*dir); });

  // The files are this process's and get the time of extraction, as a copy of them would; the
  // archive's permission bits are kept as they are.
  errors::Result<base::ProcessResult> run = errors::Failf("not run");
  if (base::UniqueFd archive = openRegular(archive_path)) {
    run = runTarOnStream(archive.get(), *dir, stop);
  } else {
    base::ProcessSpec spec{.argv = {"tar", "--no-same-owner", "-m", "-xzf", std::string(archive_path), "-C", *dir}};
    spec.stdout_mode = base::Output::kDiscard;
    spec.stderr_mode = base::Output::kCapture;
    spec.own_group = true;  // the decompressor tar starts ends with it, and with us
    run = base::RunProcess(spec, stop);
  }
  if (!run) return errors::Fail(run.error(), "tar extraction failed");
  if (!run->Success()) {
    const errors::Error cause = run->ExitError();
    // tar's own words are not shown; a full file system is the usual reason and is worth naming.
    if (ranOutOfSpace(*run, *dir)) {
      return errors::Fail(errors::Wrap(cause.WithErrno(ENOSPC),
                                       "tar extraction failed: {}: no space left on device in {}", cause.message(),
                                       *dir));
    }
    return errors::Fail(cause, "tar extraction failed");
  }

  auto binary = findBinary(*dir);
  if (!binary) return errors::Fail(binary.error());

  // The binary is <dir>/<root>/bin/lumicore-server by construction.
  std::string rel = binary->substr(base::Clean(*dir).size() + 1);
  const std::string suffix = "/" + std::string(kServerBinary);
  if (rel.ends_with(suffix)) rel.resize(rel.size() - suffix.size());
  remove_dir.Dismiss();
  return ExtractResult{.ExtractedDir = *dir, .ArchiveRootDir = rel, .BinaryPath = *binary};
}

}  // namespace installer
