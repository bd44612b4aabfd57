/*
 * Keeps the one keeper of the process in an optional that startKeeper fills, sessionGroup reads
 * and endKeeper empties by destroying it.
 */
#include "sentrel/keeper.h"

#include <optional>

#include "base/group_keeper.h"

namespace sentrel {
namespace {

std::optional<base::GroupKeeper> keeper;

}  // namespace

errors::Status startKeeper() {
  keeper.emplace(TRY(base::GroupKeeper::StartLeading(kKeeperName)));
  return errors::Ok();
}

pid_t sessionGroup() { return keeper ? keeper->Group() : 0; }

void endKeeper() { keeper.reset(); }

}  // namespace sentrel
