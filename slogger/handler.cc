/*
 * Turns log records into single lines and hands each one to a sink under a mutex. Handle builds
 * the whole line through FormatLine, which picks formatJSON or formatPretty, and takes the lock
 * only for the write. HandleText assembles the text line directly when the handler carries no
 * attributes or groups; otherwise it goes through the base class, which ends in Handle. Handlers
 * derived with WithAttrs or WithGroup keep the parent's sink and mutex, so their lines never
 * interleave with the parent's.
 */
#include "slogger/handler.h"

#include <cstring>
#include <map>

#include "base/json_writer.h"

namespace slogger {

forgewellHandler::forgewellHandler(std::shared_ptr<Sink> sink, std::shared_ptr<std::mutex> mu, Level level,
                                   Format format, std::string program_id, std::vector<Attr> attrs,
                                   std::vector<std::string> groups)
    : sink_(std::move(sink)),
      mu_(std::move(mu)),
      level_(level),
      format_(format),
      programID_(std::move(program_id)),
      attrs_(std::move(attrs)),
      groups_(std::move(groups)) {}

std::shared_ptr<const Handler> forgewellHandler::WithAttrs(std::vector<Attr> attrs) const {
  std::vector<Attr> all = attrs_;  // a fresh copy: derived handlers never share list storage
  all.insert(all.end(), std::make_move_iterator(attrs.begin()), std::make_move_iterator(attrs.end()));
  return std::make_shared<forgewellHandler>(sink_, mu_, level_, format_, programID_, std::move(all), groups_);
}

std::shared_ptr<const Handler> forgewellHandler::WithGroup(std::string name) const {
  std::vector<std::string> groups = groups_;
  groups.push_back(std::move(name));
  return std::make_shared<forgewellHandler>(sink_, mu_, level_, format_, programID_, attrs_, std::move(groups));
}

std::string stripNewlines(std::string_view text) {
  if (text.find_first_of("\r\n") == std::string_view::npos) return std::string(text);
  std::string out;
  // A lone CR or LF grows by two bytes when folded, so the spare 8 cover four of them before the
  // string has to grow.
  out.reserve(text.size() + 8);
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // A CR LF pair counts as one break, so "a\r\nb" gives "a|||b", while "a\n\rb" holds two breaks
    // and gives "a||||||b".
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      out += "|||";
      ++i;
    } else if (c == '\n' || c == '\r') {
      out += "|||";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string formatTimestamp(std::chrono::system_clock::time_point t) {
  char buf[27];
  formatTimestampTo(t, buf);
  return std::string(buf, sizeof buf);
}

void formatTimestampTo(std::chrono::system_clock::time_point t, char (&out)[27]) {
  using namespace std::chrono;
  // Floor rounds towards the past, also before 1970: one nanosecond before the epoch becomes
  // 23:59:59.999999 of the previous day. With the day floored too, `us - day` is never negative,
  // which the digit arithmetic in `put` relies on.
  auto us = floor<microseconds>(t);  // later digits are dropped, never rounded
  auto day = floor<days>(us);
  year_month_day ymd{day};
  hh_mm_ss<microseconds> hms{us - day};
  // The template supplies the separators and the final Z. It has 28 bytes because the literal ends
  // in a NUL, which the copy into the 27-byte `out` leaves behind.
  char buf[28] = "0000-00-00T00:00:00.000000Z";
  auto put = [&](int pos, int width, long long v) {
    // Fills the field from its last digit backwards, which pads with zeros: 80900 microseconds at
    // width 6 becomes "080900".
    for (int i = pos + width - 1; i >= pos; --i, v /= 10) buf[i] = static_cast<char>('0' + v % 10);
  };
  put(0, 4, static_cast<int>(ymd.year()));
  put(5, 2, static_cast<unsigned>(ymd.month()));
  put(8, 2, static_cast<unsigned>(ymd.day()));
  put(11, 2, hms.hours().count());
  put(14, 2, hms.minutes().count());
  put(17, 2, hms.seconds().count());
  put(20, 6, hms.subseconds().count());
  std::memcpy(out, buf, sizeof out);
}

// Joins the open groups with a dot after each, so groups "a" and "b" turn key "k" into "a.b.k".
// The prefix is worked out when a line is formatted and goes on every attribute, including those
// added before the group was opened.
std::string forgewellHandler::groupPrefix() const {
  std::string prefix;
  for (const auto& g : groups_) {
    prefix += g;
    prefix.push_back('.');
  }
  return prefix;
}

namespace {

// Appends the text form of a value; false when the value's kind is not written at all.
bool AppendTextValue(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::kString: out += v.str(); return true;
    case Kind::kInt64: out += std::to_string(v.int64()); return true;
    case Kind::kUint64: out += std::to_string(v.uint64()); return true;
    case Kind::kFloat64: base::AppendTextFloat(out, v.float64()); return true;
    case Kind::kBool: out += v.boolean() ? "true" : "false"; return true;
    case Kind::kOther:
      if (v.error()) {
        out += v.error()->message();
        return true;
      }
      return false;
    default: return false;  // durations, times, groups
  }
}

// Appends the JSON form of a value; false when omitted, an error when it has no JSON form.
errors::Result<bool> AppendJSONValue(std::string& out, const Value& v) {
  switch (v.kind()) {
    // Folded before quoting, so a reader of the JSON gets "|||" back, as in the text line, and not
    // an escaped line break.
    case Kind::kString: base::AppendJSONString(out, stripNewlines(v.str())); return true;
    case Kind::kInt64: out += std::to_string(v.int64()); return true;
    case Kind::kUint64: out += std::to_string(v.uint64()); return true;
    // A float the writer rejects fails the whole record instead of being left out.
    case Kind::kFloat64: RETURN_IF_ERROR(base::AppendJSONFloat(out, v.float64())); return true;
    case Kind::kBool: out += v.boolean() ? "true" : "false"; return true;
    case Kind::kOther:
      if (v.error()) {
        base::AppendJSONString(out, stripNewlines(v.error()->message()));
        return true;
      }
      return false;
    default: return false;
  }
}

}  // namespace

std::string forgewellHandler::formatPretty(const Record& r) const {
  const std::string prefix = groupPrefix();
  std::string block;
  bool any = false;
  auto add = [&](const Attr& a) {
    Value resolved;
    // Both branches are lvalues, so an ordinary value is used in place without a copy. `resolved`
    // is declared outside the expression because `v` may refer to it.
    const Value& v = a.value.kind() == Kind::kLogValuer ? (resolved = a.value.Resolve()) : a.value;
    // Separator and key are written before it is known whether the value has a text form; if it
    // has none, the block is cut back to this mark. `any` then stays as it was, so a duration
    // followed by k=v still gives " [k: v]".
    size_t mark = block.size();
    block += any ? ", " : " [";
    block += prefix;
    block += a.key;
    block += ": ";
    if (AppendTextValue(block, v)) {
      any = true;
    } else {
      block.resize(mark);
    }
  };
  for (const auto& a : attrs_) add(a);
  for (const auto& a : r.attrs) add(a);
  if (any) block.push_back(']');

  std::string line;
  line.reserve(64 + r.message.size() + block.size());
  line += formatTimestamp(r.time);
  line += " [";
  line += programID_;
  line += "] ";
  line += LevelName(r.level);
  line.push_back(' ');
  line += stripNewlines(r.message);
  // Folds the finished block in one go, which covers breaks in group names and keys as well as in
  // values.
  line += stripNewlines(block);
  line.push_back('\n');
  return line;
}

errors::Result<std::string> forgewellHandler::formatJSON(const Record& r) const {
  const std::string prefix = groupPrefix();
  // Flattened key -> rendered JSON value; later attributes replace earlier ones; keys in byte order.
  std::map<std::string, std::string> props;
  auto add = [&](const Attr& a) -> errors::Status {
    std::string rendered;
    Value resolved;
    const Value& v = a.value.kind() == Kind::kLogValuer ? (resolved = a.value.Resolve()) : a.value;
    bool kept = TRY(AppendJSONValue(rendered, v));
    // A value without a JSON form leaves the map alone, so an earlier value under the same key
    // stays.
    if (kept) props[prefix + a.key] = std::move(rendered);
    return {};
  };
  // The handler's own attributes go first, so a record's attribute with the same flattened key
  // wins.
  for (const auto& a : attrs_) RETURN_IF_ERROR(add(a));
  for (const auto& a : r.attrs) RETURN_IF_ERROR(add(a));

  std::string line;
  line += "{\"level\":";
  base::AppendJSONString(line, LevelName(r.level));
  line += ",\"message\":";
  base::AppendJSONString(line, stripNewlines(r.message));
  if (!props.empty()) {
    line += ",\"properties\":{";
    bool first = true;
    for (const auto& [k, v] : props) {
      if (!first) line.push_back(',');
      first = false;
      base::AppendJSONString(line, k);
      line.push_back(':');
      // Already rendered as JSON by AppendJSONValue; quoting it again would turn numbers into
      // strings.
      line += v;
    }
    line.push_back('}');
  }
  line += ",\"service\":";
  base::AppendJSONString(line, programID_);
  line += ",\"time\":";
  base::AppendJSONString(line, formatTimestamp(r.time));
  line += "}\n";
  return line;
}

errors::Result<std::string> forgewellHandler::FormatLine(const Record& record) const {
  if (format_ == FormatJSON) return formatJSON(record);
  return formatPretty(record);
}

namespace {

// Appends `text` as stripNewlines would return it.
void appendStripped(std::string& out, std::string_view text) {
  // Copies up to the next break, adds the marker and drops the break from the view, without a
  // temporary string. For "a\r\nb" the cut is at 1, moves on by 2, and "b" is left for the last
  // round.
  for (;;) {
    size_t cut = text.find_first_of("\r\n");
    if (cut == std::string_view::npos) {
      out.append(text);
      return;
    }
    out.append(text.substr(0, cut));
    out.append("|||");
    cut += text[cut] == '\r' && cut + 1 < text.size() && text[cut + 1] == '\n' ? 2 : 1;
    text.remove_prefix(cut);
  }
}

}  // namespace

errors::Status forgewellHandler::HandleText(std::chrono::system_clock::time_point time, Level level,
                                            std::string_view message, const TextAttr* attrs, size_t count) const {
  // The JSON form and handlers with attributes or groups of their own take the general path.
  if (format_ == FormatJSON || !attrs_.empty() || !groups_.empty()) return Handler::HandleText(time, level, message, attrs, count);
  // The text line, built in a buffer this thread keeps: after the first lines, writing one costs
  // no allocation.
  thread_local std::string line;
  line.clear();
  char stamp[27];
  formatTimestampTo(time, stamp);
  line.append(stamp, sizeof stamp);
  line.append(" [").append(programID_).append("] ").append(LevelName(level)).push_back(' ');
  appendStripped(line, message);
  for (size_t i = 0; i < count; ++i) {
    line.append(i == 0 ? " [" : ", ");
    // Folding piece by piece matches formatPretty, which folds the block whole, because fixed text
    // follows each piece: a CR ending one can never pair with an LF starting the next.
    appendStripped(line, attrs[i].key);
    line.append(": ");
    appendStripped(line, attrs[i].value);
  }
  // Text attributes are never skipped, so the count alone tells whether a bracket was opened.
  if (count > 0) line.push_back(']');
  line.push_back('\n');
  std::lock_guard<std::mutex> lock(*mu_);
  // The sink sees this thread's buffer, which the next line overwrites; a sink that keeps the text
  // must copy it.
  errors::Status st = sink_->Write(line);
  if (line.capacity() > 64 * 1024) line = std::string();  // a rare huge line does not stay resident
  return st;
}

errors::Status forgewellHandler::Handle(const Record& record) const {
  // A formatting error returns here, before the lock, so a failed record writes nothing.
  std::string line = TRY(FormatLine(record));
  // The mutex is not recursive: a sink's Write must not log through this handler or one derived
  // from it.
  std::lock_guard<std::mutex> lock(*mu_);
  return sink_->Write(line);
}

}  // namespace slogger
