/*
 * Turns max pooling and its gradient into device nodes for 2-D and 3-D data. Both directions go
 * through Prepare, which settles the window, derives the pooled shape from the input shape and
 * stores the node record; the builders then check or allocate tensors against that shape. Layout
 * staging wraps the tensors that the nodes touch, and its Finish call has to come after the last
 * pooling node. The gradient either uses indices handed to it or recreates them by adding the
 * forward node again with the same record. Most helpers report failure on the op context and
 * return null or false, upon which the builder returns.
 */
#include "kavero_device/kernels/nn/kvu_maxpool_op.h"

#include <algorithm>
#include <limits>

#include "corvane_helpers/fill_and_copy_nodes.h"
#include "kavero_device/helpers/graph_builder/conv2d_helpers.h"
#include "kavero_device/helpers/tensor_builder.h"
#include "kavero_device/kernels/kvu_device_kernel_util.h"
#include "kavero_device/kernels/kvu_kernel_family.h"
#include "kavero_device/kernels/kvu_shape_following_fills.h"
#include "kavero_device/runtime/op_context_helpers.h"
#include "tensorflow/core/platform/errors.h"
#include "tensorflow/core/platform/logging.h"

namespace tensorflow_kvu {
namespace {

using tensorflow::errors::InvalidArgument;

// A temporary of `shape` (TensorFlow order, channels-last) and runtime type `type`; null when
// ctx failed.
corvane_helpers::tensor* Temporary(tensorflow::OpKernelContext* ctx,
                                   corvane_helpers::graph_builder::graph_build_context& crv,
                                   const tensorflow::TensorShape& shape, uint32_t type) {
  // The error decides the result: once it has been reported on ctx the caller gets null and must
  // return without reporting again.
  absl::optional<corvane_helpers::corvane_error> error;
  corvane_helpers::tensor* t = AddStagingTensor(crv, shape, type, &error);
  return FailOnGraphError(ctx, error) ? nullptr : t;
}

// The shape a 1-D int32 orig_input_shape of `rank` values asks for.
tensorflow::Status SizesToShape(const tensorflow::Tensor& sizes, int rank,
                                tensorflow::TensorShape* shape) {
  // The rank test has to come first because vec() below requires a 1-D tensor. For 2-D pooling,
  // `rank` is 4 and a valid value is [8, 32, 32, 3].
  if (sizes.dims() != 1 || sizes.NumElements() != rank) {
    return InvalidArgument("orig_input_shape dim 0 must contain ", rank, " values");
  }
  const auto values = sizes.vec<int32_t>();
  for (int i = 0; i < rank; ++i) {
    // TensorShape::AddDim treats a negative size as a fatal error, so a negative value from the
    // user must become an op error here. Zero is accepted and gives an empty shape.
    if (values(i) < 0) {
      return InvalidArgument("Dimension ", i, " of orig_input_shape must be >= 0");
    }
    shape->AddDim(values(i));
  }
  return tensorflow::Status::OK();
}

// The first dimension in which `got` differs from `want`, or -1.
int FirstDifference(const tensorflow::TensorShape& got, const tensorflow::TensorShape& want) {
  // A rank mismatch counts as a difference in dimension 0, the earliest possible, and keeps the
  // loop from indexing past the shorter shape. With equal ranks, [2, 4, 4, 3] against [2, 4, 5, 3]
  // gives 2.
  if (got.dims() != want.dims()) return 0;
  for (int d = 0; d < want.dims(); ++d) {
    if (got.dim_size(d) != want.dim_size(d)) return d;
  }
  return -1;
}

}  // namespace

// The rank is the spatial dimensions plus batch and channels, so 4 or 5. The kernel prefixes point
// to string literals, which outlive the kernel and need no ownership.
MaxPoolVariant::MaxPoolVariant(tensorflow::OpKernelConstruction* c, int spatial_dims,
                               int version, bool with_indices)
    : PoolingOpBase(c, version == 1),
      spatial_dims_(spatial_dims),
      version_(version),
      with_indices_(with_indices),
      rank_(spatial_dims + 2),
      fwd_kernel_prefix_(spatial_dims == 2 ? "maxpool_2d_fwd_" : "maxpool_3d_fwd_"),
      bwd_kernel_prefix_(spatial_dims == 2 ? "maxpool_2d_bwd_" : "maxpool_3d_bwd_") {
  // An op without a data_format attribute is taken as channels-last. The string is kept because
  // the 3-D parameters are made from it, whereas the 2-D path uses the parsed format.
  if (!c->GetAttr("data_format", &data_format_str_).ok()) {
    data_format_str_ = spatial_dims == 2 ? "NHWC" : "NDHWC";
  }
}

// TensorFlow's format parser returns FORMAT_NCHW for "NCDHW" as well as "NCHW", so one comparison
// can stand for both ranks.
bool MaxPoolVariant::ChannelsFirst() const { return data_format_ == tensorflow::FORMAT_NCHW; }

// Positions are numbered from 0, so 256 of them end at 255 and fit uint8, and 32768 end at 32767
// and fit int16. A 2x2 window over float data gets uint8 but over bfloat16 data int16; a float
// window of 17x16 has 272 positions and moves to int16.
uint32_t MaxPoolVariant::IndexType(crvDataType data, int64_t window_positions) {
  if (data != crvDataTypeBf16 && window_positions <= 256) return crvDataTypeUint8;
  if (window_positions <= 32768) return crvDataTypeInt16;
  return crvDataTypeInt32;
}

tensorflow::Status MaxPoolVariant::FollowsChangingDims(const ChangingDims& dims) const {
  // The nodes take SAME pads from the call's sizes, and the range's shape rule of a forward max
  // pool divides NHWC rows and columns by a stride of 2 rounding up: such rows and columns are
  // followed. Other strided axes are not.
  const bool same_pads_followed =
      spatial_dims_ == 2 && padding_ == tensorflow::Padding::SAME &&
      data_format_ == tensorflow::FORMAT_NHWC && stride_.size() == 4 && stride_[1] == stride_[2] &&
      stride_[1] <= 2 && stride_[0] == 1 && stride_[3] == 1;
  // When the test holds, `dims` is not consulted at all. With stride 2, 5 rows pool to 3 and 6
  // rows also to 3, the rounding-up rule the range can apply; a stride of 3 is left to the base
  // class. The size test precedes the indexing above, so a stride list of another length falls
  // through to the base class.
  return same_pads_followed ? tensorflow::Status::OK() : PoolingOpBase::FollowsChangingDims(dims);
}

bool MaxPoolVariant::Prepare(tensorflow::OpKernelContext* ctx, const tensorflow::TensorShape& input,
                             int window_input, bool forward, Prepared* out) {
  // A version 2 op gets its window and strides as tensors, which can differ between calls, so they
  // are read on each build and before CheckWindow looks at them. `window_input` is the index of
  // the first of them: 1 for the forward op, 3 for the gradient.
  if (version_ == 2) {
    tensorflow::Status s = ReadWindowInputs(ctx, window_input);
    if (!s.ok()) {
      ctx->CtxFailure(s);
      return false;
    }
  }
  // CheckWindow returns nothing and reports through ctx, hence the status test that follows.
  CheckWindow(ctx);
  if (!ctx->status().ok()) return false;
  auto& crv = CrvContext();
  if (spatial_dims_ == 2) {
    PoolParameters params;
    tensorflow::Status s = CreatePoolParameters(ksize_, stride_, explicit_paddings_, padding_,
                                                data_format_, input, &params);
    if (!s.ok()) {
      KVU_FAIL_OP_REQUIRES_OK(ctx, s);
      return false;
    }
    // The node pools over rows and columns only: a depth window would give a wrong result. The
    // window is first checked as TensorFlow checks it.
    s = CheckDepthWindow(params);
    if (!s.ok()) {
      ctx->CtxFailure(s);
      return false;
    }
    if (params.depth_window != 1) {
      ctx->CtxFailure(tensorflow::errors::Unimplemented("Depthwise pooling is not implemented"));
      return false;
    }
    // SAME pads are taken from each call's size by the nodes (forward and gradient alike), so
    // a range recipe pads every call as TensorFlow pads it.
    if (padding_ == tensorflow::Padding::SAME) params.padding_convention = 2;
    VLOG(4) << params;
    // Value-initialized so that a field the fill function leaves alone is zero rather than
    // indeterminate.
    ns_SpatialReduction::Params record{};
    FillSpatialReductionParams(params, &record);
    // The local record ends with this function, while the caller passes the pointer to one or two
    // nodes later; the pointer must therefore be the one into the build context.
    out->record = crv.StoreParams(record);
    out->record_size = sizeof(record);
    out->fwd_shape = ForwardOutputShape(params);
    // Widened before multiplying, so a large window cannot overflow int. A 3x3 window gives 9,
    // which IndexType uses to choose the index width.
    out->window_positions = static_cast<int64_t>(params.window_rows) * params.window_cols;
    return true;
  }
  Pool3DParameters params;
  tensorflow::Status s =
      CreatePool3DParameters(ksize_, stride_, padding_, data_format_str_, input, &params);
  if (!s.ok()) {
    KVU_FAIL_OP_REQUIRES_OK(ctx, s);
    return false;
  }
  VLOG(4) << params;
  ns_SpatialReduction3D::Params record{};
  FillSpatialReduction3DParams(params, &record);
  out->record = crv.StoreParams(record);
  out->record_size = sizeof(record);
  out->fwd_shape = ForwardOutputShape3D(params);
  // The cast applies to the first factor, so both products are computed in 64 bits. A 2x3x3 window
  // has 18 positions.
  out->window_positions =
      static_cast<int64_t>(params.window_planes) * params.window_rows * params.window_cols;
  return true;
}

void MaxPoolBase::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx,
                                        corvane_helpers::graph& graph, KvuTensorRefs& outputs,
                                        const std::vector<int>& output_indices) {
  const tensorflow::Tensor& x = ctx->input(0);
  // Checked before Prepare, which interprets the dimensions by layout.
  OP_REQUIRES(ctx, x.dims() == rank_,
              InvalidArgument("Only ", rank_, " dim tensor is currently supported."));
  OP_REQUIRES(ctx, x.NumElements() <= std::numeric_limits<uint32_t>::max(),
              InvalidArgument("Requires tensor size <= unsigned max"));
  Prepared p;
  if (!Prepare(ctx, x.shape(), 1, true, &p)) return;
  auto& crv = CrvContext();
  corvane_helpers::tensor* values_out = nullptr;
  corvane_helpers::tensor* indices_out = nullptr;
  if (with_indices_) {
    // Two outputs, "indices" then "output", both of the pooled shape.
    KvuTensorRefs made;
    // Decided on the pooled shape, not on the input: either output is empty exactly when this
    // shape has no elements.
    const bool empty = p.fwd_shape.num_elements() == 0;
    for (int i = 0; i < 2; ++i) {
      tensorflow::Tensor* t = nullptr;
      tensorflow::Status s = AllocateOutput(ctx, output_indices, i, p.fwd_shape, &t);
      if (!s.ok()) return KVU_FAIL_OP_REQUIRES_OK(ctx, s);
      // TensorFlow's output is allocated even when empty, but the graph gets a placeholder in its
      // slot so that `outputs` still has two entries in order.
      if (empty) {
        made.push_back(AddPlaceholder(crv));
        continue;
      }
      // An output counts as persistent when its index is among those requested through
      // `output_indices`.
      const bool persistent =
          std::find(output_indices.begin(), output_indices.end(), i) != output_indices.end();
      auto created = CreateTensorFromTf(crv, *t, i, persistent);
      if (!created.ok()) {
        FailOnGraphError(ctx, created.error());
        return;
      }
      made.push_back(created->get());
    }
    outputs = made;
    // Returns after `outputs` was assigned, so the placeholders reach the caller although no node
    // is added.
    if (empty) return;
    indices_out = &outputs[0].get();
    values_out = &outputs[1].get();
  } else {
    SingleOutput y_out;
    if (!BeginSingleOutput(*this, ctx, outputs, output_indices, p.fwd_shape, {0}, &y_out)) return;
    outputs.clear();
    outputs.push_back(*y_out.output);
    values_out = y_out.output;
  }
  const bool channels_first = ChannelsFirst();
  ChannelsLastStaging staging(crv, graph, channels_first);
  corvane_helpers::tensor* in = staging.In(ctx, crv.TensorAt(0), x.shape());
  if (in == nullptr) return;
  corvane_helpers::tensor* values = staging.Out(ctx, *values_out, p.fwd_shape);
  if (values == nullptr) return;
  // An index output of the op passes through staging and may be transposed, whereas a temporary is
  // made directly in the node's layout. A channels-first pooled shape [8, 3, 16, 16] therefore
  // becomes [8, 16, 16, 3].
  corvane_helpers::tensor* indices =
      indices_out != nullptr
          ? staging.Out(ctx, *indices_out, p.fwd_shape)
          : Temporary(ctx, crv, channels_first ? NchwToNhwcShape(p.fwd_shape) : p.fwd_shape,
                      IndexType(in->data_type(), p.window_positions));
  if (indices == nullptr) return;
  auto name = NodeName(ctx, fwd_kernel_prefix_, in->data_type());
  if (!name) return;
  // The node writes indices first and values second; the gradient's repeated forward node relies
  // on the same order.
  if (FailOnGraphError(
          ctx, graph.add_node({in->get_handle()}, {indices->get_handle(), values->get_handle()},
                              p.record, p.record_size, *name, nullptr))) {
    return;
  }
  // Comes last because the channels-first outputs are filled from what the pooling node has
  // written.
  staging.Finish(ctx);
}

