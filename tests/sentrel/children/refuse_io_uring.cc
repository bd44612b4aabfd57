// refuse_io_uring ERRNO PROGRAM [ARG...]
//
// Runs PROGRAM the way a host that refuses io_uring would: a seccomp filter makes io_uring_setup(2)
// fail with ERRNO (EPERM as container runtimes' policies and kernel.io_uring_disabled do, ENOSYS as a
// kernel built without it does), and lets every other system call through. ERRNO "none" installs no
// filter. The filter stays for the programs PROGRAM starts.
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

extern char** environ;

namespace {

int refuseIoUringSetup(int err) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(err) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  return ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: refuse_io_uring none|EPERM|ENOSYS PROGRAM [ARG...]\n");
    return 2;
  }
  const std::string which = argv[1];
  if (which != "none") {
    const int err = which == "EPERM" ? EPERM : which == "ENOSYS" ? ENOSYS : 0;
    if (err == 0) {
      fprintf(stderr, "refuse_io_uring: unknown error name %s\n", argv[1]);
      return 2;
    }
    if (refuseIoUringSetup(err) != 0) {
      fprintf(stderr, "refuse_io_uring: seccomp: %s\n", strerror(errno));
      return 2;
    }
  }
  ::execve(argv[2], argv + 2, environ);
  fprintf(stderr, "refuse_io_uring: %s: %s\n", argv[2], strerror(errno));
  return 127;
}
