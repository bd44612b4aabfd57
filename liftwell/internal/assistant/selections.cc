#include "liftwell/internal/assistant/selections.h"

#include <cerrno>

#include <nlohmann/json.hpp>

#include "base/atomic_write.h"
#include "base/files.h"
#include "base/json_writer.h"
#include "base/paths.h"
#include "liftwell/internal/assistant/store_util.h"

namespace assistant {

std::string SelectionsPath(std::string_view installDir) { return base::Join(installDir, "selected.json"); }

errors::Result<Selections> ReadSelections(std::string_view installDir) {
  std::string path = SelectionsPath(installDir);
  auto malformed = [&] { return errors::Failf("{} is not of the form {{\"selected\":{{...}}}}", path); };
  // A named pipe, device or directory in its place is refused at once, never waited on.
  auto data = base::ReadRegularFile(path);
  if (!data) {
    if (errors::HasErrno(data.error(), ENOENT)) return Selections{};
    if (errors::Is(data.error(), base::ErrNotRegularFile())) return malformed();
    return errors::Fail(data.error(), "cannot read {}", path);
  }
  auto doc = internal::ParseJSON(*data);
  if (!doc || !doc->is_object()) return malformed();
  auto it = doc->find("selected");
  if (it == doc->end() || !it->is_object()) return malformed();
  Selections out;
  for (auto& [protocol, value] : it->items()) {
    if (value.is_string()) out[protocol] = value.get<std::string>();
  }
  return out;
}

errors::Result<std::string> EncodeSelections(const Selections& selections) {
  // Members in ascending byte order (the map's order); "<", ">" and "&" escaped so that readers which
  // embed the file in HTML never see markup characters; invalid UTF-8 becomes U+FFFD rather than failing,
  // so the file stays valid JSON for sessions.
  std::string out = "{\"selected\":{";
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
  return base::ReplaceFile(installDir, "selected.json", encoded, 0644, ".selected-*.json");
}

errors::Error UnreadableSelections(const errors::Error& cause) {
  return errors::Wrap(cause, "{}; fix or delete it, then retry", cause.message());
}

errors::Status SelectSlot(std::string_view installDir, std::string_view protocol, std::string_view slotName) {
  auto sel = ReadSelections(installDir);
  if (!sel) return errors::Fail(UnreadableSelections(sel.error()));
  (*sel)[std::string(protocol)] = std::string(slotName);
  return WriteSelections(installDir, *sel);
}

errors::Result<bool> UnselectProtocol(std::string_view installDir, std::string_view protocol) {
  auto sel = ReadSelections(installDir);
  if (!sel) return errors::Fail(UnreadableSelections(sel.error()));
  auto it = sel->find(std::string(protocol));
  if (it == sel->end()) return false;
  sel->erase(it);
  RETURN_IF_ERROR(WriteSelections(installDir, *sel));
  return true;
}

}  // namespace assistant
