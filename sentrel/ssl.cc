/*
 * Obtains the session's TLS certificate through a caller-supplied environment lookup and checks it
 * before handing it on. A pair of PEM texts is tried first; only when both are empty are the two
 * path variables expanded and their files read. Either way the texts go through keyPair, whose
 * parsed OpenSSL objects serve the check alone: the result carries the PEM texts themselves.
 * Absence is a successful empty optional, so callers can tell it from a failure.
 */
#include "sentrel/ssl.h"

#include <memory>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "base/files.h"
#include "base/quote.h"

namespace sentrel {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// The BIO reads straight from the string's memory without copying it, so the string must stay
// alive and unchanged while the BIO is read.
std::unique_ptr<BIO, BioFree> memBio(const std::string& s) {
  return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(s.data(), static_cast<int>(s.size())));
}

// Without a passphrase callback OpenSSL asks for one on the controlling terminal when a PEM block is
// encrypted, blocking the start of a sidecar launched from a shell; encrypted blocks are refused instead.
int noPassphrase(char*, int, int, void*) { return 0; }

// Checks that the texts hold at least one certificate and a private key that belongs to the first.
errors::Result<SessionCert> keyPair(std::string chainPem, std::string keyPem) {
  auto certBio = memBio(chainPem);
  std::unique_ptr<X509, X509Free> leaf(PEM_read_bio_X509(certBio.get(), nullptr, noPassphrase, nullptr));
  if (!leaf) {
    // OpenSSL keeps errors in a per-thread queue; left there, this one could be taken for the
    // failure of a later, unrelated TLS call.
    ERR_clear_error();
    return errors::Failf("failed to find any PEM data in certificate input");
  }
  auto keyBio = memBio(keyPem);
  std::unique_ptr<EVP_PKEY, KeyFree> key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, noPassphrase, nullptr));
  if (!key) {
    ERR_clear_error();
    return errors::Failf("failed to find any PEM data in key input");
  }
  // Compares the key with the public key of the first certificate only; further certificates of
  // the chain are not parsed here.
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    ERR_clear_error();
    return errors::Failf("private key does not match public key");
  }
  return SessionCert{std::move(chainPem), std::move(keyPem)};
}

bool isNameChar(char c) {
  return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

// One pass from left to right: inserted values are not scanned again, so a '$' inside a value
// stays as it is.
std::string expandEnv(std::string_view s, const Getenv& getenv) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '$' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    std::string_view rest = s.substr(i + 1);
    if (rest[0] == '{') {
      size_t close = rest.find('}');
      if (close == std::string_view::npos || close == 1) {
        // Bad syntax: the "${" (and an empty "${}") is dropped, as a shell would refuse it.
        i += close == 1 ? 2 : 1;
        continue;
      }
      out += getenv(std::string(rest.substr(1, close - 1)));
      // Leaves i on the closing brace, which the loop's i++ then passes: in "${A}/" close is 2, i
      // goes from 0 to 3, and copying resumes at the slash.
      i += close + 1;
      continue;
    }
    // The shell's special characters and digits are names of one character: "$12" looks up "1" and
    // keeps the "2". Other names run as far as they can, so "$AB" never means $A followed by "B".
    size_t n = 0;
    if (std::string_view("*#$@!?-").find(rest[0]) != std::string_view::npos || (rest[0] >= '0' && rest[0] <= '9')) {
      n = 1;
    } else {
      while (n < rest.size() && isNameChar(rest[n])) n++;
    }
    if (n == 0) {  // a dollar sign not followed by a name stays as it is
      out += '$';
      continue;
    }
    out += getenv(std::string(rest.substr(0, n)));
    i += n;
  }
  return out;
}

// Looks at valueA alone, so the caller must first have made sure that exactly one of the two is
// set.
std::string_view setOfTheTwo(std::string_view nameA, std::string_view valueA, std::string_view nameB) {
  return valueA.empty() ? nameB : nameA;
}

errors::Result<std::optional<SessionCert>> loadSessionSslCertificate(const Getenv& getenv) {
  const std::string certName(sessionSslEnv[0]), keyName(sessionSslEnv[1]);
  const std::string certPathName(sessionSslEnv[2]), keyPathName(sessionSslEnv[3]);

  std::string cert = getenv(certName), key = getenv(keyName);
  if (!cert.empty() && !key.empty()) {
    auto pair = keyPair(std::move(cert), std::move(key));
    if (!pair)
      return errors::Fail(pair.error(), "loading the certificate from {}/{}", certName, keyName);
    return std::optional<SessionCert>(std::move(*pair));
  }
  // Half a text pair is an error even if both paths are set; it does not fall through to them.
  if (!cert.empty() || !key.empty())
    return errors::Failf("{} and {} must be set together (got only {})", certName, keyName,
                         setOfTheTwo(certName, cert, keyName));

  // Expanded before the emptiness test, so a path made only of unset variables counts as unset.
  // The PEM texts above are used unexpanded.
  std::string certPath = expandEnv(getenv(certPathName), getenv);
  std::string keyPath = expandEnv(getenv(keyPathName), getenv);
  if (!certPath.empty() && !keyPath.empty()) {
    // TRY returns from the lambda, so a failed read and a failed check both get the same context
    // below.
    auto load = [&]() -> errors::Result<SessionCert> {
      std::string c = TRY(base::ReadFile(certPath));
      std::string k = TRY(base::ReadFile(keyPath));
      return keyPair(std::move(c), std::move(k));
    };
    auto pair = load();
    if (!pair)
      return errors::Fail(pair.error(), "loading the certificate from {}={} and {}={}", certPathName,
                          base::Quote(certPath), keyPathName, base::Quote(keyPath));
    return std::optional<SessionCert>(std::move(*pair));
  }
  if (!certPath.empty() || !keyPath.empty())
    return errors::Failf("{} and {} must be set together (got only {})", certPathName, keyPathName,
                         setOfTheTwo(certPathName, certPath, keyPathName));
  return std::optional<SessionCert>();
}

}  // namespace sentrel
