// fmt's compiled part (formatting of arguments, floating point, errors), built into each program
// from the fmt headers instead of loaded from libfmt.so: a program that loads no other C++ shared
// library then needs no libstdc++.so either, and starts with fewer pages mapped.
#include <fmt/format-inl.h>

FMT_BEGIN_NAMESPACE
namespace detail {

// The templates the headers declare for char but leave to the compiled part.
template auto thousands_sep_impl(locale_ref) -> thousands_sep_result<char>;
template auto decimal_point_impl(locale_ref) -> char;

}  // namespace detail
FMT_END_NAMESPACE
