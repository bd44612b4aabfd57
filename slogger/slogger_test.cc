/*
 * Pins the exact bytes that a log record turns into, newline included. Most tests build a logger
 * over an in-memory sink and pass a record with a fixed time straight to its handler, so that the
 * expected lines can be literals. Tests of the front end get the current time in their line, so
 * they compare only what follows the timestamp or check that it falls between two clock readings.
 * The last test swaps the memory sink for a pipe, because it asks whether lines from several
 * threads stay whole on a real descriptor.
 */
#include "slogger/slogger.h"

#include <gtest/gtest.h>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "slogger/handler.h"
#include "slogger/string_sink.h"

namespace slogger {
namespace {

using namespace std::chrono;


// 2025-03-04T05:06:07.0809 UTC
const system_clock::time_point kTime = sys_days{year{2025} / 3 / 4} + hours(5) + minutes(6) + seconds(7) +
                                       microseconds(80900);

// Renders one record and returns everything the sink received. Each call has its own sink, so the
// result never holds lines of an earlier call. `derive` may add attributes or groups to the logger
// before the record is handled; null leaves the logger plain. A failed Handle marks the test as
// failed but does not stop it, and the caller still gets whatever was written.
std::string Line(Format f, Level level, std::string msg, std::vector<Attr> attrs,
                 const std::function<Logger(Logger)>& derive = nullptr) {
  auto sink = std::make_shared<StringSink>();
  // The threshold lies below debug, so a low level passed by a test is not what decides the
  // outcome.
  Logger log = NewFormat(sink, kDebug - 10, "liftwell", f);
  if (derive) log = derive(log);
  // Going to the handler directly lets the record carry kTime; Info and its siblings would stamp
  // the current time.
  EXPECT_TRUE(log.handler()->Handle(Record{kTime, level, std::move(msg), std::move(attrs)}));
  return sink->out;
}

TEST(SloggerTest, DocumentedExampleInBothFormats) {
  std::vector<Attr> attrs{{"component", Value::String("lumicore-upgrade")}};
  EXPECT_EQ(Line(FormatPretty, kInfo, "Lumicore upgrade command invoked", attrs),
            "2025-03-04T05:06:07.080900Z [liftwell] INFO Lumicore upgrade command invoked "
            "[component: lumicore-upgrade]\n");
  // Keys come out in alphabetical order, at the top level and inside "properties", whatever order
  // the attributes were given in.
  EXPECT_EQ(Line(FormatJSON, kInfo, "Lumicore upgrade command invoked", attrs),
            R"({"level":"INFO","message":"Lumicore upgrade command invoked","properties":{"component":)"
            R"("lumicore-upgrade"},"service":"liftwell","time":"2025-03-04T05:06:07.080900Z"})"
            "\n");
  // A format value that is neither of the two falls back to the pretty line, and an empty
  // attribute list leaves no brackets behind.
  EXPECT_EQ(Line(static_cast<Format>(7), kInfo, "m", {}), "2025-03-04T05:06:07.080900Z [liftwell] INFO m\n");
}

TEST(SloggerTest, NewlineFolding) {
  // A "\r\n" pair counts as one line break and gives one "|||", just as a lone "\n" or "\r" does.
  EXPECT_EQ(stripNewlines("one\r\ntwo\nthree\rfour"), "one|||two|||three|||four");
  // In the reverse order the two characters are no pair: "\n" gives three bars and "\r" another
  // three, so six in all.
  EXPECT_EQ(stripNewlines("a\n\rb"), "a||||||b");
  EXPECT_EQ(stripNewlines("plain"), "plain");
  std::vector<Attr> attrs{{"key\nx", Value::String("v\nw")}};
  // Pretty output folds keys too, since a line break left in a key would split the record over two
  // lines.
  EXPECT_EQ(Line(FormatPretty, kInfo, "a\r\nb", attrs),
            "2025-03-04T05:06:07.080900Z [liftwell] INFO a|||b [key|||x: v|||w]\n");
  // JSON folds values and the message, never keys (they are escaped instead).
  EXPECT_EQ(Line(FormatJSON, kInfo, "a\nb", attrs),
            R"({"level":"INFO","message":"a|||b","properties":{"key\nx":"v|||w"},"service":"liftwell",)"
            R"("time":"2025-03-04T05:06:07.080900Z"})"
            "\n");
}

// A value that is computed on request. The handler has to call LogValue and render its result, so
// the attribute shows as 42.
struct Resolves : LogValuer {
  Value LogValue() const override { return Value::Int64(42); }
};

// The text fast path (records whose attributes are all text) writes, in one write, exactly the line
// the general path writes, in every format and with derived attributes and groups.
TEST(SloggerTest, TextFastPathWritesTheSameLine) {
  // Attributes are held as plain string pairs so that one case can feed both attribute types, Attr
  // for the general path and TextAttr for the fast one.
  struct Case {
    Format format;
    std::string message;
    std::vector<std::pair<std::string, std::string>> attrs;
    std::function<Logger(Logger)> derive;
  };
  // The third case gathers the awkward input: all the line-break forms, a key and value that are
  // both empty, and a value that is nothing but "\r".
  const std::vector<Case> cases = {
      {FormatPretty, "request", {{"method", "GET"}, {"path", "/small?q=1"}}, nullptr},
      {FormatPretty, "no attributes", {}, nullptr},
      {FormatPretty, "a\r\nb\nc\rd\n\re", {{"k\n", "v\r\n"}, {"", ""}, {"x", "\r"}}, nullptr},
      {FormatPretty, "derived", {{"method", "GET"}}, [](Logger l) { return l.With("component", "gate"); }},
      {FormatPretty, "grouped", {{"method", "GET"}}, [](Logger l) { return l.WithGroup("g"); }},
      {FormatJSON, "request", {{"path", "/a\nb"}, {"method", "PUT"}}, nullptr},
      {FormatJSON, "no attributes", {}, nullptr},
  };
  for (const auto& c : cases) {
    std::vector<Attr> attrs;
    std::vector<TextAttr> text;
    for (const auto& [k, v] : c.attrs) {
      attrs.push_back(Attr{k, Value::String(v)});
      text.push_back(TextAttr{k, v});
    }
    auto sink = std::make_shared<StringSink>();
    Logger log = NewFormat(sink, kDebug - 10, "liftwell", c.format);
    if (c.derive) log = c.derive(log);
    // With no attributes the size is 0 and data() may be null, so the fast path must cope with
    // that pair.
    ASSERT_TRUE(log.handler()->HandleText(kTime, kWarning, c.message, text.data(), text.size()));
    // The expected text comes from the general path with the same time, level and derivation. This
    // proves only that the two paths agree; the literal lines in the other tests pin what they
    // agree on.
    EXPECT_EQ(sink->out, Line(c.format, kWarning, c.message, attrs, c.derive)) << c.message;
    EXPECT_EQ(sink->writes, 1);
  }
  // The front end takes the text path for text values, and stamps the line as usual.
  auto sink = std::make_shared<StringSink>();
  Logger log = New(sink, kInfo, "sentrel");
  const std::string method = "GET";
  log.Info("request", "method", method, "path", std::string_view("/x"));
  // Only the end of the line is compared, because the front end puts the current time in front of
  // it.
  EXPECT_TRUE(sink->out.ends_with(" [sentrel] INFO request [method: GET, path: /x]\n")) << sink->out;
  EXPECT_EQ(sink->writes, 1);
}

TEST(SloggerTest, KindsRenderedOrOmitted) {
  // Durations, times, groups and lists are dropped together with their keys, while an empty string
  // is kept and shows as "s: ". The unsigned value is the largest 64-bit one: passed through a
  // signed integer it would print as -1, and through a double it would lose digits.
  std::vector<Attr> attrs{
      {"s", Value::String("")},
      {"i", ToValue(-3)},
      {"u", ToValue(uint64_t{18446744073709551615u})},
      {"b", ToValue(true)},
      {"d", ToValue(seconds(3))},
      {"t", ToValue(kTime)},
      {"g", ToValue(std::vector<Attr>{{"x", Value::String("y")}})},
      {"list", ToValue(std::vector<std::string>{"a"})},
      {"err", ToValue(errors::New("open /x: permission denied"))},
      {"r", Value::Resolver(std::make_shared<Resolves>())},
  };
  EXPECT_EQ(Line(FormatPretty, kInfo, "m", attrs),
            "2025-03-04T05:06:07.080900Z [liftwell] INFO m [s: , i: -3, u: 18446744073709551615, b: true, "
            "err: open /x: permission denied, r: 42]\n");
  EXPECT_EQ(Line(FormatJSON, kInfo, "m", attrs),
            R"({"level":"INFO","message":"m","properties":{"b":true,"err":"open /x: permission denied",)"
            R"("i":-3,"r":42,"s":"","u":18446744073709551615},"service":"liftwell",)"
            R"("time":"2025-03-04T05:06:07.080900Z"})"
            "\n");
  // Only omitted kinds: no block, no "properties".
  std::vector<Attr> omitted{{"d", ToValue(seconds(1))}, {"g", ToValue(std::vector<Attr>{})}};
  EXPECT_EQ(Line(FormatPretty, kInfo, "m", omitted), "2025-03-04T05:06:07.080900Z [liftwell] INFO m\n");
  EXPECT_EQ(Line(FormatJSON, kInfo, "m", omitted),
            R"({"level":"INFO","message":"m","service":"liftwell","time":"2025-03-04T05:06:07.080900Z"})"
            "\n");
}

TEST(SloggerTest, FloatTexts) {
  // Both forms use the shortest digits that read back as the same double, hence
  // 0.30000000000000004 for 0.1 + 0.2, and both keep the sign of negative zero. They differ in
  // when they turn to an exponent. Pretty writes 123456 in full but 1000000 as 1e+06, and pads the
  // exponent to two digits. JSON writes 1e20 and 0.00001 in full, turns to an exponent for 1e21
  // and 1e-7, and does not pad.
  struct Case {
    double v;
    const char* text;
    const char* json;
  } cases[] = {
      {1000000, "1e+06", "1000000"},      {0.00001, "1e-05", "0.00001"},  {123456, "123456", "123456"},
      {0.5, "0.5", "0.5"},                {0.0001, "0.0001", "0.0001"},   {1234567, "1.234567e+06", "1234567"},
      {-2.5e-7, "-2.5e-07", "-2.5e-7"},   {1e21, "1e+21", "1e+21"},       {1e20, "1e+20", "100000000000000000000"},
      {0, "0", "0"},                      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
      {-0.0, "-0", "-0"},                 {1e-7, "1e-07", "1e-7"},
  };
  for (const auto& c : cases) {
    std::vector<Attr> a{{"f", Value::Float64(c.v)}};
    EXPECT_EQ(Line(FormatPretty, kInfo, "m", a), std::string("2025-03-04T05:06:07.080900Z [liftwell] INFO m [f: ") +
                                                     c.text + "]\n");
    std::string json = Line(FormatJSON, kInfo, "m", a);
    // The closing brace belongs to the searched text, so a number with extra digits cannot pass as
    // a longer match.
    EXPECT_NE(json.find(std::string("\"properties\":{\"f\":") + c.json + "}"), std::string::npos) << json;
  }
  std::vector<Attr> special{{"a", Value::Float64(NAN)}, {"b", Value::Float64(INFINITY)}, {"c", Value::Float64(-INFINITY)}};
  EXPECT_EQ(Line(FormatPretty, kInfo, "m", special),
            "2025-03-04T05:06:07.080900Z [liftwell] INFO m [a: NaN, b: +Inf, c: -Inf]\n");
}

TEST(SloggerTest, NonFiniteFloatFailsJSONAndWritesNothing) {
  auto sink = std::make_shared<StringSink>();
  Logger log = NewFormat(sink, kInfo, "sentrel", FormatJSON);
  // JSON has no number for NaN, so the handler reports an error where the pretty format prints a
  // word.
  auto st = log.handler()->Handle(Record{kTime, kInfo, "m", {{"f", Value::Float64(NAN)}}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "json: unsupported value: NaN");
  // Nothing may reach the sink before the whole record has been rendered, or a failure would leave
  // a broken line in the log.
  EXPECT_EQ(sink->writes, 0);
}

TEST(SloggerTest, GroupsPrefixEveryKey) {
  // "early" is added before the groups are opened and still gets their prefix: groups apply to all
  // keys of the logger, joined with dots in the order of the calls.
  auto derive = [](Logger l) { return l.With("early", "x").WithGroup("req").WithGroup("b"); };
  std::vector<Attr> attrs{{"id", Value::Int64(7)}, {"id", Value::Int64(8)}};
  EXPECT_EQ(Line(FormatPretty, kInfo, "m", attrs, derive),
            "2025-03-04T05:06:07.080900Z [liftwell] INFO m [req.b.early: x, req.b.id: 7, req.b.id: 8]\n");
  // An object holds one value per key, so of the two "id" attributes JSON keeps the last, 8, while
  // the pretty line shows both.
  EXPECT_EQ(Line(FormatJSON, kInfo, "m", attrs, derive),
            R"({"level":"INFO","message":"m","properties":{"req.b.early":"x","req.b.id":8},"service":"liftwell",)"
            R"("time":"2025-03-04T05:06:07.080900Z"})"
            "\n");
  // An empty group name is not special.
  EXPECT_EQ(Line(FormatPretty, kInfo, "m", attrs, [](Logger l) { return l.WithGroup(""); }),
            "2025-03-04T05:06:07.080900Z [liftwell] INFO m [.id: 7, .id: 8]\n");
}

TEST(SloggerTest, DerivedHandlersDoNotShareLists) {
  auto sink = std::make_shared<StringSink>();
  Logger base = New(sink, kInfo, "liftwell").With("a", 1);
  Logger x = base.With("x", 1);
  Logger y = base.With("y", 2);
  // Both loggers are derived before either one logs. If With appended to a list shared with
  // `base`, the lines would read "[a: 1, x: 1, y: 2]" and neither search below would match.
  x.Info("m");
  y.Info("m");
  EXPECT_NE(sink->out.find("[a: 1, x: 1]"), std::string::npos);
  EXPECT_NE(sink->out.find("[a: 1, y: 2]"), std::string::npos);
}

TEST(SloggerTest, LevelNamesAndEnabled) {
  // A level between two named ones takes the name of the lower: -2 is still DEBUG and 6 still
  // WARNING. Below -4 it is TRACE, and from 8 up ERROR.
  std::pair<Level, const char*> names[] = {{-8, "TRACE"}, {-5, "TRACE"}, {-4, "DEBUG"}, {-2, "DEBUG"}, {0, "INFO"},
                                           {2, "INFO"},   {4, "WARNING"}, {6, "WARNING"}, {8, "ERROR"}, {12, "ERROR"}};
  for (auto [l, n] : names) EXPECT_EQ(LevelName(l), n) << l;
  auto sink = std::make_shared<StringSink>();
  Logger log = New(sink, kInfo, "liftwell");
  EXPECT_FALSE(log.Enabled(kDebug));
  // The threshold itself is enabled; only levels below it are cut off.
  EXPECT_TRUE(log.Enabled(kInfo));
  EXPECT_TRUE(log.Enabled(kError));
  log.Debug("hidden");
  EXPECT_EQ(sink->writes, 0);
}

TEST(SloggerTest, TimestampTruncatesToMicroseconds) {
  // 999999900 ns is 999999.9 microseconds. Rounding up would carry through every field into the
  // next year; cutting off keeps .999999.
  auto t = sys_days{year{2024} / 12 / 31} + hours(23) + minutes(59) + seconds(59) + nanoseconds(999999900);
  EXPECT_EQ(formatTimestamp(t), "2024-12-31T23:59:59.999999Z");
  EXPECT_EQ(formatTimestamp(system_clock::time_point{}), "1970-01-01T00:00:00.000000Z");
}

TEST(SloggerTest, FrontEndStampsTimeAtTheCall) {
  auto sink = std::make_shared<StringSink>();
  Logger log = New(sink, kInfo, "sentrel");
  auto before = formatTimestamp(system_clock::now());
  log.Info("started", "listen-port", 8080, "ok", true);
  auto after = formatTimestamp(system_clock::now());
  std::string stamp = sink->out.substr(0, before.size());
  // Timestamps have a fixed width with the largest unit first, so comparing them as strings
  // compares the times. Equality is allowed because all three calls may fall within one
  // microsecond.
  EXPECT_LE(before, stamp);
  EXPECT_GE(after, stamp);
  EXPECT_EQ(sink->out.substr(stamp.size()), " [sentrel] INFO started [listen-port: 8080, ok: true]\n");
}

TEST(SloggerTest, ConcurrentWritersNeverInterleaveLines) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Logger log = New(FdSink(fds[1]), kInfo, "sentrel");
  constexpr int kThreads = 4, kLines = 500;
  std::string collected;
  // The reader has to run alongside the writers. They produce about 6 MB, far more than a pipe
  // buffers, so without it they would block and the joins below would never return.
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) collected.append(buf, static_cast<size_t>(n));
  });
  std::vector<std::thread> writers;
  // On Linux a pipe write of up to 4096 bytes is atomic, and these lines of a little over 3000
  // stay under that. A payload past the limit would lose this guarantee.
  const std::string payload(3000, 'p');  // long lines make torn writes visible
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) log.Info("line", "thread", t, "payload", payload);
    });
  }
  for (auto& w : writers) w.join();
  // The reader stops only at end of file, which a pipe reports once its write end is closed. The
  // close must therefore come after the writers are joined and before the reader is.
  close(fds[1]);
  reader.join();
  close(fds[0]);
  std::istringstream in(collected);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    ASSERT_NE(line.find("] INFO line [thread: "), std::string::npos);
    // On a fragment shorter than payload and bracket the unsigned offset wraps around and substr
    // throws, which fails the test as well.
    ASSERT_EQ(line.substr(line.size() - payload.size() - 1), payload + "]");
  }
  // 4 threads with 500 lines each make 2000; a lost or split line changes the count.
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace slogger
