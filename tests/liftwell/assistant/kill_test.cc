// kill -9 at random moments of vexla-assistant installs and selects: whatever the moment, every slot
// under a usable name is complete, selected.json parses and names installed slots, and the next
// ordinary command succeeds and removes what the killed one left in the store.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "base/files.h"
#include "liftwell/internal/assistant/layout.h"
#include "liftwell/internal/assistant/selections.h"
#include "tests/liftwell/assistant/fixture.h"

namespace assistant_cmd_test {
namespace {

using Clock = std::chrono::steady_clock;

class KillTest : public AssistantCommandTest {
 protected:
  void RunAndKill(const std::vector<std::string>& argv, std::chrono::microseconds delay) {
    testing_support::RunAndKill(argv, Env(), delay);
  }

  // A directory that cannot be listed gives an empty result, so a store without "versions" simply
  // has no entries to check.
  std::vector<std::string> Names(const std::string& dir) const {
    std::vector<std::string> names;
    if (auto entries = base::ListDir(dir)) {
      for (const base::DirEntry& e : *entries) names.push_back(e.name);
    }
    return names;
  }

  // Staging entries are skipped, since a killed install may leave them half written; every usable
  // name must verify completely. A failed ASSERT leaves only this helper and not the test, which
  // is why the loop below asks for failures itself.
  void ExpectConsistentStore() {
    for (const auto& name : Names(installDir + "/versions")) {
      if (!assistant::IsUsableSlotName(name)) continue;
      auto slot = assistant::VerifySlot(Slot(name));
      EXPECT_TRUE(slot) << name << ": " << slot.error().message();
    }
    auto selected = assistant::ReadSelections(installDir);
    ASSERT_TRUE(selected) << selected.error().message();
    for (const auto& [protocol, name] : *selected) {
      EXPECT_TRUE(assistant::VerifySlot(Slot(name))) << protocol << " selects " << name;
    }
  }

  // Checks the two places where a killed command can leave work behind: dot entries under
  // "versions", and ".selected-" files next to selected.json.
  void ExpectNoLeftovers() {
    for (const auto& name : Names(installDir + "/versions")) EXPECT_FALSE(name.starts_with(".")) << name;
    for (const auto& name : Names(installDir)) EXPECT_FALSE(name.starts_with(".selected-")) << name;
  }
};

TEST_F(KillTest, AKilledInstallOrSelectLeavesAConsistentStore) {
  auto entries = assistant::testing::PackageEntries("1.5.0", "p7");
  // A 4 MiB entry stored without compression gives the package real bulk, so that an install lasts
  // longer and offers more moments to be killed in.
  entries.push_back({.name = "dist/blob.bin", .data = testsupport::GeneratedBody(4 << 20), .deflate = false});
  const std::string pkg = scratch / "big.zip";
  assistant::testing::WriteZip(pkg, entries);
  AddSlot("1.4.0", "1.4.0", "p7");
  const auto install = Argv({"--file", pkg});
  const auto selectOld = Argv({"select", "1.4.0"});
  const auto start = Clock::now();
  // One undisturbed install is timed first. Its duration is the upper limit for the random delays,
  // so kills fall between the start and about the end of a run.
  auto first = testing_support::RunBinary(install, "", Env());
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);

  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int64_t> moment(0, span.count());
  for (int i = 0; i < 24; ++i) {
    SCOPED_TRACE("iteration " + std::to_string(i));
    // Every third round kills a select, the others an install: of 24 rounds, 8 (i = 2, 5, ... 23)
    // are selects and 16 are installs.
    RunAndKill(i % 3 == 2 ? selectOld : install, std::chrono::microseconds(moment(random)));
    ExpectConsistentStore();
    ASSERT_TRUE(base::RemoveAll(tmpDir));  // kill -9 cannot clean TMPDIR; not what this test is about
    ASSERT_EQ(mkdir(tmpDir.c_str(), 0700), 0);
    // This is the ordinary command that must succeed after the kill and sweep the store. It also
    // selects 1.4.0 again before the next round.
    auto next = testing_support::RunBinary(selectOld, "", Env());
    ASSERT_EQ(next.exit_code, 0) << next.err;
    ExpectConsistentStore();
    ExpectNoLeftovers();
    // Later rounds reuse the same store, so the loop ends at the first failure instead of
    // reporting its after-effects again.
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
}  // namespace assistant_cmd_test
