// The staged forms of the fused batch-norm builder: the main node of a direction as a pair of
// kernel-library stages. The stages exchange per-channel statistics packed as the rows of [2, C]
// and [3, C] tensors: "expand_dims" turns a [C] vector into a [1, C] row, "concat" stacks rows,
// "split" and "squeeze" take them apart again, all along the rows' dimension (runtime dimension
// 1). What the stages compute inside, and the order of the rows they produce, are the kernel
// library's; the wiring below is what the library expects.
#include <cstdint>
#include <string>
#include <vector>

#include "corvane/norm_params.h"
#include "corvane_helpers/fill_and_copy_nodes.h"
#include "kavero_device/helpers/graph_builder/fused_batch_norm_node.h"
#include "kavero_device/helpers/graph_builder/fused_batch_norm_node_internal.h"
#include "kavero_device/helpers/kvu_assert.h"
#include "tensorflow/core/platform/logging.h"

namespace corvane_helpers {
namespace graph_builder {
namespace {

using fbn_internal::Error;
using fbn_internal::MakeOfShape;
using fbn_internal::Node;
using ActivationMode = fused_batch_norm_node_builder::ActivationMode;

// The stage-2 guid: "_add" when a ReLU form gets its extra input (the side input forward, y in
// the gradient), "_relu" for the ReLU mode.
std::string Stage2Name(ActivationMode mode, bool has_extra_input, const char* direction,
                       const std::string& x_suffix) {
  const bool relu = mode == ActivationMode::kRelu;
  std::string name = "batch_norm_stage2";
  if (relu && has_extra_input) name += "_add";
  if (relu) name += "_relu";
  return name + direction + x_suffix;
}

// A stage node with its record copied into the parameter store; a copy that cannot be read
// back as the record's type goes to the node as no record.
template <typename Record>
Error StageNode(graph& g, graph_build_context& ctx, const Record& record,
                const std::vector<tensor*>& in, const std::vector<tensor*>& out,
                const std::string& name) {
  const Record* stored = ctx.StoreParams(record);
  return Node(g, in, out, stored, stored != nullptr ? sizeof(Record) : 0, name);
}

// The packing nodes of one staged form, all sharing one stored row dimension.
class RowPacker {
 public:
  RowPacker(graph& g, graph_build_context& ctx) : g_(g), dim_(ctx.StoreParams(int32_t{1})) {}

  Error ExpandToRow(tensor* vector, tensor* row) { return Packing({vector}, {row}, "expand_dims"); }
  Error Concat(tensor* first, tensor* second, tensor* rows) {
    return Packing({first, second}, {rows}, "concat");
  }
  Error Split(tensor* rows, tensor* first, tensor* second) {
    return Packing({rows}, {first, second}, "split");
  }
  Error Squeeze(tensor* row, tensor* vector) {
    return Node(g_, {row}, {vector}, nullptr, 0, std::string("squeeze"));
  }

 private:
  Error Packing(const std::vector<tensor*>& in, const std::vector<tensor*>& out, const char* name) {
    return Node(g_, in, out, dim_, dim_ != nullptr ? sizeof(*dim_) : 0, std::string(name));
  }

