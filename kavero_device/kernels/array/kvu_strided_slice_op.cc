/*
 * Builds the graph nodes for a strided slice and for its gradient through one shared path. The
 * sliced shape is found first, from the input itself or, for the gradient, from a vector of
 * dimensions. TensorFlow's validation then yields the processing and final shapes, and the masks
 * and the begin, end and strides values are packed into a record that slice_params_ points to.
 * That record has to be stored before a slice node is added, because both node kinds take it as
 * their parameters. Empty outputs, scalars and empty gradients leave the path early, without a
 * slice node.
 */
#include "kavero_device/kernels/array/kvu_strided_slice_op.h"

#include <algorithm>
#include <limits>
#include <string>

#include "corvane_helpers/fill_and_copy_nodes.h"
#include "kavero_device/helpers/graph_builder/graph_build_context.h"
#include "kavero_device/helpers/graph_builder/strided_slice_shape_helper.h"
#include "kavero_device/helpers/tensor_builder.h"
#include "kavero_device/kernels/kvu_construction_failure.h"
#include "kavero_device/kernels/kvu_device_kernel_util.h"
#include "kavero_device/kernels/kvu_kernel_family.h"
#include "kavero_device/kernels/kvu_shape_following_fills.h"
#include "kavero_device/runtime/op_context_helpers.h"
#include "tensorflow/core/framework/tensor_shape.h"
#include "tensorflow/core/platform/errors.h"
#include "tensorflow/core/util/strided_slice_op.h"

