// Writing a zip entry's data to a file: inflated with ISA-L where that can check it completely
// (inflate_entry.h), otherwise read again from the start by libzip, which checks the CRC-32 and size
// too and names whatever is wrong with the data. Both ways end with exactly the entry's data, checked.
//
//   auto entry = zipdata::EntryReader::Open(za, index, zipdata::FirstLetter::kLowerCase);
//   if (!entry) return errors::Fail(entry.error(), "cannot open zip entry {}", q);
//   ... create the output file ...
//   if (auto st = entry->WriteTo(out.get(), path); !st) return errors::Fail(st.error(), "cannot write {}", q);
#pragma once

#include <memory>
#include <string_view>
#include <zip.h>

#include "errors/error.h"
#include "liftwell/internal/zipdata/libzip_error.h"

namespace zipdata {

class EntryReader {
 public:
  /// Opens entry `index` of `za` for reading (zip_fopen_index). The error is libzip's, written as
  /// `first` says; so are the data errors of WriteTo.
  static errors::Result<EntryReader> Open(zip_t* za, zip_uint64_t index, FirstLetter first);

  /// Writes the entry's whole data to `out`, an empty file at offset 0 named `out_path` in errors.
  /// Errors: a write error of `out` ("write <out_path>: ..."), or libzip's text for damaged data, an
  /// unsupported method or a wrong checksum. Call once.
  errors::Status WriteTo(int out, std::string_view out_path);

 private:
  struct FileCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
  };
  EntryReader(zip_t* za, zip_uint64_t index, zip_file_t* file, FirstLetter first)
      : za_(za), index_(index), file_(file), first_(first) {}

  zip_t* za_;
  zip_uint64_t index_;
  std::unique_ptr<zip_file_t, FileCloser> file_;
  FirstLetter first_;
};

}  // namespace zipdata
