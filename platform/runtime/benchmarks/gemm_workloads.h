// Workloads of the matrix-product benchmark: a float32 "gemm" node run through the node
// executor, and Eigen's tensor contraction on the same buffers over a pool of as many threads.
//
// Like elementwise_workloads.h, this interface crosses between translation units built with
// different std::string ABIs, so it passes only integers and pointers.
#ifndef PLATFORM_RUNTIME_BENCHMARKS_GEMM_WORKLOADS_H_
#define PLATFORM_RUNTIME_BENCHMARKS_GEMM_WORKLOADS_H_

#include <cstdint>

namespace kvusim {
namespace bench {

struct GemmWorkload;

// A square product of `n`×`n` float32 matrices; null when the kernel cannot be found.
GemmWorkload* CreateGemmWorkload(int64_t n);
void DestroyGemmWorkload(GemmWorkload* w);
// One product. RunGemmNode returns false (message in GemmLastError) when the node failed.
bool RunGemmNode(GemmWorkload* w);
void RunGemmEigen(GemmWorkload* w);
// Largest absolute difference between the node's and Eigen's results (runs both once).
double GemmMaxDifference(GemmWorkload* w);
const char* GemmLastError();

}  // namespace bench
}  // namespace kvusim

#endif  // PLATFORM_RUNTIME_BENCHMARKS_GEMM_WORKLOADS_H_
