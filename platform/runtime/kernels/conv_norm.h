// A convolution whose output goes only through inference batch norm ("batch_norm_inf_") and, at
// most, a residual add and relu or relu6 after it: the runtime's compiler pairs such nodes
// (conv_folds.h), and a launch runs them here as one node, the per-channel scale and shift of
// the batch norm, the residual and the activation applied in the convolution's output step
// while each block of output rows is still in cache. The arithmetic is the nodes' own, in
// their order (the convolution's bias and relu, then x * a + b with the batch norm's a and b,
// then + residual, then the activation). A layer of few output
// pixels and many channels is also cut into pieces of columns, so that every worker has a
// share of it; there the last bits of some results differ from the nodes' run one by one
// (conv_kernels.cc, kMinForwardPieces); elsewhere the bits are theirs.
#ifndef PLATFORM_RUNTIME_KERNELS_CONV_NORM_H_
#define PLATFORM_RUNTIME_KERNELS_CONV_NORM_H_

#include <cstdint>

#include "node_kernel.h"

namespace kvusim {
namespace kernels {

enum class FoldedActivation : uint8_t { kNone, kRelu, kRelu6 };

// Runs `conv` (a "spatial_convolution" or "spatial_convolution3d" node's call whose output 0 is
// the buffer the folded result goes to) with `norm` (the batch norm node's call, input 0 the
// convolution's own output, whose data is not read), `residual` (of the output's shape; null:
// none) added after it and `activation` last. Every check the
// nodes' own runs make comes first: an error means nothing was written, and the nodes run one
// by one then report it. Float32 tensors only (float32 or bfloat16 per-channel inputs); other
// types are crvStatusUnsupported.
Status ExecuteConvolutionWithNorm(const ResolvedKernel& conv_kernel, NodeCall& conv,
                                  const ResolvedKernel& norm_kernel, NodeCall& norm,
                                  const TensorArg* residual, FoldedActivation activation);

}  // namespace kernels
}  // namespace kvusim

#endif  // PLATFORM_RUNTIME_KERNELS_CONV_NORM_H_
