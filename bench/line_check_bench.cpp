// The line check of lineaudit over text in memory, fed in pieces of the read
// buffer's size, for each byte scan the processor has: the cost per byte of
// finding the lines and of writing the findings, without the file system.
#include <lineaudit/check>

#include <benchmark/benchmark.h>

#include <random>
#include <string>

namespace {

// Lines of words, most of them clean; one in a hundred each gets a tab, a
// trailing blank or four times its length. crlf: every line ends in CR LF.
std::string sourceText(bool crlf) {
  std::mt19937 rng(11);
  std::string data;
  while (data.size() < (8u << 20)) {
    std::string line;
    const int words = 2 + static_cast<int>(rng() % 11);
    for (int w = 0; w < words; ++w) {
      if (w > 0) line += ' ';
      const int n = 2 + static_cast<int>(rng() % 8);
      for (int k = 0; k < n; ++k) line += "abcdefghijklmnopqrstuvwxyz_(){};"[rng() % 32];
    }
    const unsigned r = rng() % 100;
    if (r == 0) line = "\t" + line;
    if (r == 1) line += ' ';
    if (r == 2) line = line + line + line + line;
    data += line;
    data += crlf ? "\r\n" : "\n";
  }
  return data;
}

void check(benchmark::State& state) {
  const auto width = static_cast<program::scan_width>(state.range(0));
  const bool dos = state.range(1) != 0;
  const bool crlf = state.range(2) != 0;
  if (width > program::widestScan()) {
    state.SkipWithError("the processor lacks this scan");
    return;
  }
  const std::string data = sourceText(crlf);
  vorn::mem_pool pool(2048, 4);
  const vorn::sh_ptr<vorn::text> path = vorn::newText(pool, "src/module/file.c");
  vorn::sh_ptr<vorn::text> report = vorn::newText(pool, "");
  long reported = 0;
  for (auto _ : state) {
    lineaudit::line_check c(dos, path, report, width);
    const char* p = data.data();
    const char* const end = p + data.size();
    while (p < end) {
      const char* pieceEnd = end - p > 65536 ? p + 65536 : end;
      while (p < pieceEnd) {
        p = c.feed(p, pieceEnd, 4 << 20);
        if (report->length >= (4 << 20)) {
          reported += report->length;
          report->resize(0);
        }
      }
    }
    c.finish();
    reported += report->length;
    report->resize(0);
  }
  benchmark::DoNotOptimize(reported);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

// Scan (plain, SSE2, AVX2) x mode ("u", "d") x line ends (LF, CR LF).
BENCHMARK(check)->ArgsProduct({{0, 1, 2}, {0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
