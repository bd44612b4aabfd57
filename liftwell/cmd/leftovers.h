// What killed commands leave in an install directory (directories renamed aside for deletion, staging
// directories, temporary selection files) is swept by the next command that holds the install-directory
// lock, whatever that command then finds to do.
#pragma once

#include <string>
#include <string_view>

namespace cmd {

/// For a command that finds nothing to change and so has no lock of its own (a cleanup with nothing to
/// remove): takes the lock just long enough to run `sweep` on `installDir`. Where the real user may not
/// write to the directory, or another command holds the lock (its private files are not leftovers), it
/// leaves them for the next command. Prints and logs nothing: the command's output stays what it was.
void sweepLeftoversIfUnlocked(const std::string& installDir, void (*sweep)(std::string_view));

}  // namespace cmd
