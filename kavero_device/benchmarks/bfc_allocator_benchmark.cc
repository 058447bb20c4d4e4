// Throughput and fragmentation of the plug-in's best-fit allocator against TensorFlow's own
// BFCAllocator, on the same training-like allocation trace, in one run.
//
// Compiled with Google Benchmark's std::string ABI; it reaches the allocators only through
// bfc_allocator_workload.h, which passes plain integers.
//
// For each region policy (growing host-style regions, one device-style region) and each
// thread count (1 and 4), both allocators replay the trace; the summary at the end gives both
// throughputs, their ratio, and the bytes each allocator needed against the bytes live.
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <tuple>

#include "benchmark/benchmark.h"
#include "kavero_device/benchmarks/bfc_allocator_workload.h"

namespace kavero_benchmarks {
namespace {

const char* PolicyName(int policy) {
  return policy == kGrowingRegions ? "growing_regions" : "one_region";
}
const char* KindName(int kind) { return kind == kKaveroBfc ? "kavero" : "tensorflow"; }

// Summed over every run of a benchmark (repetitions included).
struct Measured {
  double operations = 0;
  double seconds = 0;
  uint64_t failures = 0;
  double ops_per_second() const { return seconds > 0 ? operations / seconds : 0; }
};

// (policy, threads, kind) -> throughput of the benchmark that ran it.
std::map<std::tuple<int, int, int>, Measured>& Results() {
  static auto* results = new std::map<std::tuple<int, int, int>, Measured>;
  return *results;
}

void ReplayBenchmark(benchmark::State& state, int kind, int policy, int threads) {
  BfcWorkload* workload = BfcWorkloadCreate(kind, policy, threads);
  // One untimed replay first: it takes the regions (and builds their handle tables), which
  // one allocator does at construction and the other at its first request.
  BfcWorkloadReplay(workload);
  uint64_t operations = 0;
  uint64_t failures = 0;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const BfcReplayResult r = BfcWorkloadReplay(workload);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(elapsed.count());
    seconds += elapsed.count();
    operations += r.operations;
    failures += r.failures;
  }
  BfcWorkloadDestroy(workload);
  state.SetItemsProcessed(static_cast<int64_t>(operations));
  state.counters["failures"] = static_cast<double>(failures);
  Measured& m = Results()[std::make_tuple(policy, threads, kind)];
  m.operations += operations;
  m.seconds += seconds;
  m.failures += failures;
}

void RegisterAll() {
  for (int policy : {kGrowingRegions, kOneRegion}) {
    for (int threads : {1, 4}) {
      for (int kind : {kKaveroBfc, kTensorFlowBfc}) {
        const std::string name = std::string("BfcReplay/") + PolicyName(policy) + "/" +
                                 KindName(kind) + "/threads:" + std::to_string(threads);
        benchmark::RegisterBenchmark(name.c_str(), ReplayBenchmark, kind, policy, threads)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
}

void PrintSummary() {
  std::printf("\nBest-fit allocator replay: throughput (allocations + frees per second)\n");
  std::printf("%-16s %7s %16s %16s %8s\n", "policy", "threads", "kavero", "tensorflow", "ratio");
  for (int policy : {kGrowingRegions, kOneRegion}) {
    for (int threads : {1, 4}) {
      const auto k = Results().find(std::make_tuple(policy, threads, int{kKaveroBfc}));
      const auto t = Results().find(std::make_tuple(policy, threads, int{kTensorFlowBfc}));
      if (k == Results().end() || t == Results().end()) continue;
      std::printf("%-16s %7d %16.0f %16.0f %8.2f%s\n", PolicyName(policy), threads,
                  k->second.ops_per_second(), t->second.ops_per_second(),
                  t->second.ops_per_second() > 0
                      ? k->second.ops_per_second() / t->second.ops_per_second()
                      : 0.0,
                  k->second.failures + t->second.failures > 0 ? "  (failed allocations!)" : "");
    }
  }

  // A fresh allocator per measurement, so that earlier replays do not inflate the peaks. The
  // threads' traces are interleaved deterministically, so one measurement suffices.
  std::printf(
      "\nFootprint of one replay, thread traces interleaved (MiB; lower ratios mean "
      "less fragmentation)\n");
  std::printf("%-16s %7s %-11s %10s %10s %14s %10s %14s\n", "policy", "threads", "allocator",
              "peak_live", "reserved", "reserved/live", "extent", "extent/live");
  const double mib = 1024.0 * 1024.0;
  for (int policy : {kGrowingRegions, kOneRegion}) {
    for (int threads : {1, 4}) {
      for (int kind : {kKaveroBfc, kTensorFlowBfc}) {
        BfcWorkload* workload = BfcWorkloadCreate(kind, policy, threads);
        const BfcFootprint f = BfcWorkloadMeasure(workload);
        BfcWorkloadDestroy(workload);
        const double live = static_cast<double>(f.peak_live_bytes);
        const double reserved = static_cast<double>(f.peak_reserved_bytes);
        const double extent = static_cast<double>(f.peak_extent_bytes);
        // With growing regions the regions lie apart, so only the reserved bytes tell; with
        // one region everything is reserved up front, so only the extent tells.
        if (policy == kGrowingRegions) {
          std::printf("%-16s %7d %-11s %10.1f %10.1f %14.3f %10s %14s\n", PolicyName(policy),
                      threads, KindName(kind), live / mib, reserved / mib, reserved / live, "-",
                      "-");
        } else {
          std::printf("%-16s %7d %-11s %10.1f %10.1f %14s %10.1f %14.3f\n", PolicyName(policy),
                      threads, KindName(kind), live / mib, reserved / mib, "-", extent / mib,
                      extent / live);
        }
      }
    }
  }
  std::fflush(stdout);
}

}  // namespace
}  // namespace kavero_benchmarks

int main(int argc, char** argv) {
  kavero_benchmarks::RegisterAll();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  kavero_benchmarks::PrintSummary();
  return 0;
}
