// Line reading over an in-memory source: the cost per byte of buf_reader::readLine.
#include <vorn/buf_io>

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

namespace {

class memory_source : public vorn::readable {
 public:
  // Borrowed: the string must be set before the first read and outlive the source.
  const std::string* data = nullptr;
  size_t at = 0;

  int read(void* buffer, int size) override {
    // The copy is capped at what is left: with 100 bytes left, a request for 4096 gives 100 and
    // the next gives 0.
    size_t n = std::min(static_cast<size_t>(size), data->size() - at);
    std::memcpy(buffer, data->data() + at, n);
    at += n;
    return static_cast<int>(n);
  }
  void destroy(vorn::mem_pool& pool) override { vorn::destroySelf(this, pool); }
};

void readLines(benchmark::State& state) {
  const size_t lineLength = static_cast<size_t>(state.range(0));
  std::string data;
  while (data.size() < (8u << 20)) data += std::string(lineLength, 'x') + "\r\n";
  vorn::mem_pool pool(2048, 4);
  memory_source src;
  src.data = &data;
  auto line = vorn::newText(pool, "");
  for (auto _ : state) {
    // Rewinding goes with the fresh reader below: without it, every iteration after the first
    // would find the source at its end.
    src.at = 0;
    vorn::buf_reader r(pool, &src, 65536);
    long lines = 0;
    while (r.readLine(line, true)) ++lines;
    benchmark::DoNotOptimize(lines);
  }
  // The CR LF of each line counts too, a fifth of the bytes for lines of 8.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(readLines)->Arg(8)->Arg(80)->Arg(4000);

}  // namespace

BENCHMARK_MAIN();
