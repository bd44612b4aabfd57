/*
 * Sits between a source of compressed bytes and a caller that asks for decompressed ones, with
 * zlib doing the work. One State object holds the source, the input buffer and the z_stream, so
 * the header step and the data step continue from the same unread input. Start must succeed before
 * Read, because it sets up inflate and consumes the first header. Read then refills, inflates and,
 * after a finished member, parses the next header, until the source returns 0 between members.
 */
#include "liftwell/internal/filevalidator/gzip_reader.h"

#include <cerrno>
#include <string>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "liftwell/internal/filevalidator/tar_header.h"

namespace filevalidator {

// The descriptor is borrowed: it must stay open for as long as the source is used.
GzipSource ReadFromFd(int fd) {
  return [fd](uint8_t* buf, std::size_t n) -> errors::Result<std::size_t> {
    ssize_t r;
    do {
      r = ::read(fd, buf, n);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return errors::Fail(errors::FromErrno(errno));
    return static_cast<std::size_t>(r);
  };
}

struct GzipReader::State {
  explicit State(GzipSource s) : source(std::move(s)), in(256 * 1024) {}
  ~State() {
    if (initialised) inflateEnd(&zs);
  }

  errors::Result<std::size_t> Fill() {
    // This overwrites the buffer, so both callers wait until avail_in is 0.
    const std::size_t got = TRY(source(in.data(), in.size()));
    zs.next_in = in.data();
    zs.avail_in = static_cast<uInt>(got);
    return got;
  }

  // Z_BLOCK makes inflate stop right after the member header, before any compressed block, so a
  // header fault is known before any data is decompressed.
  errors::Status ReadHeader() {
    // Null name, extra and comment pointers make zlib skip those fields. The registration is
    // repeated for each member because inflateReset drops it.
    head = {};
    if (inflateGetHeader(&zs, &head) != Z_OK) return errors::Failf("cannot read gzip header");
    unsigned char unused;
    while (head.done == 0) {
      if (zs.avail_in == 0) {
        std::size_t more = TRY(Fill());
        if (more == 0) return errors::Failf("unexpected EOF in gzip header");
      }
      zs.next_out = &unused;
      zs.avail_out = 0;
      const int ret = inflate(&zs, Z_BLOCK);
      if (ret != Z_OK && ret != Z_BUF_ERROR) return errors::Fail(ZlibError(ret));
    }
    return errors::Ok();
  }

  errors::Error ZlibError(int ret) const {
    if (zs.msg != nullptr) return errors::New(std::string(zs.msg));
    return errors::New("zlib error {}", ret);
  }

  GzipSource source;
  std::vector<Bytef> in;
  z_stream zs{};
  gz_header head{};
  bool initialised = false;
  bool member_done = false;
  bool at_end = false;
};

GzipReader::GzipReader(GzipSource source) : state_(std::make_unique<State>(std::move(source))) {}

GzipReader::~GzipReader() = default;

errors::Status GzipReader::Start() {
  State& s = *state_;
  s.zs = {};
  // Adding 16 makes zlib accept only the gzip wrapper.
  if (inflateInit2(&s.zs, 16 + MAX_WBITS) != Z_OK) return errors::Failf("cannot start gzip decompressor");
  s.initialised = true;
  return s.ReadHeader();
}

errors::Result<std::size_t> GzipReader::Read(char* buf, std::size_t n) {
  State& s = *state_;
  std::size_t got = 0;
  while (got < n) {
    if (s.at_end) break;
    if (s.zs.avail_in == 0) {
      std::size_t more = TRY(s.Fill());
      if (more == 0) {
        if (s.member_done) {
          s.at_end = true;
          break;
        }
        return errors::Fail(ErrTarUnexpectedEOF());
      }
    }
    // At least one input byte is left here, so whatever follows a member must parse as another
    // gzip header.
    if (s.member_done) {
      // More input after a complete member: the next member, header checked like the first.
      inflateReset(&s.zs);
      s.member_done = false;
      RETURN_IF_ERROR(s.ReadHeader());
      continue;
    }
    s.zs.next_out = reinterpret_cast<Bytef*>(buf + got);
    s.zs.avail_out = static_cast<uInt>(n - got);
    const int ret = inflate(&s.zs, Z_NO_FLUSH);
    // With n at 512 and 12 bytes of room left, got becomes 500, earlier rounds included.
    got = n - s.zs.avail_out;
    if (ret == Z_STREAM_END) {
      s.member_done = true;
    } else if (ret == Z_BUF_ERROR) {
      if (s.zs.avail_in != 0) return errors::Failf("gzip decompression made no progress");
    } else if (ret != Z_OK) {
      if (got == n) break;  // report the damage when it is read, not before
      return errors::Fail(s.ZlibError(ret));
    }
  }
  return got;
}

}  // namespace filevalidator
