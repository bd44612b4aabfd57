// sentrel's option parser on arbitrary argument vectors.
//
// Input: one byte choosing whether SENTREL_TOKEN is set, then the arguments separated by NUL bytes.
// Properties: a failed parse leaves an empty record and says why on the diagnostics writer (unless it
// is a check after parsing); a successful one ends with the child's command, a suffix of the arguments;
// and the configuration written back out as canonical options parses to the same configuration.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/input.h"
#include "sentrel/cli.h"

namespace {

bool sameConfig(const sentrel::config& a, const sentrel::config& b) {
  return a.listenPort == b.listenPort && a.childPort == b.childPort && a.childArgs == b.childArgs &&
         a.token == b.token && a.insecure == b.insecure && a.allowedPaths == b.allowedPaths &&
         a.livenessURL == b.livenessURL && a.livenessID == b.livenessID &&
         a.livenessIntervalMinutes == b.livenessIntervalMinutes && a.livenessVerifySSL == b.livenessVerifySSL;
}

// The options that produce `c`, each in its "--name=value" form, then "--" and the child's command.
std::vector<std::string> canonicalArgs(const sentrel::config& c) {
  std::vector<std::string> args = {
      "--listen-port=" + std::to_string(c.listenPort),
      "--child-port=" + std::to_string(c.childPort),
      c.insecure ? "--insecure" : "--insecure=false",
      "--liveness-url=" + c.livenessURL,
      "--liveness-id=" + c.livenessID,
      "--liveness-interval-minutes=" + std::to_string(c.livenessIntervalMinutes),
      c.livenessVerifySSL ? "--liveness-verify-ssl=true" : "--liveness-verify-ssl=false",
  };
  for (const auto& p : c.allowedPaths) args.push_back("--allow-path=" + p);
  args.push_back("--");
  args.insert(args.end(), c.childArgs.begin(), c.childArgs.end());
  return args;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool tokenSet = (data[0] & 1) != 0;
  auto args = fuzz::splitFields(fuzz::asText(data + 1, size - 1), '\0');
  sentrel::Getenv getenv = [&](const std::string& name) {
    return tokenSet && name == "SENTREL_TOKEN" ? std::string("s3cr3t-token") : std::string();
  };

  std::string diag;
  sentrel::config cfg;
  cfg.listenPort = 1;  // something to clear
  auto st = sentrel::parseArgs(args, [&](std::string_view s) { diag += s; }, cfg, getenv);
  if (!st) {
    FUZZ_CHECK(sameConfig(cfg, sentrel::config{}), "a failed parse must leave an empty record");
    FUZZ_CHECK(!st.error().message().empty(), "a failed parse must say why");
    return 0;
  }
  FUZZ_CHECK(diag.empty(), "a successful parse wrote diagnostics");
  FUZZ_CHECK(!cfg.childArgs.empty() && cfg.childArgs.size() <= args.size(), "child command missing");
  FUZZ_CHECK(std::equal(cfg.childArgs.rbegin(), cfg.childArgs.rend(), args.rbegin()),
             "the child's command is not the end of the arguments");
  FUZZ_CHECK(cfg.listenPort >= 0 && cfg.listenPort <= 65535 && cfg.childPort >= 0 && cfg.childPort <= 65535,
             "port out of range accepted");
  FUZZ_CHECK(cfg.insecure || !cfg.token.empty(), "no token and not insecure");

  sentrel::config again;
  std::string diag2;
  auto st2 = sentrel::parseArgs(canonicalArgs(cfg), [&](std::string_view s) { diag2 += s; }, again, getenv);
  FUZZ_CHECK(st2.has_value(), "the canonical form of an accepted configuration was refused");
  FUZZ_CHECK(sameConfig(cfg, again), "the canonical form parses to a different configuration");
  return 0;
}
