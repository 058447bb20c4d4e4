#include "kavero_device/kernels/nn/kvu_softmax_cross_entropy_with_logits_op.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "corvane_helpers/cast_node_builder.h"
#include "corvane_helpers/softmax_node_builder.h"
#include "kavero_device/helpers/graph_builder/graph_build_context.h"
#include "kavero_device/helpers/tensor_builder.h"
#include "kavero_device/kernels/array/kvu_zeros_like_op.h"
#include "kavero_device/kernels/kvu_device_kernel_util.h"
#include "tensorflow/core/platform/errors.h"
#include "tensorflow/core/util/bcast.h"

namespace tensorflow_kvu {
namespace {

namespace gb = corvane_helpers::graph_builder;
using corvane_helpers::tensor;
using tensorflow::TensorShape;

// A new tensor of `shape` and runtime type `type` in the context; null (ctx failed) on error.
tensor* NewTensor(tensorflow::OpKernelContext* ctx, gb::graph_build_context& crv,
                  const TensorShape& shape, uint32_t type, int output_index) {
  corvane_helpers::tensor_builder_base desc(type);
  TensorShapeToDynamicShape(desc, shape);
  if (output_index >= 0) {
    desc.is_output_ = true;
    desc.output_index_ = output_index;
  }
  auto made = crv.create_tensor(desc);
  if (!made.ok()) {
    ctx->CtxFailure(GraphErrorStatus(made.error()));
    return nullptr;
  }
  return &made->get();
}

// A one-element int64 constant whose value lives in the build context's parameter store.
tensor* ConstantInt64(tensorflow::OpKernelContext* ctx, gb::graph_build_context& crv,
                      int64_t value) {
  const std::vector<int64_t>* stored = crv.StoreParams(std::vector<int64_t>{value});
  corvane_helpers::tensor_builder_base desc(crvDataTypeInt64);
  TensorShapeToDynamicShape(desc, TensorShape({1}));
  desc.data_tensor_host_data() = stored->data();
  auto made = crv.create_tensor(desc);
  if (!made.ok()) {
    ctx->CtxFailure(GraphErrorStatus(made.error()));
    return nullptr;
  }
  return &made->get();
}

}  // namespace

void SoftmaxCrossEntropyWithLogits::AddNodeToCorvaneGraph(
    tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph, KvuTensorRefs& outputs,
    const std::vector<int>& output_indices) {
  VLOG(10) << GraphName(ctx) << " AddNodeToCorvaneGraph";
  auto& crv = CrvContext();
  const TensorShape& features = ctx->input(0).shape();
  const TensorShape& labels = ctx->input(1).shape();
  OP_REQUIRES(ctx, features.dims() == 2,
              tensorflow::errors::InvalidArgument("features input must be 2-dim"));
  OP_REQUIRES(ctx, labels.dims() == (sparse_ ? 1 : 2),
              tensorflow::errors::InvalidArgument("labels must be ", sparse_ ? "1-dim" : "2-dim"));
  TensorShape loss_shape, backprop_shape;
  if (sparse_) {
    // The CPU's own check: one label per row.
    OP_REQUIRES(ctx, features.dim_size(0) == labels.dim_size(0),
                tensorflow::errors::InvalidArgument(
                    "logits and labels must have the same first dimension, got logits shape ",
                    features.DebugString(), " and labels shape ", labels.DebugString()));
    if (features.dim_size(0) > 0) {
      OP_REQUIRES(ctx, features.dim_size(1) > 0,
                  tensorflow::errors::InvalidArgument(
                      "Must have at least one class, but got logits shape ",
                      features.DebugString()));
    }
    loss_shape = labels;
    backprop_shape = features;
  } else {
    tensorflow::BCast bcast(tensorflow::BCast::FromShape(labels),
                            tensorflow::BCast::FromShape(features), false);
    OP_REQUIRES(ctx, bcast.IsValid(),
                tensorflow::errors::InvalidArgument("Incompatible shapes: ", labels.DebugString(),
                                                    " vs. ", features.DebugString()));
    backprop_shape =
        labels == features ? features : tensorflow::BCast::ToShape(bcast.output_shape());
    loss_shape = TensorShape({backprop_shape.dim_size(0)});
  }
  if (features.num_elements() == 0 || labels.num_elements() == 0) {
    // Nothing to compute: both outputs are handed over without a node.
    outputs.clear();
    tensorflow::Status s = SetEmptyOutputFromInputsInternal(ctx, outputs, loss_shape, {}, 0);
    if (s.ok()) s = SetEmptyOutputFromInputsInternal(ctx, outputs, backprop_shape, {}, 1);
    if (!s.ok()) KVU_FAIL_OP_REQUIRES_OK(ctx, s);
    return;
  }
  tensorflow::Tensor* loss_out = nullptr;
  tensorflow::Tensor* backprop_out = nullptr;
  tensorflow::Status s = AllocateOutput(ctx, output_indices, 0, loss_shape, &loss_out);
  if (s.ok()) s = AllocateOutput(ctx, output_indices, 1, backprop_shape, &backprop_out);
  if (!s.ok()) {
    KVU_FAIL_OP_REQUIRES_OK(ctx, s);
    return;
  }
  auto requested = [&](int i) {
    return std::find(output_indices.begin(), output_indices.end(), i) != output_indices.end();
  };
  if (FailOnGraphError(ctx, CreateOutputTensorFromTf(crv, *loss_out, requested(0)))) return;
  tensor* loss = &crv.LastTensor();
  auto made = CreateTensorFromTf(crv, *backprop_out, 1, requested(1));
  OP_REQUIRES(ctx, made.ok(), GraphErrorStatus(made.error()));
  tensor* backprop = &made->get();
  const uint32_t ftype = TfToCorvaneDataType(ctx->input(0).dtype());
  tensor* a = NewTensor(ctx, crv, backprop_shape, ftype, 2);
  if (a == nullptr) return;
  tensor* x = &crv.TensorAt(0);
  tensor* y = &crv.TensorAt(1);
  if (!sparse_) {
    // The broadcast's shape input is patched with each call's shape, so a range recipe widens
    // to the call's size. A range build widens both inputs whatever their shapes: its two
    // builds must make the same tensors, and labels of [1, C] equal the features at a
    // minimum of one row.
    const bool range_build = crv.get_compilation_pass() != gb::CompilationPass::static_pass;
    for (int i = 0; i < 2; ++i) {
      tensor*& t = i == 0 ? x : y;
      if (!range_build && ctx->input(i).shape() == backprop_shape) continue;
      tensor* wide = NewTensor(ctx, crv, backprop_shape, t->data_type(), -1);
      if (wide == nullptr) return;
      if (FailOnGraphError(ctx, AddBroadcastNode(crv, *t, *wide))) return;
      t = wide;
    }
  }
  if (y->data_type() == crvDataTypeInt64) {
    // Saturated into [-1, 2^31 - 1] first: a label beyond the int32 range must stay invalid
    // after the cast (2^32 + 1 would wrap to class 1). The bounds hold no class count, so a
    // recipe built for a range of class counts reads the same labels.
    const int64_t top = std::numeric_limits<int32_t>::max();
    for (const auto& bound_and_stem : {std::make_pair(int64_t{-1}, "max_fwd_i64"),
                                       std::make_pair(top, "min_fwd_i64")}) {
      const int64_t bound = bound_and_stem.first;
      const char* stem = bound_and_stem.second;
      tensor* limit = ConstantInt64(ctx, crv, bound);
      if (limit == nullptr) return;
      tensor* saturated = NewTensor(ctx, crv, labels, crvDataTypeInt64, -1);
      if (saturated == nullptr) return;
      if (FailOnGraphError(ctx, graph.add_node({y->get_handle(), limit->get_handle()},
                                               {saturated->get_handle()}, nullptr, 0,
                                               std::string(stem), nullptr))) {
        return;
      }
      y = saturated;
    }
    namespace cst = gb::cast_node_builder;
    auto cast = cst::add_cast_ops(graph, crv, cst::CastTypes(1029), cst::INPUTS, *y, false, {},
                                  0xFFFFFFFFu, absl::nullopt);
    OP_REQUIRES(ctx, cast.ok(), GraphErrorStatus(cast.error()));
    y = &cast->get();
  }
  // The node writes the sparse loss itself, from each call's own class count.
  if (FailOnGraphError(ctx, gb::sparse_softmax_cross_entropy_with_logits_builder::add_to_graph(
                                graph, crv, {*x, *y, *loss, *backprop, *a}, sparse_))) {
    return;
  }
  outputs.clear();
  outputs.push_back(*loss);
  outputs.push_back(*backprop);
}

}  // namespace tensorflow_kvu
