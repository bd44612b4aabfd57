/*
 * Keeps which slot is selected for each protocol in one JSON file, selected.json, inside the
 * install directory. ReadSelections turns that file into a map and WriteSelections replaces the
 * whole file with a new encoding of a map. SelectSlot and UnselectProtocol read everything, change
 * one member and write everything back, so what the reader drops is gone after the next change.
 * The new text goes to a temporary file that is renamed into place, so readers see the old file or
 * the new one, not a partial one.
 */
#include "liftwell/internal/assistant/selector.h"

#include <cerrno>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json_writer.h"
#include "base/paths.h"
#include "base/tempfile.h"
#include "liftwell/internal/assistant/store_util.h"

namespace assistant {

std::string SelectionsPath(std::string_view installDir) { return base::Join(installDir, "selected.json"); }

errors::Result<Selections> ReadSelections(std::string_view installDir) {
  std::string path = SelectionsPath(installDir);
  auto malformed = [&] { return errors::Failf("{} is not of the form {{\"selected\":{{...}}}}", path); };
  // A named pipe, device or directory in its place is refused at once, never waited on.
  auto data = base::ReadRegularFile(path);
  if (!data) {
    // No file means that nothing is selected, so the first SelectSlot can start from an empty map.
    if (errors::HasErrno(data.error(), ENOENT)) return Selections{};
    if (errors::Is(data.error(), base::ErrNotRegularFile())) return malformed();
    return errors::Fail(errors::Wrap(data.error(), "cannot read {}: {}", path, data.error().message()));
  }
  auto doc = internal::ParseJSON(*data);
  if (!doc || !doc->is_object()) return malformed();
  auto it = doc->find("selected");
  if (it == doc->end() || !it->is_object()) return malformed();
  Selections out;
  for (auto& [protocol, value] : it->items()) {
    // A member whose value is not a string is skipped without failing the read:
    // {"selected":{"1":"a","2":7}} gives only "1" -> "a".
    if (value.is_string()) out[protocol] = value.get<std::string>();
  }
  return out;
}

errors::Result<std::string> EncodeSelections(const Selections& selections) {
  // Members in ascending byte order (the map's order); "<", ">" and "&" escaped so that readers which
  // embed the file in HTML never see markup characters; invalid UTF-8 becomes U+FFFD rather than failing,
  // so the file stays valid JSON for sessions.
  std::string out = "{\"selected\":{";
  // An empty map gives {"selected":{}}, which ReadSelections accepts.
  bool first = true;
  for (const auto& [protocol, slot] : selections) {
    if (!first) out.push_back(',');
    first = false;
    base::AppendJSONString(out, protocol, base::JSONEscape::kHTML);
    out.push_back(':');
    base::AppendJSONString(out, slot, base::JSONEscape::kHTML);
  }
  out += "}}";
  return out;
}

errors::Status WriteSelections(std::string_view installDir, const Selections& selections) {
  std::string encoded = TRY(EncodeSelections(selections));
  // Created in the same directory because rename cannot move a file across file systems.
  auto tmp = base::CreateTemp(installDir, ".selected-*.json");
  if (!tmp) {
    return errors::Fail(errors::Wrap(tmp.error(), "cannot create a temporary file in {}: {}", installDir,
                                     tmp.error().message()));
  }
  base::UniqueFd fd(tmp->fd);
  const std::string& tmpPath = tmp->path;
  auto fail = [&](errors::Error err) {
    fd = base::UniqueFd();  // closes before the removal
    ::unlink(tmpPath.c_str());
    return errors::Fail(std::move(err));
  };
  if (auto w = base::WriteAll(fd.get(), encoded, tmpPath); !w)
    return fail(errors::Wrap(w.error(), "cannot write {}: {}", tmpPath, w.error().message()));
  // Flushed before the rename; otherwise a crash could leave the final name on a file whose
  // content never reached the disk.
  if (::fsync(fd.get()) != 0) {
    auto e = errors::PathError("sync", tmpPath, errno);
    return fail(errors::Wrap(e, "cannot flush {}: {}", tmpPath, e.message()));
  }
  if (auto c = fd.Close(tmpPath); !c)
    return fail(errors::Wrap(c.error(), "cannot close {}: {}", tmpPath, c.error().message()));
  // Set before the rename, so the file never stands under its final name with another mode.
  if (::chmod(tmpPath.c_str(), 0644) != 0) {
    auto e = errors::PathError("chmod", tmpPath, errno);
    return fail(errors::Wrap(e, "cannot set permissions on {}: {}", tmpPath, e.message()));
  }
  std::string finalPath = SelectionsPath(installDir);
  if (::rename(tmpPath.c_str(), finalPath.c_str()) != 0) {
    auto e = errors::Error(fmt::format("rename {} {}: {}", tmpPath, finalPath, errors::ErrnoText(errno)))
                 .WithErrno(errno);
    return fail(errors::Wrap(e, "cannot replace {}: {}", finalPath, e.message()));
  }
  // The rename is visible at once; flushing the directory makes it survive a crash of the machine.
  std::string dir = base::Clean(installDir);
  // The new file is already in place here, so an error means that the change is visible but may
  // not survive a crash; there is no temporary file left to remove.
  if (auto s = base::SyncDir(dir); !s)
    return errors::Fail(errors::Wrap(s.error(), "cannot flush {}: {}", dir, s.error().message()));
  return errors::Ok();
}

errors::Status SelectSlot(std::string_view installDir, std::string_view protocol, std::string_view slotName) {
  auto sel = ReadSelections(installDir);
  // A file that cannot be read or parsed stops the change instead of being overwritten with a map
  // holding one member.
  if (!sel) return errors::Fail(errors::Wrap(sel.error(), "{}; fix or delete it, then retry", sel.error().message()));
  (*sel)[std::string(protocol)] = std::string(slotName);
  return WriteSelections(installDir, *sel);
}

errors::Result<bool> UnselectProtocol(std::string_view installDir, std::string_view protocol) {
  auto sel = ReadSelections(installDir);
  if (!sel) return errors::Fail(errors::Wrap(sel.error(), "{}; fix or delete it, then retry", sel.error().message()));
  auto it = sel->find(std::string(protocol));
  // False means that the protocol had no selection, or that there was no file; nothing is written
  // then.
  if (it == sel->end()) return false;
  sel->erase(it);
  RETURN_IF_ERROR(WriteSelections(installDir, *sel));
  return true;
}

}  // namespace assistant
