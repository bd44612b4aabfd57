#include "tests/support/scratch_dir.h"

#include <stdexcept>
#include <sys/stat.h>

#include "base/files.h"
#include "base/paths.h"
#include "base/tempfile.h"

namespace testsupport {
namespace {

// Gives the owner every right on the directories below `dir`, so that a test's read-only or
// unsearchable directories do not stop the removal.
void MakeRemovable(const std::string& dir) {
  if (::chmod(dir.c_str(), 0700) != 0) return;
  auto entries = base::ListDir(dir);
  if (!entries) return;
  for (const base::DirEntry& e : *entries) {
    if (e.type == S_IFDIR) MakeRemovable(base::Join(dir, e.name));
  }
}

}  // namespace

ScratchDir::ScratchDir(std::string_view pattern, std::string_view root) {
  auto d = base::MakeTempDir(std::string(root), std::string(pattern));
  if (!d) throw std::runtime_error(d.error().message());
  path_ = *d;
}

ScratchDir::~ScratchDir() {
  if (!removed_) (void)Remove();
}

errors::Status ScratchDir::Remove() {
  removed_ = true;
  MakeRemovable(path_);
  return base::RemoveAll(path_);
}

std::string ScratchDir::operator/(std::string_view rel) const { return base::Join(path_, rel); }

}  // namespace testsupport
