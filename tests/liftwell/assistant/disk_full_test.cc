// vexla-assistant on a full disk: a small tmpfs as the temporary directory and as the store. Every
// failure is the ordinary error line naming the path and the cause, nothing partial is left, and what
// was installed and selected before stays as it was.
#include <unistd.h>

#include "liftwell/internal/downloader/checksum.h"
#include "tests/liftwell/assistant/fixture.h"
#include "tests/liftwell/small_tmpfs.h"

namespace assistant_cmd_test {
namespace {

using assistant::testing::Exists;
using testing_support::SmallTmpfs;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class DiskFullTest : public AssistantCommandTest {
 protected:
  void SetUp() override {
    if (auto why = SmallTmpfs::Unavailable()) GTEST_SKIP() << *why;
    AssistantCommandTest::SetUp();
  }

  // Moves the store onto a tmpfs of `bytes` with the bundled copy, slot 1.4.0 selected.
  std::unique_ptr<SmallTmpfs> StoreOnTmpfs(uint64_t bytes) {
    installDir = scratch / "small-store";
    auto fs = std::make_unique<SmallTmpfs>(installDir, bytes);
    assistant::testing::WritePackageTree(installDir, "1.3.0", "p7");
    AddSlot("1.4.0", "1.4.0", "p7");
    WriteSelections(R"({"selected":{"p7":"1.4.0"}})");
    return fs;
  }

  // A package of 1.5.0 whose payload takes about `bytes` (incompressible).
  std::string BigPackage(uint64_t bytes) {
    auto entries = assistant::testing::PackageEntries("1.5.0", "p7");
    entries.push_back({.name = "dist/blob.bin", .data = testsupport::GeneratedBody(bytes), .deflate = false});
    std::string pkg = scratch / "big.zip";
    assistant::testing::WriteZip(pkg, entries);
    return pkg;
  }
};

TEST_F(DiskFullTest, AFullTemporaryDirectoryFailsTheDownloadAndLeavesNothing) {
  SmallTmpfs tmp(tmpDir, 64 * 1024 + testing_support::kSanitizerTmpBytes);
  cdn->Set("/pkgs/big.zip", {.generated_size = 1 << 20});
  Serve("/vexla-ai/manifest.json", R"({"versions":{"p7":{"version":"1.5.0","url":")" + cdn->Url() +
                                       R"(/pkgs/big.zip","sha256":")" + std::string(64, 'a') + R"("}}})");
  std::string before = assistant::testing::TreeSnapshot(installDir);
  auto r = Run({"--yes"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("Error: download failed: failed to write download to temp file: write " + tmpDir +
                                "/"))
      << r.err;
  EXPECT_TRUE(r.err.ends_with(": no space left on device\n")) << r.err;
  EXPECT_EQ(TempEntries(), std::vector<std::string>{});
  EXPECT_EQ(assistant::testing::TreeSnapshot(installDir), before);
}

TEST_F(DiskFullTest, AFullStoreFailsTheInstallAndKeepsTheSelectedSlot) {
  auto fs = StoreOnTmpfs(512 * 1024);
  std::string pkg = BigPackage(1 << 20);
  std::string before = assistant::testing::TreeSnapshot(installDir);
  auto r = Run({"--file", pkg});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("Error: installation failed: extraction failed: ")) << r.err;
  EXPECT_TRUE(Contains(r.err, "no space left on device")) << r.err;
  EXPECT_EQ(assistant::testing::TreeSnapshot(installDir), before) << "no staging directory, no slot, same selection";

  // The selection file itself cannot be written on a full store: the old one stays.
  AddSlot("1.4.1", "1.4.1", "p7");
  before = assistant::testing::TreeSnapshot(installDir);
  fs->Fill();
  auto sel = Run({"select", "1.4.1"});
  EXPECT_EQ(sel.exit_code, 1);
  EXPECT_TRUE(Contains(sel.err, "no space left on device")) << sel.err;
  EXPECT_TRUE(Contains(sel.err, installDir + "/.selected-")) << "names the file it could not write: " << sel.err;
  EXPECT_EQ(Selections(), R"({"selected":{"p7":"1.4.0"}})");
  EXPECT_TRUE(Exists(Slot("1.4.0") + "/package.json"));
  ::unlink((installDir + "/.filler").c_str());
  EXPECT_EQ(assistant::testing::TreeSnapshot(installDir), before);
  EXPECT_EQ(Run({"select", "1.4.1"}).exit_code, 0) << "usable again once there is room";
}

}  // namespace
}  // namespace assistant_cmd_test
