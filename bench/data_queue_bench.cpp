// Message traffic through a data queue: put/get round trips.
//
// Once the ring has grown to its working size, steady traffic must allocate
// nothing: every global operator new of the process is counted, and a
// benchmark whose timed loop allocated reports an error instead of a time.
#include <vorn/data_io>
#include <vorn/data_queue>
#include <vorn/mem_pool>
#include <vorn/text>

#include <benchmark/benchmark.h>

#include "heap_count.h"

#include <cstdlib>
#include <new>
#include <string>


namespace {

// A message as the programs send them: a type byte, a size, a path.
class PathMsgIo : public vorn::object_io {
 public:
  PathMsgIo(vorn::mem_pool& pool, const std::string& path)
      : size(0), path(vorn::newText(pool, path.c_str())) {}

  char type = 'c';
  unsigned long size;
  vorn::sh_ptr<vorn::text> path;

  bool read(vorn::data_in& in) override {
    if (!in.read(type)) return false;
    in.read(size);
    in.read(path);  // the text keeps its capacity: no growth once it fits
    return true;
  }
  void write(vorn::data_out& out) override {
    out.write(type);
    out.write(size);
    out.write(path->range());
  }
  void destroy(vorn::mem_pool& pool) override { vorn::destroySelf(this, pool); }
};

// Puts depth messages, then gets them all, each iteration.
void roundTrips(benchmark::State& state, int pathBytes, int depth) {
  vorn::mem_pool pool(2048, 4);
  vorn::sh_ptr<vorn::data_queue> queue = vorn::newDataQueue(pool, 10240);
  PathMsgIo out(pool, std::string(static_cast<size_t>(pathBytes), 'p'));
  PathMsgIo in(pool, std::string(static_cast<size_t>(pathBytes), 'q'));

  auto round = [&] {
    for (int i = 0; i < depth; ++i) {
      out.size = static_cast<unsigned long>(i);
      queue->put(out);
    }
    for (int i = 0; i < depth; ++i) {
      if (queue->get(in, true) != 0) state.SkipWithError("queue lost a message");
    }
  };
  // Let the ring and the reader's text reach their working size; a second
  // round leaves the ring's start at an odd place, so the timed rounds wrap.
  round();
  out.size = 0;
  queue->put(out);
  round();

  const std::size_t before = vorn_test::heapAllocations();
  for (auto _ : state) {
    round();
    benchmark::DoNotOptimize(in.size);
  }
  const std::size_t allocated = vorn_test::heapAllocations() - before;
  state.counters["allocs"] = static_cast<double>(allocated);
  state.SetItemsProcessed(state.iterations() * depth);
  state.SetBytesProcessed(state.iterations() * depth * (1 + vorn::wire_width<unsigned long>::bytes + 4 + pathBytes));
  if (allocated != 0) state.SkipWithError("steady traffic allocated");
}

void BM_QueueRoundTrip(benchmark::State& state) {
  roundTrips(state, static_cast<int>(state.range(0)), 1);
}
BENCHMARK(BM_QueueRoundTrip)->Arg(16)->Arg(64)->Arg(260)->Arg(4096);

// A backlog of messages: the ring holds many at once and grows past its
// initial 10240 bytes before the timed loop.
void BM_QueueBacklog(benchmark::State& state) {
  roundTrips(state, 64, static_cast<int>(state.range(0)));
}
BENCHMARK(BM_QueueBacklog)->Arg(16)->Arg(256)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
