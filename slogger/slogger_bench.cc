// Cost of formatting one log line in each format (no write).
#include <benchmark/benchmark.h>

#include "slogger/handler.h"

namespace slogger {
namespace {

// Uses only kinds that both formats print, so no attribute is skipped and the two timings cover
// the same fields.
Record SampleRecord() {
  return Record{std::chrono::system_clock::now(), kInfo, "Downloading archive",
                {{"component", Value::String("lumicore-upgrade")},
                 {"url", Value::String("https://cdn.vexla.example/lumicore/2025.09.0-47/lumicore-server.tar.gz")},
                 {"size", Value::Int64(157286400)},
                 {"ratio", Value::Float64(0.8125)},
                 {"error", Value::Error(errors::New("open /x: permission denied"))}}};
}

void Format(benchmark::State& state, slogger::Format f) {
  // The sink may be null because FormatLine never touches it; calling Handle on this handler
  // would.
  forgewellHandler h(nullptr, std::make_shared<std::mutex>(), kInfo, f, "liftwell", {}, {});
  // Built once outside the loop, so the clock read and string copies are not timed.
  Record r = SampleRecord();
  for (auto _ : state) benchmark::DoNotOptimize(h.FormatLine(r));
}

void BM_TextLine(benchmark::State& state) { Format(state, FormatPretty); }
void BM_JSONLine(benchmark::State& state) { Format(state, FormatJSON); }
BENCHMARK(BM_TextLine);
BENCHMARK(BM_JSONLine);

}  // namespace
}  // namespace slogger
