// Reading one answer line for the confirmation prompts.
#pragma once

#include <optional>
#include <stop_token>
#include <string>

#include "errors/error.h"

namespace base {

/// Reads one line from the descriptor (standard input by default): a line feed ends it and is not
/// returned, and a carriage return right before it is dropped. The end of input before any line feed
/// gives the partial text if there is some, else "no answer" (nullopt). A read error, a line longer than
/// 64 KiB and the stop token firing are errors ("read answer: ..."; the stop's has ErrInterrupted() as
/// its cause). Reads byte by byte, so nothing after the line is consumed and a later prompt reads the
/// next line.
errors::Result<std::optional<std::string>> ReadAnswerLine(int fd = 0, std::stop_token stop = {});

/// True when the trimmed answer is "y" or "Y".
bool IsYes(const std::optional<std::string>& answer);

}  // namespace base
