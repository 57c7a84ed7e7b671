// What an exec pass of the multi-threaded pool costs: a pass with no work
// (the meetings at its start and end and the idle barrier's decision), and a
// pass of many tiny messages (the queue wrapper's lock and the wake-ups).
#include <vorn/data_queue>
#include <vorn/mt_thread_pool>

#include <benchmark/benchmark.h>

#include <utility>
#include <vector>

namespace {

struct int_io : vorn::object_io {
  int value = 0;
  bool read(vorn::data_in& in) override { return in.read(value); }
  void write(vorn::data_out& out) override { out.write(value); }
  void destroy(vorn::mem_pool&) override {}
};

// Takes every message of the queue and adds them up, as a program's handlers
// would do their work.
class drain_task : public vorn::task {
 public:
  long sum = 0;

  static void add(void* arg) {
    auto* p = static_cast<std::pair<drain_task*, long>*>(arg);
    p->first->sum += p->second;
  }

  void process(vorn::mem_pool&, std::vector<vorn::data_queue*>& queues, void*,
               vorn::task_opers& opers) override {
    int_io io;
    long mine = 0;
    while (queues[0]->get(io, true) == 0) mine += io.value;
    std::pair<drain_task*, long> result(this, mine);
    opers.call(&drain_task::add, &result);
  }

  void destroy(vorn::mem_pool&) override {}
};

struct pass_setup {
  vorn::mem_pool pool{2048, 4};
  vorn::sh_ptr<vorn::data_queue> queue = vorn::newDataQueue(pool, 10240);
  std::vector<vorn::data_queue*> queues{queue.get()};
  vorn::sh_ptr<vorn::thread_pool> threads;
  drain_task task;

  explicit pass_setup(int n) : threads(vorn::newMtThreadPool(pool, n - 1)) {}
};

void EmptyPass(benchmark::State& state) {
  pass_setup s(static_cast<int>(state.range(0)));
  for (auto _ : state) s.threads->exec(s.task, s.queues);
  benchmark::DoNotOptimize(s.task.sum);
}

void TinyMessagesPass(benchmark::State& state) {
  const int messages = 10000;
  pass_setup s(static_cast<int>(state.range(0)));
  int_io io;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < messages; ++i) {
      io.value = i;
      s.queue->put(io);
    }
    state.ResumeTiming();
    s.threads->exec(s.task, s.queues);
  }
  state.SetItemsProcessed(state.iterations() * messages);
  benchmark::DoNotOptimize(s.task.sum);
}

BENCHMARK(EmptyPass)->ArgName("threads")->Arg(1)->Arg(2)->Arg(8)->Arg(16)->UseRealTime();
BENCHMARK(TinyMessagesPass)->ArgName("threads")->Arg(1)->Arg(2)->Arg(8)->Arg(16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
