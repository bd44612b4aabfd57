// The one log handler of both programs: one record, one line, one write under a lock.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "slogger/slogger.h"

namespace slogger {

class forgewellHandler final : public Handler, public std::enable_shared_from_this<forgewellHandler> {
 public:
  forgewellHandler(std::shared_ptr<Sink> sink, std::shared_ptr<std::mutex> mu, Level level, Format format,
                   std::string program_id, std::vector<Attr> attrs, std::vector<std::string> groups);

  bool Enabled(Level level) const override { return level >= level_; }
  errors::Status Handle(const Record& record) const override;
  errors::Status HandleText(std::chrono::system_clock::time_point time, Level level, std::string_view message,
                            const TextAttr* attrs, size_t count) const override;
  std::shared_ptr<const Handler> WithAttrs(std::vector<Attr> attrs) const override;
  std::shared_ptr<const Handler> WithGroup(std::string name) const override;
  Level level() const { return level_; }

  /// The line Handle would write (exposed for tests and benchmarks).
  errors::Result<std::string> FormatLine(const Record& record) const;

 private:
  std::string formatPretty(const Record& record) const;
  errors::Result<std::string> formatJSON(const Record& record) const;
  std::string groupPrefix() const;

  std::shared_ptr<Sink> sink_;
  std::shared_ptr<std::mutex> mu_;
  Level level_;
  Format format_;
  std::string programID_;
  std::vector<Attr> attrs_;
  std::vector<std::string> groups_;
};

/// Replaces CR LF, then LF, then CR with "|||" (text without either is returned unchanged).
std::string stripNewlines(std::string_view text);

/// "2025-03-04T05:06:07.080900Z": UTC, microseconds truncated.
std::string formatTimestamp(std::chrono::system_clock::time_point t);
/// The same 27 characters written to `out`.
void formatTimestampTo(std::chrono::system_clock::time_point t, char (&out)[27]);

}  // namespace slogger
