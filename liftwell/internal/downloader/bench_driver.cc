// Drives DownloadToTempFile and VerifyChecksum from the command line for the benchmark scripts in
// bench/ (download.sh, checksum.sh), so they run the library code as the commands do.
//
//   downloader_bench_driver download URL DIR   -> prints the new file's path
//   downloader_bench_driver sha256 FILE        -> prints the digest
//   downloader_bench_driver verify FILE DIGEST -> exit status 0 when it matches
#include <cstdio>
#include <string>

#include "httpclient/client.h"
#include "liftwell/internal/downloader/checksum.h"
#include "liftwell/internal/downloader/downloader.h"

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "download" && argc == 4) {
    httpclient::Client client;
    downloader::Downloader d = downloader::NewDownloader(client);
    auto p = d.DownloadToTempFile({}, argv[2], argv[3]);
    if (!p) {
      std::fprintf(stderr, "Error: %s\n", p.error().message().c_str());
      return 1;
    }
    std::printf("%s\n", p->c_str());
    return 0;
  }
  if (cmd == "sha256" && argc == 3) {
    auto d = downloader::FileSHA256(argv[2]);
    if (!d) {
      std::fprintf(stderr, "Error: %s\n", d.error().message().c_str());
      return 1;
    }
    std::printf("%s\n", d->c_str());
    return 0;
  }
  if (cmd == "verify" && argc == 4) {
    auto st = downloader::VerifyChecksum(argv[2], argv[3]);
    if (!st) {
      std::fprintf(stderr, "Error: %s\n", st.error().message().c_str());
      return 1;
    }
    return 0;
  }
  std::fprintf(stderr, "usage: downloader_bench_driver download URL DIR | sha256 FILE | verify FILE DIGEST\n");
  return 2;
}
