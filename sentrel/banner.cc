/*
 * Builds the listening line, which ends in a line feed and marks TLS.
 */
#include <fmt/format.h>

#include "sentrel/cli.h"

namespace sentrel {

std::string formatBanner(int port, bool tls) {
  return tls ? fmt::format("Session proxy listening on {} https\n", port)
             : fmt::format("Session proxy listening on {}\n", port);
}

}  // namespace sentrel
