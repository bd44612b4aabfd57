/*
 * Builds real archives and docs zips with tar and zip, serves them from a local HTTPS server and
 * runs the built liftwell against it. SetUp creates the directories and starts the server; Publish
 * then puts one build on it and returns the paths and digest that ServeReleases or ServeDaily
 * writes into the metadata. The directory fields are read at the moment of a run, so a test may
 * point installDir or tmpDir elsewhere between runs.
 */
#include "tests/liftwell/lumicore/fixture.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>

#include "base/files.h"
#include "base/process.h"
#include "base/tempfile.h"
#include "liftwell/internal/downloader/checksum.h"

namespace lumicore_test {
namespace {

// Sorted because readdir promises no order and the tests compare with fixed lists. A directory
// that cannot be opened gives an empty list, the same as an empty one.
std::vector<std::string> List(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

void WriteFile(const std::string& path, const std::string& text, mode_t mode) {
  // The stream is a temporary, so it is closed before chmod runs. The explicit chmod gives exactly
  // the wanted mode, whatever the umask.
  std::ofstream(path, std::ios::binary) << text;
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

std::string UniqueSleepMarker() {
  std::random_device random;
  // Pid 4321 and random number 87 give "600.432187", still a duration sleep accepts, a little over
  // ten minutes.
  return "600." + std::to_string(::getpid()) + std::to_string(random() % 1000000000u);
}

void Sh(const std::vector<std::string>& argv, const std::string& dir) {
  base::ProcessSpec spec{.argv = argv};
  spec.dir = dir;
  spec.stderr_mode = base::Output::kCapture;
  auto r = base::RunProcess(spec);
  ASSERT_TRUE(r) << argv[0] << ": " << r.error().message();
  ASSERT_TRUE(r->Success()) << argv[0] << ": " << r->err;
}

void CleanupTest::SetUp() {
  LumicoreTest::SetUp();
  // Never offered: bundled, names without the version form, a plain file.
  for (const char* d : {"2026.02.0-9", "2026.01.0-5", "2025.09.0-99", "2025.09.0-100", "notes", "2026.02"}) {
    ASSERT_EQ(mkdir((installDir + "/" + d).c_str(), 0755), 0);
  }
}

void LumicoreTest::SetUp() {
  // Lets other users reach the directories below; the list test that runs liftwell as uid 65534
  // needs this.
  ASSERT_EQ(chmod(root.c_str(), 0755), 0);
  installDir = root + "/install";
  tmpDir = root + "/tmp";
  workDir = root + "/work";
  for (const auto& d : {installDir, installDir + "/bundled", tmpDir, workDir}) ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
  auto started = testsupport::CdnStandin::Start({.tls = true});
  ASSERT_TRUE(started) << started.error().message();
  cdn = std::move(*started);
}

void LumicoreTest::TearDown() {
  // Every run, successful or not, must leave the temporary directory as it found it.
  EXPECT_EQ(TempEntries(), std::vector<std::string>{});
  // gtest calls TearDown even when SetUp failed or skipped the test, so there may be no server. An
  // unset tmpDir passes the check above, as List cannot open "" and returns nothing.
  if (cdn) cdn->Stop();
  EXPECT_TRUE(scratch.Remove());
}

Build LumicoreTest::Publish(const std::string& version, const std::string& channelWord, const std::string& script,
                            uint64_t blob) {
  Build b;
  b.version = version;
  // "2026.02.0-109" splits at the first dash into "2026.02.0" and "109", the two parts the default
  // script prints.
  std::string dash = version.substr(0, version.find('-'));
  std::string build = version.substr(version.find('-') + 1);
  std::string src = workDir + "/src-" + channelWord + "-" + version;
  std::string top = src + "/lumicore-server-" + version;
  // EXPECT, since ASSERT cannot stand in a function that returns a value. mkdir fails on an
  // existing directory, so a test can publish a version once per channel word.
  for (const auto& d : {src, top, top + "/bin", top + "/lib"}) EXPECT_EQ(mkdir(d.c_str(), 0755), 0);
  WriteFile(top + "/bin/lumicore-server",
            script.empty() ? "#!/bin/sh\necho \"Lumicore Server " + dash + " build " + build + "\"\n" : script, 0755);
  WriteFile(top + "/lib/server.js", "// server " + version + "\n");
  if (blob > 0) WriteFile(top + "/lib/blob.bin", testsupport::GeneratedBody(blob));
  b.localArchive = workDir + "/lumicore-" + channelWord + "-" + version + ".tar.gz";
  Sh({"tar", "czf", b.localArchive, "-C", src, "lumicore-server-" + version});

  std::string docsSrc = workDir + "/docs-" + channelWord + "-" + version;
  EXPECT_EQ(mkdir(docsSrc.c_str(), 0755), 0);
  WriteFile(docsSrc + "/index.html", "<h1>Lumicore " + version + "</h1>\n");
  b.localDocs = workDir + "/docs-" + channelWord + "-" + version + ".zip";
  Sh({"zip", "-q", "-X", b.localDocs, "index.html"}, docsSrc);
  if (blob > 0) {
    WriteFile(docsSrc + "/blob.bin", testsupport::GeneratedBody(blob));
    // Adds to the zip made above. -0 stores the bytes uncompressed, so a blob of 524288 bytes
    // makes the bundle larger than that.
    Sh({"zip", "-q", "-X", "-0", b.localDocs, "blob.bin"}, docsSrc);
  }

  b.sha256 = downloader::FileSHA256(b.localArchive).value();
  b.archivePath = "/lumicore/" + channelWord + "/vxf/x86_64/lumicore-forgewell-linux-x64-" + version + ".tar.gz";
  b.docsPath = "/lumicore/" + channelWord + "/docs/lumicore-forgewell-docs-" + version + ".zip";
  cdn->Set(b.archivePath, {.body = Read(b.localArchive)});
  cdn->Set(b.docsPath, {.body = Read(b.localDocs)});
  return b;
}

void LumicoreTest::ServeReleases(const std::vector<Build>& builds) {
  std::string json = R"({"releases":[)";
  for (size_t i = 0; i < builds.size(); ++i) {
    const Build& b = builds[i];
    if (i) json += ",";
    // The date follows the position, not the version: the first build gets 2026-02-01, the second
    // 2026-02-02. Beyond nine builds the day would have three digits.
    json += R"({"version":")" + b.version + R"(","pub_date":"2026-02-0)" + std::to_string(i + 1) +
            R"(","url":")" + cdn->Url() + b.archivePath + R"(","sha256hash":")" + b.sha256 + R"("})";
  }
  json += "]}";
  cdn->Set(ReleasesPath(), {.body = json});
}

void LumicoreTest::ServeDaily(const Build& b, const std::string& pubDate) {
  cdn->Set(DailyPath(), {.body = R"({"version":")" + b.version + R"(","pub_date":")" + pubDate + R"(","url":")" +
                                 cdn->Url() + b.archivePath + R"(","sha256hash":")" + b.sha256 + R"("})"});
}

