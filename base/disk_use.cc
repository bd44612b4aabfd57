#include "base/disk_use.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>

#include <set>
#include <utility>

namespace base {
namespace {

// nftw has no user argument; one walk at a time per thread.
struct Walk {
  uint64_t bytes = 0;
  std::set<std::pair<dev_t, ino_t>> linked;  // files with several links, counted once
  int failed_errno = 0;
  std::string failed_op;
  std::string failed_path;
};
thread_local Walk* t_walk = nullptr;

int addEntry(const char* path, const struct stat* st, int type, struct FTW*) {
  Walk& w = *t_walk;
  if (type == FTW_NS) {  // no stat: nothing of it is known
    w.failed_errno = errno != 0 ? errno : EACCES;
    w.failed_op = "lstat";
    w.failed_path = path;
    return 1;
  }
  if (!S_ISDIR(st->st_mode) && st->st_nlink > 1 && !w.linked.insert({st->st_dev, st->st_ino}).second) return 0;
  w.bytes += static_cast<uint64_t>(st->st_blocks) * 512;
  if (type == FTW_DNR) {  // the directory itself is counted, what lies in it is not known
    w.failed_errno = EACCES;
    w.failed_op = "open";
    w.failed_path = path;
    return 1;
  }
  return 0;
}

}  // namespace

errors::Result<uint64_t> DiskUse(std::string_view path) {
  const std::string p(path);
  Walk walk;
  t_walk = &walk;
  errno = 0;
  const int rc = ::nftw(p.c_str(), addEntry, 16, FTW_PHYS);
  const int err = errno;
  t_walk = nullptr;
  if (!walk.failed_op.empty()) return errors::Fail(errors::PathError(walk.failed_op, walk.failed_path, walk.failed_errno));
  if (rc != 0) return errors::Fail(errors::PathError("walk", p, err != 0 ? err : EIO));
  return walk.bytes;
}

std::string HumanSize(uint64_t bytes) {
  // gnulib's human_readable as du -h calls it (autoscale, base 1024, rounded up), step for step: the
  // amount is divided down while it is at least 1024, keeping the first decimal and a rounding state
  // for what lies below it (0 nothing, 1 less than half, 2 half, 3 more than half), carried from step
  // to step the way gnulib carries it: anything left over at any step makes the result round up.
  static constexpr char kUnits[] = "KMGTPE";
  static constexpr int kMaxExponent = 6;
  if (bytes < 1024) return std::to_string(bytes);
  uint64_t amount = bytes;
  uint64_t tenths = 0;
  uint64_t rounding = 0;
  int exponent = 0;
  do {
    const uint64_t r10 = (amount % 1024) * 10 + tenths;
    const uint64_t r2 = (r10 % 1024) * 2 + (rounding >> 1);
    amount /= 1024;
    tenths = r10 / 1024;
    rounding = r2 < 1024 ? (r2 + rounding != 0 ? 1 : 0) : (r2 + rounding > 1024 ? 3 : 2);
    ++exponent;
  } while (amount >= 1024 && exponent < kMaxExponent);
  std::string decimals;
  if (amount < 10) {
    if (rounding > 0) {
      ++tenths;
      rounding = 0;
      if (tenths == 10) {
        ++amount;
        tenths = 0;
      }
    }
    if (amount < 10) {
      decimals = "." + std::to_string(tenths);
      tenths = 0;
      rounding = 0;
    }
  }
  if (tenths + rounding > 0) {
    ++amount;
    if (amount == 1024 && exponent < kMaxExponent) {
      ++exponent;
      decimals = ".0";
      amount = 1;
    }
  }
  return std::to_string(amount) + decimals + kUnits[exponent - 1];
}

}  // namespace base
