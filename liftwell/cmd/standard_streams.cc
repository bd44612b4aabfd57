#include "liftwell/cmd/standard_streams.h"

#include <cerrno>
#include <streambuf>
#include <unistd.h>

#include "base/interrupt.h"

namespace cmd {
namespace {

// Writes all of `data` to `fd`; EPIPE stops the run. Other errors lose the text, as a full terminal
// buffer would; the commands' own results are never worth failing over a log line.
bool writeOut(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE) base::InterruptForBrokenPipe();
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// An unbuffered stream buffer over a descriptor.
class FdStreamBuf final : public std::streambuf {
 public:
  explicit FdStreamBuf(int fd) : fd_(fd) {}

 protected:
  int_type overflow(int_type ch) override {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    char c = traits_type::to_char_type(ch);
    return writeOut(fd_, std::string_view(&c, 1)) ? ch : traits_type::eof();
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    return writeOut(fd_, std::string_view(s, static_cast<size_t>(n))) ? n : 0;
  }

 private:
  int fd_;
};

class StderrSink final : public slogger::Sink {
 public:
  errors::Status Write(std::string_view line) override {
    if (!writeOut(2, line)) return errors::Fail(errors::FromErrno(EIO));
    return errors::Ok();
  }
};

}  // namespace

std::ostream& StandardOutput() {
  static FdStreamBuf buf(1);
  static std::ostream out(&buf);
  return out;
}

std::shared_ptr<slogger::Sink> StandardErrorSink() {
  static std::shared_ptr<slogger::Sink> sink = std::make_shared<StderrSink>();
  return sink;
}

void WriteStandardError(std::string_view text) { (void)writeOut(2, text); }

}  // namespace cmd
