// The log handler on arbitrary messages, keys and attribute values, in both formats.
//
// Input: the message, then key/value fields, all separated by NUL bytes. A value's first byte picks its
// kind (text, integers, float, boolean, duration, time, error, a group holding the pairs after it);
// numbers are written in decimal after it ("1e21", "nan" and "-inf" for floats). Properties: every record is exactly one line in either format; a JSON line parses
// back, and its message and text values read back as written (line breaks folded to "|||").
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "fuzz/check.h"
#include "fuzz/input.h"
#include "slogger/handler.h"
#include "slogger/slogger.h"
#include "slogger/string_sink.h"

namespace {

int64_t signedOf(std::string_view s) { return std::strtoll(std::string(s).c_str(), nullptr, 10); }
uint64_t unsignedOf(std::string_view s) { return std::strtoull(std::string(s).c_str(), nullptr, 10); }

int kindOf(std::string_view field) { return field.empty() ? 0 : static_cast<unsigned char>(field[0]) % 9; }

slogger::Value valueOf(std::string_view field, std::vector<slogger::Attr> rest) {
  std::string_view body = field.empty() ? field : field.substr(1);
  switch (kindOf(field)) {
    case 1: return slogger::Value::Int64(signedOf(body));
    case 2: return slogger::Value::Uint64(unsignedOf(body));
    case 3: return slogger::Value::Float64(std::strtod(std::string(body).c_str(), nullptr));
    case 4: return slogger::Value::Bool(body == "true");
    case 5: return slogger::Value::Duration(std::chrono::nanoseconds(signedOf(body)));
    case 6:
      // Within the ±292 years around the epoch that the clock's nanoseconds can count.
      return slogger::Value::Time(std::chrono::system_clock::time_point(
          std::chrono::seconds(signedOf(body) % 9'000'000'000LL)));
    case 7: return slogger::Value::Error(errors::New(std::string(body)));
    case 8: return slogger::Value::Group(std::move(rest));
    default: return slogger::Value::String(std::string(body));
  }
}

// The attributes from pair `i` on; a group holds every pair after it.
std::vector<slogger::Attr> attrsFrom(const std::vector<std::pair<std::string, std::string>>& pairs, size_t i) {
  std::vector<slogger::Attr> out;
  for (; i < pairs.size(); ++i) {
    if (kindOf(pairs[i].second) == 8) {
      out.push_back({pairs[i].first, valueOf(pairs[i].second, attrsFrom(pairs, i + 1))});
      break;
    }
    out.push_back({pairs[i].first, valueOf(pairs[i].second, {})});
  }
  return out;
}

using slogger::StringSink;

bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len = 0;
    if (base::DecodeRune(s, i, &len) < 0) return false;
    i += len;
  }
  return true;
}

// A key as the JSON line spells it: each byte that is not valid UTF-8 becomes U+FFFD, so two different keys
// can land on the same name.
std::string asWritten(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t len = 0;
    if (base::DecodeRune(s, i, &len) < 0) {
      out += "\xEF\xBF\xBD";
      i += 1;
      continue;
    }
    out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

void checkOneLine(const std::string& out, int writes) {
  FUZZ_CHECK(writes == 1, "a record was not written in one call");
  FUZZ_CHECK(!out.empty() && out.back() == '\n', "a line does not end with a line feed");
  FUZZ_CHECK(out.find_first_of("\r\n") == out.size() - 1, "a record spans more than one line");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto f = fuzz::splitFields(fuzz::asText(data, size), '\0');
  if (f.empty()) return 0;
  std::string message = f[0];
  // Key/value pairs; a group takes every pair after it.
  std::vector<std::pair<std::string, std::string>> pairs;
  for (size_t i = 1; i + 1 < f.size(); i += 2) pairs.emplace_back(f[i], f[i + 1]);
  std::vector<slogger::Attr> attrs = attrsFrom(pairs, 0);
  slogger::Record record{std::chrono::system_clock::time_point(std::chrono::seconds(1767225600)), slogger::kWarning,
                         message, attrs};

  {
    auto sink = std::make_shared<StringSink>();
    auto log = slogger::NewFormat(sink, slogger::kDebug, "liftwell", slogger::FormatPretty);
    FUZZ_CHECK(log.handler()->Handle(record).has_value(), "the text line failed");
    checkOneLine(sink->out, sink->writes);
  }

  auto sink = std::make_shared<StringSink>();
  auto log = slogger::NewFormat(sink, slogger::kDebug, "sentrel", slogger::FormatJSON);
  if (!log.handler()->Handle(record)) {
    FUZZ_CHECK(sink->writes == 0, "a failed JSON record wrote something");
    return 0;
  }
  checkOneLine(sink->out, sink->writes);
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(sink->out);
  } catch (const nlohmann::json::exception& e) {
    std::fprintf(stderr, "%s\n%s\n", e.what(), sink->out.c_str());
    FUZZ_CHECK(false, "a JSON line does not parse");
  }
  FUZZ_CHECK(doc.is_object() && doc["level"] == "WARNING" && doc["service"] == "sentrel", "JSON line lost its fields");
  if (validUTF8(message)) FUZZ_CHECK(doc["message"] == slogger::stripNewlines(message), "the message did not read back");

  // Text values of keys that occur once at the top level, as written, read back folded.
  std::map<std::string, int> seen;
  for (const auto& a : attrs) seen[asWritten(a.key)]++;
  if (attrs.empty() || !doc.contains("properties")) return 0;
  const auto& props = doc["properties"];
  for (const auto& a : attrs) {
    if (a.value.kind() != slogger::Kind::kString || seen[asWritten(a.key)] != 1 || !validUTF8(a.key) || !validUTF8(a.value.str()))
      continue;
    if (a.key.empty()) continue;  // empty keys may be dropped or merged by the handler's rules
    FUZZ_CHECK(props.contains(a.key), "a text attribute is missing from the JSON line");
    FUZZ_CHECK(props[a.key] == slogger::stripNewlines(a.value.str()), "a text attribute did not read back");
  }
  return 0;
}
