#include "conv_folds.h"

#include <algorithm>

#include "recipe.h"

namespace kvusim {
namespace {

bool Is(const RecipeNode& node, const char* name, crvDataType suffix = crvDataTypeInvalid) {
  return node.kernel.def != nullptr && node.kernel.def->name == name &&
         node.kernel.suffix_type == suffix;
}

}  // namespace

std::vector<ConvFold> PlanConvFolds(const std::vector<RecipeNode>& nodes,
                                    const std::vector<RecipeTensor>& tensors,
                                    const std::vector<FusedGroup>& groups) {
  std::vector<ConvFold> folds;
  std::vector<uint32_t> reads(tensors.size(), 0), writes(tensors.size(), 0);
  std::vector<int32_t> reader(tensors.size(), -1);
  for (uint32_t pos = 0; pos < nodes.size(); ++pos) {
    for (int32_t t : nodes[pos].inputs) {
      if (t < 0) continue;
      ++reads[t];
      reader[t] = static_cast<int32_t>(pos);
    }
    for (int32_t t : nodes[pos].outputs) ++writes[t];
  }
  std::vector<bool> in_group(nodes.size(), false);
  for (const FusedGroup& group : groups) {
    for (uint32_t pos = group.first; pos < group.end; ++pos) in_group[pos] = true;
  }
  // A value only the next folded node reads: it need not reach memory.
  auto inner = [&](int32_t t) {
    const RecipeTensor& tensor = tensors[t];
    return tensor.type == DATA_TENSOR && tensor.data_type == crvDataTypeFloat32 &&
           tensor.unit < 0 && !tensor.external && tensor.host_data == nullptr && writes[t] == 1 &&
           reads[t] == 1;
  };
  auto output_fits = [&](int32_t t) {
    const RecipeTensor& tensor = tensors[t];
    return tensor.type == DATA_TENSOR && tensor.data_type == crvDataTypeFloat32 &&
           tensor.host_data == nullptr && writes[t] == 1;
  };
  // Whether `t` is `out` or may share bytes with it (a tensor of its section).
  auto meets = [&](int32_t t, int32_t out) {
    return t == out || (t >= 0 && tensors[out].unit >= 0 && tensors[t].unit == tensors[out].unit);
  };
  for (uint32_t pos = 0; pos < nodes.size(); ++pos) {
    const RecipeNode& conv = nodes[pos];
    if (!Is(conv, "spatial_convolution") && !Is(conv, "spatial_convolution3d")) continue;
    if (conv.outputs.size() != 1 || !inner(conv.outputs[0])) continue;
    const int32_t y = conv.outputs[0];
    const uint32_t b = static_cast<uint32_t>(reader[y]);
    const RecipeNode& norm = nodes[b];
    if (b <= pos || in_group[b] || !Is(norm, "batch_norm_inf_", crvDataTypeFloat32) ||
        norm.inputs.size() != 5 || norm.outputs.size() != 1 || norm.inputs[0] != y) {
      continue;
    }
    ConvFold fold;
    fold.conv = pos;
    fold.norm = b;
    fold.last = b;
    fold.conv_out = y;
    fold.norm_out = norm.outputs[0];
    fold.out = fold.norm_out;
    bool params_ok = output_fits(fold.norm_out);
    for (size_t k = 1; k < norm.inputs.size(); ++k) params_ok = params_ok && norm.inputs[k] >= 0;
    if (!params_ok) continue;
    // The activation joins when it alone reads the batch norm's output.
    const int32_t z = fold.norm_out;
    if (inner(z)) {
      const uint32_t r = static_cast<uint32_t>(reader[z]);
      const RecipeNode& act = nodes[r];
      const bool relu = Is(act, "relu_fwd_", crvDataTypeFloat32);
      const bool relu6 = Is(act, "relu6_fwd_", crvDataTypeFloat32);
        if ((relu || relu6) && r > b && !in_group[r] && act.inputs.size() == 1 &&
          act.outputs.size() == 1 && act.outputs[0] != z && output_fits(act.outputs[0]) &&
          tensors[act.outputs[0]].max_shape.SameDims(tensors[z].max_shape)) {
        fold.activation_pos = static_cast<int32_t>(r);
        fold.activation =
            relu6 ? kernels::FoldedActivation::kRelu6 : kernels::FoldedActivation::kRelu;
        fold.last = r;
        fold.out = act.outputs[0];
      }
    }
    // What the fold writes is none of what it reads (the nodes may have read it first).
    bool distinct = true;
    for (int32_t t : conv.inputs) distinct = distinct && !meets(t, fold.out);
    for (int32_t t : norm.inputs) distinct = distinct && !meets(t, fold.out);
    if (!distinct) continue;
    // The nodes in between: none writes a per-channel input (or its section) before the batch
    // norm would have read it, and none touches what the fold writes early.
    bool clear = true;
    for (uint32_t q = pos + 1; q < fold.last && clear; ++q) {
      if (q == fold.norm) continue;
      const RecipeNode& node = nodes[q];
      for (int32_t t : node.inputs) clear = clear && !meets(t, fold.out);
      for (int32_t t : node.outputs) {
        clear = clear && !meets(t, fold.out);
        if (q > fold.norm) continue;
        for (size_t k = 1; k < norm.inputs.size(); ++k) {
          const int32_t p = norm.inputs[k];
          clear = clear && t != p &&
                  (tensors[t].unit < 0 || tensors[t].unit != tensors[p].unit);
        }
      }
    }
    if (clear) folds.push_back(fold);
  }
  return folds;
}

}  // namespace kvusim
