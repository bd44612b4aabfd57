// Lexical path helpers with the usual Unix rules.
#pragma once

#include <string>
#include <string_view>

#include "errors/error.h"

namespace base {

/// The shortest equivalent path by purely lexical processing: repeated slashes collapse, "." elements
/// go, ".." removes the element before it (and is dropped right after the root), no trailing slash.
/// An empty path becomes ".". Clean("a//b/../c/") == "a/c"; Clean("/../x") == "/x".
std::string Clean(std::string_view path);

/// Joins the elements with "/" and cleans the result; empty elements are ignored.
/// Join("a", "b/../c") == "a/c"; Join("", "") == "".
std::string Join(std::string_view a, std::string_view b);
template <class... Rest>
std::string Join(std::string_view a, std::string_view b, Rest&&... rest) {
  return Join(Join(a, b), std::forward<Rest>(rest)...);
}

/// An absolute, cleaned form of `path`, relative paths taken from the working directory.
errors::Result<std::string> Abs(std::string_view path);

/// The last element (Base("/a/b/") == "b", Base("") == ".", Base("/") == "/").
std::string BaseName(std::string_view path);

/// Everything but the last element, cleaned (Dir("/a/b") == "/a", Dir("b") == ".").
std::string DirName(std::string_view path);

/// True when the absolute, cleaned form of `path` begins with the absolute, cleaned form of `base`
/// followed by "/" (a path equal to the base itself is not within it).
bool IsWithin(std::string_view base, std::string_view path);

}  // namespace base
