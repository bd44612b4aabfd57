#include "base/atomic_write.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/paths.h"
#include "base/tempfile.h"

namespace base {

errors::Status ReplaceFile(std::string_view dir, std::string_view name, std::string_view data, mode_t mode,
                           std::string_view temp_pattern) {
  auto tmp = TemporaryFile::Create(dir, temp_pattern);
  if (!tmp) return errors::Fail(tmp.error(), "cannot create a temporary file in {}", dir);
  const std::string& tmp_path = tmp->path();
  if (auto w = WriteAll(tmp->fd(), data, tmp_path); !w) return errors::Fail(w.error(), "cannot write {}", tmp_path);
  if (::fsync(tmp->fd()) != 0) {
    return errors::Fail(errors::PathError("sync", tmp_path, errno), "cannot flush {}", tmp_path);
  }
  if (auto c = tmp->Close(); !c) return errors::Fail(c.error(), "cannot close {}", tmp_path);
  // Set explicitly: the temporary file was created 0600 and the creation mask must not decide.
  if (::chmod(tmp_path.c_str(), mode) != 0) {
    return errors::Fail(errors::PathError("chmod", tmp_path, errno), "cannot set permissions on {}", tmp_path);
  }
  const std::string target = Join(dir, name);
  if (::rename(tmp_path.c_str(), target.c_str()) != 0) {
    return errors::Fail(RenameError(tmp_path, target, errno), "cannot replace {}", target);
  }
  tmp->Keep();  // renamed into place
  // The rename is visible at once; flushing the directory makes it survive a crash of the machine.
  const std::string clean_dir = Clean(dir);
  if (auto s = SyncDir(clean_dir); !s) return errors::Fail(s.error(), "cannot flush {}", clean_dir);
  return errors::Ok();
}

}  // namespace base
