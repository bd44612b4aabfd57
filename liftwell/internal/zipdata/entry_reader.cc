#include "liftwell/internal/zipdata/entry_reader.h"

#include <cerrno>
#include <unistd.h>
#include <vector>

#include "base/files.h"
#include "liftwell/internal/zipdata/inflate_entry.h"

namespace zipdata {

errors::Result<EntryReader> EntryReader::Open(zip_t* za, zip_uint64_t index, FirstLetter first) {
  zip_file_t* file = zip_fopen_index(za, index, 0);
  if (file == nullptr) return errors::Fail(LibzipError(zip_get_error(za), first));
  return EntryReader(za, index, file, first);
}

errors::Status EntryReader::WriteTo(int out, std::string_view out_path) {
  const bool fast = TRY(InflateEntry(za_, index_, [out, out_path](std::string_view data) {
    return base::WriteAll(out, data, out_path);
  }));
  if (fast) return errors::Ok();
  // What the fast way wrote is not the entry's data: start the file again.
  if (::ftruncate(out, 0) != 0 || ::lseek(out, 0, SEEK_SET) != 0) {
    return errors::Fail(errors::PathError("write", out_path, errno));
  }
  static thread_local std::vector<char> buf(256 * 1024);
  while (true) {
    // libzip checks the entry's CRC-32 and size when the data ends, so damage shows as a read error.
    const zip_int64_t n = zip_fread(file_.get(), buf.data(), buf.size());
    if (n < 0) return errors::Fail(LibzipError(zip_file_get_error(file_.get()), first_));
    if (n == 0) return errors::Ok();
    RETURN_IF_ERROR(base::WriteAll(out, std::string_view(buf.data(), static_cast<std::size_t>(n)), out_path));
  }
}

}  // namespace zipdata
