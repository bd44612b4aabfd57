#include "liftwell/internal/assistant/store_util.h"

#include <cerrno>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/json_depth.h"
#include "base/paths.h"

namespace assistant::internal {

errors::Result<nlohmann::ordered_json> ParseJSON(std::string_view text) {
  // Deeper documents would overflow the stack when the parsed value is copied or destroyed.
  RETURN_IF_ERROR(base::CheckJSONDepth(text));
  try {
    return nlohmann::ordered_json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    // The library prefixes every message with "[json.exception.<kind>.<id>] ", which means nothing to
    // an administrator; the rest says where and what.
    std::string_view msg = e.what();
    if (auto pos = msg.find("] "); !msg.empty() && msg.front() == '[' && pos != std::string_view::npos)
      msg.remove_prefix(pos + 2);
    return errors::Fail(errors::New(std::string(msg)));
  }
}

errors::Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return errors::Ok();
    return errors::Fail(errors::PathError("mkdir", path, ENOTDIR));
  }
  std::string parent = base::DirName(path);
  if (parent != path && parent != "." && parent != "/") RETURN_IF_ERROR(MkdirAll(parent, mode));
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Someone (or an earlier "a/.." step of the same path) made it meanwhile: fine if it is a directory.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return errors::Ok();
    return errors::Fail(errors::PathError("mkdir", path, err));
  }
  return errors::Ok();
}

namespace {

// The names in an open directory stream, without "." and ".."; closes the stream.
errors::Result<std::vector<std::string>> DrainDir(DIR* d, const std::string& path) {
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return errors::Fail(errors::PathError("readdirent", path, err));
  return names;
}

}  // namespace

errors::Result<std::vector<std::string>> ReadDirNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return errors::Fail(errors::PathError("open", dir, errno));
  return DrainDir(d, dir);
}

errors::Result<std::vector<std::string>> ReadDirNamesAt(int dirfd, const std::string& path) {
  int dupfd = ::dup(dirfd);
  if (dupfd < 0) return errors::Fail(errors::PathError("open", path, errno));
  DIR* d = ::fdopendir(dupfd);
  if (d == nullptr) {
    int err = errno;
    ::close(dupfd);
    return errors::Fail(errors::PathError("open", path, err));
  }
  return DrainDir(d, path);
}

}  // namespace assistant::internal
