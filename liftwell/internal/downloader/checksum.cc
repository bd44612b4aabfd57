/*
 * Computes a file's SHA-256 with OpenSSL by streaming it through one fixed buffer, so memory use
 * does not grow with the file. VerifyChecksum calls FileSHA256 and compares the resulting text. A
 * failed open and a failure after it carry different prefixes, which tells callers whether the
 * content was ever reached.
 */
#include "liftwell/internal/downloader/checksum.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include <openssl/evp.h>

#include "base/files.h"

namespace downloader {
namespace {

// Large reads keep the digest CPU-bound rather than syscall-bound.
constexpr size_t kReadSize = 1 << 20;

// Lets unique_ptr free the context on each early return as well as on success.
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

errors::Error ComputeFailure(const errors::Error& cause) {
  return errors::Annotate(cause, "failed to compute checksum");
}

}  // namespace

errors::Result<std::string> FileSHA256(const std::string& path) {
  // Only regular files: a named pipe given as a local package would block the open for ever.
  auto opened = base::OpenRegularFile(path);
  if (!opened) {
    const auto& cause = opened.error();
    return errors::Fail(cause, "failed to open file for checksum");
  }
  // `file` keeps ownership until the function returns; `fd` is only borrowed from it.
  const base::UniqueFd file = std::move(*opened);
  const int fd = file.get();
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return errors::Fail(ComputeFailure(errors::New("cannot set up SHA-256")));
  }
  std::vector<unsigned char> buf(kReadSize);
  while (true) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // An interrupted read delivered no data, so trying again cannot skip or repeat bytes in the
      // digest.
      if (errno == EINTR) continue;
      return errors::Fail(ComputeFailure(errors::PathError("read", path, errno)));
    }
    if (n == 0) break;
    // Only the first n bytes count; after a short read the rest of the buffer still holds older
    // data.
    if (EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n)) != 1) {
      return errors::Fail(ComputeFailure(errors::New("SHA-256 update failed")));
    }
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) {
    return errors::Fail(ComputeFailure(errors::New("SHA-256 finalisation failed")));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: the byte 0xba becomes "b", then "a".
    hex.push_back(kHex[md[i] >> 4]);
    hex.push_back(kHex[md[i] & 0xF]);
  }
  return hex;
}

errors::Status VerifyChecksum(const std::string& path, std::string_view expected) {
  // No published digest: nothing to check, and the file is not even opened.
  if (expected.empty()) return errors::Ok();
  const std::string got = TRY(FileSHA256(path));
  if (got != expected) return errors::Failf("checksum mismatch: expected {}, got {}", expected, got);
  return errors::Ok();
}

}  // namespace downloader
