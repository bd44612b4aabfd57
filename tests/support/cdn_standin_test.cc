#include "tests/support/cdn_standin.h"

#include <signal.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/process.h"
#include "httpclient/client.h"
#include "tests/support/scoped_env.h"
#include "tests/support/scratch_dir.h"

namespace testsupport {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A directory tree for the stand-in to serve.
class TempTree {
 public:
  // The name is appended to the root as it stands, so it must begin with a slash. Parent
  // directories are created first because ofstream does not create them.
  void Put(const std::string& rel, const std::string& content) {
    fs::create_directories(fs::path(path() + rel).parent_path());
    std::ofstream(path() + rel, std::ios::binary) << content;
  }
  const std::string& path() const { return dir_.path(); }

 private:
  ScratchDir dir_{"cdn-tree-*"};
};

// Each call makes a new client, so in the HTTPS tests the client is created while the changed
// SSL_CERT_FILE is in force.
errors::Result<httpclient::Client::FullResponse> Get(const std::string& url) {
  httpclient::Client c;
  return c.Fetch({.url = url, .header_timeout = 5s}, 1 << 20);
}

TEST(CdnStandin, ServesTheTreeAndRefusesPathsOutsideIt) {
  TempTree tree;
  tree.Put("/lumicore/releases/a.txt", "alpha");
  auto cdn = CdnStandin::Start({.root = tree.path()});
  ASSERT_TRUE(cdn) << cdn.error().message();
  auto ok = Get((*cdn)->Url() + "/lumicore/releases/a.txt");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->response.status, 200);
  EXPECT_EQ(ok->body, "alpha");
  EXPECT_EQ(ok->response.content_length, 5u);

  // "/lumicore" exists but is a directory. The last path would lead to the served file if its
  // %2e%2e were decoded, so its 404 shows a refusal, not a missing file.
  for (const char* path : {"/lumicore/missing", "/lumicore", "/%2e%2e/x", "/lumicore/%2e%2e/lumicore/releases/a.txt"}) {
    auto r = Get((*cdn)->Url() + path);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->response.status, 404) << path;
  }
  // Hits are kept per path, so the four refused requests do not count here.
  EXPECT_EQ((*cdn)->Hits("/lumicore/releases/a.txt"), 1);
}

TEST(CdnStandin, RoutesScriptStatusHeadersBodyAndRedirects) {
  auto cdn = CdnStandin::Start({});
  ASSERT_TRUE(cdn);
  (*cdn)->Set("/forbidden", {.status = 403, .headers = {{"X-Why", "because"}}, .body = "no"});
  (*cdn)->Set("/big", {.generated_size = 300000});
  (*cdn)->Set("/moved", {.redirect_to = "/big"});

  auto f = Get((*cdn)->Url() + "/forbidden");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->response.status, 403);
  EXPECT_EQ(f->response.Header("x-why"), "because");
  EXPECT_EQ(f->body, "no");

  auto m = Get((*cdn)->Url() + "/moved");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->response.status, 200);
  // The client follows the redirect, so the response carries the final address and the body of
  // /big.
  EXPECT_EQ(m->response.url, (*cdn)->Url() + "/big");
  EXPECT_EQ(m->body, GeneratedBody(300000));
  EXPECT_EQ((*cdn)->Hits("/moved"), 1);
}

TEST(CdnStandin, HttpsWithTheGeneratedCaTrustedThroughSslCertFile) {
  TempTree tree;
  tree.Put("/x.json", "{}");
  auto cdn = CdnStandin::Start({.tls = true, .root = tree.path()});
  ASSERT_TRUE(cdn) << cdn.error().message();
  // The directory is noted now because the server that supplies CaFile is gone after the reset
  // below.
  const std::string ca_dir = fs::path((*cdn)->CaFile()).parent_path();
  ASSERT_TRUE(fs::exists((*cdn)->CaFile()));

  // The lambda limits the environment change to this one fetch; the old value is back before the
  // next step.
  auto untrusted = [&] {
    ScopedEnv ca("SSL_CERT_FILE", std::nullopt);
    return Get((*cdn)->Url() + "/x.json");
  }();
  EXPECT_FALSE(untrusted);

  auto trusted = [&] {
    ScopedEnv ca("SSL_CERT_FILE", (*cdn)->CaFile());
    return Get((*cdn)->Url() + "/x.json");
  }();
  ASSERT_TRUE(trusted) << trusted.error().message();
  EXPECT_EQ(trusted->body, "{}");

  cdn->reset();  // the certificate files go with the server
  EXPECT_FALSE(fs::exists(ca_dir));
}

TEST(CdnStandinProgram, PrintsItsAddressAndServesUntilTerminated) {
  TempTree tree;
  tree.Put("/hello.txt", "hello");
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  base::ProcessSpec spec{.argv = {std::string(BIN_DIR) + "/cdn_standin", "--tls", "--root", tree.path()}};
  spec.stdout_mode = base::Output::kFd;
  spec.stdout_fd = out[1];
  spec.stderr_mode = base::Output::kInherit;
  auto child = base::StartProcess(spec);
  // The parent gives up its write end, so if the program dies before printing, fgets sees end of
  // file and does not block forever.
  close(out[1]);
  ASSERT_TRUE(child) << child.error().message();
  const pid_t pid = child->pid;
  FILE* f = fdopen(out[0], "r");
  char line[1024] = {0};
  ASSERT_NE(fgets(line, sizeof line, f), nullptr);
  fclose(f);
  std::string text(line);
  ASSERT_TRUE(text.starts_with("ready url=https://127.0.0.1:")) << text;
  // "ready url=" is 10 characters long. Searching from there skips the space after "ready" and
  // finds the one that ends the URL.
  const auto url_end = text.find(' ', 10);
  const std::string url = text.substr(10, url_end - 10);
  const auto ca_at = text.find("ca_file=");
  ASSERT_NE(ca_at, std::string::npos);
  std::string ca = text.substr(ca_at + 8);
  // The program ends its line with a newline, which would otherwise become part of the file name.
  ca.erase(ca.find_last_not_of("\n") + 1);

  auto r = [&] {
    ScopedEnv trust("SSL_CERT_FILE", ca);
    return Get(url + "/hello.txt");
  }();
  EXPECT_TRUE(r) << r.error().message();
  if (r) {
    EXPECT_EQ(r->body, "hello");
  }

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // SIGTERM must lead to an orderly exit: status 0, and the CA file removed.
  EXPECT_FALSE(fs::exists(ca));
}

}  // namespace
}  // namespace testsupport
