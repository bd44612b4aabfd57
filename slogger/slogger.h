// Structured logging: a front end (Logger) that builds records and the one handler both programs use,
// which writes each record as one text line or one JSON line under a lock.
//
//   auto log = slogger::New(slogger::StderrSink(), slogger::kInfo, "liftwell");
//   log.Info("Lumicore upgrade command invoked", "component", "lumicore-upgrade");
//   log.Warn("Failed to clean up temporary file", "path", path, "error", err);
//
// Values: text, signed and unsigned integers, floats, booleans, durations, time points, groups
// (std::vector<Attr>), values that resolve themselves (LogValuer), errors::Error, and anything else
// (kind "other", never printed). The front end asks Enabled first and stamps the time at the call.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "errors/error.h"

namespace slogger {

using Level = int;
inline constexpr Level kDebug = -4;
inline constexpr Level kInfo = 0;
inline constexpr Level kWarning = 4;
inline constexpr Level kError = 8;

/// "ERROR" (8 and above), "WARNING" (4..7), "INFO" (0..3), "DEBUG" (-4..-1), "TRACE" (below -4).
std::string_view LevelName(Level level);

enum class Kind { kString, kInt64, kUint64, kFloat64, kBool, kDuration, kTime, kGroup, kLogValuer, kOther };

struct Attr;
class Value;

/// A value that is asked for its real value when the record is written.
class LogValuer {
 public:
  virtual ~LogValuer() = default;
  virtual Value LogValue() const = 0;
};

class Value {
 public:
  Value() : kind_(Kind::kOther) {}
  static Value String(std::string s);
  static Value Int64(int64_t v);
  static Value Uint64(uint64_t v);
  static Value Float64(double v);
  static Value Bool(bool v);
  static Value Duration(std::chrono::nanoseconds d);
  static Value Time(std::chrono::system_clock::time_point t);
  static Value Group(std::vector<Attr> attrs);
  static Value Resolver(std::shared_ptr<const LogValuer> v);
  static Value Error(errors::Error e);
  /// Kind "other" without an error: lists, structures, null.
  static Value Other();

  Kind kind() const { return kind_; }
  const std::string& str() const { return str_; }
  int64_t int64() const { return i_; }
  uint64_t uint64() const { return u_; }
  double float64() const { return f_; }
  bool boolean() const { return b_; }
  const std::shared_ptr<const errors::Error>& error() const { return err_; }
  const std::shared_ptr<const LogValuer>& resolver() const { return resolver_; }
  /// This value with self-resolving values replaced by what they resolve to.
  Value Resolve() const;

 private:
  Kind kind_;
  std::string str_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  bool b_ = false;
  std::chrono::nanoseconds d_{0};
  std::chrono::system_clock::time_point t_{};
  std::shared_ptr<const std::vector<Attr>> group_;
  std::shared_ptr<const LogValuer> resolver_;
  std::shared_ptr<const errors::Error> err_;
};

struct Attr {
  std::string key;
  Value value;
};

// Conversion of front-end arguments to values.
inline Value ToValue(const Value& v) { return v; }
inline Value ToValue(std::string_view s) { return Value::String(std::string(s)); }
inline Value ToValue(const std::string& s) { return Value::String(s); }
inline Value ToValue(const char* s) { return Value::String(s); }
inline Value ToValue(bool b) { return Value::Bool(b); }
template <std::signed_integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
Value ToValue(T v) { return Value::Int64(v); }
template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>)
Value ToValue(T v) { return Value::Uint64(v); }
template <std::floating_point T>
Value ToValue(T v) { return Value::Float64(v); }
template <class R, class P>
Value ToValue(std::chrono::duration<R, P> d) {
  return Value::Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}
