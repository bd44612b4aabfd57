// The body of the sentrel program: parse, choose the child's port, load the certificate, bind,
// announce, then serve and supervise until the shutdown context ends.
#pragma once

#include <string>
#include <vector>

#include "sentrel/timings.h"

namespace sentrel {

/// Runs the program with its arguments (without the program name). `outFd` receives the banner
/// and the child's standard output, `errFd` the log, the parser's diagnostics and the child's
/// standard error. Returns the exit status: 2 for an invalid command line or a missing token, 1 for
/// a start-up failure, 0 after any shutdown.
int run(const std::vector<std::string>& args, int outFd, int errFd, const Timings& timings = {});

/// "https" when a certificate is in use, "http" otherwise.
const char* listenProtocol(bool tls);

}  // namespace sentrel
