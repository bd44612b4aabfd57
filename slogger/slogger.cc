/*
 * Builds the tagged values that records carry, resolves the lazy ones, and wires sinks, handlers
 * and loggers together. New and NewFormat put a fresh handler behind a Logger, and FdSink gives it
 * a descriptor to write to. One default logger is kept per process and is reached only under its
 * own mutex.
 */
#include "slogger/slogger.h"

#include <cerrno>
#include <unistd.h>

#include "base/files.h"
#include "slogger/handler.h"

namespace slogger {

std::string_view LevelName(Level level) {
  if (level >= kError) return "ERROR";
  if (level >= kWarning) return "WARNING";
  if (level >= kInfo) return "INFO";
  if (level >= kDebug) return "DEBUG";
  return "TRACE";
}

// Each factory sets the kind and the one field that goes with it. The other fields keep their
// defaults, so callers check kind() before reading.
Value Value::String(std::string s) { Value v; v.kind_ = Kind::kString; v.str_ = std::move(s); return v; }
Value Value::Int64(int64_t i) { Value v; v.kind_ = Kind::kInt64; v.i_ = i; return v; }
Value Value::Uint64(uint64_t u) { Value v; v.kind_ = Kind::kUint64; v.u_ = u; return v; }
Value Value::Float64(double f) { Value v; v.kind_ = Kind::kFloat64; v.f_ = f; return v; }
Value Value::Bool(bool b) { Value v; v.kind_ = Kind::kBool; v.b_ = b; return v; }
Value Value::Duration(std::chrono::nanoseconds d) { Value v; v.kind_ = Kind::kDuration; v.d_ = d; return v; }
Value Value::Time(std::chrono::system_clock::time_point t) { Value v; v.kind_ = Kind::kTime; v.t_ = t; return v; }
Value Value::Group(std::vector<Attr> attrs) {
  Value v;
  v.kind_ = Kind::kGroup;
  // Copies of the value share this one read-only list.
  v.group_ = std::make_shared<const std::vector<Attr>>(std::move(attrs));
  return v;
}
Value Value::Resolver(std::shared_ptr<const LogValuer> r) {
  Value v;
  v.kind_ = Kind::kLogValuer;
  v.resolver_ = std::move(r);
  return v;
}
// Errors have no kind of their own: they are kOther with `err_` set, and the formatters test that
// pointer to tell them from values that are not printed.
Value Value::Error(errors::Error e) {
  Value v;
  v.kind_ = Kind::kOther;
  v.err_ = std::make_shared<const errors::Error>(std::move(e));
  return v;
}
Value Value::Other() { return Value(); }

// Copies the views into an owned record and passes it to the virtual Handle, so a handler that
// overrides only Handle still accepts text records.
errors::Status Handler::HandleText(std::chrono::system_clock::time_point time, Level level, std::string_view message,
                                   const TextAttr* attrs, size_t count) const {
  Record r{time, level, std::string(message), {}};
  r.attrs.reserve(count);
  for (size_t i = 0; i < count; ++i) r.attrs.push_back(Attr{std::string(attrs[i].key), Value::String(std::string(attrs[i].value))});
  return Handle(r);
}

Value Value::Resolve() const {
  // A value may resolve to another self-resolving value; a chain that never ends is cut off.
  Value v = *this;
  // Follows at most 100 links. A chain still unresolved after that, or one with a null resolver,
  // becomes kOther and is left out of the line.
  for (int i = 0; i < 100 && v.kind_ == Kind::kLogValuer; ++i) {
    if (!v.resolver_) return Other();
    v = v.resolver_->LogValue();
  }
  if (v.kind_ == Kind::kLogValuer) return Other();
  return v;
}

namespace {

class FdSinkImpl final : public Sink {
 public:
  explicit FdSinkImpl(int fd) : fd_(fd) {}
  errors::Status Write(std::string_view line) override {
    // The sink's error is the bare system error ("broken pipe"): the descriptor has no name to give.
    if (auto st = base::WriteAll(fd_, line, "log"); !st) return errors::Fail(errors::FromErrno(errors::FindErrno(st.error())));
    return {};
  }

 private:
  int fd_;
};

std::mutex g_default_mu;

// Built on first use, even when that use is SetDefault, which then replaces it. Callers hold
// `g_default_mu` while they use the reference.
Logger& DefaultSlot() {
  static Logger logger = New(StderrSink(), kInfo, "liftwell");
  return logger;
}

}  // namespace

std::shared_ptr<Sink> FdSink(int fd) { return std::make_shared<FdSinkImpl>(fd); }

std::shared_ptr<Sink> StderrSink() {
  static std::shared_ptr<Sink> sink = FdSink(2);
  return sink;
}

Logger NewFormat(std::shared_ptr<Sink> sink, Level level, std::string program_id, Format format) {
  // Each call makes a new mutex, so two loggers created separately over the same sink do not wait
  // for each other; only handlers derived from this one share its lock.
  return Logger(std::make_shared<forgewellHandler>(std::move(sink), std::make_shared<std::mutex>(), level, format,
                                                   std::move(program_id), std::vector<Attr>{},
                                                   std::vector<std::string>{}));
}

Logger New(std::shared_ptr<Sink> sink, Level level, std::string program_id) {
  return NewFormat(std::move(sink), level, std::move(program_id), FormatPretty);
}

Logger Default() {
  std::lock_guard<std::mutex> lock(g_default_mu);
  // Returns a copy made under the lock, so a later SetDefault does not affect a logger the caller
  // already holds.
  return DefaultSlot();
}

void SetDefault(Logger logger) {
  std::lock_guard<std::mutex> lock(g_default_mu);
  DefaultSlot() = std::move(logger);
}

}  // namespace slogger