template <class C, class D>
Value ToValue(std::chrono::time_point<C, D> t) {
  return Value::Time(std::chrono::time_point_cast<std::chrono::system_clock::duration>(
      std::chrono::system_clock::now() + (t - C::now())));
}
inline Value ToValue(const errors::Error& e) { return Value::Error(e); }
inline Value ToValue(const std::vector<Attr>& group) { return Value::Group(group); }
inline Value ToValue(std::shared_ptr<const LogValuer> v) { return Value::Resolver(std::move(v)); }
/// Anything else is kind "other" and is never printed.
template <class T>
Value ToValue(const T&) { return Value::Other(); }

struct Record {
  std::chrono::system_clock::time_point time;
  Level level = kInfo;
  std::string message;
  std::vector<Attr> attrs;
};

/// Where lines go. Write is given one whole line and must write it in one call.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual errors::Status Write(std::string_view line) = 0;
};
/// A sink over a file descriptor (not closed by the sink).
std::shared_ptr<Sink> FdSink(int fd);
/// Standard error.
std::shared_ptr<Sink> StderrSink();

class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(Level level) const = 0;
  virtual errors::Status Handle(const Record& record) const = 0;
  virtual std::shared_ptr<const Handler> WithAttrs(std::vector<Attr> attrs) const = 0;
  virtual std::shared_ptr<const Handler> WithGroup(std::string name) const = 0;
};

enum Format : int { FormatPretty = 0, FormatJSON = 1 };

class Logger {
 public:
  explicit Logger(std::shared_ptr<const Handler> handler) : handler_(std::move(handler)) {}

  template <class... KV>
  void Log(Level level, std::string_view message, KV&&... kv) const {
    if (!handler_->Enabled(level)) return;
    Record r{std::chrono::system_clock::now(), level, std::string(message), {}};
    r.attrs.reserve(sizeof...(kv) / 2);
    AppendAttrs(r.attrs, std::forward<KV>(kv)...);
    (void)handler_->Handle(r);  // logging never fails the caller
  }
  template <class... KV>
  void Debug(std::string_view m, KV&&... kv) const { Log(kDebug, m, std::forward<KV>(kv)...); }
  template <class... KV>
  void Info(std::string_view m, KV&&... kv) const { Log(kInfo, m, std::forward<KV>(kv)...); }
  template <class... KV>
  void Warn(std::string_view m, KV&&... kv) const { Log(kWarning, m, std::forward<KV>(kv)...); }
  template <class... KV>
  void Error(std::string_view m, KV&&... kv) const { Log(kError, m, std::forward<KV>(kv)...); }

  bool Enabled(Level level) const { return handler_->Enabled(level); }

  /// A logger whose lines carry these attributes too.
  template <class... KV>
  Logger With(KV&&... kv) const {
    std::vector<Attr> attrs;
    AppendAttrs(attrs, std::forward<KV>(kv)...);
    return Logger(handler_->WithAttrs(std::move(attrs)));
  }
  Logger WithGroup(std::string name) const { return Logger(handler_->WithGroup(std::move(name))); }
  const std::shared_ptr<const Handler>& handler() const { return handler_; }

 private:
  static void AppendAttrs(std::vector<Attr>&) {}
  template <class... Rest>
  static void AppendAttrs(std::vector<Attr>& out, Attr a, Rest&&... rest) {
    out.push_back(std::move(a));
    AppendAttrs(out, std::forward<Rest>(rest)...);
  }
  template <class V, class... Rest>
  static void AppendAttrs(std::vector<Attr>& out, std::string_view key, V&& v, Rest&&... rest) {
    out.push_back(Attr{std::string(key), ToValue(std::forward<V>(v))});
    AppendAttrs(out, std::forward<Rest>(rest)...);
  }

  std::shared_ptr<const Handler> handler_;
};

/// A logger over a new handler in the text format.
Logger New(std::shared_ptr<Sink> sink, Level level, std::string program_id);
/// A logger over a new handler in the given format (anything but FormatJSON is the text line).
Logger NewFormat(std::shared_ptr<Sink> sink, Level level, std::string program_id, Format format);

/// The process-wide default logger (liftwell installs it once before any command runs). Until then
/// it writes INFO and above to standard error.
Logger Default();
void SetDefault(Logger logger);

}  // namespace slogger