std::vector<std::string> LumicoreTest::Argv(std::vector<std::string> args, const std::vector<std::string>& pre) const {
  std::vector<std::string> argv{testing_support::BinPath("liftwell")};
  argv.insert(argv.end(), pre.begin(), pre.end());
  argv.push_back("lumicore");
  argv.insert(argv.end(), args.begin(), args.end());
  // Comes last so that the arguments can begin with a subcommand such as list or cleanup.
  argv.push_back("--install-dir");
  argv.push_back(installDir);
  return argv;
}

std::vector<std::string> LumicoreTest::Env() const {
  return {"SSL_CERT_FILE=" + cdn->CaFile(), "LIFTWELL_CDN_BASE=" + cdn->Url(), "TMPDIR=" + tmpDir,
          "NO_PROXY=127.0.0.1", "no_proxy=127.0.0.1"};
}

RunResult LumicoreTest::Run(std::vector<std::string> args, const std::string& input,
                            const std::vector<std::string>& pre) {
  return testing_support::RunBinary(Argv(std::move(args), pre), input, Env());
}

std::vector<std::string> LumicoreTest::TempEntries() const { return List(tmpDir); }
std::vector<std::string> LumicoreTest::InstallEntries() const { return List(installDir); }

bool LumicoreTest::Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::string LumicoreTest::Read(const std::string& path) {
  // A file that cannot be opened reads as "".
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace lumicore_test
