#include "liftwell/internal/assistant/zip.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unordered_set>
#include <unistd.h>
#include <vector>

#include <zip.h>

#include "base/files.h"
#include "base/paths.h"
#include "base/quote.h"
#include "liftwell/internal/zipdata/entry_path.h"
#include "liftwell/internal/zipdata/entry_reader.h"
#include "liftwell/internal/zipdata/libzip_error.h"

namespace assistant {
namespace {

// libzip's texts begin with a capital ("Not a zip archive"); our messages continue in lower case.
constexpr zipdata::FirstLetter kZipText = zipdata::FirstLetter::kLowerCase;

struct ArchiveCloser {
  void operator()(zip_t* za) const { zip_discard(za); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

enum class Kind { kSymlink, kDirectory, kFile };

// Host systems as recorded in the "version made by" field.
constexpr zip_uint8_t kOpsysFAT = 0, kOpsysUnix = 3, kOpsysNTFS = 10, kOpsysMVS = 11, kOpsysVFAT = 14,
                      kOpsysMacOSX = 19;

struct EntryMode {
  Kind kind = Kind::kFile;
  mode_t perm = 0;  // the nine permission bits (and set-id bits) recorded for the entry
};

// The type and permissions an entry records: Unix modes from Unix and macOS archivers, DOS attributes
// from Windows ones; a name ending in "/" is a directory whatever the attributes say.
EntryMode entryMode(zip_t* za, zip_uint64_t index, std::string_view name) {
  EntryMode m;
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  bool isDir = !name.empty() && name.back() == '/';
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attr) == 0) {
    if (opsys == kOpsysUnix || opsys == kOpsysMacOSX) {
      mode_t unixMode = attr >> 16;
      m.perm = unixMode & 07777;
      if (S_ISLNK(unixMode)) {
        m.kind = Kind::kSymlink;
        return m;
      }
      if (S_ISDIR(unixMode)) isDir = true;
    } else if (opsys == kOpsysFAT || opsys == kOpsysNTFS || opsys == kOpsysMVS || opsys == kOpsysVFAT) {
      if (attr & 0x10) {
        isDir = true;
        m.perm = 0777;
      } else {
        m.perm = (attr & 0x01) ? 0444 : 0666;
      }
    }
  }
  if (isDir) m.kind = Kind::kDirectory;
  return m;
}

// Directories this extraction made or found, so that 500 entries in a few folders do not look up
// every parent again. Nothing an entry does can turn one of them into something else: no entry
// removes, and an existing name is never written through.
using KnownDirs = std::unordered_set<std::string>;

errors::Status extractEntry(zip_t* za, zip_uint64_t index, const std::string& name, const std::string& target,
                            KnownDirs& dirs) {
  EntryMode mode = entryMode(za, index, name);
  std::string q = base::Quote(name);
  if (mode.kind == Kind::kSymlink) return errors::Failf("zip entry {} is a symlink, which a package must not contain", q);
  if (mode.kind == Kind::kDirectory) {
    if (dirs.contains(target)) return errors::Ok();
    if (auto s = base::MkdirAll(target, 0755); !s)
      return errors::Fail(s.error(), "cannot create directory {}", q);
    dirs.insert(target);
    return errors::Ok();
  }
  if (std::string parent = base::DirName(target); !dirs.contains(parent)) {
    if (auto s = base::MkdirAll(parent, 0755); !s)
      return errors::Fail(s.error(), "cannot create parent directory for {}", q);
    dirs.insert(std::move(parent));
  }

  auto entry = zipdata::EntryReader::Open(za, index, kZipText);
  if (!entry) return errors::Fail(entry.error(), "cannot open zip entry {}", q);
  // O_EXCL: whatever already exists at the path (an earlier entry of the same name, a directory) is
  // never overwritten or written through.
  int raw = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, filePermission(mode.perm));
  if (raw < 0) {
    int err = errno;
    if (err == EEXIST) return errors::Failf("zip entry {} appears more than once", q);
    auto e = errors::PathError("open", target, err);
    return errors::Fail(e, "cannot create {}", q);
  }
  base::UniqueFd out(raw);
  if (auto w = entry->WriteTo(out.get(), target); !w) return errors::Fail(w.error(), "cannot write {}", q);
  if (auto c = out.Close(target); !c)
    return errors::Fail(c.error(), "cannot close {}", q);
  return errors::Ok();
}

errors::Status chmodOrFail(int dirfd, const char* name, const std::string& path, mode_t have, mode_t want) {
  if ((have & 07777) == want) return errors::Ok();
  if (::fchmodat(dirfd, name, want, 0) != 0) {
    auto e = errors::PathError("chmod", path, errno);
    return errors::Fail(e, "cannot set permissions on {}", path);
  }
  return errors::Ok();
}

// Walks the directory open as `dirfd` (path `path`) in name order, children after their directory.
errors::Status normalizeDir(int dirfd, const std::string& path) {
  const std::vector<base::DirEntry> entries = TRY(base::ListDirAt(dirfd, path));
  for (const base::DirEntry& e : entries) {
    const std::string& n = e.name;
    std::string child = path + "/" + n;
    struct stat st;
    if (::fstatat(dirfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return errors::Fail(errors::PathError("lstat", child, errno));
    if (S_ISLNK(st.st_mode)) continue;
    if (S_ISDIR(st.st_mode)) {
      RETURN_IF_ERROR(chmodOrFail(dirfd, n.c_str(), child, st.st_mode, 0755));
      int sub = ::openat(dirfd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) return errors::Fail(errors::PathError("open", child, errno));
      base::UniqueFd subfd(sub);
      RETURN_IF_ERROR(normalizeDir(subfd.get(), child));
    } else {
      RETURN_IF_ERROR(chmodOrFail(dirfd, n.c_str(), child, st.st_mode, filePermission(st.st_mode)));
    }
  }
  return errors::Ok();
}

}  // namespace

errors::Status normalizePermissions(std::string_view rootView) {
  std::string root(rootView);
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0) return errors::Fail(errors::PathError("lstat", root, errno));
  if (S_ISLNK(st.st_mode)) return errors::Ok();
  if (!S_ISDIR(st.st_mode)) return chmodOrFail(AT_FDCWD, root.c_str(), root, st.st_mode, filePermission(st.st_mode));
  RETURN_IF_ERROR(chmodOrFail(AT_FDCWD, root.c_str(), root, st.st_mode, 0755));
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errors::Fail(errors::PathError("open", root, errno));
  base::UniqueFd dirfd(fd);
  return normalizeDir(dirfd.get(), root);
}

errors::Status ExtractPackage(std::string_view package, std::string_view dest) {
  std::string pkg(package);
  // A named pipe given as the package is refused at once rather than waited on.
  auto opened = base::OpenRegularFile(pkg);
  if (!opened) {
    return errors::Fail(opened.error(), "{} is not a readable zip archive", pkg);
  }
  int fd = opened->release();
  int zerr = 0;
  Archive za(zip_fdopen(fd, ZIP_RDONLY, &zerr));
  if (!za) {
    ::close(fd);  // zip_fdopen keeps the descriptor only when it succeeds
    zip_error_t ze;
    zip_error_init_with_code(&ze, zerr);
    auto e = zipdata::LibzipError(&ze, kZipText);
    zip_error_fini(&ze);
    return errors::Fail(e, "{} is not a readable zip archive", pkg);
  }

  auto abs = base::Abs(dest);
  if (!abs) return errors::Fail(abs.error(), "cannot resolve {}", dest);
  const std::string& root = *abs;

  KnownDirs dirs;
  zip_int64_t count = zip_get_num_entries(za.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(za.get(), index, ZIP_FL_ENC_RAW);
    std::string name = raw ? raw : "";
    const auto target = zipdata::EntryPath(root, name, zipdata::RootedNames::kRefused);
    if (!target) return errors::Failf("zip entry {} would escape the package directory", base::Quote(name));
    RETURN_IF_ERROR(extractEntry(za.get(), index, name, *target, dirs));
  }
  return normalizePermissions(root);
}

}  // namespace assistant
