// libzip's errors as ours: libzip's text, and the system error number where libzip kept one (so that
// "does not exist" and "permission denied" stay testable through the chain).
#pragma once

#include <zip.h>

#include "errors/error.h"

namespace zipdata {

/// How the first letter of libzip's text is written.
enum class FirstLetter {
  kAsLibzipWrites,  // "Not a zip archive", "CRC error": the documentation bundle's messages
  kLowerCase,       // "not a zip archive", "CRC error" (an abbreviation stays): the package messages
};

/// The error `err` describes, its text as zip_error_strerror writes it with `first` applied.
errors::Error LibzipError(zip_error_t* err, FirstLetter first);

}  // namespace zipdata