namespace tensorflow_kvu {
namespace {

using corvane_helpers::tensor;
using tensorflow::errors::InvalidArgument;

// A persistent uint32 shape tensor whose value is `shape`.
corvane_helpers::corvane_error_v<std::reference_wrapper<tensor>> ShapeTensor(
    corvane_helpers::graph_builder::graph_build_context& crv,
    const corvane_helpers::tensor::shape_t& shape) {
  corvane_helpers::tensor_builder_base desc(shape, crvDataTypeUint32);
  desc.tensor_type_ = SHAPE_TENSOR;
  desc.persistent_ = true;
  return crv.create_tensor(desc);
}

// The values of a begin, end or strides input as the 32-bit values the slice helpers take;
// sizes fit in 32 bits, so saturating the rest keeps what it selects.
std::vector<int32_t> SliceInputValues(const tensorflow::Tensor& t) {
  std::vector<int32_t> values;
  for (int64_t i = 0; i < t.NumElements(); ++i) {
    // Any type other than int32 is read as int64, so the inputs must be one of the two.
    const int64_t v =
        t.dtype() == tensorflow::DT_INT32 ? t.flat<int32_t>()(i) : t.flat<int64_t>()(i);
    // An end of 2^40 becomes 2147483647, which still lies past the last element of a dimension; a
    // plain cast would turn it into 0 and select something else.
    values.push_back(static_cast<int32_t>(
        std::min<int64_t>(std::max<int64_t>(v, std::numeric_limits<int32_t>::min()),
                          std::numeric_limits<int32_t>::max())));
  }
  return values;
}

// Tests bit j of a mask: a mask of 5 is true for j = 0 and j = 2. Shifting a 32-bit value by 32 or
// more is undefined, so such positions count as unset, and the unsigned cast keeps bit 31 usable.
bool MaskBit(int32_t mask, int j) {
  return j < 32 && (static_cast<uint32_t>(mask) & (1u << j)) != 0;
}

}  // namespace

StridedSliceBase::StridedSliceBase(tensorflow::OpKernelConstruction* c) : KaveroKernel(c) {
  const std::pair<const char*, int32_t*> attrs[] = {{"begin_mask", &begin_mask_},
                                                    {"end_mask", &end_mask_},
                                                    {"ellipsis_mask", &ellipsis_mask_},
                                                    {"new_axis_mask", &new_axis_mask_},
                                                    {"shrink_axis_mask", &shrink_axis_mask_}};
  // The first attribute that cannot be read fails the construction and ends the loop, so the masks
  // after it keep their 0.
  for (const auto& attr : attrs) {
    tensorflow::Status s = c->GetAttr(attr.first, attr.second);
    if (!s.ok()) {
      KVU_FAIL_CONSTRUCTION(c, s);
      return;
    }
  }
}

// The processing shape has one entry per input dimension, with shrunk ones kept as 1 and new axes
// left out; the final shape is the one the op reports. For x[1, 2:4] on [4, 5] they are [1, 2] and
// [2]. The begin_, end_ and strides_ filled here are resolved against input_shape, which is why
// StoreWrittenSlice reads the inputs again instead of using them.
tensorflow::Status StridedSliceBase::Validate(tensorflow::OpKernelContext* ctx,
                                              const tensorflow::TensorShape& input_shape,
                                              tensorflow::TensorShape* processing_shape,
                                              tensorflow::TensorShape* final_shape) {
  return tensorflow::ValidateStridedSliceOp(
      &ctx->input(1), &ctx->input(2), ctx->input(3), input_shape, begin_mask_, end_mask_,
      ellipsis_mask_, new_axis_mask_, shrink_axis_mask_, processing_shape, final_shape,
      &is_identity_, &is_simple_slice_, &slice_dim0_, &begin_, &end_, &strides_);
}

// Call it after Validate, which has by then rejected inputs 1 to 3 of unequal length and strides
// of 0. On failure slice_params_ is left as it was.
tensorflow::Status StridedSliceBase::StoreWrittenSlice(tensorflow::OpKernelContext* ctx,
                                                     int rank) {
  // The record keeps the slice as written, not as resolved for this build's shape: the runtime
  // resolves it against the shape of every launch.
  namespace ssh = strided_slice_shape_helper;
  const std::vector<int32_t> begin = SliceInputValues(ctx->input(1));
  const ssh::StridedSliceSparseSpec sparse = ssh::CalculateSparseSpec(
      static_cast<int64_t>(begin.size()), begin_mask_, end_mask_, ellipsis_mask_, new_axis_mask_,
      shrink_axis_mask_);
  tensorflow::Status s;
  const ssh::StridedSliceDenseSpec dense =
      ssh::CalculateDenseSpec(begin, SliceInputValues(ctx->input(2)),
                              SliceInputValues(ctx->input(3)), static_cast<uint64_t>(rank),
                              sparse, &s);
  TF_RETURN_IF_ERROR(s);
  // Zero-initialised, so the entries from `rank` up stay 0.
  crvStridedSliceParams record{};
  record.rank = static_cast<uint32_t>(rank);
  for (int j = 0; j < rank; ++j) {
    // The record counts dimensions from the innermost, TensorFlow from the outermost: at rank 3, j
    // = 0 lands in k = 2.
    const int k = rank - 1 - j;
    record.begin[k] = dense.begin[j];
    record.end[k] = dense.end[j];
    record.strides[k] = dense.strides[j];
    // The dense masks are indexed like dense.begin, by j, so the flags have to move to k with
    // their values. For x[1, 2:] on a rank-2 input, flags[1] gets the shrink bit and flags[0] the
    // end-masked bit.
    record.flags[k] = (MaskBit(dense.begin_mask, j) ? crvStridedSliceBeginMasked : 0) |
                      (MaskBit(dense.end_mask, j) ? crvStridedSliceEndMasked : 0) |
                      (MaskBit(dense.shrink_axis_mask, j) ? crvStridedSliceShrink : 0);
  }
  // The record is a local, so the nodes are given the pointer StoreParams returns.
  slice_params_ = CrvContext().StoreParams(record);
  return tensorflow::Status::OK();
}

tensorflow::Status StridedSliceOp::GetInputShape(tensorflow::OpKernelContext* ctx,
                                                 tensorflow::TensorShape* shape) {
  *shape = ctx->input(0).shape();
  return tensorflow::Status::OK();
}

// Input 0 holds the dimensions of the tensor that was sliced, not its data: the values {4, 5} give
// the shape [4, 5].
tensorflow::Status StridedSliceGradOp::GetInputShape(tensorflow::OpKernelContext* ctx,
                                                     tensorflow::TensorShape* shape) {
  const tensorflow::Tensor& t = ctx->input(0);
  // Checked first because vec() below aborts on a tensor that is not one-dimensional.
  if (t.dims() != 1) {
    return InvalidArgument("shape must be 1-D, got shape.shape = ", t.shape().DebugString());
  }
  if (t.dtype() == tensorflow::DT_INT32) {
    return tensorflow::TensorShapeUtils::MakeShape(t.vec<int32_t>(), shape);
  }
  return tensorflow::TensorShapeUtils::MakeShape(t.vec<int64_t>(), shape);
}

void StridedSliceCommon::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx,
                                               corvane_helpers::graph& graph,
                                               KvuTensorRefs& outputs,
                                               const std::vector<int>& output_indices) {
  auto& crv = CrvContext();
  tensorflow::Status s = GetInputShape(ctx, &input_shape_);
  if (!s.ok()) {
    KVU_FAIL_OP_REQUIRES_OK(ctx, s);
    return;
  }
  tensorflow::TensorShape processing, final_shape;
  s = Validate(ctx, input_shape_, &processing, &final_shape);
  if (!s.ok()) {
    KVU_FAIL_OP_REQUIRES_OK(ctx, s);
    return;
  }

  s = StoreWrittenSlice(ctx, input_shape_.dims());
  if (!s.ok()) {
    KVU_FAIL_OP_REQUIRES_OK(ctx, s);
    return;
  }

  tensorflow::TensorShape out_shape = final_shape;
  if (gradient_) {
    const tensorflow::Tensor& dy = ctx->input(4);
    // The match must be exact, with no broadcasting: dy stands for the forward slice's output, so
    // it has that op's final shape, while this op's output takes the shape of what was sliced.
    OP_REQUIRES(ctx, dy.shape() == final_shape,
                InvalidArgument("shape of dy was ", dy.shape().DebugString(), " instead of ",
                                final_shape.DebugString()));
    out_shape = input_shape_;
  }
  tensorflow::Tensor* tf_out = nullptr;
  s = AllocateOutput(ctx, output_indices, 0, out_shape, &tf_out);
  if (!s.ok()) {
    KVU_FAIL_OP_REQUIRES_OK(ctx, s);
    return;
  }
  outputs.clear();
  // An empty result needs no node, but its slot in `outputs` is still filled by a placeholder.
  if (out_shape.num_elements() == 0) {
    outputs.push_back(AddPlaceholder(crv));
    return;
  }
  tensor& in = crv.TensorAt(gradient_ ? 4 : 0);
  if (FailOnGraphError(ctx, CreateOutputTensorFromTf(crv, *tf_out, !output_indices.empty()))) {
    return;
  }
  // Fetched right after the output is created, before the reshape and shape tensors below are
  // made.
  tensor& o = crv.LastTensor();
  // The processing shape has the input's rank, so rank 0 means a scalar, at most wrapped in new
  // axes. There is no dimension to slice and the single element is copied.
  if (processing.dims() == 0) {
    if (FailOnGraphError(ctx, AddWholeCopyNode(crv, graph, in, o))) {
      return;
    }
    outputs.push_back(o);
    return;
  }
  // The slice selected nothing, for example x[2:2], so no element of the input contributed and the
  // gradient is zero everywhere. The forward op never gets here with an empty slice, since its
  // output was empty above.
  if (gradient_ && ctx->input(4).NumElements() == 0) {
    const bool is_float = o.data_type() == crvDataTypeFloat32 || o.data_type() == crvDataTypeBf16;
    auto e = AddFillOfEveryElement(crv, o, [&](corvane_helpers::tensor& t) {
      return is_float ? corvane_helpers::graph_builder::add_const_node(crv, t, 0.0f)
                      : corvane_helpers::graph_builder::add_const_node(crv, t, 0);
    });
    if (FailOnGraphError(ctx, e)) return;
    outputs.push_back(o);
    return;
  }

  // T: what the slice node reads (gradient) or writes (forward) in the processing shape.
  tensor* t = gradient_ ? &in : &o;
  // For x[1, 2:4] on [4, 5] the slice node works on [1, 2] while the op's shape is [2]. The
  // gradient reshapes dy before the slice node reads it; the forward op has the slice node write
  // `reshaped`, which is then reshaped into the output. The element type comes from input 4 in the
  // gradient because input 0 holds dimensions there.
  if (!processing.IsSameSize(final_shape)) {
    corvane_helpers::tensor_builder_base desc = TensorBuilderFromTf(
        processing, ctx->input(gradient_ ? 4 : 0).dtype());
    auto made = crv.create_tensor(desc);
    if (!made.ok()) {
      ctx->CtxFailure(GraphErrorStatus(made.error()));
      return;
    }
    tensor& reshaped = made->get();
    auto e = gradient_ ? corvane_helpers::graph_builder::add_reshape_node(crv, in, reshaped)
                       : corvane_helpers::graph_builder::add_reshape_node(crv, reshaped, o);
    if (FailOnGraphError(ctx, e)) return;
    t = &reshaped;
  }

  if (gradient_) {
    // dy's shape does not determine the output's: x[::2] yields 2 elements from 3 as well as from
    // 4. The node therefore gets the output shape as its second input.
    auto shape = ShapeTensor(crv, o.shape().max);
    if (!shape.ok()) {
      ctx->CtxFailure(GraphErrorStatus(shape.error()));
      return;
    }
    if (FailOnGraphError(ctx, graph.add_node({t->get_handle(), shape->get().get_handle()},
                                             {o.get_handle()}, slice_params_,
                                             sizeof(*slice_params_), "strided_slice_grad",
                                             nullptr))) {
      return;
    }
    outputs.push_back(o);
    return;
  }
  // Writes straight into the output unless a reshape was added above, in which case `t` is that
  // reshape's input.
  if (FailOnGraphError(ctx, graph.add_node({in.get_handle()}, {t->get_handle()}, slice_params_,
                                           sizeof(*slice_params_), "slice", nullptr))) {
    return;
  }
  outputs.push_back(o);
}

}  // namespace tensorflow_kvu
