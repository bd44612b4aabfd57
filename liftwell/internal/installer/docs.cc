#include "liftwell/internal/installer/docs.h"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>
#include <zip.h>

#include "base/files.h"
#include "base/interrupt.h"
#include "base/paths.h"
#include "base/quote.h"
#include "base/scope_guard.h"
#include "base/tempfile.h"
#include "liftwell/internal/installer/fs_util.h"
#include "liftwell/internal/zipdata/entry_path.h"
#include "liftwell/internal/zipdata/entry_reader.h"
#include "liftwell/internal/zipdata/libzip_error.h"

namespace installer {
namespace {

errors::Error ZipError(zip_error_t* err) { return zipdata::LibzipError(err, zipdata::FirstLetter::kAsLibzipWrites); }

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};

struct EntryMode {
  bool dir = false;
  mode_t perm = 0;
};

// Unix permission bits when the archive records them (only the nine rwx bits: never set-id or
// sticky), the DOS read-only and directory attributes for archives made on those systems, and the
// usual 0755/0644 otherwise.
EntryMode ModeOf(zip_t* za, zip_uint64_t index, std::string_view name) {
  EntryMode m;
  m.dir = !name.empty() && name.back() == '/';
  bool known = false;
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attr) == 0) {
    if (opsys == ZIP_OPSYS_UNIX || opsys == ZIP_OPSYS_OS_X) {
      const mode_t mode = attr >> 16;
      if (mode != 0) {
        known = true;
        m.perm = mode & 0777;
        if (S_ISDIR(mode)) m.dir = true;
      }
    } else if (opsys == ZIP_OPSYS_DOS || opsys == ZIP_OPSYS_WINDOWS_NTFS || opsys == ZIP_OPSYS_VFAT) {
      known = true;
      if ((attr & 0x10) != 0) m.dir = true;
      m.perm = m.dir ? 0777 : 0666;
      if ((attr & 0x01) != 0) m.perm &= ~mode_t{0222};
    }
  }
  if (!known) m.perm = m.dir ? 0755 : 0644;
  return m;
}

/// "failed to create docs directory <docs>", caused by `cause`.
std::unexpected<errors::Error> docsCreateFailed(const std::string& docs, const errors::Error& cause) {
  return errors::Fail(cause, "failed to create docs directory {}", docs);
}

}  // namespace

errors::Status extractZip(std::string_view zip_path, std::string_view dest_dir, std::stop_token stop) {
  // A named pipe given as the bundle (--docs-file) is refused at once rather than waited on.
  if (auto regular = base::OpenRegularFile(zip_path); !regular && errors::Is(regular.error(), base::ErrNotRegularFile())) {
    return errors::Fail(regular.error(), "failed to open zip");
  }
  int code = 0;
  std::unique_ptr<zip_t, ZipCloser> za(zip_open(std::string(zip_path).c_str(), ZIP_RDONLY, &code));
  if (!za) {
    const int sys_errno = errno;
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    errors::Error cause = ZipError(&err);
    zip_error_fini(&err);
    // The code alone loses the system error; keep "does not exist" and friends testable.
    if (code == ZIP_ER_NOENT) cause = cause.WithErrno(ENOENT);
    else if ((code == ZIP_ER_OPEN || code == ZIP_ER_READ) && sys_errno != 0) cause = cause.WithErrno(sys_errno);
    cause = errors::Annotate(cause, "open {}", zip_path);
    return errors::Fail(cause, "failed to open zip");
  }
  auto dest = base::Abs(dest_dir);
  // Parent directories already known to exist, so 5,000 entries in a few folders cost few syscalls.
  std::unordered_set<std::string> made;

  const zip_int64_t count = zip_get_num_entries(za.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    if (stop.stop_requested()) return errors::Fail(base::ErrInterrupted());
    const zip_uint64_t index = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(za.get(), index, ZIP_FL_ENC_RAW);
    if (raw == nullptr) return errors::Fail(errors::Wrap(ZipError(zip_get_error(za.get())), "failed to open zip: {}",
                                                         zip_error_strerror(zip_get_error(za.get()))));
    const std::string name = raw;
    const std::string q = base::Quote(name);
    if (!dest) {
      return errors::Fail(dest.error(), "failed to resolve path for {}", q);
    }
    // The name is joined below the destination (a leading "/" included) and cleaned; ".." that
    // climbs out is refused before anything is written for the entry.
    const auto entry_path = zipdata::EntryPath(*dest, name, zipdata::RootedNames::kBelowDestination);
    if (!entry_path) return errors::Failf("zip entry {} would escape destination directory", q);
    const std::string& path = *entry_path;

    const EntryMode mode = ModeOf(za.get(), index, name);
    if (mode.dir) {
      if (auto st = base::MkdirAll(path, mode.perm); !st) {
        return errors::Fail(st.error(), "failed to create directory {}", q);
      }
      made.insert(path);
      continue;
    }
    const std::string parent = base::DirName(path);
    if (!made.contains(parent)) {
      if (auto st = base::MkdirAll(parent, 0755); !st) {
        return errors::Fail(st.error(), "failed to create parent directory for {}", q);
      }
      made.insert(parent);
    }
    auto entry = zipdata::EntryReader::Open(za.get(), index, zipdata::FirstLetter::kAsLibzipWrites);
    if (!entry) return errors::Fail(entry.error(), "failed to open zip entry {}", q);
    base::UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode.perm));
    if (!out) {
      errors::Error cause = errors::PathError("open", path, errno);
      return errors::Fail(cause, "failed to create file {}", q);
    }
    if (auto st = entry->WriteTo(out.get(), path); !st) return errors::Fail(st.error(), "failed to write file {}", q);
    // A full disk may only show when the data is flushed at close.
    if (auto st = out.Close(path); !st) {
      return errors::Fail(st.error(), "failed to write file {}", q);
    }
  }
  return errors::Ok();
}

