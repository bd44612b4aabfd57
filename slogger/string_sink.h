// A sink that keeps every line in memory, for the tests and the fuzz target that read back what the
// handler wrote. It counts the write calls, so a test can see one write per record.
//
//   auto sink = std::make_shared<slogger::StringSink>();
//   slogger::Logger log = slogger::NewFormat(sink, slogger::kInfo, "liftwell", slogger::FormatJSON);
//   log.Info("started");                                    // sink->out holds the line
#pragma once

#include <string>
#include <string_view>

#include "slogger/slogger.h"

namespace slogger {

class StringSink : public Sink {
 public:
  errors::Status Write(std::string_view line) override {
    out += line;
    ++writes;
    return {};
  }
  std::string out;
  int writes = 0;
};

}  // namespace slogger
