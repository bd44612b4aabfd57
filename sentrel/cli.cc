/*
 * Turns the argument list and one environment variable into a checked config, or into an error and
 * an empty config. parseArgs clears the output and calls check, where parseOptions walks the
 * arguments, looks each name up in the options() table and stores its value through setValue in a
 * Values record. check then copies that record into the config and tests it in a fixed order, so
 * the first problem met is the one reported. Parser errors also go to the diagnostics writer with
 * the usage listing, while failures of the later checks travel only in the returned status.
 */
#include "sentrel/cli.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "base/quote.h"
#include "sentrel/pathmatch.h"

namespace sentrel {
namespace {

// Decides whether the parser takes the next argument as a value (all but kBool) and which type
// word the listing prints. The conversion is chosen by name in setValue, not by kind.
enum class Kind { kInt, kBool, kString, kList };

struct Option {
  std::string name;
  Kind kind;
  std::string usage;
  std::string defaultText;  // shown in the listing when not empty
};

// The options in their order of definition.
const std::vector<Option>& options() {
  // Built once and never changed, so pointers and iterators into it stay valid. A name added here
  // also needs a branch in setValue, which otherwise accepts it and stores nothing.
  static const std::vector<Option> opts = {
      {"listen-port", Kind::kInt, "browser-facing port to bind (0 = OS-assigned)", "8080"},
      {"child-port", Kind::kInt,
       "loopback port the supervised child listens on (0 = wrapper-assigned, substituted into the child's "
       "argv for {child-port})",
       "8081"},
      {"insecure", Kind::kBool, "run without SENTREL_TOKEN, disabling auth (dev only)", ""},
      {"allow-path", Kind::kList,
       "glob (shell-style path pattern) of request paths the proxy may forward; repeatable; if omitted, all "
       "paths are allowed",
       ""},
      {"liveness-url", Kind::kString,
       "session-RPC URL the wrapper polls to ask kvserver whether it should still be running; empty disables "
       "the check",
       ""},
      {"liveness-id", Kind::kString, "service session id sent with every liveness poll", ""},
      {"liveness-interval-minutes", Kind::kInt, "how often, once past the startup grace, to poll --liveness-url",
       "5"},
      {"liveness-verify-ssl", Kind::kString,
       "raw launcher-sessions-callback-verify-ssl-certs value; see parseVerifySSL", ""},
  };
  return opts;
}

// The values the parser collects before parseArgs turns them into a config.
struct Values {
  // These initializers are the real defaults; texts such as "8080" in options() are only
  // displayed, so both must change together.
  int64_t listenPort = 8080;
  int64_t childPort = 8081;
  bool insecure = false;
  stringSliceFlag allowPath;
  std::string livenessURL;
  std::string livenessID;
  int64_t livenessIntervalMinutes = 5;
  std::string livenessVerifySSL;
};

// nullopt means that no form matched, which callers treat differently: setValue reports a parse
// error, parseVerifySSL falls back to true. Spelling must be exact, so "tRUE" is neither.
std::optional<bool> parseBool(std::string_view s) {
  static const std::string_view t[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const std::string_view f[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(t), std::end(t), s) != std::end(t)) return true;
  if (std::find(std::begin(f), std::end(f), s) != std::end(f)) return false;
  return std::nullopt;
}

// Signed integers in decimal, or with a 0x, 0o, 0b or leading-0 (octal) prefix.
errors::Result<int64_t> parseInt(std::string_view s) {
  std::string_view d = s;
  bool neg = false;
  if (!d.empty() && (d[0] == '+' || d[0] == '-')) {
    neg = d[0] == '-';
    d.remove_prefix(1);
  }
  int base = 10;
  // A lone "0" has no second character and stays decimal. "0x10" gives 16 and "010" gives 8, while
  // "08" fails because 8 is no octal digit. The sign is already gone, so "-0x10" gives -16.
  if (d.size() > 1 && d[0] == '0') {
    char p = static_cast<char>(d[1] | 0x20);
    if (p == 'x') base = 16, d.remove_prefix(2);
    else if (p == 'o') base = 8, d.remove_prefix(2);
    else if (p == 'b') base = 2, d.remove_prefix(2);
    else base = 8, d.remove_prefix(1);
  }
  // Catches an empty text, a bare sign and a bare prefix such as "0x", none of which leaves a
  // digit to read.
  if (d.empty()) return errors::Failf("parse error");
  // Accumulate as unsigned so that the most negative value still fits.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  bool overflow = false;
  for (char c : d) {
    int lc = c | 0x20;
    int digit = c >= '0' && c <= '9' ? c - '0' : lc >= 'a' && lc <= 'z' ? lc - 'a' + 10 : 99;
    if (digit >= base) return errors::Failf("parse error");
    // Dividing the limit keeps the test itself from wrapping: in base 10 with limit
    // 9223372036854775807 and digit 8, v may be at most 922337203685477579. The loop goes on after
    // an overflow, so a bad character later in the text is still reported as a parse error.
    if (v > (limit - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base)) overflow = true;
    else v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
  }
  if (overflow) return errors::Failf("value out of range");
  // Negating in unsigned arithmetic gives the right bit pattern even for v = 2^63, which has no
  // positive int64_t.
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

// The usage listing: options in name order, each with its usage text and non-empty default.
void printUsage(const Writer& diag) {
  std::string out = "Usage of sentrel:\n";
  std::vector<const Option*> sorted;
  for (const auto& o : options()) sorted.push_back(&o);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->name < b->name; });
  for (const Option* o : sorted) {
    out += "  -" + o->name;
    switch (o->kind) {
      case Kind::kInt: out += " int"; break;
      case Kind::kString: out += " string"; break;
      case Kind::kList: out += " value"; break;
      case Kind::kBool: break;
    }
    out += "\n    \t" + o->usage;
    if (!o->defaultText.empty()) out += " (default " + o->defaultText + ")";
    out += "\n";
  }
  diag(out);
}

errors::Status setValue(Values& v, const std::string& name, const std::string& value) {
  auto setInt = [&](int64_t& dst) -> errors::Status {
    auto n = parseInt(value);
    if (!n) return errors::Fail(n.error());
    dst = *n;
    return errors::Ok();
  };
  if (name == "listen-port") return setInt(v.listenPort);
  if (name == "child-port") return setInt(v.childPort);
  if (name == "liveness-interval-minutes") return setInt(v.livenessIntervalMinutes);
  auto setBool = [&](bool& dst) -> errors::Status {
    auto b = parseBool(value);
    if (!b) return errors::Failf("parse error");
    dst = *b;
    return errors::Ok();
  };
  if (name == "insecure") return setBool(v.insecure);
  // The only option that accumulates; for the others a repeated option overwrites the earlier
  // value.
  if (name == "allow-path") v.allowPath.Set(value);
  else if (name == "liveness-url") v.livenessURL = value;
  else if (name == "liveness-id") v.livenessID = value;
  else if (name == "liveness-verify-ssl") v.livenessVerifySSL = value;
  return errors::Ok();
}

// Parses the options; `rest` receives the arguments after them.
errors::Status parseOptions(const std::vector<std::string>& args, const Writer& diag, Values& v,
                            std::vector<std::string>& rest) {
  auto fail = [&](std::string msg) -> errors::Status {
    diag(msg + "\n");
    printUsage(diag);
    return errors::Failf("{}", msg);
  };
  size_t i = 0;
  for (; i < args.size(); i++) {
    const std::string& s = args[i];
    // A lone "-" or an empty argument is not an option either: it stops parsing and becomes the
    // child's command.
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the options and is consumed
        i++;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    std::optional<std::string> value;
    // Splits at the first "=", so "-allow-path=/a=b" keeps "/a=b" whole. The value is copied
    // before resize cuts it off the name. An empty text after "=" is still a value, unlike no "="
    // at all.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    auto it = std::find_if(options().begin(), options().end(), [&](const Option& o) { return o.name == name; });
    if (it == options().end()) {
      // Help is tried only after the table lookup fails, so an option defined under either name
      // would win.
      if (name == "help" || name == "h") {
        printUsage(diag);
        return errors::Failf("{}", kHelpRequested);
      }
      return fail("flag provided but not defined: -" + name);
    }
    // Handled before the next argument is looked at, so "--insecure false" sets true and leaves
    // "false" as the child's command.
    if (it->kind == Kind::kBool) {
      // A boolean flag alone means true; "-flag=value" gives the value.
      const std::string given = value.value_or("true");
      if (auto st = setValue(v, name, given); !st)
        return fail(fmt::format("invalid boolean value {} for -{}: parse error", base::Quote(given), name));
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      // The next argument is taken whatever it looks like: "-1" reaches the range check as a
      // number, and even "--" is consumed as a value.
      value = args[++i];
    }
    if (auto st = setValue(v, name, *value); !st)
      return fail(fmt::format("invalid value {} for flag -{}: {}", base::Quote(*value), name, st.error().message()));
  }
  rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return errors::Ok();
}

errors::Status check(const std::vector<std::string>& args, const Writer& diag, config& out, const Getenv& getenv) {
  Values v;
  std::vector<std::string> rest;
  RETURN_IF_ERROR(parseOptions(args, diag, v, rest));

  out.listenPort = v.listenPort;
  out.childPort = v.childPort;
  out.insecure = v.insecure;
  out.allowedPaths = v.allowPath.values;
  out.livenessURL = v.livenessURL;
  out.livenessID = v.livenessID;
  out.livenessIntervalMinutes = v.livenessIntervalMinutes;
  out.livenessVerifySSL = parseVerifySSL(v.livenessVerifySSL);
  out.childArgs = std::move(rest);

  if (out.childArgs.empty()) return errors::Failf("no child command given; usage: sentrel [flags] -- <command> [args...]");
  if (out.listenPort < 0 || out.listenPort > 65535)
    return errors::Failf("--listen-port must be between 0 and 65535, got {}", out.listenPort);
  if (out.childPort < 0 || out.childPort > 65535)
    return errors::Failf("--child-port must be between 0 and 65535, got {}", out.childPort);
  if (out.childPort == 0 && !hasChildPortPlaceholder(out.childArgs))
    return errors::Failf(
        "--child-port 0 requires {} somewhere in the child's arguments, so the wrapper-assigned port can be passed "
        "to the child",
        kChildPortPlaceholder);
  for (const auto& p : out.allowedPaths) {
    // Matching against an empty path only serves to find a pattern that cannot be parsed; whether
    // it matched is ignored.
    if (auto m = matchPath(p, ""); !m)
      return errors::Fail(m.error(), "invalid --allow-path pattern {}", base::Quote(p));
  }
  // The token is read last, once everything else is known to be fine.
  out.token = getenv("SENTREL_TOKEN");
  // A token that is set is kept even with --insecure, so the flag only excuses a missing one.
  if (out.token.empty() && !out.insecure)
    return errors::Failf("SENTREL_TOKEN is required; pass --insecure to run without authentication");
  return errors::Ok();
}

}  // namespace