  graph& g_;
  const int32_t* dim_;
};

// Elements per channel of x for C channels (none without channels).
int32_t PerChannel(const tensor& x, uint64_t channels) {
  return static_cast<int32_t>(channels == 0 ? 0 : x.num_elements() / channels);
}

}  // namespace

absl::optional<corvane_error> fused_batch_norm_node_builder::add_staged_to_graph(
    graph& g, graph_build_context& ctx, fwd_tensors& tensors, ActivationMode mode, bool is_training,
    float epsilon, float exponential_avg_factor, const std::string& x_suffix,
    const std::vector<tensor*>& inputs, const std::vector<tensor*>& outputs) {
  const uint64_t channels = tensors.in_offset->shape().max[0];
  const int32_t n = PerChannel(*tensors.in_x, channels);
  const crvDataType type = tensors.in_offset->data_type();
  const tensorflow::TensorShape row({1, static_cast<int64_t>(channels)});
  const tensorflow::TensorShape two_rows({2, static_cast<int64_t>(channels)});

  tensor* stats;
  FBN_ASSIGN(stats,
             MakeOfShape(ctx, tensorflow::TensorShape({3, static_cast<int64_t>(channels)}), type));
  ns_BatchNormStage1Kernel::ParamsV2 stage1{0, n, is_training};
  FBN_RETURN_IF_ERROR(StageNode(g, ctx, stage1, {inputs[0], inputs[3]}, {stats},
                                "batch_norm_stage1_fwd_" + x_suffix));

  tensor* a[9];  // a[1..8]: the [1, C] rows
  tensor* b[5];  // b[1..4]: the [2, C] packs
  for (int i = 1; i <= 4; ++i) FBN_ASSIGN(a[i], MakeOfShape(ctx, row, type));
  for (int i = 1; i <= 4; ++i) FBN_ASSIGN(b[i], MakeOfShape(ctx, two_rows, type));
  for (int i = 5; i <= 8; ++i) FBN_ASSIGN(a[i], MakeOfShape(ctx, row, type));

  RowPacker pack(g, ctx);
  FBN_RETURN_IF_ERROR(pack.ExpandToRow(inputs[1], a[1]));  // offset
  FBN_RETURN_IF_ERROR(pack.ExpandToRow(inputs[2], a[2]));  // scale
  FBN_RETURN_IF_ERROR(pack.Concat(a[1], a[2], b[1]));
  FBN_RETURN_IF_ERROR(pack.ExpandToRow(inputs[3], a[3]));  // mean
  FBN_RETURN_IF_ERROR(pack.ExpandToRow(inputs[4], a[4]));  // variance
  FBN_RETURN_IF_ERROR(pack.Concat(a[3], a[4], b[2]));

  ns_BatchNormStage2Kernel::ParamsV2 stage2{exponential_avg_factor, 0, n, epsilon, is_training};
  const std::string name = Stage2Name(mode, tensors.in_side_input != nullptr, "_fwd_", x_suffix);
  VLOG(10) << "KaveroFp8 stage2 fwd kernelname: " << name;
  std::vector<tensor*> stage2_in = {inputs[0], inputs[3], stats, b[1], b[2]};
  if (name.find("_add") != std::string::npos) stage2_in.push_back(tensors.in_side_input);
  FBN_RETURN_IF_ERROR(
      StageNode(g, ctx, stage2, stage2_in, {outputs[0], outputs[3], b[3], b[4]}, name));

  FBN_RETURN_IF_ERROR(pack.Split(b[3], a[5], a[6]));
  FBN_RETURN_IF_ERROR(pack.Split(b[4], a[7], a[8]));
  FBN_RETURN_IF_ERROR(pack.Squeeze(a[7], outputs[1]));
  FBN_RETURN_IF_ERROR(pack.Squeeze(a[8], outputs[2]));
  if (outputs.size() >= 5) {
    FBN_RETURN_IF_ERROR(pack.Squeeze(a[5], outputs[4]));
    FBN_RETURN_IF_ERROR(pack.Squeeze(a[6], outputs[5]));
  }
  return absl::nullopt;
}

absl::optional<corvane_error> fused_batch_norm_node_builder::add_staged_grad_to_graph(
    graph& g, graph_build_context& ctx, bwd_tensors& tensors, ActivationMode mode, bool is_training,
    const std::string& x_suffix, const std::vector<tensor*>& inputs,
    const std::vector<tensor*>& outputs) {
  const uint64_t channels = tensors.istd->shape().max[0];
  const int32_t n = PerChannel(*tensors.in_x, channels);
  const crvDataType type = tensors.istd->data_type();
  const int64_t c = static_cast<int64_t>(channels);
  const tensorflow::TensorShape row({1, c}), two_rows({2, c});

  tensor* gt[12];  // gt[1..11] as the stages name them
  FBN_ASSIGN(gt[1], MakeOfShape(ctx, row, type));
  FBN_ASSIGN(gt[2], MakeOfShape(ctx, row, type));
  FBN_ASSIGN(gt[3], MakeOfShape(ctx, two_rows, type));
  FBN_ASSIGN(gt[4], MakeOfShape(ctx, tensorflow::TensorShape({3, c}), type));
  FBN_ASSIGN(gt[5], MakeOfShape(ctx, tensorflow::TensorShape({1}), type));
  FBN_ASSIGN(gt[6], MakeOfShape(ctx, row, type));
  FBN_ASSIGN(gt[7], MakeOfShape(ctx, row, type));
  FBN_ASSIGN(gt[8], MakeOfShape(ctx, two_rows, type));
  FBN_ASSIGN(gt[9], MakeOfShape(ctx, two_rows, type));
  FBN_ASSIGN(gt[10], MakeOfShape(ctx, row, type));
  FBN_ASSIGN(gt[11], MakeOfShape(ctx, row, type));

  RowPacker pack(g, ctx);
  FBN_RETURN_IF_ERROR(pack.ExpandToRow(inputs[2], gt[1]));  // saved mean
  FBN_RETURN_IF_ERROR(pack.ExpandToRow(inputs[3], gt[2]));  // istd
  FBN_RETURN_IF_ERROR(pack.Concat(gt[1], gt[2], gt[3]));

  const std::string name = Stage2Name(mode, tensors.in_y != nullptr, "_bwd_", x_suffix);
  VLOG(10) << "KaveroFp8 stage2 bwd kernel name: " << name;
  // The gradient's stage 2 gets istd ready-made: its record's momentum and epsilon are fixed.
  ns_BatchNormStage2Kernel::ParamsV2 stage2{0.1f, 0, n, 1.0e-5f, is_training};
  KVU_ASSERT(tensors.out_relu_backprop);
  std::vector<tensor*> stage2_in = {
      inputs[0], gt[3], tensors.in_offset != nullptr ? tensors.in_offset : inputs[1], inputs[1]};
  if (name.find("_add") != std::string::npos) stage2_in.push_back(tensors.in_y);
  FBN_RETURN_IF_ERROR(
      StageNode(g, ctx, stage2, stage2_in, {gt[4], tensors.out_relu_backprop}, name));

  FBN_RETURN_IF_ERROR(add_const_node(ctx, *gt[5], 0.0f));
  FBN_RETURN_IF_ERROR(Node(g, {gt[5]}, {gt[6]}, nullptr, 0, std::string("broadcast")));
  FBN_RETURN_IF_ERROR(pack.ExpandToRow(inputs[4], gt[7]));  // scale
  FBN_RETURN_IF_ERROR(pack.Concat(gt[6], gt[7], gt[8]));

  ns_BatchNormStage1Kernel::ParamsV2 stage1{0, n, is_training};
  FBN_RETURN_IF_ERROR(StageNode(g, ctx, stage1,
                                {inputs[0], tensors.out_relu_backprop, gt[3], gt[4], gt[8]},
                                {outputs[0], gt[9]}, "batch_norm_stage1_bwd_" + x_suffix));

  FBN_RETURN_IF_ERROR(pack.Split(gt[9], gt[11], gt[10]));
  FBN_RETURN_IF_ERROR(pack.Squeeze(gt[10], outputs[2]));  // scale gradient
  FBN_RETURN_IF_ERROR(pack.Squeeze(gt[11], outputs[1]));  // offset gradient
  return absl::nullopt;
}

}  // namespace graph_builder
}  // namespace corvane_helpers
