// Downloads through a real proxy: tinyproxy on a loopback port, reached through HTTPS_PROXY, and
// bypassed through NO_PROXY.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/process.h"
#include "base/tempfile.h"
#include "liftwell/internal/downloader/downloader.h"
#include "tests/support/cdn_standin.h"
#include "tests/support/scoped_env.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/wait_for.h"

namespace downloader {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Returns a loopback port that was unused a moment ago. The socket is closed again before the
// return, so tinyproxy can bind the number itself.
int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still zero here, which lets the kernel choose the port; getsockname reads the
  // choice back.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

bool Accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// A file that cannot be opened reads as an empty string.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using testsupport::ScopedEnv;

class ThroughProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists("/usr/bin/tinyproxy")) << "tinyproxy is not installed (scripts/bootstrap installs it)";
    port_ = FreePort();
    log_ = dir_ + "/tinyproxy.log";
    std::ofstream(dir_ + "/tinyproxy.conf") << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\n"
                                            << "LogFile \"" << log_ << "\"\nLogLevel Info\nMaxClients 10\n"
                                            << "Allow 127.0.0.1\n";
    // With -d tinyproxy stays in the foreground, so pid_ is the proxy itself and TearDown can
    // signal and reap it.
    auto proxy = base::StartProcess({.argv = {"/usr/bin/tinyproxy", "-d", "-c", dir_ + "/tinyproxy.conf"}});
    ASSERT_TRUE(proxy) << proxy.error().message();
    pid_ = proxy->pid;
    // A started process need not be listening yet; without this wait the first download could be
    // refused.
    ASSERT_TRUE(testsupport::WaitFor([&] { return Accepts(port_); })) << "tinyproxy did not start listening";

    auto c = testsupport::CdnStandin::Start({.tls = true});
    ASSERT_TRUE(c);
    cdn_ = std::move(*c);
    cdn_->Set("/lumicore/a.tar.gz", {.generated_size = 200000});
  }
  void TearDown() override {
    // TearDown runs even when SetUp gave up early, and pid_ is then still -1; kill with -1 would
    // signal every process this user may signal.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (cdn_) cdn_->Stop();
  }

  errors::Result<std::string> Fetch() {
    httpclient::Client client;
    Downloader d = NewDownloader(client);
    d.header_timeout = 5s;
    d.stall_limit = 5s;
    return d.DownloadToTempFile({}, cdn_->Url() + "/lumicore/a.tar.gz", dir_);
  }
  std::string ProxyUrl(int port) const { return "http://127.0.0.1:" + std::to_string(port); }
  // The tunnel request as tinyproxy logs it (its log also has a level named CONNECT for every
  // accepted connection, the readiness probe's included).
  bool ProxyTunnelled() const {
    return Slurp(log_).find("CONNECT 127.0.0.1:" + std::to_string(cdn_->Port())) != std::string::npos;
  }

  testsupport::ScratchDir scratch_{"proxy-test-*"};
  // Initialised from scratch_, so it has to stay declared after it.
  std::string dir_ = scratch_.path();
  std::string log_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::unique_ptr<testsupport::CdnStandin> cdn_;
};

TEST_F(ThroughProxy, HttpsProxyCarriesTheDownload) {
  ScopedEnv ca("SSL_CERT_FILE", cdn_->CaFile());
  ScopedEnv no("NO_PROXY", "");
  ScopedEnv proxy("HTTPS_PROXY", ProxyUrl(port_));
  auto p = Fetch();
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(fs::file_size(*p), 200000u);
  // The right size alone proves little, since a direct download gives it too; the log shows which
  // way it went.
  EXPECT_TRUE(ProxyTunnelled()) << Slurp(log_);
  fs::remove(*p);
}

TEST_F(ThroughProxy, LowerCaseSpellingsCountToo) {
  ScopedEnv ca("SSL_CERT_FILE", cdn_->CaFile());
  ScopedEnv no("NO_PROXY", "");
  ScopedEnv upper("HTTPS_PROXY", "");
  ScopedEnv proxy("https_proxy", ProxyUrl(port_));
  auto p = Fetch();
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_TRUE(ProxyTunnelled()) << Slurp(log_);
  fs::remove(*p);
}

TEST_F(ThroughProxy, NoProxyBypassesTheProxy) {
  ScopedEnv ca("SSL_CERT_FILE", cdn_->CaFile());
  ScopedEnv proxy("HTTPS_PROXY", ProxyUrl(port_));
  ScopedEnv no("NO_PROXY", "example.org,127.0.0.1");
  auto p = Fetch();
  ASSERT_TRUE(p) << p.error().message();
  fs::remove(*p);
  EXPECT_FALSE(ProxyTunnelled()) << Slurp(log_);
}

TEST_F(ThroughProxy, AnUnreachableProxyIsADownloadFailure) {
  ScopedEnv ca("SSL_CERT_FILE", cdn_->CaFile());
  ScopedEnv no("NO_PROXY", "");
  ScopedEnv proxy("HTTPS_PROXY", ProxyUrl(FreePort()));
  auto p = Fetch();
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().message().starts_with("download failed: Get ")) << p.error().message();
}

}  // namespace
}  // namespace downloader
