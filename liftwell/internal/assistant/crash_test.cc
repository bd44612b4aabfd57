// Kills an installing process with SIGKILL at many moments and checks what sessions would see
// afterwards: "selected.json" always parses and names the old or a new complete slot, every usable slot
// name holds a complete tree, and the only debris is staging directories (and temporary selection files),
// which no reader mistakes for anything.
#include <csignal>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "base/files.h"
#include "liftwell/internal/assistant/cleanup.h"
#include "liftwell/internal/assistant/install.h"
#include "liftwell/internal/assistant/selections.h"
#include "liftwell/internal/assistant/test_util.h"
#include "liftwell/internal/assistant/zip.h"

namespace assistant {
namespace {

using testing::ScratchDir;
using testing::TreeSnapshot;

std::vector<testing::ZipEntry> BigPackage(const std::string& version) {
  auto entries = testing::PackageEntries(version, "p7");
  // Enough content that one install takes a few milliseconds, so kills land inside extraction too.
  for (int i = 0; i < 60; ++i) {
    entries.push_back({.name = "dist/client/assets/chunk-" + std::to_string(i) + ".js",
                       .data = std::string(16000 + i, static_cast<char>('a' + i % 26)) + version});
  }
  return entries;
}

// Installs and selects the two packages in turn, forever; exits non-zero at the first error.
[[noreturn]] void InstallLoop(const std::string& install, const std::string& a, const std::string& b) {
  for (int i = 0;; ++i) {
    const std::string& pkg = i % 2 == 0 ? a : b;
    auto r = InstallPackage(install, pkg, std::nullopt, /*force=*/i % 4 < 2);
    if (!r) ::_exit(3);
    if (!SelectSlot(install, r->slot.Protocol, r->slot.Name)) ::_exit(4);
  }
}

TEST(AssistantCrashSafety, SigkillDuringInstallAndSelect) {
  ScratchDir d;
  std::string install = d / "install";
  std::string versions = install + "/versions";
  testing::WritePackageTree(install, "0.9.0", "p7");
  std::string pkgA = d / "a.zip", pkgB = d / "b.zip";
  testing::WriteZip(pkgA, BigPackage("1.0.0"));
  testing::WriteZip(pkgB, BigPackage("2.0.0"));

  // What a complete slot of each version looks like.
  std::map<std::string, std::string> reference;
  for (auto [version, pkg] : {std::pair{"1.0.0", pkgA}, std::pair{"2.0.0", pkgB}}) {
    std::string dir = d / ("ref-" + std::string(version));
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    ASSERT_TRUE(ExtractPackage(pkg, dir));
    reference[version] = TreeSnapshot(dir);
  }
  const std::set<std::string> bundledFiles = {"package.json", "protocol.json", "dist"};

  int killedMidway = 0;
  const int kKills = 60;
  for (int k = 0; k < kKills; ++k) {
    auto before = ReadSelections(install);
    ASSERT_TRUE(before) << before.error().message();
    auto slotsBefore = SlotEntries(install);
    ASSERT_TRUE(slotsBefore);
    std::set<std::string> existed(slotsBefore->begin(), slotsBefore->end());

    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) InstallLoop(install, pkgA, pkgB);
    // Delays from 0 to about 30 ms, interleaved so that short and long runs alternate; every tenth run
    // is long enough for several installs even on a busy machine.
    auto delay = k % 10 == 9 ? std::chrono::microseconds(150000) : std::chrono::microseconds((k * 7919) % 30000);
    std::this_thread::sleep_for(delay);
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the install loop stopped on its own with status " << status;

    // selected.json: parses, and names the old slot or one that is complete.
    auto after = ReadSelections(install);
    ASSERT_TRUE(after) << after.error().message();
    if (after->count("p7")) {
      const std::string& name = after->at("p7");
      bool old = before->count("p7") && before->at("p7") == name;
      EXPECT_TRUE(old || !existed.count(name)) << "selection moved to a slot that existed before: " << name;
      auto slot = VerifySlot(versions + "/" + name);
      ASSERT_TRUE(slot) << slot.error().message();
      if (!old) ++killedMidway;
    } else {
      EXPECT_TRUE(before->empty()) << "a selection vanished";
    }

    // Every usable name holds a complete tree; everything else in versions is a staging directory.
    auto names = testing::DirNames(versions);
    if (!names && errors::HasErrno(names.error(), ENOENT)) names = std::vector<std::string>{};  // killed early
    ASSERT_TRUE(names) << names.error().message();
    std::vector<std::string> debris;
    for (const auto& n : *names) {
      std::string p = versions + "/" + n;
      if (IsUsableSlotName(n)) {
        auto slot = VerifySlot(p);
        ASSERT_TRUE(slot) << slot.error().message();
        ASSERT_EQ(TreeSnapshot(p), reference[slot->Version]) << "partial or altered slot " << n;
        EXPECT_EQ(testing::ModeOf(p), 0755u);
      } else {
        ASSERT_TRUE(n.starts_with(kStagingPrefix)) << "unexpected entry " << n;
        debris.push_back(p);
      }
    }
    // The install directory holds the bundled copy, versions, selected.json and at most temporary
    // selection files of a write that was cut short.
    auto top = testing::DirNames(install);
    ASSERT_TRUE(top);
    for (const auto& n : *top) {
      if (bundledFiles.count(n) || n == "versions" || n == "selected.json") continue;
      ASSERT_TRUE(n.starts_with(".selected-") && n.ends_with(".json")) << "unexpected entry " << n;
      debris.push_back(install + "/" + n);
    }
    if (testing::Exists(install + "/selected.json")) {
      EXPECT_EQ(testing::ModeOf(install + "/selected.json"), 0644u);
    }

    // Tidy up as an administrator would, so the slot names stay few.
    for (const auto& p : debris) ASSERT_TRUE(base::RemoveAll(p));
    auto removable = RemovableSlots(install, "");
    ASSERT_TRUE(removable) << removable.error().message();
    ASSERT_TRUE(RemoveSlots(install, *removable));
  }
  // The delays must have let some runs get as far as a new selection, or the test proved little.
  EXPECT_GT(killedMidway, 0);
}

}  // namespace
}  // namespace assistant
