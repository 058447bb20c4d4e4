// The stand-in's "spatial_convolution", "dedx" and "dedw" nodes at a ResNet-like layer (batch
// 32, 56x56, 64 -> 64 channels, 3x3, stride 1, SAME, float32) against the one matrix product of
// the same size each amounts to. The end of the run prints node time / product time per node.
//
// Compiled with the std::string ABI of the system's Google Benchmark; it reaches the workloads
// only through conv_workloads.h.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "conv_workloads.h"

namespace {

using kvusim::bench::ConvWorkload;

const char* const kNames[kvusim::bench::kConvNodes] = {"spatial_convolution", "dedx", "dedw"};

ConvWorkload* Workload() {
  static ConvWorkload* w = kvusim::bench::CreateConvWorkload(32, 56, 56, 64, 64, 3);
  return w;
}

void Run(benchmark::State& state, bool node) {
  ConvWorkload* w = Workload();
  if (w == nullptr) {
    state.SkipWithError(kvusim::bench::ConvLastError());
    return;
  }
  const int which = static_cast<int>(state.range(0));
  for (auto _ : state) {
    if (node) {
      if (!kvusim::bench::RunConvNode(w, which)) {
        state.SkipWithError(kvusim::bench::ConvLastError());
        break;
      }
    } else {
      kvusim::bench::RunConvPeer(w, which);
    }
    benchmark::ClobberMemory();
  }
  state.SetLabel(kNames[which]);
  state.counters["GFLOPS"] = benchmark::Counter(
      2 * kvusim::bench::ConvMultiplyAdds(w) * state.iterations() / 1e9,
      benchmark::Counter::kIsRate);
}

void BM_Conv_Node(benchmark::State& s) { Run(s, true); }
void BM_Conv_Product(benchmark::State& s) { Run(s, false); }

BENCHMARK(BM_Conv_Node)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Conv_Product)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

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
    for (int i = 0; i < kvusim::bench::kConvNodes; ++i) {
      const std::string arg = "/" + std::to_string(i) + "/real_time";
      auto node = times_.find("BM_Conv_Node" + arg);
      auto peer = times_.find("BM_Conv_Product" + arg);
      if (node == times_.end() || peer == times_.end() || peer->second <= 0) continue;
      std::printf("%s: node / product = %.2f\n", kNames[i], node->second / peer->second);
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
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
