#pragma once
// sentrel's event loop runs on io_uring. Some hosts refuse it: a seccomp policy (many container
// runtimes block io_uring_setup), kernel.io_uring_disabled, or a kernel built without it. There the
// loop could not even start, so before anything else sentrel makes and frees one ring of the size the
// loop asks for and, when that fails, replaces itself with sentrel-epoll from its own directory: the
// same program on epoll, given the same arguments and environment.

namespace sentrel {

/// Returns when this host allows io_uring. Otherwise execs sentrel-epoll beside /proc/self/exe, or,
/// when that cannot start, logs both causes to `errFd` and exits with status 1.
void requireIoUringOrHandOver(char** argv, int errFd);

}  // namespace sentrel
