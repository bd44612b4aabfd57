// The session certificate options: $NAME / ${NAME} expansion of the path variables and the PEM checks.
//
// Input, NUL-separated: a flag byte; the certificate text; the key text; the certificate path; the key
// path; the value of $X. The flag's low bit passes the texts in KV_SESSION_SSL_CERT/_KEY, otherwise
// they are written to files in a private directory named by $DIR and the paths are used.
// Properties: expansion asks only for names that follow a "$" in the text, and with every variable
// empty it only removes bytes; a certificate that loads is a non-empty pair that loads again, unchanged,
// when handed over as texts.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "fuzz/check.h"
#include "fuzz/input.h"
#include "sentrel/ssl.h"

namespace {

std::string scratchDir;

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// True when `small` can be had from `big` by removing bytes.
bool isSubsequence(std::string_view small, std::string_view big) {
  size_t j = 0;
  for (char c : big) {
    if (j < small.size() && small[j] == c) ++j;
  }
  return j == small.size();
}

void checkExpansion(const std::string& text) {
  std::string asked;
  sentrel::Getenv record = [&](const std::string& name) {
    FUZZ_CHECK(text.find("$" + name) != std::string::npos || text.find("${" + name + "}") != std::string::npos,
               "expansion asked for a name that does not follow a $ in the text");
    return std::string();
  };
  std::string out = sentrel::expandEnv(text, record);
  FUZZ_CHECK(isSubsequence(out, text), "expansion with empty variables added bytes");
  if (text.find('$') == std::string::npos) FUZZ_CHECK(out == text, "text without $ was changed");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/ssl_env_fuzz.XXXXXX";
  const char* dir = ::mkdtemp(tmpl);
  if (dir == nullptr) std::abort();
  scratchDir = dir;
  std::atexit([] {
    ::unlink((scratchDir + "/cert.pem").c_str());
    ::unlink((scratchDir + "/key.pem").c_str());
    ::rmdir(scratchDir.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto f = fuzz::splitFields(fuzz::asText(data, size), '\0');
  f.resize(6);
  const bool asText = !f[0].empty() && (f[0][0] & 1) != 0;
  checkExpansion(f[3]);
  checkExpansion(f[4]);

  std::map<std::string, std::string> env = {{"DIR", scratchDir}, {"X", f[5]}};
  if (asText) {
    env["KV_SESSION_SSL_CERT"] = f[1];
    env["KV_SESSION_SSL_CERT_KEY"] = f[2];
  } else {
    writeFile(scratchDir + "/cert.pem", f[1]);
    writeFile(scratchDir + "/key.pem", f[2]);
    env["KV_SESSION_SSL_CERT_PATH"] = f[3];
    env["KV_SESSION_SSL_CERT_KEY_PATH"] = f[4];
  }
  auto lookup = [](const std::map<std::string, std::string>& m) {
    return sentrel::Getenv([&m](const std::string& name) {
      auto it = m.find(name);
      return it == m.end() ? std::string() : it->second;
    });
  };
  auto cert = sentrel::loadSessionSslCertificate(lookup(env));
  if (!cert || !*cert) return 0;
  FUZZ_CHECK(!(*cert)->chainPem.empty() && !(*cert)->keyPem.empty(), "a loaded certificate is empty");

  std::map<std::string, std::string> texts = {{"KV_SESSION_SSL_CERT", (*cert)->chainPem},
                                              {"KV_SESSION_SSL_CERT_KEY", (*cert)->keyPem}};
  auto again = sentrel::loadSessionSslCertificate(lookup(texts));
  FUZZ_CHECK(again && *again, "a loaded certificate does not load again from its texts");
  FUZZ_CHECK((*again)->chainPem == (*cert)->chainPem && (*again)->keyPem == (*cert)->keyPem,
             "reloading changed the certificate");
  return 0;
}
