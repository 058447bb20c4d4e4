#include "kavero_device/kernels/array/kvu_strided_slice_op.h"

#include <cstdlib>
#include <string>

#include "corvane_helpers/fill_and_copy_nodes.h"
#include "kavero_device/helpers/graph_builder/graph_build_context.h"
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

// A new tensor with `like`'s shape and data type.
corvane_helpers::corvane_error_v<std::reference_wrapper<tensor>> TensorLike(
    corvane_helpers::graph_builder::graph_build_context& crv, const tensor& like) {
  corvane_helpers::tensor_builder_base desc(like.shape().max, like.data_type());
  return crv.create_tensor(desc);
}

// A persistent uint32 shape tensor whose value is `shape`.
corvane_helpers::corvane_error_v<std::reference_wrapper<tensor>> ShapeTensor(
    corvane_helpers::graph_builder::graph_build_context& crv,
    const corvane_helpers::tensor::shape_t& shape) {
  corvane_helpers::tensor_builder_base desc(shape, crvDataTypeUint32);
  desc.tensor_type_ = SHAPE_TENSOR;
  desc.persistent_ = true;
  return crv.create_tensor(desc);
}

// Reverses `x` along each runtime axis of `axes` in turn, the last step writing `y`.
tensorflow::Status Reverse(corvane_helpers::graph& graph,
                           corvane_helpers::graph_builder::graph_build_context& crv, tensor& x,
                           tensor& y, const absl::InlinedVector<int64_t, 4>& axes) {
  auto suffix = corvane_helpers::graph::name_suffix_from_type(y.data_type());
  if (!suffix.ok()) return GraphErrorStatus(suffix.error());
  tensor* current = &x;
  for (size_t i = 0; i < axes.size(); ++i) {
    tensor* dst = &y;
    if (i + 1 < axes.size()) {
      auto made = TensorLike(crv, x);
      if (!made.ok()) return GraphErrorStatus(made.error());
      dst = &made->get();
    }
    corvane_helpers::tensor_builder_base desc(corvane_helpers::tensor::shape_t(1), crvDataTypeInt32);
    auto axis = crv.create_tensor(desc);
    if (!axis.ok()) return GraphErrorStatus(axis.error());
    if (auto e = corvane_helpers::graph_builder::add_const_node(crv, axis->get(),
                                                                static_cast<int>(axes[i]))) {
      if (!e->ok()) return GraphErrorStatus(*e);
    }
    if (auto e = graph.add_node({current->get_handle(), axis->get().get_handle()},
                                {dst->get_handle()}, nullptr, 0, "reverse_" + *suffix, nullptr)) {
      if (!e->ok()) return GraphErrorStatus(*e);
    }
    current = dst;
  }
  return tensorflow::Status::OK();
}

// Runtime shape whose dimensions are `values[0..rank-1]` (innermost first).
corvane_helpers::tensor::shape_t ValuesAsShape(const uint32_t* values, uint32_t rank) {
  corvane_helpers::tensor::shape_t s;
  for (uint32_t k = 0; k < rank; ++k) s.push_back(values[k]);
  return s;
}

}  // namespace

StridedSliceBase::StridedSliceBase(tensorflow::OpKernelConstruction* c) : KaveroKernel(c) {
  const std::pair<const char*, int32_t*> attrs[] = {{"begin_mask", &begin_mask_},
                                                    {"end_mask", &end_mask_},
                                                    {"ellipsis_mask", &ellipsis_mask_},
                                                    {"new_axis_mask", &new_axis_mask_},
                                                    {"shrink_axis_mask", &shrink_axis_mask_}};
  for (const auto& attr : attrs) {
    tensorflow::Status s = c->GetAttr(attr.first, attr.second);
    if (!s.ok()) {
      KVU_FAIL_CONSTRUCTION(c, s);
      return;
    }
  }
}

tensorflow::Status StridedSliceBase::Validate(tensorflow::OpKernelContext* ctx,
                                              const tensorflow::TensorShape& input_shape,
                                              tensorflow::TensorShape* processing_shape,
                                              tensorflow::TensorShape* final_shape) {
  return tensorflow::ValidateStridedSliceOp(
      &ctx->input(1), &ctx->input(2), ctx->input(3), input_shape, begin_mask_, end_mask_,
      ellipsis_mask_, new_axis_mask_, shrink_axis_mask_, processing_shape, final_shape,
      &is_identity_, &is_simple_slice_, &slice_dim0_, &begin_, &end_, &strides_);
}

