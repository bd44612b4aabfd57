/*
 * Copies libzip's text, adjusts its first letter and attaches the errno for system-type errors.
 */
#include "liftwell/internal/zipdata/libzip_error.h"

#include <string>

namespace zipdata {

errors::Error LibzipError(zip_error_t* err, FirstLetter first) {
  std::string text = zip_error_strerror(err);
  const auto upper = [&text](std::size_t i) { return i < text.size() && text[i] >= 'A' && text[i] <= 'Z'; };
  // A capital second letter marks an abbreviation: "Not" becomes "not", "CRC" stays. Short texts
  // pass the bounds check in upper.
  if (first == FirstLetter::kLowerCase && upper(0) && !upper(1)) text[0] = static_cast<char>(text[0] - 'A' + 'a');
  errors::Error e = errors::New(text);
  if (zip_error_system_type(err) == ZIP_ET_SYS && zip_error_code_system(err) != 0) {
    e = e.WithErrno(zip_error_code_system(err));
  }
  return e;
}

}  // namespace zipdata
