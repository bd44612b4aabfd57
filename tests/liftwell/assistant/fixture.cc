/*
 * Builds a private store, temporary directory and HTTPS package server for each test, and runs the
 * real liftwell binary against them. SetUp creates the directories and starts the server; the
 * other methods rely on those paths and that server, so a derived SetUp has to call it before
 * using them. Packages are written as files under the server's root, while JSON documents are set
 * on the running server. Commands learn of both through environment variables and an --install-dir
 * argument.
 */
#include "tests/liftwell/assistant/fixture.h"

#include <dirent.h>
#include <sys/stat.h>

#include "liftwell/internal/downloader/checksum.h"

namespace assistant_cmd_test {

using assistant::testing::WriteFile;

void AssistantCommandTest::SetUp() {
  installDir = scratch / "store";
  tmpDir = scratch / "tmp";
  cdnRoot = scratch / "cdn";
  assistant::testing::WritePackageTree(installDir, "1.3.0", "p7");
  ASSERT_EQ(::mkdir(tmpDir.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(cdnRoot.c_str(), 0755), 0);
  auto started = testsupport::CdnStandin::Start({.tls = true, .root = cdnRoot});
  ASSERT_TRUE(started.has_value()) << started.error().message();
  cdn = std::move(*started);
}

Published AssistantCommandTest::Publish(const std::string& version, const std::string& protocol,
                                        const std::string& promotedAt) {
  std::string rel = "/pkgs/assistant-" + protocol + "-" + version + ".zip";
  // File path and URL share the same relative part, so the server finds the package under its
  // root.
  std::string path = cdnRoot + rel;
  ::mkdir((cdnRoot + "/pkgs").c_str(), 0755);
  assistant::testing::WriteZip(path, assistant::testing::PackageEntries(version, protocol));
  Published p;
  p.url = cdn->Url() + rel;
  // Hashed from the file just written, so the entry matches the bytes that are served.
  p.sha256 = downloader::FileSHA256(path).value();
  // The values are pasted in without JSON escaping, so they must not contain quotes or
  // backslashes.
  p.entryJSON = R"({"version":")" + version + R"(","url":")" + p.url + R"(","sha256":")" + p.sha256 +
                R"(","promotedAt":")" + promotedAt + R"("})";
  return p;
}

void AssistantCommandTest::Serve(const std::string& path, const std::string& body) {
  cdn->Set(path, {.headers = {{"Content-Type", "application/json"}}, .body = body});
}

void AssistantCommandTest::AddSlot(const std::string& name, const std::string& version,
                                   const std::string& protocol) {
  assistant::testing::WritePackageTree(Slot(name), version, protocol);
}

void AssistantCommandTest::WriteSelections(const std::string& json) {
  WriteFile(installDir + "/selected.json", json);
}

std::string AssistantCommandTest::Selections() const {
  struct stat st;
  // No selection file gives "", the same result as an empty one.
  if (::stat((installDir + "/selected.json").c_str(), &st) != 0) return "";
  return assistant::testing::ReadFileOrDie(installDir + "/selected.json");
}

std::vector<std::string> AssistantCommandTest::Env() const {
  // The CA file lets the binary accept the server's certificate, and TMPDIR sends its temporary
  // files to the directory that TempEntries lists.
  return {"SSL_CERT_FILE=" + cdn->CaFile(), "LIFTWELL_CDN_BASE=" + cdn->Url(), "TMPDIR=" + tmpDir};
}

std::vector<std::string> AssistantCommandTest::Argv(std::vector<std::string> args) const {
  args.insert(args.begin(), {testing_support::BinPath("liftwell"), "vexla-assistant"});
  // Appended last, so the option follows the subcommand and its own flags.
  args.push_back("--install-dir");
  args.push_back(installDir);
  return args;
}

RunResult AssistantCommandTest::Run(std::vector<std::string> args, const std::string& input) {
  return testing_support::RunBinary(Argv(std::move(args)), input, Env());
}

std::vector<std::string> AssistantCommandTest::TempEntries() const {
  std::vector<std::string> names;
  DIR* d = ::opendir(tmpDir.c_str());
  // A directory that cannot be opened counts as empty. Names come in the order readdir gives them,
  // unsorted.
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  return names;
}

}  // namespace assistant_cmd_test
