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
                                    const std::vector<RecipeTensor>& tensors) {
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
  auto f32_data = [&](int32_t t) {
    return t >= 0 && tensors[t].type == DATA_TENSOR && tensors[t].data_type == crvDataTypeFloat32;
  };
  // A value only the next folded node reads: it need not reach memory.
  auto inner = [&](int32_t t) {
    const RecipeTensor& tensor = tensors[t];
    return f32_data(t) && tensor.unit < 0 && !tensor.external && tensor.host_data == nullptr &&
           writes[t] == 1 && reads[t] == 1;
  };
  auto output_fits = [&](int32_t t) {
    return f32_data(t) && tensors[t].host_data == nullptr && writes[t] == 1;
  };
  // Whether `t` is `other` or may share bytes with it (a tensor of its section).
  auto meets = [&](int32_t t, int32_t other) {
    return t == other ||
           (t >= 0 && tensors[other].unit >= 0 && tensors[t].unit == tensors[other].unit);
  };
  // Whether a node in (from, to), other than the fold's own, writes `t` (or its section).
  std::vector<bool> own(nodes.size(), false);
  auto written_between = [&](int32_t t, uint32_t from, uint32_t to) {
    for (uint32_t q = from + 1; q < to; ++q) {
      if (own[q]) continue;
      for (int32_t o : nodes[q].outputs) {
        if (meets(o, t)) return true;
      }
    }
    return false;
  };
  for (uint32_t pos = 0; pos < nodes.size(); ++pos) {
    const RecipeNode& conv = nodes[pos];
    if (!Is(conv, "spatial_convolution") && !Is(conv, "spatial_convolution3d")) continue;
    if (conv.outputs.size() != 1 || !inner(conv.outputs[0])) continue;
    const int32_t y = conv.outputs[0];
    const uint32_t b = static_cast<uint32_t>(reader[y]);
    const RecipeNode& norm = nodes[b];
    if (b <= pos || !Is(norm, "batch_norm_inf_", crvDataTypeFloat32) ||
        norm.inputs.size() != 5 || norm.outputs.size() != 1 || norm.inputs[0] != y ||
        !output_fits(norm.outputs[0])) {
      continue;
    }
    ConvFold fold;
    fold.conv = pos;
    fold.norm = b;
    fold.last = b;
    fold.conv_out = y;
    fold.norm_out = norm.outputs[0];
    fold.out = fold.norm_out;
    bool ok = true;
    for (size_t k = 1; k < norm.inputs.size(); ++k) ok = ok && norm.inputs[k] >= 0;
    if (!ok) continue;
    std::fill(own.begin(), own.end(), false);
    own[pos] = own[b] = true;
    // The per-channel inputs are read at the convolution's position.
    for (size_t k = 1; k < norm.inputs.size() && ok; ++k) {
      ok = !written_between(norm.inputs[k], pos, b);
    }
    if (!ok) continue;
    const Shape& shape = tensors[fold.out].max_shape;
    // A residual add joins when it alone reads the batch norm's output and its other operand,
    // of the same shape, is ready at the convolution's position.
    if (inner(fold.out)) {
      const uint32_t a = static_cast<uint32_t>(reader[fold.out]);
      const RecipeNode& add = nodes[a];
      if (Is(add, "add_", crvDataTypeFloat32) && add.inputs.size() == 2 &&
          add.outputs.size() == 1 && (add.inputs[0] == fold.out) != (add.inputs[1] == fold.out)) {
        const int32_t other = add.inputs[0] == fold.out ? add.inputs[1] : add.inputs[0];
        const int32_t sum = add.outputs[0];
        own[a] = true;
        if (f32_data(other) && tensors[other].max_shape.SameDims(shape) && output_fits(sum) &&
            tensors[sum].max_shape.SameDims(shape) && sum != other &&
            !written_between(other, pos, a)) {
          fold.add_pos = static_cast<int32_t>(a);
          fold.residual = other;
          fold.sum_out = sum;
          fold.last = a;
          fold.out = sum;
        } else {
          own[a] = false;
        }
      }
    }
    // The activation joins when it alone reads what came before.
    if (inner(fold.out)) {
      const int32_t before = fold.out;
      const uint32_t r = static_cast<uint32_t>(reader[before]);
      const RecipeNode& act = nodes[r];
      const bool relu = Is(act, "relu_fwd_", crvDataTypeFloat32);
      const bool relu6 = Is(act, "relu6_fwd_", crvDataTypeFloat32);
      if ((relu || relu6) && act.inputs.size() == 1 && act.outputs.size() == 1 &&
          act.outputs[0] != before && output_fits(act.outputs[0]) &&
          tensors[act.outputs[0]].max_shape.SameDims(shape)) {
        own[r] = true;
        fold.activation_pos = static_cast<int32_t>(r);
        fold.activation =
            relu6 ? kernels::FoldedActivation::kRelu6 : kernels::FoldedActivation::kRelu;
        fold.last = r;
        fold.out = act.outputs[0];
      }
    }
    // What the fold writes is none of what it reads (the nodes may have read it first), and no
    // node in between touches it.
    for (int32_t t : conv.inputs) ok = ok && !meets(t, fold.out);
    for (int32_t t : norm.inputs) ok = ok && !meets(t, fold.out);
    if (fold.residual >= 0) ok = ok && !meets(fold.residual, fold.out);
    for (uint32_t q = pos + 1; q < fold.last && ok; ++q) {
      if (own[q]) continue;
      for (int32_t t : nodes[q].inputs) ok = ok && !meets(t, fold.out);
      for (int32_t t : nodes[q].outputs) ok = ok && !meets(t, fold.out);
    }
    if (ok) folds.push_back(fold);
  }
  return folds;
}

}  // namespace kvusim
