// Lookups in a device's memory recipe cache with realistic keys: single-kernel signatures over
// a serialized node definition and two float inputs of distinct shapes.
//
// Plain integers only, so that the Google Benchmark harness (other std::string ABI) and the
// workload (TensorFlow's ABI) can meet (see bfc_allocator_workload.h).
#ifndef KAVERO_DEVICE_BENCHMARKS_RECIPE_CACHE_WORKLOAD_H_
#define KAVERO_DEVICE_BENCHMARKS_RECIPE_CACHE_WORKLOAD_H_

namespace kavero_benchmarks {

struct RecipeCacheWorkload;

// A memory-only cache holding `entries` cluster informations, each under its own signature.
RecipeCacheWorkload* RecipeCacheWorkloadCreate(int entries);
void RecipeCacheWorkloadDestroy(RecipeCacheWorkload* workload);

// Finds the signature of entry `i` (modulo the entry count), built beforehand; 1 on a hit.
int RecipeCacheWorkloadFind(RecipeCacheWorkload* workload, int i);
// Builds the signature of entry `i` from its call, as a kernel does on every call, then finds
// it; 1 on a hit.
int RecipeCacheWorkloadBuildAndFind(RecipeCacheWorkload* workload, int i);

}  // namespace kavero_benchmarks

#endif  // KAVERO_DEVICE_BENCHMARKS_RECIPE_CACHE_WORKLOAD_H_
