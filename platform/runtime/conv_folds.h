// Convolutions folded with the inference batch norm after them (and a relu or relu6 after that):
// a "spatial_convolution(3d)" whose only reader is a "batch_norm_inf_f32" node runs, at the
// convolution's position, as one node that writes the batch norm's output (or the activation's)
// directly, the per-channel scale and shift applied while each block of output rows is still in
// cache (kernels/conv_norm.h); the convolution's and the batch norm's outputs never reach memory.
//
// Folds are planned when a recipe is compiled, where it is sound whatever a launch brings: the
// inner values are read by nothing else, written once, outside every section, not external
// and no constant; the batch norm's per-channel inputs are not written (nor their sections),
// and the folded output not touched (nor its section), by any node between the convolution
// and the node it stands for, so reading the first earlier and writing the second earlier
// changes nothing; the folded output is none of the nodes' inputs; the nodes are no part of a
// fused elementwise run. The workspace plan keeps the folded output and the per-channel inputs
// in memory from the convolution on. A launch runs the nodes one by one instead when a record
// binds an inner value, when the current types or shapes do not fit (the nodes then report
// any failure by node), while the profiler records engine events, when a node is perturbed,
// and with KVUSIM_FOLD_CONV_NORM=0.
#ifndef PLATFORM_RUNTIME_CONV_FOLDS_H_
#define PLATFORM_RUNTIME_CONV_FOLDS_H_

#include <cstdint>
#include <vector>

#include "fused_groups.h"
#include "kernels/conv_norm.h"

namespace kvusim {

struct ConvFold {
  uint32_t conv = 0;  // execution positions
  uint32_t norm = 0;
  int32_t activation_pos = -1;  // the relu or relu6 node, or -1
  kernels::FoldedActivation activation = kernels::FoldedActivation::kNone;
  uint32_t last = 0;      // the last of the folded nodes
  int32_t conv_out = -1;  // tensors
  int32_t norm_out = -1;
  int32_t out = -1;  // what the folded run writes: norm_out, or the activation's output
};

std::vector<ConvFold> PlanConvFolds(const std::vector<RecipeNode>& nodes,
                                    const std::vector<RecipeTensor>& tensors,
                                    const std::vector<FusedGroup>& groups);

}  // namespace kvusim

#endif  // PLATFORM_RUNTIME_CONV_FOLDS_H_
