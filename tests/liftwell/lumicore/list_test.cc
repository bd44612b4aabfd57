// `liftwell lumicore list`: the version directories in version order, as an aligned table and as JSON.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "base/install_lock.h"
#include "base/process.h"
#include "tests/liftwell/lumicore/fixture.h"

namespace lumicore_test {
namespace {

using nlohmann::json;

// What du prints for `dir` with `flag` ("-sh" or "-sB1"): its first word.
std::string Du(const std::string& flag, const std::string& dir) {
  // With -sB1 du counts allocated disk space in units of one byte, not the length of the files.
  base::ProcessSpec spec{.argv = {"du", flag, dir}};
  spec.stdout_mode = base::Output::kCapture;
  auto r = base::RunProcess(spec);
  EXPECT_TRUE(r && r->Success()) << dir;
  // du separates size and path by a tab, so "4.0K", a tab and the path give "4.0K".
  return r ? r->out.substr(0, r->out.find('\t')) : "";
}

// Makes version directories by hand instead of installing them, so these tests need no archive and
// no release metadata.
class ListTest : public LumicoreTest {
 protected:
  RunResult List(std::vector<std::string> args = {}) {
    args.insert(args.begin(), "list");
    return Run(args);
  }
  void MakeVersion(const std::string& v, size_t bytes = 0, bool docs = false) {
    const std::string dir = installDir + "/" + v;
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    // The temporary stream closes at the end of the statement, so the bytes are written out before
    // du or liftwell measures the directory.
    std::ofstream(dir + "/server.js") << std::string(bytes, 'x');
    if (docs) {
      ASSERT_EQ(mkdir((dir + "/docs").c_str(), 0755), 0);
      std::ofstream(dir + "/docs/index.html") << "<h1>" << v << "</h1>\n";
    }
  }
};

TEST_F(ListTest, AnEmptyInstallDirectoryIsAnEmptyList) {
  auto text = List();
  EXPECT_EQ(text.exit_code, 0) << text.err;
  // SetUp has already made "bundled" in the install directory, so this also shows that it is not
  // listed. The header is printed even without rows.
  EXPECT_EQ(text.out, "VERSION  DOCS  SIZE  IN USE\n");
  EXPECT_EQ(text.err, "");
  auto doc = List({"--json"});
  EXPECT_EQ(doc.exit_code, 0) << doc.err;
  EXPECT_EQ(json::parse(doc.out), json::array());
}

// Oldest first by version (2025.09.0-99 before 2025.09.0-100, unlike byte order); bundled, names without
// the version form and plain files are not versions.
TEST_F(ListTest, VersionsInVersionOrderWithDocsSizeAndUsers) {
  // Created in neither version order nor its reverse, so the order in the output has to come from
  // sorting.
  MakeVersion("2026.02.0-9", 200000, true);
  MakeVersion("2025.09.0-100");
  MakeVersion("2025.09.0-99", 5000);
  MakeVersion("2026.01.0-5", 0, true);
  for (const char* other : {"notes", "2026.02"}) ASSERT_EQ(mkdir((installDir + "/" + other).c_str(), 0755), 0);
  // The name has the version form; being a plain file is what keeps it out of the list.
  std::ofstream(installDir + "/2026.03.0-1") << "a file";
  const pid_t first = testing_support::StartUser({"/bin/sleep", "600"}, installDir + "/2026.01.0-5");
  // This user is given the docs directory below the version and must still be counted for
  // 2026.01.0-5.
  const pid_t second = testing_support::StartUser({"/bin/sleep", "600"}, installDir + "/2026.01.0-5/docs");

  auto doc = List({"--json"});
  auto text = List();
  // Both listings are taken while the users run, and the users are stopped before the first
  // ASSERT, which would leave the test and the two sleeps behind.
  testing_support::StopUser(first);
  testing_support::StopUser(second);
  ASSERT_EQ(doc.exit_code, 0) << doc.err;
  ASSERT_EQ(text.exit_code, 0) << text.err;

  const std::vector<std::string> order = {"2025.09.0-99", "2025.09.0-100", "2026.01.0-5", "2026.02.0-9"};
  json want = json::array();
  for (const std::string& v : order) {
    json users = json::array();
    if (v == "2026.01.0-5") {
      // Users are expected in ascending pid order. min and max are needed because the process
      // started later need not have the higher pid.
      users = {{{"pid", std::min(first, second)}, {"command", "sleep"}},
               {{"pid", std::max(first, second)}, {"command", "sleep"}}};
    }
    // Objects compare by key and value, so the order of keys in the output is not checked. The
    // note is null where the whole version could be read.
    want.push_back({{"version", v},
                    {"docs", v == "2026.02.0-9" || v == "2026.01.0-5"},
                    {"sizeBytes", std::stoull(Du("-sB1", installDir + "/" + v))},
                    {"inUse", users},
                    {"note", nullptr}});
  }
  EXPECT_EQ(json::parse(doc.out), want) << doc.out;

  // The same facts in the table, sizes as du -sh prints them.
  std::string users = std::to_string(std::min(first, second)) + " (sleep), " + std::to_string(std::max(first, second)) +
                      " (sleep)";
  // Builds one expected line. A column is as wide as its longest cell plus two spaces: 13
  // characters of "2025.09.0-100" make 15, the headings DOCS and SIZE make 6 each. So
  // "2025.09.0-99" is followed by three spaces. The sizes must fit in four characters, as "200K"
  // does. Blanks at the end are dropped, since a version without users ends after its size.
  auto row = [&](const std::string& v, const std::string& docs, const std::string& inUse) {
    std::string size = Du("-sh", installDir + "/" + v);
    std::string line = v + std::string(15 - v.size(), ' ') + docs + std::string(6 - docs.size(), ' ') + size +
                       std::string(6 - size.size(), ' ') + inUse;
    while (line.back() == ' ') line.pop_back();
    return line + "\n";
  };
  EXPECT_EQ(text.out, "VERSION        DOCS  SIZE  IN USE\n" + row("2025.09.0-99", "no", "") +
                          row("2025.09.0-100", "no", "") + row("2026.01.0-5", "yes", users) +
                          row("2026.02.0-9", "yes", ""));
}

// A process name with a control character cannot break the table: it is escaped there, exact in JSON.
TEST_F(ListTest, ProcessNamesAreEscapedInTheTableAndExactInJSON) {
  MakeVersion("2026.01.0-5");
  const std::string name = "we\tird\x01";
  // Linux names a process after the file name it was started by, here the link's, so sleep runs
  // under the odd name. Its seven characters are within the 15 the kernel keeps.
  ASSERT_EQ(symlink("/bin/sleep", (workDir + "/" + name).c_str()), 0);
  const pid_t user = testing_support::StartUser({workDir + "/" + name, "600"}, installDir + "/2026.01.0-5");
  auto text = List();
  auto doc = List({"--json"});
  testing_support::StopUser(user);
  ASSERT_EQ(text.exit_code, 0) << text.err;
  // The escaped name stands in quotes, unlike the plain "sleep" of the test above.
  EXPECT_NE(text.out.find(std::to_string(user) + " (\"we\\tird\\x01\")\n"), std::string::npos) << text.out;
  ASSERT_EQ(doc.exit_code, 0) << doc.err;
  EXPECT_EQ(json::parse(doc.out)[0]["inUse"], (json{{{"pid", user}, {"command", name}}}));
}

// An ordinary user, while another command holds the lock: what it cannot read is shown as unknown with
// a note, and the rest of the listing stands.
TEST_F(ListTest, NeedsNoWriteAccessNorLockAndShowsWhatItCannotRead) {
  MakeVersion("2026.01.0-5", 0, true);
  MakeVersion("2026.02.0-9", 0, true);
  // Uid 65534 can still see this directory through its parent but cannot look inside, so the
  // lookup of docs is what fails.
  ASSERT_EQ(chmod((installDir + "/2026.02.0-9").c_str(), 0700), 0);
  // Stays held to the end of the test, so both listings run against a taken lock.
  auto held = base::LockInstallDir(installDir);
  ASSERT_TRUE(held);
  auto asNobody = [&](std::vector<std::string> args) {
    auto argv = Argv(std::move(args));
    // Changing the user id needs root, so the test has to run as root. --clear-groups drops the
    // supplementary groups, and "--" ends setpriv's own options.
    argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
    return testing_support::RunBinary(argv, "", Env());
  };
  const std::string why = "lstat " + installDir + "/2026.02.0-9/docs: permission denied";
  auto text = asNobody({"list"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  const std::string size = Du("-sh", installDir + "/2026.01.0-5");
  // The unreadable version keeps its row and the exit code stays 0; the reason follows below the
  // table. In JSON the same text is the note and the unknown values are null.
  EXPECT_EQ(text.out, "VERSION      DOCS  SIZE  IN USE\n"
                      "2026.01.0-5  yes   " + size + "\n"
                      "2026.02.0-9  -     -\n"
                      "Note: 2026.02.0-9 could not be read whole (" + why + "); what is not known is shown as \"-\".\n");
  auto doc = asNobody({"list", "--json"});
  ASSERT_EQ(doc.exit_code, 0) << doc.err;
  json parsed = json::parse(doc.out);
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_EQ(parsed[0]["note"], nullptr);
  EXPECT_EQ(parsed[1], (json{{"version", "2026.02.0-9"}, {"docs", nullptr}, {"sizeBytes", nullptr},
                             {"inUse", json::array()}, {"note", why}}));
  ASSERT_EQ(chmod((installDir + "/2026.02.0-9").c_str(), 0755), 0);
}

TEST_F(ListTest, AnInstallDirectoryThatCannotBeListedIsAnError) {
  for (const auto& json_flag : std::vector<std::vector<std::string>>{{}, {"--json"}}) {
    // Spelled out because Argv would add the fixture's own install directory. Standard output
    // stays empty with --json too.
    std::vector<std::string> argv = {testing_support::BinPath("liftwell"), "lumicore", "list", "--install-dir",
                                     root + "/no-such"};
    argv.insert(argv.end(), json_flag.begin(), json_flag.end());
    auto r = testing_support::RunBinary(argv, "", Env());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: failed to list installed versions: failed to read install directory " + root +
                         "/no-such: open " + root + "/no-such: no such file or directory\n");
  }
}

// The upgrade's flags mean nothing to list; given with it, wherever they stand, they are refused.
TEST_F(ListTest, RefusesTheUpgradeFlags) {
  // The flags are tried after and before the subcommand. --json belongs to list, yet is refused
  // when it stands before it.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"list", "--version", "2026.01.0-5"}, {"--force", "list"}, {"list", "--yes"}, {"--json", "list"}}) {
    auto r = Run(args);
    EXPECT_EQ(r.exit_code, 1) << testing::PrintToString(args);
    EXPECT_EQ(r.out, "");
    // rfind from position 0 can match only at the start, so this is a prefix check that leaves
    // open which flag is named.
    EXPECT_EQ(r.err.rfind("Error: The following argument was not expected: --", 0), 0u) << r.err;
  }
}

}  // namespace
}  // namespace lumicore_test
