// The selections file, installDir/selected.json: for each protocol, the slot new sessions run.
//
//   {"selected":{"proto-7":"1.4.1"}}
//
// Sessions read it at any moment, so it is only ever replaced whole by one rename; the directory is
// flushed after the rename so the new selection also survives a power failure. A protocol without an
// entry runs the bundled copy.
//
//   RETURN_IF_ERROR(assistant::SelectSlot(installDir, slot.Protocol, slot.Name));
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace assistant {

/// protocol -> slot name. Ordered by protocol, which is also the order of the written file.
using Selections = std::map<std::string, std::string>;

/// The path of the selections file in an install directory.
std::string SelectionsPath(std::string_view installDir);

/// The selections recorded in installDir; an empty map when the file does not exist. Members of
/// "selected" that are not strings are dropped; a file not of the form {"selected":{...}} is an error.
errors::Result<Selections> ReadSelections(std::string_view installDir);

/// A selections file ReadSelections refused, as the commands that must change it report it:
/// "<cause>; fix or delete it, then retry", the cause kept in the chain.
errors::Error UnreadableSelections(const errors::Error& cause);

/// Replaces the selections file with exactly `selections` (mode 0644), atomically. On failure the old
/// file is untouched and no temporary file remains.
errors::Status WriteSelections(std::string_view installDir, const Selections& selections);

/// Records `slotName` for `protocol`, keeping the other protocols' entries. A selections file that
/// cannot be read is left alone ("...; fix or delete it, then retry").
errors::Status SelectSlot(std::string_view installDir, std::string_view protocol, std::string_view slotName);

/// Removes the entry for `protocol`; true when there was one. Writes nothing when there was none.
errors::Result<bool> UnselectProtocol(std::string_view installDir, std::string_view protocol);

/// The exact bytes WriteSelections writes: no white space, protocols in byte order, <, > and & escaped.
errors::Result<std::string> EncodeSelections(const Selections& selections);

}  // namespace assistant
