// Time of the device's whole graph pass pipeline per graph node, for training graphs of 5k, 10k
// and 20k nodes: the time per node should stay flat (linear growth), and a 20k-node graph
// should take at most 2 s. The pattern matcher is also timed alone: at most 20 us per node, and
// no more than 1.3 times the 5k figure per node at 20k.
//
// Compiled with Google Benchmark's std::string ABI; reaches the passes only through
// pass_pipeline_workload.h.
#include "benchmark/benchmark.h"
#include "kavero_device/benchmarks/pass_pipeline_workload.h"

namespace kavero_benchmarks {
namespace {

void BM_PassPipeline(benchmark::State& state) {
  PassPipelineWorkload* workload = PassPipelineWorkloadCreate(static_cast<int>(state.range(0)));
  const int nodes = PassPipelineWorkloadNodes(workload);
  for (auto _ : state) {
    state.PauseTiming();
    PassPipelineWorkloadPrepare(workload);
    state.ResumeTiming();
    if (PassPipelineWorkloadRun(workload) != 1) {
      state.SkipWithError("a pass failed");
      break;
    }
  }
  state.counters["nodes"] = nodes;
  state.counters["registrations"] = PassPipelineWorkloadPasses(workload);
  state.counters["time_per_node"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * nodes,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  PassPipelineWorkloadDestroy(workload);
}
BENCHMARK(BM_PassPipeline)->Arg(5000)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond);

// The pattern matcher alone: the three registered passes, and an engine run whose stand-in
// rewriter rewrites every dropout of the graph. The time per node should stay flat.
void BM_PatternMatcher(benchmark::State& state) {
  PassPipelineWorkload* workload = PassPipelineWorkloadCreate(static_cast<int>(state.range(0)));
  const int nodes = PassPipelineWorkloadNodes(workload);
  const bool engine = state.range(1) == 1;
  int rewrites = 0;
  for (auto _ : state) {
    state.PauseTiming();
    PassPipelineWorkloadPrepare(workload);
    state.ResumeTiming();
    const int ok = engine ? PassPipelineWorkloadRunDropoutMatcher(workload, &rewrites)
                          : PassPipelineWorkloadRunMatcherPasses(workload);
    if (ok != 1) {
      state.SkipWithError("the matcher failed");
      break;
    }
  }
  state.SetLabel(engine ? "dropout stand-in rewriter" : "registered matcher passes");
  state.counters["nodes"] = nodes;
  state.counters["rewrites"] = rewrites;
  state.counters["time_per_node"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * nodes,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  PassPipelineWorkloadDestroy(workload);
}
BENCHMARK(BM_PatternMatcher)
    ->ArgsProduct({{5000, 10000, 20000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kavero_benchmarks

BENCHMARK_MAIN();
