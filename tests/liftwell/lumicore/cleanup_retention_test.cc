// `liftwell lumicore cleanup` for automation: --keep given more than once, --keep-latest N, and the dry
// run as JSON.
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "tests/liftwell/lumicore/fixture.h"

namespace lumicore_test {
namespace {

using nlohmann::json;

using RetentionTest = CleanupTest;

// The newest by version order, not by name: 2025.09.0-100 is newer than 2025.09.0-99.
TEST_F(RetentionTest, KeepLatestKeepsTheNewestByVersionBesideEveryKeep) {
  // The two newest, 2026.02.0-9 and 2026.01.0-5, stay. The list itself is in byte order, which
  // puts -100 before -99.
  auto dry = Cleanup({"--keep-latest", "2", "--dry-run"});
  ASSERT_EQ(dry.exit_code, 0) << dry.err;
  EXPECT_EQ(dry.out, "The following version(s) would be removed:\n  2025.09.0-100\n  2025.09.0-99\n");

  // The kept sets are joined: 2026.02.0-9 as the newest, the other two by name, which leaves
  // 2025.09.0-100 to go.
  auto both = Cleanup({"--keep-latest", "1", "--keep", "2025.09.0-99", "--keep", "2026.01.0-5", "--dry-run"});
  ASSERT_EQ(both.exit_code, 0) << both.err;
  EXPECT_EQ(both.out, "The following version(s) would be removed:\n  2025.09.0-100\n");

  // A named version does not use up a place among the latest: 2025.09.0-99 stays beside the two
  // newest. If it counted as one of the two, 2026.01.0-5 would go as well.
  auto r = Cleanup({"--keep", "2025.09.0-99", "--keep-latest=2", "--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Removed old version(s): 2025.09.0-100\n");
  // "2026.02" and "notes" are not taken for versions, so cleanup leaves them in place.
  EXPECT_EQ(InstallEntries(), (std::vector<std::string>{"2025.09.0-99", "2026.01.0-5", "2026.02", "2026.02.0-9",
                                                        "bundled", "notes"}));
  // More than there are keeps them all.
  auto all = Cleanup({"--keep-latest", "99999999999999999999999", "--yes"});
  // The 23-digit count does not fit in 64 bits, yet it is accepted as "more than there are" and
  // not refused as a bad number.
  EXPECT_EQ(all.exit_code, 0) << all.err;
  EXPECT_EQ(all.out, "No old versions to remove.\n");
}

TEST_F(RetentionTest, EveryKeepMustBeInstalled) {
  // One installed name does not make up for a missing one, and no partial list is printed, even in
  // a dry run.
  auto r = Cleanup({"--keep", "2026.01.0-5", "--keep", "2027.01.0-1", "--dry-run"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(ErrorLine(r.err), "Error: version \"2027.01.0-1\" not found in " + installDir + "\n");
  // One version per --keep: a second word is not another version.
  auto two = Cleanup({"--keep", "2026.01.0-5", "2026.02.0-9", "--dry-run"});
  // 2026.02.0-9 is installed, so this refusal comes from parsing the arguments, not from looking
  // the version up.
  EXPECT_EQ(two.exit_code, 1);
  EXPECT_EQ(ErrorLine(two.err), "Error: The following argument was not expected: 2026.02.0-9\n");
}

TEST_F(RetentionTest, KeepLatestMustBeAPositiveInteger) {
  // The "=" form below ties each value to the flag, so "-1" is judged as a number and not read as
  // another option. "000" is all digits but still zero.
  for (const std::string bad : {"0", "-1", "abc", "1.5", "+2", "2x", "000"}) {
    auto r = Cleanup({"--keep-latest=" + bad, "--dry-run"});
    EXPECT_EQ(r.exit_code, 1) << bad;
    EXPECT_EQ(r.out, "") << bad;
    EXPECT_EQ(r.err, "Error: --keep-latest: \"" + bad + "\" is not a positive integer\n") << bad;
  }
  EXPECT_EQ(InstallEntries().size(), 7u);
}

// The dry run as data: what would go and what a running process keeps; the same list as the text.
TEST_F(RetentionTest, DryRunAsJSON) {
  // Keeping the latest one alone would list 2026.01.0-5 for removal; the process working in it is
  // what moves it to "inUse".
  const pid_t user = testing_support::StartUser({"/bin/sleep", "600"}, installDir + "/2026.01.0-5");
  auto doc = Cleanup({"--dry-run", "--json", "--keep-latest", "1"});
  auto text = Cleanup({"--dry-run", "--keep-latest", "1"});
  // Stopped before the first ASSERT, which returns from the test on failure and would leave the
  // sleep running.
  testing_support::StopUser(user);
  ASSERT_EQ(doc.exit_code, 0) << doc.err;
  EXPECT_EQ(json::parse(doc.out),
            (json{{"remove", {"2025.09.0-100", "2025.09.0-99"}},
                  {"inUse", {{{"version", "2026.01.0-5"}, {"pid", user}, {"command", "sleep"}}}}}));
  EXPECT_EQ(text.out, "Keeping 2026.01.0-5: process " + std::to_string(user) +
                          " (sleep) is using it.\nThe following version(s) would be removed:\n  2025.09.0-100\n"
                          "  2025.09.0-99\n");

  auto nothing = Cleanup({"--dry-run", "--json", "--keep-latest", "4"});
  ASSERT_EQ(nothing.exit_code, 0) << nothing.err;
  // Four covers every version and the process is gone, so both keys are present with empty arrays,
  // not null or left out.
  EXPECT_EQ(json::parse(nothing.out), (json{{"remove", json::array()}, {"inUse", json::array()}}));
  EXPECT_EQ(InstallEntries().size(), 7u);
}

TEST_F(RetentionTest, JsonOnlyWithADryRunAndErrorsStayErrors) {
  // With --yes, a run that merely ignored --json would delete versions; the count of seven entries
  // below rules that out.
  auto r = Cleanup({"--json", "--yes"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: --json requires --dry-run to be specified\n");
  EXPECT_EQ(InstallEntries().size(), 7u);

  // Asking for JSON does not turn the error into JSON: it stays text on standard error, and
  // standard output stays empty for whatever parses it.
  auto unknown = Cleanup({"--json", "--dry-run", "--keep", "2027.01.0-1"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(ErrorLine(unknown.err), "Error: version \"2027.01.0-1\" not found in " + installDir + "\n");
}

}  // namespace
}  // namespace lumicore_test
