/*
 * Runs the parser end to end on literal argument lists, with an in-memory environment and captured
 * diagnostics, so no case depends on the process's own environment. parse makes the call and
 * errorOf reduces its status to a text, empty for success, which lets one table hold failing and
 * passing command lines. The remaining tests call the small helpers and the banner directly. Exact
 * error texts are compared, so rewording a message in the parser means changing it here too.
 */
#include "sentrel/cli.h"

#include <map>

#include <gtest/gtest.h>

namespace sentrel {
namespace {

struct Parsed {
  errors::Status status;
  config cfg;
  std::string diag;
};

// env is a by-value copy, so the lookup may use the non-const operator[]; the count test keeps it
// from adding entries. A test passes {} to run with no token.
Parsed parse(std::vector<std::string> args, std::map<std::string, std::string> env = {{"SENTREL_TOKEN", "tok"}}) {
  Parsed p;
  p.cfg.listenPort = 99;  // must be reset on failure
  p.status = parseArgs(
      args, [&](std::string_view s) { p.diag += s; }, p.cfg,
      [&](const std::string& name) { return env.count(name) ? env[name] : std::string(); });
  return p;
}

std::string errorOf(const Parsed& p) { return p.status ? "" : p.status.error().message(); }

TEST(ParseArgs, DefaultsAndChildArgs) {
  // Parsing stops at "app", so the "--listen-port 5" after it goes to the child and the port keeps
  // its default.
  auto p = parse({"app", "--listen-port", "5"});
  ASSERT_TRUE(p.status) << errorOf(p);
  EXPECT_EQ(p.cfg.listenPort, 8080);
  EXPECT_EQ(p.cfg.childPort, 8081);
  EXPECT_EQ(p.cfg.childArgs, (std::vector<std::string>{"app", "--listen-port", "5"}));
  EXPECT_EQ(p.cfg.livenessIntervalMinutes, 5);
  EXPECT_TRUE(p.cfg.livenessVerifySSL);
  EXPECT_EQ(p.cfg.token, "tok");
  EXPECT_FALSE(p.cfg.insecure);
  EXPECT_TRUE(p.diag.empty());
}

TEST(ParseArgs, OptionForms) {
  // Mixes one and two dashes, "=" and separate values. "--" is dropped, so the child's command may
  // itself begin with a dash.
  auto p = parse({"-listen-port=1", "--child-port", "2", "--allow-path", "/a/*", "-allow-path=/b", "--insecure",
                  "--liveness-url=http://h/p", "-liveness-id", "id", "--liveness-interval-minutes", "0x10",
                  "--liveness-verify-ssl=F", "--listen-port", "3", "--", "--child", "-x"});
  ASSERT_TRUE(p.status) << errorOf(p);
  EXPECT_EQ(p.cfg.listenPort, 3);  // the later occurrence wins
  EXPECT_EQ(p.cfg.childPort, 2);
  EXPECT_EQ(p.cfg.allowedPaths, (std::vector<std::string>{"/a/*", "/b"}));
  EXPECT_TRUE(p.cfg.insecure);
  EXPECT_EQ(p.cfg.token, "tok");  // a set token stays in force with --insecure
  EXPECT_EQ(p.cfg.livenessURL, "http://h/p");
  EXPECT_EQ(p.cfg.livenessID, "id");
  EXPECT_EQ(p.cfg.livenessIntervalMinutes, 16);
  EXPECT_FALSE(p.cfg.livenessVerifySSL);
  EXPECT_EQ(p.cfg.childArgs, (std::vector<std::string>{"--child", "-x"}));
}

TEST(ParseArgs, BooleanNeverTakesTheNextArgument) {
  // With no token in the environment, success alone already shows that the flag was taken as true;
  // the "=false" form below then fails for want of a token.
  auto p = parse({"--insecure", "false", "x"}, {});
  ASSERT_TRUE(p.status) << errorOf(p);
  EXPECT_TRUE(p.cfg.insecure);
  EXPECT_EQ(p.cfg.childArgs, (std::vector<std::string>{"false", "x"}));
  auto off = parse({"--insecure=false", "x"}, {});
  EXPECT_EQ(errorOf(off), "SENTREL_TOKEN is required; pass --insecure to run without authentication");
}

TEST(ParseArgs, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::string noChild = "no child command given; usage: sentrel [flags] -- <command> [args...]";
  // The environment holds a token in each of these cases, so none of them fails on authentication.
  std::vector<Case> cases = {
      {{}, noChild},
      {{"--listen-port", "1", "--"}, noChild},
      {{"--listen-port", "-1", "app"}, "--listen-port must be between 0 and 65535, got -1"},
      {{"--listen-port", "65536", "app"}, "--listen-port must be between 0 and 65535, got 65536"},
      {{"--child-port", "-1", "app"}, "--child-port must be between 0 and 65535, got -1"},
      {{"--child-port", "65536", "app"}, "--child-port must be between 0 and 65535, got 65536"},
      {{"--child-port", "0", "app", "--port=8081"},
       "--child-port 0 requires {child-port} somewhere in the child's arguments, so the wrapper-assigned port can "
       "be passed to the child"},
      {{"--allow-path", "/ok", "--allow-path", "[", "app"}, "invalid --allow-path pattern \"[\": syntax error in pattern"},
      {{"--nope", "app"}, "flag provided but not defined: -nope"},
      {{"--listen-port", "abc", "app"}, "invalid value \"abc\" for flag -listen-port: parse error"},
      {{"--listen-port", "99999999999999999999", "app"},
       "invalid value \"99999999999999999999\" for flag -listen-port: value out of range"},
      {{"--insecure=maybe", "app"}, "invalid boolean value \"maybe\" for -insecure: parse error"},
      {{"app", "--listen-port"}, ""},  // options after the child belong to it
      {{"--listen-port"}, "flag needs an argument: -listen-port"},
      {{"---x", "app"}, "bad flag syntax: ---x"},
      {{"-h"}, "flag: help requested"},
      {{"--help", "app"}, "flag: help requested"},
  };
  for (const auto& c : cases) {
    auto p = parse(c.args);
    EXPECT_EQ(errorOf(p), c.error) << testing::PrintToString(c.args);
    if (!c.error.empty()) {
      // 0 tells a cleared record from the 99 that parse planted and from the 8080 default.
      EXPECT_EQ(p.cfg.listenPort, 0);
      EXPECT_TRUE(p.cfg.childArgs.empty());
    }
  }
}

TEST(ParseArgs, PortBoundsAndPlaceholder) {
  // The ends of the range, 0 and 65535, are accepted; their neighbours -1 and 65536 are in the
  // error table.
  EXPECT_TRUE(parse({"--listen-port", "0", "--child-port", "65535", "app"}).status);
  EXPECT_TRUE(parse({"--listen-port", "65535", "app"}).status);
  auto p = parse({"--child-port", "0", "app", "--port={child-port}"});
  ASSERT_TRUE(p.status) << errorOf(p);
  // Parsing only requires the placeholder to be present; the port stays 0 at this stage.
  EXPECT_EQ(p.cfg.childPort, 0);
  EXPECT_TRUE(parse({"--child-port", "9000", "app"}).status);
}

TEST(ParseArgs, TokenRequiredUnlessInsecure) {
  EXPECT_EQ(errorOf(parse({"app"}, {})), "SENTREL_TOKEN is required; pass --insecure to run without authentication");
  auto p = parse({"--insecure", "app"}, {});
  ASSERT_TRUE(p.status);
  EXPECT_EQ(p.cfg.token, "");
  // The token is checked last: an earlier problem is reported first.
  EXPECT_EQ(errorOf(parse({"--listen-port", "-1", "app"}, {})), "--listen-port must be between 0 and 65535, got -1");
}

TEST(ParseArgs, DiagnosticsAndUsage) {
  auto p = parse({"--nope", "app"});
  // find gives the position of the first newline and adding 1 keeps it, so the message must be the
  // whole first line.
  EXPECT_EQ(p.diag.substr(0, p.diag.find('\n') + 1), "flag provided but not defined: -nope\n");
  EXPECT_NE(p.diag.find("Usage of sentrel:\n"), std::string::npos);
  EXPECT_NE(p.diag.find("  -listen-port int\n    \tbrowser-facing port to bind (0 = OS-assigned) (default 8080)\n"),
            std::string::npos);
  EXPECT_NE(p.diag.find("  -insecure\n    \trun without SENTREL_TOKEN, disabling auth (dev only)\n"), std::string::npos);
  EXPECT_NE(p.diag.find("-allow-path value"), std::string::npos);
  auto h = parse({"-h"});
  // rfind with position 0 can match only at the start: help prints the listing with no error line
  // before it.
  EXPECT_EQ(h.diag.rfind("Usage of sentrel:\n", 0), 0u);
}

TEST(ParseVerifySSL, FalseFormsOnly) {
  for (auto f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_FALSE(parseVerifySSL(f)) << f;
  // "no" and "off" count as true because only the six forms above turn verification off.
  for (auto t : {"1", "t", "true", "True", "TRUE", "", "no", "off", "yes"}) EXPECT_TRUE(parseVerifySSL(t)) << t;
}

TEST(StringSliceFlag, SetAndString) {
  stringSliceFlag f;
  // The comma goes between values only, so an empty list gives an empty text.
  EXPECT_EQ(f.String(), "");
  f.Set("/a");
  f.Set("/b");
  EXPECT_EQ(f.String(), "/a,/b");
}

TEST(Banner, PlainAndTls) {
  EXPECT_EQ(formatBanner(8080, false), "Session proxy listening on 8080\n");
  EXPECT_EQ(formatBanner(443, true), "Session proxy listening on 443 https\n");
}

}  // namespace
}  // namespace sentrel
