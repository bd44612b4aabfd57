#include "liftwell/internal/installer/version.h"

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "base/process.h"
#include "errors/matchers.h"
#include "tests/support/archive_fixture.h"

namespace installer {
namespace {

TEST(VersionTest, IsVersionString) {
  for (const char* good : {"2025.09.0-47", "2025.10.1-3", "0000.00.0-0", "2025.09.0-123456789"}) {
    EXPECT_TRUE(IsVersionString(good)) << good;
  }
  for (const char* bad : {"", "bundled", "2025.9.0-47", "2025.09.10-47", "2025.09.0-", "2025.09.0-47\n",
                          " 2025.09.0-47", "12025.09.0-47", "2025.09.0-4a", "2025.09.0_47", "..",
                          "2025.09.0-\xd9\xa4"}) {
    EXPECT_FALSE(IsVersionString(bad)) << bad;
  }
}

TEST(VersionTest, ParseVersion) {
  struct Case {
    std::string output;
    std::string want;  // a version, or the whole error message
  };
  const std::vector<Case> cases = {
      {"2025.09.0 build 47\n", "2025.09.0-47"},
      {"Lumicore Server\n2025.09.0 build 47\n", "2025.09.0-47"},
      {"  v2025.10.1 build 3 (commit abc)  ", "2025.10.1-3"},
      {"12025.09.0 build 47", "2025.09.0-47"},  // not anchored: the last four of five digits
      {"2025.09.0 build 47 and 2026.01.0 build 1", "2025.09.0-47"},
      {"2025.9.0 build 47", "failed to parse version from output: \"2025.9.0 build 47\""},
      {"2025.09.10 build 47\n", "failed to parse version from output: \"2025.09.10 build 47\\n\""},
      {"2025.09.0 build x", "failed to parse version from output: \"2025.09.0 build x\""},
      {"2025.09.0  build 47", "failed to parse version from output: \"2025.09.0  build 47\""},
      {"\xd9\xa2\xd9\xa0\xd9\xa2\xd9\xa5.09.0 build 47",  // Arabic-Indic digits are not digits here
       "failed to parse version from output: \"\xd9\xa2\xd9\xa0\xd9\xa2\xd9\xa5.09.0 build 47\""},
      {"", "failed to parse version from output: \"\""},
  };
  for (const Case& c : cases) {
    auto r = ParseVersion(c.output);
    EXPECT_EQ(r ? *r : r.error().message(), c.want) << c.output;
  }
}

class DetectVersionTest : public archive_test::ScratchTest {
 protected:
  std::string Script(const std::string& name, const std::string& body, mode_t mode = 0755) {
    const std::string p = dir_ + "/" + name;
    archive_test::WriteFile(p, "#!/bin/sh\n" + body, mode);
    return p;
  }
};

TEST_F(DetectVersionTest, RunsTheBinaryAndReadsItsOutput) {
  struct Case {
    std::string name;
    std::string body;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"ok", "[ \"$1\" = --version ] || exit 9\necho 'Lumicore Server'\necho '2025.09.0 build 47'\necho noise >&2\n",
       "2025.09.0-47"},
      {"fails", "echo '2025.09.0 build 47'\nprintf 'bad thing\\nhappened\\n' >&2\nexit 1\n",
       "failed to run lumicore-server --version: exit status 1 (stderr: bad thing\nhappened\n)"},
      {"killed", "kill -9 $$\n", "failed to run lumicore-server --version: signal: killed (stderr: )"},
      {"garbage", "echo hello\n", "failed to parse version from output: \"hello\\n\""},
      // A child left running in the background holds the output open: the answer is taken when the
      // binary exits, not when the pipe closes.
      {"leaves a child", "sleep 600 &\necho '2025.09.0 build 47'\n", "2025.09.0-47"},
  };
  for (const Case& c : cases) {
    auto r = DetectVersion(Script(c.name, c.body));
    EXPECT_EQ(r ? *r : r.error().message(), c.want) << c.name;
  }
  auto missing = DetectVersion(dir_ + "/missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("failed to run lumicore-server --version: ")) << missing.error().message();
  EXPECT_EQ(missing.error().message().find("stderr"), std::string::npos);
  EXPECT_THAT(missing, errors::testing::ErrnoIs(ENOENT));

  auto not_executable = DetectVersion(Script("plain", "echo '2025.09.0 build 47'\n", 0644));
  ASSERT_FALSE(not_executable);
  EXPECT_TRUE(errors::IsPermission(not_executable.error())) << not_executable.error().message();
}

TEST_F(DetectVersionTest, StopTokenEndsAHangingBinary) {
  // The binary says it runs through a named pipe; the stop comes once it has.
  const std::string started = dir_ + "/started";
  ASSERT_EQ(::mkfifo(started.c_str(), 0600), 0);
  const std::string hang = Script("hang", "echo started > " + started + "\nexec sleep 30\n");
  std::stop_source stop;
  std::jthread stopper([&] {
    std::ifstream in(started);  // the open returns once the binary opens the pipe to write
    std::string word;
    in >> word;
    stop.request_stop();
  });
  auto r = DetectVersion(hang, stop.get_token());
  // A binary that never ran leaves the stopper waiting on the pipe: a writer that closes at once ends that.
  if (int fd = ::open(started.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0) ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_THAT(r, errors::testing::CauseIs(base::ErrStopped()));
}

// A binary that never answers is stopped at the time limit (60 s in production) and the failure names
// the limit; without it the upgrade would wait for ever with the install directory locked.
TEST_F(DetectVersionTest, AHangingBinaryIsStoppedAtTheTimeLimit) {
  const std::string hang = Script("hang", "exec sleep 600\n");
  auto r = DetectVersion(hang, {}, std::chrono::milliseconds(300));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to run lumicore-server --version: no answer within 300ms");
  EXPECT_THAT(r, errors::testing::CauseIs(base::ErrTimeLimit()));
  EXPECT_FALSE(errors::Is(r.error(), base::ErrStopped()));
  // A quick binary is not affected by a short limit.
  auto quick = DetectVersion(Script("quick", "echo '2025.09.0 build 47'\n"), {}, std::chrono::milliseconds(20000));
  EXPECT_EQ(quick ? *quick : quick.error().message(), "2025.09.0-47");
}

}  // namespace
}  // namespace installer
