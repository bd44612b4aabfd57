// Installing a 5 MB, 500-file package into a fresh store, against the system tools doing the bare
// minimum of the same job: `bsdtar -xf` of the package into a fresh directory, then `chmod -R` to the
// modes sessions need. Run through bench/assistant_install.sh.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>

#include "base/files.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/tempfile.h"
#include "liftwell/internal/assistant/install.h"
#include "liftwell/internal/assistant/test_util.h"

namespace assistant {
namespace {

// 500 files, about 5 MB in all, partly compressible like real JavaScript bundles.
const std::string& Package() {
  static const std::string path = [] {
    static const std::string dir = *base::MakeTempDir("", "assistant-bench-*");
    std::atexit([] { (void)base::RemoveAll(dir); });
    std::string pkg = dir + "/package.zip";
    auto entries = testing::PackageEntries("1.0.0", "p7");
    std::mt19937 rng(42);
    const std::string words[] = {"function ", "return ", "const ", "=> ", "{", "}", "(", ")", ";\n", "export ",
                                 "import ", "this.", "value", "render", "props", "state", "async ", "await "};
    while (entries.size() < 500) {
      size_t i = entries.size();
      std::string data;
      while (data.size() < 10500) {
        if (rng() % 4 == 0) {
          for (int k = 0; k < 16; ++k) data.push_back(static_cast<char>('!' + rng() % 90));
        } else {
          data += words[rng() % std::size(words)];
        }
      }
      entries.push_back({.name = "dist/client/assets/m" + std::to_string(i / 50) + "/chunk-" + std::to_string(i) + ".js",
                         .data = data,
                         .mode = static_cast<uint32_t>(S_IFREG | (i % 10 == 0 ? 0755 : 0644))});
    }
    testing::WriteZip(pkg, entries);
    return pkg;
  }();
  return path;
}

void BM_InstallPackage(benchmark::State& state) {
  const std::string& pkg = Package();
  for (auto _ : state) {
    state.PauseTiming();
    std::string install = *base::MakeTempDir("", "assistant-bench-install-*");
    state.ResumeTiming();
    auto r = InstallPackage(install, pkg, Identity{"1.0.0", "p7"}, false);
    if (!r) state.SkipWithError(r.error().message().c_str());
    state.PauseTiming();
    (void)base::RemoveAll(install);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_InstallPackage)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_BsdtarThenChmod(benchmark::State& state) {
  const std::string& pkg = Package();
  for (auto _ : state) {
    state.PauseTiming();
    std::string parent = *base::MakeTempDir("", "assistant-bench-tar-*");
    std::string dest = parent + "/dest";
    state.ResumeTiming();
    // A fresh directory, the archive unpacked into it, then the modes sessions need.
    auto mk = base::RunProcess({.argv = {"mkdir", dest}});
    auto tar = base::RunProcess({.argv = {"bsdtar", "-xf", pkg, "-C", dest}});
    auto chmod = base::RunProcess({.argv = {"chmod", "-R", "u=rwX,go=rX", dest}});
    if (!mk || !mk->Success() || !tar || !tar->Success() || !chmod || !chmod->Success())
      state.SkipWithError("bsdtar or chmod failed");
    state.PauseTiming();
    (void)base::RemoveAll(parent);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_BsdtarThenChmod)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace
}  // namespace assistant
