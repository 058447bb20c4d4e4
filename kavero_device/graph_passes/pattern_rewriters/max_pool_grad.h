// Max pooling read by its gradient as the device's pair of fused ops, which share the positions
// of the maxima:
//
//   MaxPoolGrad(input, MaxPool(input), grad)
//     -> KaveroMaxPoolGrad(Shape(input), KaveroMaxPool(input):0, grad, input,
//                          KaveroMaxPool(input):1)
//
// The forward readers of the "MaxPool" read output 1 (the pooled values) of "KaveroMaxPool";
// output 0 holds the int16 indices. Data types without fused kernels undo the rewrite.
//
// A window or stride across depth is left as it is: neither the device's pooling nodes nor the
// host's argmax pooling (which the CPU fallback runs the fused op with) pool over depth, while
// TensorFlow's own "MaxPool" does on the host, and its "MaxPoolGrad" refuses it there as on the
// CPU.
//
// Thread-safety: immutable after construction.
#ifndef KAVERO_DEVICE_GRAPH_PASSES_PATTERN_REWRITERS_MAX_POOL_GRAD_H_
#define KAVERO_DEVICE_GRAPH_PASSES_PATTERN_REWRITERS_MAX_POOL_GRAD_H_

#include "kavero_device/graph_passes/pattern_matcher/pattern_rewriter.h"

namespace tensorflow_kvu {

class KaveroMaxPoolGrad : public ConditionalPatternRewriter {
 public:
  KaveroMaxPoolGrad();
  bool CheckCondition(PatternMatch& match) override;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_GRAPH_PASSES_PATTERN_REWRITERS_MAX_POOL_GRAD_H_