namespace {

// The two halves of InstallDocs around the unpacking.

/// Where a version's docs go, and whether earlier docs are there.
struct DocsTarget {
  std::string docs;  // <install_dir>/<version>/docs
  bool replacing = false;
};

/// The checks made before anything is unpacked; creates the version directory and removes private
/// directories that killed runs left in it.
errors::Result<DocsTarget> PrepareDocsTarget(std::string_view install_dir, std::string_view version) {
  DocsTarget target;
  target.docs = base::Join(install_dir, version, "docs");
  const std::string& docs = target.docs;
  auto abs_install = base::Abs(install_dir);
  if (!abs_install) {
    return errors::Fail(abs_install.error(), "failed to resolve install directory");
  }
  auto abs_docs = base::Abs(docs);
  if (!abs_docs) {
    return errors::Fail(abs_docs.error(), "failed to resolve docs directory");
  }
  if (!base::IsWithin(*abs_install, *abs_docs)) {
    return errors::Failf("version {} resolves to a path outside the install directory", base::Quote(version));
  }
  if (auto st = base::Stat(docs); st) {
    if (!S_ISDIR(st->st_mode)) return errors::Failf("docs path {} exists but is not a directory", docs);
    target.replacing = true;
  } else if (!errors::IsNotExist(st.error())) {
    return errors::Fail(st.error(), "failed to stat docs directory {}", docs);
  }
  const std::string version_dir = base::DirName(docs);
  if (auto st = base::MkdirAll(version_dir, 0755); !st) return docsCreateFailed(docs, st.error());
  RemoveAbandonedWorkDirs(version_dir, kDocsWorkPrefix);
  return target;
}

/// Flushes the unpacked `fresh` (which lies in the private directory `holder`, on the target's file
/// system) and exchanges it for the target's docs; `holder` is removed in every case.
errors::Status PlaceDocs(const std::string& fresh, const std::string& holder, const DocsTarget& target) {
  // Every failure removes the private directory; success removes what is left in it below.
  base::ScopeGuard remove_holder([&holder] { (void)base::RemoveAll(holder); });
  // On disk before they replace the old docs, so a power failure cannot leave empty files in their place.
  if (auto st = SyncTree(fresh); !st) {
    return errors::Fail(st.error(), "failed to extract docs zip");
  }
  auto moved = MoveIntoPlace(fresh, target.docs, /*replace=*/true, holder + "/old");
  if (!moved) return docsCreateFailed(target.docs, moved.error());
  remove_holder.Dismiss();
  if (auto st = base::RemoveAll(holder); !st && (*moved || target.replacing)) {
    return errors::Fail(st.error(), "failed to remove existing docs directory {}", target.docs);
  }
  return errors::Ok();
}

}  // namespace

errors::Status InstallDocs(std::string_view zip_path, std::string_view install_dir, std::string_view version) {
  const DocsTarget target = TRY(PrepareDocsTarget(install_dir, version));
  // Unpacked beside the old docs in a private directory, then exchanged for them in one rename.
  auto work = MakeWorkDir(base::DirName(target.docs), kDocsWorkPrefix);
  if (!work) return docsCreateFailed(target.docs, work.error());
  const std::string& holder = work->path;
  base::ScopeGuard remove_holder([&holder] { (void)base::RemoveAll(holder); });
  const std::string fresh = holder + "/docs";
  if (::mkdir(fresh.c_str(), 0755) != 0) return docsCreateFailed(target.docs, errors::PathError("mkdir", fresh, errno));
  if (auto st = extractZip(zip_path, fresh); !st) {
    return errors::Fail(st.error(), "failed to extract docs zip");
  }
  remove_holder.Dismiss();
  return PlaceDocs(fresh, holder, target);
}

}  // namespace installer