tensorflow::Status StridedSliceOp::GetInputShape(tensorflow::OpKernelContext* ctx,
                                                 tensorflow::TensorShape* shape) {
  *shape = ctx->input(0).shape();
  return tensorflow::Status::OK();
}

tensorflow::Status StridedSliceGradOp::GetInputShape(tensorflow::OpKernelContext* ctx,
                                                     tensorflow::TensorShape* shape) {
  const tensorflow::Tensor& t = ctx->input(0);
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

  crvSliceParamsNDims record{};
  reversed_axes_.clear();
  const int r = input_shape_.dims();
  for (int j = 0; j < r; ++j) {
    const int64_t st = strides_[j], b = begin_[j], e = end_[j];
    const int k = r - 1 - j;
    OP_REQUIRES(ctx, st != 0, tensorflow::errors::Internal("Zero values in strides are not valid"));
    const uint64_t step = static_cast<uint64_t>(std::llabs(st));
    record.axes[k] = static_cast<uint32_t>(k);
    record.steps[k] = static_cast<uint32_t>(step);
    if (st > 0) {
      record.starts[k] = static_cast<uint32_t>(b);
      record.ends[k] = static_cast<uint32_t>(e);
    } else {
      // The smallest index the negative stride selects, for the forward slice and for the
      // gradient alike (the gradient scatters into the elements the forward op read).
      const uint64_t m = (static_cast<uint64_t>(b) - static_cast<uint64_t>(e)) % step;
      record.starts[k] = static_cast<uint32_t>(m != 0 ? e + static_cast<int64_t>(m)
                                                      : e + static_cast<int64_t>(step));
      record.ends[k] = static_cast<uint32_t>(b + 1);
      reversed_axes_.push_back(k);
    }
  }
  slice_params_ = crv.StoreParams(record);

  tensorflow::TensorShape out_shape = final_shape;
  if (gradient_) {
    const tensorflow::Tensor& dy = ctx->input(4);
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
  if (out_shape.num_elements() == 0) {
    outputs.push_back(AddPlaceholder(crv));
    return;
  }
  tensor& in = crv.TensorAt(gradient_ ? 4 : 0);
  if (FailOnGraphError(ctx, CreateOutputTensorFromTf(crv, *tf_out, !output_indices.empty()))) {
    return;
  }
  tensor& o = crv.LastTensor();
  if (processing.dims() == 0) {
    if (FailOnGraphError(ctx, AddWholeCopyNode(crv, graph, in, o))) {
      return;
    }
    outputs.push_back(o);
    return;
  }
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
    if (!reversed_axes_.empty()) {
      auto made = TensorLike(crv, *t);
      if (!made.ok()) {
        ctx->CtxFailure(GraphErrorStatus(made.error()));
        return;
      }
      OP_REQUIRES_OK(ctx, Reverse(graph, crv, *t, made->get(), reversed_axes_));
      t = &made->get();
    }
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

  const uint32_t rank = t->shape().max.rank().value;
  auto shape = ShapeTensor(crv, t->shape().max);
  if (!shape.ok()) {
    ctx->CtxFailure(GraphErrorStatus(shape.error()));
    return;
  }
  auto steps = ShapeTensor(crv, ValuesAsShape(record.steps, rank));
  if (!steps.ok()) {
    ctx->CtxFailure(GraphErrorStatus(steps.error()));
    return;
  }
  auto starts = ShapeTensor(crv, ValuesAsShape(record.starts, rank));
  if (!starts.ok()) {
    ctx->CtxFailure(GraphErrorStatus(starts.error()));
    return;
  }
  tensor* dst = t;
  if (!reversed_axes_.empty()) {
    auto made = TensorLike(crv, *t);
    if (!made.ok()) {
      ctx->CtxFailure(GraphErrorStatus(made.error()));
      return;
    }
    dst = &made->get();
  }
  if (FailOnGraphError(ctx, graph.add_node({in.get_handle(), shape->get().get_handle(),
                                            steps->get().get_handle(),
                                            starts->get().get_handle()},
                                           {dst->get_handle()}, slice_params_,
                                           sizeof(*slice_params_), "slice", nullptr))) {
    return;
  }
  if (!reversed_axes_.empty()) OP_REQUIRES_OK(ctx, Reverse(graph, crv, *dst, *t, reversed_axes_));
  outputs.push_back(o);
}

}  // namespace tensorflow_kvu
