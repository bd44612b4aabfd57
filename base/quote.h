// Quoting of text for messages: the "%q" form.
//
//   base::Quote("a\tb\"c")  ->  "a\tb\"c" in double quotes with backslash escapes
//
// Printable Unicode stays as it is; \a \b \f \n \r \t \v, backslash and double quote get backslash
// escapes; other control bytes and bytes that are not valid UTF-8 become \xNN; non-printable code
// points become \uNNNN or \UNNNNNNNN.
#pragma once

#include <string>
#include <string_view>

namespace base {

std::string Quote(std::string_view text);

}  // namespace base
