// The session's TLS certificate, handed over by the host through the environment: either as PEM
// texts (KV_SESSION_SSL_CERT with KV_SESSION_SSL_CERT_KEY) or as the paths of PEM files
// (KV_SESSION_SSL_CERT_PATH with KV_SESSION_SSL_CERT_KEY_PATH, which may hold $NAME or ${NAME}).
// Half of a pair is an error, so that a misconfigured host never silently gets plain HTTP.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "sentrel/cli.h"

namespace sentrel {

/// The four variable names, in order: cert text, key text, cert path, key path.
inline constexpr std::array<std::string_view, 4> sessionSslEnv = {
    "KV_SESSION_SSL_CERT", "KV_SESSION_SSL_CERT_KEY", "KV_SESSION_SSL_CERT_PATH", "KV_SESSION_SSL_CERT_KEY_PATH"};

/// A checked certificate: the chain (leaf first) and its matching private key, both as PEM.
struct SessionCert {
  std::string chainPem;
  std::string keyPem;
};

/// The certificate, std::nullopt when the host provided none, or the error.
errors::Result<std::optional<SessionCert>> loadSessionSslCertificate(const Getenv& getenv);

/// Replaces $NAME and ${NAME} by the variables' values (empty when unset).
std::string expandEnv(std::string_view s, const Getenv& getenv);

/// Of two variables of which exactly one is set, the name of the one that is set.
std::string_view setOfTheTwo(std::string_view nameA, std::string_view valueA, std::string_view nameB);

}  // namespace sentrel
