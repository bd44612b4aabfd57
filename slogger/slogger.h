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

#include <array>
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

namespace detail {
template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};
template <class T>
struct IsTimePoint : std::false_type {};
template <class C, class D>
struct IsTimePoint<std::chrono::time_point<C, D>> : std::true_type {};
}  // namespace detail

/// Conversion of a front-end argument to a value of the matching kind; anything unknown (lists,
/// structures, null) is kind "other" and is never printed.
template <class T>
Value ToValue(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, Value>) {
    return v;
  } else if constexpr (std::is_same_v<U, bool>) {
    return Value::Bool(v);
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return Value::String(std::string(std::string_view(v)));
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    return Value::Int64(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<U>) {
    return Value::Uint64(static_cast<uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<U>) {
    return Value::Float64(static_cast<double>(v));
  } else if constexpr (detail::IsDuration<U>::value) {
    return Value::Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(v));
  } else if constexpr (detail::IsTimePoint<U>::value) {
    using Clock = typename U::clock;
    if constexpr (std::is_same_v<Clock, std::chrono::system_clock>) {
      return Value::Time(std::chrono::time_point_cast<std::chrono::system_clock::duration>(v));
    } else {
      return Value::Time(std::chrono::system_clock::now() +
                         std::chrono::duration_cast<std::chrono::system_clock::duration>(v - Clock::now()));
    }
  } else if constexpr (std::is_same_v<U, errors::Error>) {
    return Value::Error(v);
  } else if constexpr (std::is_same_v<U, std::vector<Attr>>) {
    return Value::Group(v);
  } else if constexpr (std::is_convertible_v<const U&, std::shared_ptr<const LogValuer>>) {
    return Value::Resolver(v);
  } else {
    return Value::Other();
  }
}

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

/// An attribute whose value is text, as the text fast path takes it (nothing copied).
struct TextAttr {
  std::string_view key;
  std::string_view value;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(Level level) const = 0;
  virtual errors::Status Handle(const Record& record) const = 0;
  /// A record whose attributes are all text. The line is the one Handle writes for the same record;
  /// a handler may write it without building the record (the default builds it).
  virtual errors::Status HandleText(std::chrono::system_clock::time_point time, Level level, std::string_view message,
                                    const TextAttr* attrs, size_t count) const;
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
    if constexpr (sizeof...(kv) % 2 == 0 && (std::is_convertible_v<const std::remove_cvref_t<KV>&, std::string_view> && ...)) {
      // Text only (the common case, e.g. a line per request): no record, no copies.
      const std::array<std::string_view, sizeof...(kv)> flat{std::string_view(kv)...};
      std::array<TextAttr, sizeof...(kv) / 2> attrs;
      for (size_t i = 0; i < attrs.size(); ++i) attrs[i] = TextAttr{flat[2 * i], flat[2 * i + 1]};
      (void)handler_->HandleText(std::chrono::system_clock::now(), level, message, attrs.data(), attrs.size());
      return;
    }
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
    out.push_back(Attr{std::string(key), ToValue(v)});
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
