#include "liftwell/cmd/leftovers.h"

#include "base/files.h"
#include "base/install_lock.h"
#include "liftwell/cmd/access.h"

namespace cmd {

void sweepLeftoversIfUnlocked(const std::string& installDir, void (*sweep)(std::string_view)) {
  // A directory that does not exist holds no leftovers, and taking the lock would create it.
  if (!base::Stat(installDir) || !checkInstallDirWritable(installDir)) return;
  auto lock = base::LockInstallDir(installDir);
  if (lock) sweep(installDir);
}

}  // namespace cmd
