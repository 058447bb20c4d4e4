/*
 * Computes mean and variance in one node by turning the list of axes into a bit mask. The
 * constructor only reads the attributes; each build resolves the axes against the input's rank,
 * derives the output shape with and without the reduced axes, and creates both outputs. The node
 * writes tensors of the kept shape, so an output without those axes gets a reshape between the
 * node and itself. Empty inputs leave the main path early, either with empty outputs or with NaN
 * fills.
 */
#include "kavero_device/kernels/nn/kvu_kavero_norm_moments_op.h"

#include <algorithm>
#include <limits>
#include <set>
#include <string>

#include "corvane/norm_params.h"
#include "kavero_device/helpers/graph_builder/graph_build_context.h"
#include "kavero_device/helpers/tensor_builder.h"
#include "kavero_device/kernels/kvu_construction_failure.h"
#include "kavero_device/kernels/kvu_device_kernel_util.h"
#include "kavero_device/kernels/kvu_shape_following_fills.h"
#include "tensorflow/core/platform/errors.h"

namespace tensorflow_kvu {

namespace gb = corvane_helpers::graph_builder;
using corvane_helpers::tensor;
using tensorflow::TensorShape;

KaveroNormMomentsOp::KaveroNormMomentsOp(tensorflow::OpKernelConstruction* construction)
    : KaveroKernel(construction) {
  tensorflow::Tensor axes;
  // The reads are chained on one status, so the first missing attribute stops the rest and is the
  // one reported.
  tensorflow::Status s = construction->GetAttr("T", &type_);
  if (s.ok()) s = construction->GetAttr("axes", &axes);
  if (s.ok()) s = construction->GetAttr("keep_dims_mean", &keep_dims_mean_);
  if (s.ok()) s = construction->GetAttr("keep_dims_var", &keep_dims_var_);
  if (!s.ok()) {
    KVU_FAIL_CONSTRUCTION(construction, s);
    return;
  }
  // The type is checked before flat<int32_t>(), which aborts the process on a tensor of another
  // type.
  OP_REQUIRES(construction, axes.dtype() == tensorflow::DT_INT32,
              tensorflow::errors::InvalidArgument("axes must be an int32 tensor, got ",
                                                  tensorflow::DataTypeString(axes.dtype())));
  const auto flat = axes.flat<int32_t>();
  axes_.assign(flat.data(), flat.data() + flat.size());
}

void KaveroNormMomentsOp::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx,
                                                corvane_helpers::graph& graph,
                                                KvuTensorRefs& outputs,
                                                const std::vector<int>& output_indices) {
  auto& crv = CrvContext();
  const TensorShape& x_shape = ctx->input(0).shape();
  const int r = x_shape.dims();
  // Being a set, it also merges duplicates: at rank 4 the axes -1 and 3 both become 3 and count
  // once.
  std::set<int> reduced;  // this input's axes, normalised and sorted
  for (int32_t a : axes_) {
    OP_REQUIRES(ctx, a >= -r && a < r,
                tensorflow::errors::InvalidArgument("Invalid reduction dimension ", a,
                                                    " for input with ", r, " dimensions."));
    reduced.insert(a < 0 ? a + r : a);
  }
  TensorShape kept, dropped;
  int32_t mask = 0;
  for (int i = 0; i < r; ++i) {
    if (reduced.count(i) != 0) {
      kept.AddDim(1);
      // Bits count from the innermost dimension, the reverse of TensorFlow's order. For x [2, 3,
      // 4, 5] reduced over axes 1 and 2, bits 2 and 1 are set, so mask is 6, kept is [2, 1, 1, 5]
      // and dropped is [2, 5].
      mask |= 1 << (r - 1 - i);
    } else {
      kept.AddDim(x_shape.dim_size(i));
      dropped.AddDim(x_shape.dim_size(i));
    }
  }
  // This needs a zero-sized axis that is not reduced. With x [0, 3] reduced over axis 0, kept is
  // [1, 3]: there are three values to write although x is empty, so the build goes on to the NaN
  // fill.
  if (x_shape.num_elements() == 0 && kept.num_elements() == 0) {
    // Nothing to reduce and nothing to write: both outputs are empty.
    outputs.clear();
    for (int i = 0; i < 2; ++i) {
      const bool keep = i == 0 ? keep_dims_mean_ : keep_dims_var_;
      OP_REQUIRES_OK(ctx,
                     SetEmptyOutputFromInputsInternal(ctx, outputs, keep ? kept : dropped, {0}, i));
    }
    return;
  }
  auto requested = [&](int i) {
    return std::find(output_indices.begin(), output_indices.end(), i) != output_indices.end();
  };
  // results are the tensors handed back to the caller, node_outputs the ones the node writes. They
  // are the same tensor unless the reduced axes are dropped.
  tensor* results[2] = {nullptr, nullptr};
  tensor* node_outputs[2] = {nullptr, nullptr};
  for (int i = 0; i < 2; ++i) {
    const bool keep = i == 0 ? keep_dims_mean_ : keep_dims_var_;
    tensorflow::Tensor* out = nullptr;
    tensorflow::Status s = AllocateOutput(ctx, output_indices, i, keep ? kept : dropped, &out);
    if (!s.ok()) {
      KVU_FAIL_OP_REQUIRES_OK(ctx, s);
      return;
    }
    if (i == 0) {
      if (FailOnGraphError(ctx, CreateOutputTensorFromTf(crv, *out, requested(0)))) return;
      results[0] = &crv.LastTensor();
    } else {
      auto made = CreateTensorFromTf(crv, *out, 1, requested(1));
      OP_REQUIRES(ctx, made.ok(), GraphErrorStatus(made.error()));
      results[1] = &made->get();
    }
    node_outputs[i] = results[i];
    if (!keep) {
      // Points node_outputs[i] at a tensor of the kept shape whose contents reach results[i]
      // through the reshape.
      auto e = gb::reshape_output(crv, node_outputs[i], *results[i], kept);
      OP_REQUIRES(ctx, e.status == 0, GraphErrorStatus(e));
    }
  }
  if (x_shape.num_elements() == 0) {
    // Moments over no element: NaN, as the CPU's mean of nothing gives.
    for (int i = 0; i < 2; ++i) {
      // The fill goes to node_outputs, not results, so that an output with dropped axes still gets
      // its values through its reshape.
      if (FailOnGraphError(ctx, AddValueFillNode(crv, *node_outputs[i],
                                                 std::numeric_limits<float>::quiet_NaN(), 0))) {
        return;
      }
    }
    outputs.clear();
    outputs.push_back(*results[0]);
    outputs.push_back(*results[1]);
    return;
  }
  tensor* x = &crv.TensorAt(0);
  auto suffix = corvane_helpers::graph::name_suffix_from_type(x->data_type());
  OP_REQUIRES(ctx, suffix.ok(), GraphErrorStatus(suffix.error()));
  const auto* record = crv.StoreParams(ns_NormMomentsKernel::Params{mask});
  if (FailOnGraphError(ctx, graph.add_node({x->get_handle()},
                                           {node_outputs[0]->get_handle(),
                                            node_outputs[1]->get_handle()},
                                           record, sizeof(*record),
                                           "norm_moments_fwd_" + *suffix, nullptr))) {
    return;
  }
  // The order is fixed as mean, then variance, matching output indices 0 and 1.
  outputs.clear();
  outputs.push_back(*results[0]);
  outputs.push_back(*results[1]);
}

}  // namespace tensorflow_kvu
