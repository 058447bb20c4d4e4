// The stand-in's "gemm" node against Eigen's tensor contraction: square float32 products of
// 256, 1024 and 2048, the node through the executor, Eigen on the same buffers over a pool of
// as many threads. The end of the run prints the node's time divided by Eigen's for each size.
//
// Compiled with the std::string ABI of the system's Google Benchmark; it reaches the workloads
// only through gemm_workloads.h.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "gemm_workloads.h"

namespace {

using kvusim::bench::GemmWorkload;

GemmWorkload* Workload(int64_t n) {
  static std::map<int64_t, GemmWorkload*> made;
  auto it = made.find(n);
  if (it == made.end()) it = made.emplace(n, kvusim::bench::CreateGemmWorkload(n)).first;
  return it->second;
}

void Run(benchmark::State& state, bool node) {
  GemmWorkload* w = Workload(state.range(0));
  if (w == nullptr) {
    state.SkipWithError(kvusim::bench::GemmLastError());
    return;
  }
  for (auto _ : state) {
    if (node) {
      if (!kvusim::bench::RunGemmNode(w)) {
        state.SkipWithError(kvusim::bench::GemmLastError());
        break;
      }
    } else {
      kvusim::bench::RunGemmEigen(w);
    }
    benchmark::ClobberMemory();
  }
  const double n = static_cast<double>(state.range(0));
  state.counters["GFLOPS"] =
      benchmark::Counter(2 * n * n * n * state.iterations() / 1e9, benchmark::Counter::kIsRate);
}

void BM_Gemm_Node(benchmark::State& s) { Run(s, true); }
void BM_Gemm_Eigen(benchmark::State& s) { Run(s, false); }

BENCHMARK(BM_Gemm_Node)->Arg(256)->Arg(1024)->Arg(2048)->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Gemm_Eigen)->Arg(256)->Arg(1024)->Arg(2048)->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Console output plus the wall time per iteration of every run, for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (!r.error_occurred && r.run_type == Run::RT_Iteration) {
        times_[r.benchmark_name()] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    for (const char* size : {"256", "1024", "2048"}) {
      auto node = times_.find(std::string("BM_Gemm_Node/") + size + "/real_time");
      auto eigen = times_.find(std::string("BM_Gemm_Eigen/") + size + "/real_time");
      if (node == times_.end() || eigen == times_.end() || eigen->second <= 0) continue;
      std::printf("gemm %s: node / Eigen = %.2f\n", size, node->second / eigen->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Both sides computed the same product; a difference means the comparison is void.
  for (int64_t n : {256, 1024, 2048}) {
    GemmWorkload* w = Workload(n);
    const double diff = w != nullptr ? kvusim::bench::GemmMaxDifference(w) : 0;
    if (diff > 1e-2) std::printf("gemm %lld: results differ from Eigen by %g\n",
                                 static_cast<long long>(n), diff);
  }
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
