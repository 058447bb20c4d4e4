// Workloads of the convolution benchmark: the "spatial_convolution", "dedx" and "dedw" nodes
// at one float32 NHWC layer, run through the node executor, and as the peer the one matrix
// product each node's work amounts to (Eigen's contraction over a pool of as many threads, on
// operands that are already unfolded), so the ratio shows what unfolding and folding cost.
//
// Like gemm_workloads.h, this interface crosses between translation units built with different
// std::string ABIs, so it passes only integers and pointers.
#ifndef PLATFORM_RUNTIME_BENCHMARKS_CONV_WORKLOADS_H_
#define PLATFORM_RUNTIME_BENCHMARKS_CONV_WORKLOADS_H_

#include <cstdint>

namespace kvusim {
namespace bench {

struct ConvWorkload;

// 0: "spatial_convolution", 1: "dedx", 2: "dedw".
constexpr int kConvNodes = 3;

// Batch n of h x w images of c channels, a k x k filter to o channels, stride 1, SAME pads;
// null when a kernel cannot be found (ConvLastError says why).
ConvWorkload* CreateConvWorkload(int64_t n, int64_t h, int64_t w, int64_t c, int64_t o,
                                 int64_t k);
void DestroyConvWorkload(ConvWorkload* w);
// One run of node `which`; false (message in ConvLastError) when it failed.
bool RunConvNode(ConvWorkload* w, int which);
// The matrix product of the same size as node `which`.
void RunConvPeer(ConvWorkload* w, int which);
// Multiply-adds of node `which`.
double ConvMultiplyAdds(const ConvWorkload* w);
const char* ConvLastError();

}  // namespace bench
}  // namespace kvusim

#endif  // PLATFORM_RUNTIME_BENCHMARKS_CONV_WORKLOADS_H_
