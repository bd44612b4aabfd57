// Replacing a small state file so that a reader, or a machine that crashes, sees the old contents or
// the new ones and never a part: the new contents go to a private file beside the target, are flushed,
// get their permission bits and are renamed over the target; the directory is flushed last, so the
// rename survives a crash too.
//
//   RETURN_IF_ERROR(base::ReplaceFile(install_dir, "selected.json", text, 0644, ".selected-*.json"));
#pragma once

#include <string_view>
#include <sys/types.h>

#include "errors/error.h"

namespace base {

/// Replaces (or creates) "<dir>/<name>" with a file holding `data` with permission bits `mode`, by way
/// of a temporary file in `dir` named by `temp_pattern` (tempfile.h). On failure the target is as it
/// was and the temporary file is gone. Each error names the step and the file it was working on:
/// "cannot create a temporary file in <dir>", "cannot write <tmp>", "cannot flush <tmp>", "cannot close
/// <tmp>", "cannot set permissions on <tmp>", "cannot replace <target>" (from a rename error) or, once
/// the target is replaced, "cannot flush <dir, cleaned>", each followed by ": " and the cause.
errors::Status ReplaceFile(std::string_view dir, std::string_view name, std::string_view data, mode_t mode,
                           std::string_view temp_pattern);

}  // namespace base