void MaxPoolGradBase::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx,
                                            corvane_helpers::graph& graph, KvuTensorRefs& outputs,
                                            const std::vector<int>& output_indices) {
  const tensorflow::Tensor& grad = ctx->input(2);
  tensorflow::TensorShape in_shape;
  // These ops carry no original input, just its shape as a vector in input 0. The rank of the
  // indices in input 1 is checked later, by the comparison with the pooled shape.
  if (with_indices_) {
    OP_REQUIRES_OK(ctx, SizesToShape(ctx->input(0), rank_, &in_shape));
  } else {
    OP_REQUIRES(ctx, ctx->input(0).dims() == rank_,
                InvalidArgument("tensor_in must be ", rank_, "-dimensional"));
    OP_REQUIRES(ctx, ctx->input(1).dims() == rank_,
                InvalidArgument("tensor_out must be ", rank_, "-dimensional"));
    in_shape = ctx->input(0).shape();
  }
  Prepared p;
  if (!Prepare(ctx, in_shape, 3, false, &p)) return;
  // Input 1 (the forward output, or the indices of the device's ops) and the gradient must
  // have the pooled shape; the first differing dimension decides which is reported.
  const int forward_diff = FirstDifference(ctx->input(1).shape(), p.fwd_shape);
  const int grad_diff = FirstDifference(grad.shape(), p.fwd_shape);
  // A tie goes to input 1. If it differs in dimension 2 and the gradient in dimension 1, this test
  // is false and the gradient is reported below; if both differ in dimension 1, input 1 is
  // reported.
  if (forward_diff >= 0 && (grad_diff < 0 || forward_diff <= grad_diff)) {
    ctx->CtxFailure(InvalidArgument("Expected orig_output shape to be ", p.fwd_shape.DebugString(),
                                    ", but got ", ctx->input(1).shape().DebugString()));
    return;
  }
  OP_REQUIRES(ctx, grad_diff < 0,
              InvalidArgument("Expected grad shape to be ", p.fwd_shape.DebugString(),
                              ", but got ", grad.shape().DebugString()));
  SingleOutput dx_out;
  // With indices, input 0 is a shape vector and not image data, so it is not named as a source for
  // an empty result.
  const std::vector<int> empty_from =
      with_indices_ ? std::vector<int>{} : std::vector<int>{0};
  if (!BeginSingleOutput(*this, ctx, outputs, output_indices, in_shape, empty_from, &dx_out)) {
    return;
  }
  auto& crv = CrvContext();
  corvane_helpers::tensor& dx_t = *dx_out.output;
  outputs.clear();
  outputs.push_back(dx_t);
  // The pooled shape can be empty while the input is not: one row under a VALID window of two with
  // stride 1 gives (1 - 2 + 1) / 1 = 0 rows. No gradient reaches such an input, so its gradient is
  // filled with zeros.
  if (grad.NumElements() == 0) {
    FailOnGraphError(ctx, AddZeroFillNode(crv, dx_t));
    return;
  }
  const bool channels_first = ChannelsFirst();
  ChannelsLastStaging staging(crv, graph, channels_first);
  corvane_helpers::tensor* in = nullptr;
  corvane_helpers::tensor* indices = nullptr;
  if (with_indices_) {
    indices = staging.In(ctx, crv.TensorAt(1), p.fwd_shape);
    if (indices == nullptr) return;
  } else {
    in = staging.In(ctx, crv.TensorAt(0), in_shape);
    if (in == nullptr) return;
  }
  corvane_helpers::tensor* dy = staging.In(ctx, crv.TensorAt(2), grad.shape());
  if (dy == nullptr) return;
  corvane_helpers::tensor* out = staging.Out(ctx, dx_t, in_shape);
  if (out == nullptr) return;
  // The type is taken from the gradient because `in` is null when the indices are supplied.
  auto fwd = NodeName(ctx, fwd_kernel_prefix_, dy->data_type());
  auto bwd = NodeName(ctx, bwd_kernel_prefix_, dy->data_type());
  if (!fwd || !bwd) return;
  corvane_helpers::tensor* values = nullptr;
  if (!with_indices_) {
    // TensorFlow's gradient ops carry no indices: the forward node runs again on orig_input.
    const tensorflow::TensorShape node_shape =
        channels_first ? NchwToNhwcShape(p.fwd_shape) : p.fwd_shape;
    values = Temporary(ctx, crv, node_shape, dy->data_type());
    if (values == nullptr) return;
    // Chosen by the same rule as in the forward op, so the repeated node writes indices of the
    // width that the forward op would use.
    indices = Temporary(ctx, crv, node_shape, IndexType(dy->data_type(), p.window_positions));
    if (indices == nullptr) return;
    if (FailOnGraphError(ctx, graph.add_node({in->get_handle()},
                                             {indices->get_handle(), values->get_handle()},
                                             p.record, p.record_size, *fwd, nullptr))) {
      return;
    }
  }
  // The pooled size does not determine the input size: with SAME and stride 2, both 5 and 6 rows
  // pool to 3. The shape is taken from `out`, the staged tensor, so it is in the node's own
  // layout.
  absl::optional<corvane_helpers::corvane_error> error;
  corvane_helpers::tensor* shape = AddShapeTensor(crv, *out, &error);
  if (FailOnGraphError(ctx, error)) return;
  // Just one branch is evaluated, which matters because `in` and `values` are null when indices
  // are supplied. The 3-D branch dereferences both, so with_indices must stay limited to 2-D, as
  // it is in the kernel classes declared in the header.
  std::vector<internalTensor*> inputs =
      spatial_dims_ == 2 ? std::vector<internalTensor*>{dy->get_handle(), indices->get_handle(),
                                                        shape->get_handle()}
                         : std::vector<internalTensor*>{dy->get_handle(), in->get_handle(),
                                                        values->get_handle(),
                                                        shape->get_handle()};
  if (FailOnGraphError(ctx, graph.add_node(std::move(inputs), {out->get_handle()}, p.record,
                                           p.record_size, *bwd, nullptr))) {
    return;
  }
  staging.Finish(ctx);
}

}  // namespace tensorflow_kvu
