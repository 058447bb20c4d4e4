// Convolutions folded with the inference batch norm after them, a residual add after that and
// a relu or relu6 last (each of the last two when present): a "spatial_convolution(3d)" whose
// only reader is a "batch_norm_inf_f32" node runs, at the convolution's position, as one node
// that writes the last folded node's output directly, the per-channel scale and shift, the
// residual and the activation applied while each block of output rows is still in cache
// (kernels/conv_norm.h); the values in between never reach memory.
//
// Folds are planned when a recipe is compiled, where it is sound whatever a launch brings: the
// inner values are read by nothing else (each only by the next folded node), written once,
// outside every section, not external and no constant; the batch norm's per-channel inputs
// and the residual are not written (nor their sections) by any node between the convolution
// and the folded node that reads them, and the folded output not touched (nor its section)
// by any node between the convolution and the node it stands for, so reading the first
// earlier and writing the second earlier changes nothing; the folded output is none of the
// nodes' inputs. Folded nodes join no fused elementwise run, and their outputs take no
// input's memory in place. The workspace plan keeps the folded output, the per-channel inputs
// and the residual in memory from the convolution on. A launch runs the nodes one by one
// instead when a record binds an inner value, when the current types or shapes do not fit
// (the nodes then report any failure by node), while the profiler records engine events,
// when a node is perturbed, and with KVUSIM_FOLD_CONV_NORM=0.
#ifndef PLATFORM_RUNTIME_CONV_FOLDS_H_
#define PLATFORM_RUNTIME_CONV_FOLDS_H_

#include <cstdint>
#include <vector>

#include "kernels/conv_norm.h"

namespace kvusim {

struct RecipeNode;
struct RecipeTensor;

struct ConvFold {
  uint32_t conv = 0;  // execution positions
  uint32_t norm = 0;
  int32_t add_pos = -1;         // the residual add, or -1
  int32_t activation_pos = -1;  // the relu or relu6 node, or -1
  kernels::FoldedActivation activation = kernels::FoldedActivation::kNone;
  uint32_t last = 0;      // the last of the folded nodes
  int32_t conv_out = -1;  // tensors
  int32_t norm_out = -1;
  int32_t residual = -1;  // the add's other operand
  int32_t sum_out = -1;   // the add's output
  int32_t out = -1;       // what the folded run writes: the last folded node's output
};

// Planned before the fused elementwise runs, which then leave the folded nodes out.
std::vector<ConvFold> PlanConvFolds(const std::vector<RecipeNode>& nodes,
                                    const std::vector<RecipeTensor>& tensors);

}  // namespace kvusim

#endif  // PLATFORM_RUNTIME_CONV_FOLDS_H_
