/*
 * Creates private files and directories under random names and removes files that their owner did
 * not keep. SplitPattern turns a directory and pattern into prefix and suffix, and CreateTemp and
 * MakeTempDir put random digits between them until a name is free. TemporaryFile::Create wraps the
 * result of CreateTemp; kept_ then decides whether Discard, run by the destructor and by move
 * assignment, unlinks the file.
 */
#include "base/tempfile.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace base {
namespace {

// Bounds the retries, so that names which keep colliding end in EEXIST instead of an endless loop.
constexpr int kAttempts = 10000;

std::string RandomDecimal() {
  uint32_t v = 0;
  if (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
    static thread_local std::mt19937 gen(std::random_device{}());
    v = gen();
  }
  return std::to_string(v);
}

struct Pattern {
  std::string prefix;  // directory joined with the part before the last "*"
  std::string suffix;
};

errors::Result<Pattern> SplitPattern(std::string_view dir, std::string_view pattern, std::string_view op) {
  std::string d = dir.empty() ? TempDir() : std::string(dir);
  // Refused before anything is created, as a slash would put the file in another directory than
  // the one asked for.
  if (pattern.find('/') != std::string_view::npos) {
    return errors::Fail(
        errors::New("{} {}: pattern contains path separator", op, std::string(pattern)).WithErrno(EINVAL));
  }
  Pattern p;
  // The last star counts: "a*b*c" splits into "a*b" and "c". Without a star the whole pattern
  // becomes the prefix.
  size_t star = pattern.rfind('*');
  std::string_view pre = star == std::string_view::npos ? pattern : pattern.substr(0, star);
  if (star != std::string_view::npos) p.suffix = std::string(pattern.substr(star + 1));
  p.prefix = (!d.empty() && d.back() == '/') ? d + std::string(pre) : d + "/" + std::string(pre);
  return p;
}

}  // namespace

std::string TempDir() {
  const char* t = std::getenv("TMPDIR");
  if (t != nullptr && *t != '\0') return t;
  return "/tmp";
}

errors::Result<TemporaryFile> TemporaryFile::Create(std::string_view dir, std::string_view pattern) {
  TempFile raw = TRY(CreateTemp(dir, pattern));
  return TemporaryFile(UniqueFd(raw.fd), std::move(raw.path));
}

TemporaryFile& TemporaryFile::operator=(TemporaryFile&& other) noexcept {
  if (this != &other) {
    // The old file must go before its path is overwritten. The source is then marked as kept, so
    // its destructor leaves the file to the new owner.
    Discard();
    fd_ = std::move(other.fd_);
    path_ = std::move(other.path_);
    kept_ = std::exchange(other.kept_, true);
  }
  return *this;
}

TemporaryFile::~TemporaryFile() { Discard(); }

void TemporaryFile::Discard() {
  fd_ = UniqueFd();  // closed before the removal
  if (!kept_ && !path_.empty()) ::unlink(path_.c_str());
  // Makes a repeated call harmless: by then the name could belong to another file, which must not
  // be unlinked.
  kept_ = true;
}

errors::Result<TempFile> CreateTemp(std::string_view dir, std::string_view pattern) {
  Pattern p = TRY(SplitPattern(dir, pattern, "createtemp"));
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::string name = p.prefix + RandomDecimal() + p.suffix;
    // O_EXCL makes the test for an existing name and the creation one step, and refuses a symbolic
    // link at that name. O_CLOEXEC keeps the descriptor out of programs started later.
    int fd = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return TempFile{fd, name};
    if (errno == EEXIST) continue;
    return errors::Fail(errors::PathError("open", name, errno));
  }
  return errors::Fail(errors::PathError("createtemp", p.prefix + "*" + p.suffix, EEXIST));
}

errors::Result<std::string> MakeTempDir(std::string_view dir, std::string_view pattern) {
  Pattern p = TRY(SplitPattern(dir, pattern, "mkdirtemp"));
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::string name = p.prefix + RandomDecimal() + p.suffix;
    // mkdir fails on an existing name by itself, which gives directories the same exclusive
    // creation.
    if (mkdir(name.c_str(), 0700) == 0) return name;
    if (errno == EEXIST) continue;
    return errors::Fail(errors::PathError("mkdirtemp", p.prefix + "*" + p.suffix, errno));
  }
  return errors::Fail(errors::PathError("mkdirtemp", p.prefix + "*" + p.suffix, EEXIST));
}

}  // namespace base
