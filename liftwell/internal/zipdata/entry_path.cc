/*
 * Judges names after cleaning, so inner ".." steps count only by where they end; EntryPath
 * consults IsLocalName just for kRefused.
 */
#include "liftwell/internal/zipdata/entry_path.h"

#include "base/paths.h"

namespace zipdata {

bool IsLocalName(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  const std::string clean = base::Clean(name);
  // The slash matters: "..a" is an ordinary name.
  return clean != ".." && !clean.starts_with("../");
}

std::optional<std::string> EntryPath(std::string_view dest, std::string_view name, RootedNames rule) {
  if (rule == RootedNames::kRefused && !IsLocalName(name)) return std::nullopt;
  std::string path = base::Join(dest, name);
  if (path != dest && !base::IsWithin(dest, path)) return std::nullopt;
  return path;
}

}  // namespace zipdata
