/*
 * Tests the certificate loader and the variable expansion against real PEM files. The fixture
 * makes two self-signed pairs, "a" and "b", once for the whole suite; the tests refer to them by
 * path or by content and pass the loader a map in place of the process environment, so no test
 * changes variables another one sees. Two pairs are needed to combine a certificate with a key
 * that is valid but not its own.
 */
#include "sentrel/ssl.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>
#include "errors/matchers.h"
#include "tests/support/scratch_dir.h"

namespace sentrel {
namespace {

// Two throwaway certificates with their keys, made by the openssl tool in a private directory.
class SslTest : public testing::Test {
 protected:
  // Leaves a-cert.pem, a-key.pem, b-cert.pem and b-key.pem in dir_. The -nodes option keeps the
  // keys unencrypted, which matters because the loader refuses encrypted PEM blocks.
  static void SetUpTestSuite() {
    scratch_ = std::make_unique<testsupport::ScratchDir>("sentrel-ssl-*", "/tmp");
    dir_ = scratch_->path();
    for (auto n : {"a", "b"}) {
      std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
                        "/CN=localhost -keyout " + dir_ + "/" + n + "-key.pem -out " + dir_ + "/" + n +
                        "-cert.pem 2>/dev/null";
      ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
  }
  static void TearDownTestSuite() { scratch_.reset(); }
  static std::string path(const std::string& name) { return dir_ + "/" + name; }
  // A file that cannot be opened yields an empty string, which the loader would take for an unset
  // variable.
  static std::string text(const std::string& name) {
    std::ifstream in(path(name));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Names missing from the map read as empty, just as the loader expects of unset variables.
  static errors::Result<std::optional<SessionCert>> load(std::map<std::string, std::string> env) {
    return loadSessionSslCertificate([env](const std::string& n) { return env.count(n) ? env.at(n) : std::string(); });
  }
  static std::string errorOf(const errors::Result<std::optional<SessionCert>>& r) {
    return r ? "" : r.error().message();
  }
  static inline std::unique_ptr<testsupport::ScratchDir> scratch_;
  static inline std::string dir_;
};

TEST_F(SslTest, NothingSetMeansPlainHttp) {
  auto r = load({});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  auto empty = load({{"KV_SESSION_SSL_CERT_PATH", "$UNSET"}, {"KV_SESSION_SSL_CERT_KEY_PATH", ""}});
  ASSERT_TRUE(empty);  // a path that expands to nothing counts as unset
  EXPECT_FALSE(empty->has_value());
}

// The paths lead nowhere, so success shows that the files are not even opened once both texts are
// set.
TEST_F(SslTest, TextPairWinsOverPaths) {
  auto r = load({{"KV_SESSION_SSL_CERT", text("a-cert.pem")},
                 {"KV_SESSION_SSL_CERT_KEY", text("a-key.pem")},
                 {"KV_SESSION_SSL_CERT_PATH", "/nonexistent/c"},
                 {"KV_SESSION_SSL_CERT_KEY_PATH", "/nonexistent/k"}});
  ASSERT_TRUE(r) << errorOf(r);
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->chainPem, text("a-cert.pem"));
}

// Covers both spellings: $HOME ends at the slash, ${D} at its brace.
TEST_F(SslTest, PathsWithVariables) {
  auto r = load({{"HOME", dir_},
                 {"D", dir_},
                 {"KV_SESSION_SSL_CERT_PATH", "$HOME/a-cert.pem"},
                 {"KV_SESSION_SSL_CERT_KEY_PATH", "${D}/a-key.pem"}});
  ASSERT_TRUE(r) << errorOf(r);
  EXPECT_TRUE(r->has_value());
}

TEST_F(SslTest, Errors) {
  // `error` is only the expected beginning of the message, so the last case can stop before the
  // wording of the failed read.
  struct Case {
    std::map<std::string, std::string> env;
    std::string error;
  };
  // In order: a certificate text alone; a key text alone, which complete paths do not rescue; a
  // key path that expands to nothing and so leaves half a pair; a key from the other pair; a
  // certificate that is not PEM; and a key file that does not exist.
  const std::vector<Case> cases = {
      {{{"KV_SESSION_SSL_CERT", text("a-cert.pem")}},
       "KV_SESSION_SSL_CERT and KV_SESSION_SSL_CERT_KEY must be set together (got only KV_SESSION_SSL_CERT)"},
      {{{"KV_SESSION_SSL_CERT_KEY", text("a-key.pem")},
        {"KV_SESSION_SSL_CERT_PATH", path("a-cert.pem")},
        {"KV_SESSION_SSL_CERT_KEY_PATH", path("a-key.pem")}},
       "KV_SESSION_SSL_CERT and KV_SESSION_SSL_CERT_KEY must be set together (got only KV_SESSION_SSL_CERT_KEY)"},
      {{{"KV_SESSION_SSL_CERT_PATH", path("a-cert.pem")}, {"KV_SESSION_SSL_CERT_KEY_PATH", "$NOPE"}},
       "KV_SESSION_SSL_CERT_PATH and KV_SESSION_SSL_CERT_KEY_PATH must be set together (got only "
       "KV_SESSION_SSL_CERT_PATH)"},
      {{{"KV_SESSION_SSL_CERT", text("a-cert.pem")}, {"KV_SESSION_SSL_CERT_KEY", text("b-key.pem")}},
       "loading the certificate from KV_SESSION_SSL_CERT/KV_SESSION_SSL_CERT_KEY: private key does not match public "
       "key"},
      {{{"KV_SESSION_SSL_CERT", "not pem"}, {"KV_SESSION_SSL_CERT_KEY", text("a-key.pem")}},
       "loading the certificate from KV_SESSION_SSL_CERT/KV_SESSION_SSL_CERT_KEY: failed to find any PEM data in "
       "certificate input"},
      {{{"KV_SESSION_SSL_CERT_PATH", path("a-cert.pem")}, {"KV_SESSION_SSL_CERT_KEY_PATH", path("missing.pem")}},
       "loading the certificate from KV_SESSION_SSL_CERT_PATH=\"" + path("a-cert.pem") +
           "\" and KV_SESSION_SSL_CERT_KEY_PATH=\"" + path("missing.pem") + "\": "},
  };
  for (const auto& c : cases) {
    auto r = load(c.env);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message().substr(0, c.error.size()), c.error);
  }
  // The loader wraps the read error in its own message; the errno must still be found beneath it.
  auto missing = load({{"KV_SESSION_SSL_CERT_PATH", path("a-cert.pem")}, {"KV_SESSION_SSL_CERT_KEY_PATH", path("x")}});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing, errors::testing::ErrnoIs(ENOENT));  // the cause stays reachable
}

// With A=x and AB=y, "$AB" gives "y" and not "xB", since the longest name wins. "${AB}c" needs its
// braces, as "$ABc" would look up ABc. The unset NONE vanishes and its final dot stays. A '$' at
// the end of the text or before '%' starts no name and is kept.
TEST(ExpandEnv, Forms) {
  auto env = [](const std::string& n) -> std::string { return n == "A" ? "x" : n == "AB" ? "y" : ""; };
  EXPECT_EQ(expandEnv("$A/${A}/$AB/${AB}c/$NONE.", env), "x/x/y/yc/.");
  EXPECT_EQ(expandEnv("cost $", env), "cost $");
  EXPECT_EQ(expandEnv("a$%b", env), "a$%b");
  EXPECT_EQ(expandEnv("plain", env), "plain");
}

}  // namespace
}  // namespace sentrel