std::string stringSliceFlag::String() const {
  std::string s;
  for (size_t i = 0; i < values.size(); i++) s += (i ? "," : "") + values[i];
  return s;
}

Getenv processGetenv() {
  return [](const std::string& name) {
    // getenv returns null for an unset name, from which a std::string must not be built; unset and
    // empty therefore look alike.
    const char* v = std::getenv(name.c_str());
    return std::string(v ? v : "");
  };
}

errors::Status parseArgs(const std::vector<std::string>& args, const Writer& diag, config& out, const Getenv& getenv) {
  out = config{};
  auto st = check(args, diag, out, getenv);
  // check fills the record before it validates, so a failure leaves it partly set. The reset gives
  // zero values, not option defaults: listenPort becomes 0, not 8080.
  if (!st) out = config{};
  return st;
}

// An unrecognised text such as "no" yields nullopt and so true: a misspelt value keeps
// verification on.
bool parseVerifySSL(std::string_view raw) { return parseBool(raw).value_or(true); }

// A substring test, so "--port={child-port}" counts; the first element, the command itself, is
// searched too.
bool hasChildPortPlaceholder(const std::vector<std::string>& args) {
  return std::any_of(args.begin(), args.end(),
                     [](const std::string& a) { return a.find(kChildPortPlaceholder) != std::string::npos; });
}

}  // namespace sentrel
