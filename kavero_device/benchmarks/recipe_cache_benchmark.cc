// Cost of a hit in a device's memory recipe cache, with realistic single-kernel keys, for a
// cache holding 1, 100 and 9990 entries (the device's entry limit): the lookup alone, and the
// signature construction a kernel does before it on every call plus the lookup.
//
// Compiled with Google Benchmark's std::string ABI; reaches the cache only through
// recipe_cache_workload.h.
#include "benchmark/benchmark.h"
#include "kavero_device/benchmarks/recipe_cache_workload.h"

namespace kavero_benchmarks {
namespace {

void BM_RecipeCacheHit(benchmark::State& state) {
  RecipeCacheWorkload* workload = RecipeCacheWorkloadCreate(static_cast<int>(state.range(0)));
  int i = 0;
  int hits = 0;
  for (auto _ : state) hits += RecipeCacheWorkloadFind(workload, i++);
  if (hits != i) state.SkipWithError("a lookup missed");
  state.SetItemsProcessed(state.iterations());
  RecipeCacheWorkloadDestroy(workload);
}
BENCHMARK(BM_RecipeCacheHit)->Arg(1)->Arg(100)->Arg(9990);

void BM_RecipeCacheSignatureAndHit(benchmark::State& state) {
  RecipeCacheWorkload* workload = RecipeCacheWorkloadCreate(static_cast<int>(state.range(0)));
  int i = 0;
  int hits = 0;
  for (auto _ : state) hits += RecipeCacheWorkloadBuildAndFind(workload, i++);
  if (hits != i) state.SkipWithError("a lookup missed");
  state.SetItemsProcessed(state.iterations());
  RecipeCacheWorkloadDestroy(workload);
}
BENCHMARK(BM_RecipeCacheSignatureAndHit)->Arg(1)->Arg(100)->Arg(9990);

}  // namespace
}  // namespace kavero_benchmarks

BENCHMARK_MAIN();
