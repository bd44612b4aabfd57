// Standard output and standard error of liftwell, written so that a closed pipe or terminal stops the
// run as an interrupt does (base::InterruptForBrokenPipe) instead of killing it mid-work: SIGPIPE is
// ignored, and EPIPE from either stream is the sign that nobody reads any more.
#pragma once

#include <memory>
#include <ostream>
#include <string_view>

#include "slogger/slogger.h"

namespace cmd {

/// The stream the commands print their results on: file descriptor 1, written through at once (every
/// insertion reaches the descriptor, so a closed reader is noticed at the first line it misses).
std::ostream& StandardOutput();

/// Standard error for log records.
std::shared_ptr<slogger::Sink> StandardErrorSink();

/// Writes `text` to standard error (the final "Error:" line).
void WriteStandardError(std::string_view text);

}  // namespace cmd
