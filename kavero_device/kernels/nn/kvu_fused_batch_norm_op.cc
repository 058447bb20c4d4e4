#include "kavero_device/kernels/nn/kvu_fused_batch_norm_op.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "corvane_helpers/fill_and_copy_nodes.h"
#include "kavero_device/helpers/graph_builder/fused_batch_norm_node.h"
#include "kavero_device/helpers/graph_builder/graph_build_context.h"
#include "kavero_device/helpers/tensor_builder.h"
#include "kavero_device/kernels/kvu_axis_helpers.h"
#include "kavero_device/kernels/kvu_device_kernel_util.h"
#include "tensorflow/core/framework/bfloat16.h"
#include "tensorflow/core/platform/errors.h"

namespace tensorflow_kvu {
namespace {

namespace gb = corvane_helpers::graph_builder;
using fbn = gb::fused_batch_norm_node_builder;
using corvane_helpers::tensor;
using tensorflow::TensorShape;
using ActivationMode = tensorflow::functor::FusedBatchNormActivationMode;

void ReadFormat(tensorflow::OpKernelConstruction* c, tensorflow::TensorFormat* format) {
  std::string text;
  if (!c->GetAttr("data_format", &text).ok()) return;
  OP_REQUIRES(c, tensorflow::FormatFromString(text, format),
              tensorflow::errors::InvalidArgument("Invalid data format"));
  OP_REQUIRES(c, *format == tensorflow::FORMAT_NHWC || *format == tensorflow::FORMAT_NCHW,
              tensorflow::errors::InvalidArgument("One of NHWC or NCHW format is required."));
}

tensor* NewTensor(tensorflow::OpKernelContext* ctx, gb::graph_build_context& crv,
                  const tensor::shape_t& shape, crvDataType type) {
  corvane_helpers::tensor_builder_base desc(shape, type);
  auto made = crv.create_tensor(desc);
  if (!made.ok()) {
    ctx->CtxFailure(GraphErrorStatus(made.error()));
    return nullptr;
  }
  return &made->get();
}

// Moves TensorFlow axis `from` of `in` (of shape `shape`) to `to` into `out`, or into a new
// tensor when `out` is null. Returns the transposed tensor; null when ctx failed.
tensor* Transpose(tensorflow::OpKernelContext* ctx, gb::graph_build_context& crv,
                  corvane_helpers::graph& graph, tensor* in, const TensorShape& shape, int from,
                  int to, tensor* out = nullptr) {
  MakeTransposeParamsResult t = MakeTransposeParams(shape, {{from, to}});
  if (out == nullptr) {
    corvane_helpers::tensor_builder_base desc(in->data_type());
    TensorShapeToDynamicShape(desc, t.shape);
    auto made = crv.create_tensor(desc);
    if (!made.ok()) {
      ctx->CtxFailure(GraphErrorStatus(made.error()));
      return nullptr;
    }
    out = &made->get();
  }
  const auto* record = crv.StoreParams(t.params);
  if (FailOnGraphError(ctx, graph.add_node({in->get_handle()}, {out->get_handle()}, record,
                                           sizeof(*record), std::string("transpose"), nullptr))) {
    return nullptr;
  }
  return out;
}

// The channels-last form of a channels-first shape.
TensorShape ChannelsLast(const TensorShape& s) {
  TensorShape out({s.dim_size(0)});
  for (int d = 2; d < s.dims(); ++d) out.AddDim(s.dim_size(d));
  out.AddDim(s.dim_size(1));
  return out;
}

// Brings a device tensor of TensorFlow shape `shape` (layout `format`, rank 4 or 5) to the 4-D
// channels-last form the batch-norm nodes take. Null when ctx failed.
tensor* ToNodeLayout(tensorflow::OpKernelContext* ctx, gb::graph_build_context& crv,
                     corvane_helpers::graph& graph, tensor* t, const TensorShape& shape,
                     tensorflow::TensorFormat format) {
  TensorShape cl = shape;
  if (format == tensorflow::FORMAT_NCHW) {
    t = Transpose(ctx, crv, graph, t, shape, 1, -1);
    if (t == nullptr) return nullptr;
    cl = ChannelsLast(shape);
  }
  if (cl.dims() == 5) {
    auto e = gb::reshape_input(crv, t, MergeAdjacentDims(cl, 1));
    if (e.status != 0) {
      ctx->CtxFailure(GraphErrorStatus(e));
      return nullptr;
    }
  }
  return t;
}

// The checks TensorFlow's CPU kernels make, for either layout. False when ctx failed.
bool CheckChannels(tensorflow::OpKernelContext* ctx, const TensorShape& x, int channel,
                   std::initializer_list<std::pair<int, const char*>> inputs,
                   const std::string& prefix) {
  const int64_t c = x.dim_size(channel);
  for (const auto& in : inputs) {
    const int64_t n = ctx->input(in.first).NumElements();
    if (n != c) {
      ctx->CtxFailure(tensorflow::errors::InvalidArgument(
          prefix, in.second, " must have the same number of elements as the channels of x, got ",
          n, " and ", c));
      return false;
    }
  }
  return true;
}

}  // namespace

TensorShape MergeAdjacentDims(const TensorShape& shape, int a) {
  TensorShape out = shape;
  out.set_dim(a + 1, shape.dim_size(a) * shape.dim_size(a + 1));
  out.RemoveDim(a);
  return out;
}

// ---- forward ------------------------------------------------------------------------------

template <bool kTrainingOnly>
FusedBatchNormOp<kTrainingOnly>::FusedBatchNormOp(tensorflow::OpKernelConstruction* c)
    : KaveroKernel(c) {
  ReadFormat(c, &tensor_format_);
  if (!c->status().ok()) return;
  OP_REQUIRES_OK(c, c->GetAttr("epsilon", &epsilon_));
  OP_REQUIRES_OK(c, c->GetAttr("exponential_avg_factor", &exponential_avg_factor_));
  OP_REQUIRES_OK(c, c->GetAttr("is_training", &is_training_));
  if (c->HasAttr("num_side_inputs")) {
    std::string mode;
    OP_REQUIRES_OK(c, c->GetAttr("activation_mode", &mode));
    if (mode == "Identity") {
      activation_mode_ = ActivationMode::kIdentity;
    } else if (mode == "Relu") {
      activation_mode_ = ActivationMode::kRelu;
    } else {
      c->CtxFailure(tensorflow::errors::InvalidArgument("Unsupported activation mode: ", mode));
      return;
    }
    int num_side_inputs = 0;
    OP_REQUIRES_OK(c, c->GetAttr("num_side_inputs", &num_side_inputs));
    OP_REQUIRES(c, static_cast<unsigned>(num_side_inputs) <= 1,
                tensorflow::errors::InvalidArgument(
                    "FusedBatchNorm accepts at most one side input."));
    has_side_input_ = num_side_inputs == 1;
    OP_REQUIRES(c,
                !(has_side_input_ && is_training_ && activation_mode_ == ActivationMode::kIdentity),
                tensorflow::errors::InvalidArgument(
                    "Identity activation is not supported with non-empty side input"));
  }
}

template <bool kTrainingOnly>
void FusedBatchNormOp<kTrainingOnly>::AllocateCorvaneInput(tensorflow::OpKernelContext* ctx,
                                                           uint64_t index, tensor*& out,
                                                           bool persistent) {
  VLOG(10) << "Allocate Corvane input " << index;
  auto& crv = CrvContext();
  if (RunningStatsUnused() && (index == 3 || index == 4)) {
    // Training without an average reads no running statistics.
    out = crv.AddTensor(tensor::create_placeholder(crv.get_graph_id()));
    return;
  }
  KaveroKernel::AllocateCorvaneInput(ctx, index, out, persistent);
}

template <bool kTrainingOnly>
void FusedBatchNormOp<kTrainingOnly>::AddNodeToCorvaneGraph(
    tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph, KvuTensorRefs& outputs,
    const std::vector<int>& output_indices) {
  auto& crv = CrvContext();
  const TensorShape x_shape = ctx->input(0).shape();
  OP_REQUIRES(ctx, x_shape.dims() == 4 || x_shape.dims() == 5,
              tensorflow::errors::InvalidArgument("input must be 4 or 5-dimensional",
                                                  x_shape.DebugString()));
  const bool nchw = tensor_format_ == tensorflow::FORMAT_NCHW;
  const int channel = nchw ? 1 : x_shape.dims() - 1;
  if (!CheckChannels(ctx, x_shape, channel, {{1, "scale"}, {2, "offset"}}, "")) return;
  if (!RunningStatsUnused()) {
    const std::string prefix = !is_training_ ? "When is_training=false, "
                                             : "When exponential_avg_factor != 1, ";
    if (!CheckChannels(ctx, x_shape, channel, {{3, "mean"}, {4, "variance"}}, prefix)) return;
  }
  if (has_side_input_) {
    const TensorShape& side = ctx->input(5).shape();
    OP_REQUIRES(ctx, side.IsSameSize(x_shape),
                tensorflow::errors::InvalidArgument(
                    "side_input shape must be equal to input shape: ", side.DebugString(),
                    " != ", x_shape.DebugString()));
  }
  const TensorShape mean_shape =
      RunningStatsUnused() ? ctx->input(1).shape() : ctx->input(3).shape();
  const TensorShape var_shape =
      RunningStatsUnused() ? ctx->input(1).shape() : ctx->input(4).shape();
  const int num_outputs = ctx->num_outputs();
  tensorflow::Status s;

  if (x_shape.num_elements() == 0) {
    // Only x can stand for the empty y (the other inputs have other shapes, and an input
    // index beyond the op's inputs would end the process in TensorFlow's check).
    s = SetEmptyOutputFromInputsInternal(ctx, outputs, x_shape, {0}, 0);
    if (!s.ok()) {
      KVU_FAIL_OP_REQUIRES_OK(ctx, s);
      return;
    }
    if (!EmptyBatchStatistics(ctx, outputs, output_indices,
                              {mean_shape, var_shape, mean_shape, var_shape})) {
      return;
    }
    if (num_outputs > 5) {
      s = SetEmptyOutputFromInputsInternal(ctx, outputs, TensorShape({0}), {}, 5);
    }
    if (!s.ok()) KVU_FAIL_OP_REQUIRES_OK(ctx, s);
    return;
  }

  tensorflow::Tensor* tf_out[6] = {nullptr};
  s = AllocateOutput(ctx, output_indices, 0, x_shape, &tf_out[0]);
  for (int k = 1; k <= 4 && s.ok(); ++k) {
    const TensorShape& shape = (k % 2 == 1) ? mean_shape : var_shape;
    const int source = (k % 2 == 1) ? 3 : 4;
    if (is_training_ ||
        (ctx->input(source).NumElements() > 0 && IsRequestedOutput(output_indices, k))) {
      s = AllocateOutput(ctx, output_indices, k, shape, &tf_out[k]);
    } else {
      ctx->set_output(k, ctx->input(source));
    }
  }
  if (s.ok() && num_outputs > 5) {
    s = AllocateOutput(ctx, output_indices, 5, TensorShape({}), &tf_out[5]);
  }
  if (!s.ok()) {
    KVU_FAIL_OP_REQUIRES_OK(ctx, s);
    return;
  }

  tensor* x = ToNodeLayout(ctx, crv, graph, &crv.TensorAt(0), x_shape, tensor_format_);
  if (x == nullptr) return;
  tensor* side = nullptr;
  if (has_side_input_) {
    side = ToNodeLayout(ctx, crv, graph, &crv.TensorAt(5), x_shape, tensor_format_);
    if (side == nullptr) return;
  }
  auto prepared = fbn::prepare_tensors(
      crv, {x, &crv.TensorAt(1), &crv.TensorAt(2), &crv.TensorAt(3), &crv.TensorAt(4), side},
      {tf_out[0], tf_out[1], tf_out[2], tf_out[3], tf_out[4], tf_out[5], nullptr}, output_indices,
      is_training_, false, tensor_format_, true);
  OP_REQUIRES(ctx, prepared.ok(), GraphErrorStatus(prepared.error()));
  fbn::fwd_tensors& set = *prepared;
  tensor* y_out = set.out_y;  // bound to output 0 (NHWC) or channels-last scratch (NCHW)
  tensor* y_node = y_out;
  if (!nchw && x_shape.dims() == 5) {
    auto folded = gb::add_reshape(crv, *y_out, MergeAdjacentDims(x_shape, 1),
                                  gb::graph_build_context::output, false, ~0u);
    OP_REQUIRES(ctx, folded.ok(), GraphErrorStatus(folded.error()));
    y_node = *folded;
  }
  auto suffix = corvane_helpers::graph::name_suffix_from_type(y_node->data_type());
  OP_REQUIRES(ctx, suffix.ok(), GraphErrorStatus(suffix.error()));
  tensor* target = y_node;
  if (activation_mode_ == ActivationMode::kRelu) {
    tensor* tmp = NewTensor(ctx, crv, x->shape().max, x->data_type());
    if (tmp == nullptr) return;
    if (FailOnGraphError(ctx, graph.add_node({tmp->get_handle()}, {target->get_handle()}, nullptr,
                                             0, "relu_fwd_" + *suffix, nullptr))) {
      return;
    }
    target = tmp;
  }
  if (has_side_input_) {
    tensor* tmp = NewTensor(ctx, crv, x->shape().max, x->data_type());
    if (tmp == nullptr) return;
    if (FailOnGraphError(ctx, graph.add_node({tmp->get_handle(), side->get_handle()},
                                             {target->get_handle()}, nullptr, 0,
                                             "add_fwd_" + *suffix, nullptr))) {
      return;
    }
    target = tmp;
  }
  set.out_y = target;
  const crvDataType stats_type =
      static_cast<crvDataType>(TfToCorvaneDataType(ctx->input(3).dtype()));
  auto error = fbn::add_to_graph(graph, crv, set, stats_type, is_training_, epsilon_,
                                 exponential_avg_factor_, false, false, activation_mode_);
  if (FailOnGraphError(ctx, error)) return;
  if (num_outputs > 5 &&
      FailOnGraphError(ctx, gb::add_const_node(crv, *set.out_reserve_space_3, 0.0f))) {
    return;  // the CPU's reserve_space_3 is a scalar zero
  }
  tensor* y_final = FinalY(ctx, graph, tf_out[0], y_out, y_node, x_shape, output_indices);
  if (y_final == nullptr) return;
  outputs.clear();
  outputs.push_back(*y_final);
  for (tensor* t : {set.out_batch_mean, set.out_batch_variance, set.out_reserve_space_1,
                    set.out_reserve_space_2}) {
    outputs.push_back(*t);
  }
  if (num_outputs > 5) outputs.push_back(*set.out_reserve_space_3);
}

template <bool kTrainingOnly>
bool FusedBatchNormOp<kTrainingOnly>::EmptyBatchStatistics(
    tensorflow::OpKernelContext* ctx, KvuTensorRefs& outputs,
    const std::vector<int>& output_indices, const std::vector<TensorShape>& shapes) {
  auto& crv = CrvContext();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (int k = 1; k <= static_cast<int>(shapes.size()); ++k) {
    const TensorShape& shape = shapes[k - 1];
    tensorflow::Status s;
    if (shape.num_elements() == 0) {
      s = SetEmptyOutputFromInputsInternal(ctx, outputs, shape, {}, k);
      if (!s.ok()) {
        KVU_FAIL_OP_REQUIRES_OK(ctx, s);
        return false;
      }
      continue;
    }
    tensorflow::Tensor* out = nullptr;
    s = AllocateOutput(ctx, output_indices, k, shape, &out);
    if (!s.ok()) {
      KVU_FAIL_OP_REQUIRES_OK(ctx, s);
      return false;
    }
    // Persistent only when it leaves the graph, like every output of the kernel.
    auto made = CreateTensorFromTf(crv, *out, k, IsRequestedOutput(output_indices, k));
    if (!made.ok()) {
      ctx->CtxFailure(GraphErrorStatus(made.error()));
      return false;
    }
    if (FailOnGraphError(ctx, gb::add_const_node(crv, made->get(), k <= 2 ? nan : 0.0f))) {
      return false;
    }
    outputs.push_back(made->get());
  }
  return true;
}

template <bool kTrainingOnly>
tensor* FusedBatchNormOp<kTrainingOnly>::FinalY(tensorflow::OpKernelContext* ctx,
                                                corvane_helpers::graph& graph,
                                                tensorflow::Tensor* tf_y, tensor* y_out,
                                                tensor* y_node, const TensorShape& x_shape,
                                                const std::vector<int>& output_indices) {
  if (tensor_format_ != tensorflow::FORMAT_NCHW) return y_out;
  auto& crv = CrvContext();
  if (FailOnGraphError(ctx, CreateOutputTensorFromTf(crv, *tf_y, !output_indices.empty()))) {
    return nullptr;
  }
  tensor* y_final = &crv.LastTensor();
  const TensorShape cl_shape = ChannelsLast(x_shape);
  tensor* y_cl = y_node;
  if (x_shape.dims() == 5) {
    auto e = gb::reshape_input(crv, y_cl, cl_shape);
    if (e.status != 0) {
      ctx->CtxFailure(GraphErrorStatus(e));
      return nullptr;
    }
  }
  return Transpose(ctx, crv, graph, y_cl, cl_shape, -1, 1, y_final);
}

template class FusedBatchNormOp<false>;

// ---- training-only form without running statistics -----------------------------------------

void KaveroFusedBatchNormOp::AllocateCorvaneInput(tensorflow::OpKernelContext* ctx,
                                                  uint64_t index, tensor*& out,
                                                  bool persistent) {
  // Three inputs, all read: none stands in for absent running statistics.
  KaveroKernel::AllocateCorvaneInput(ctx, index, out, persistent);
}

void KaveroFusedBatchNormOp::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx,
                                                   corvane_helpers::graph& graph,
                                                   KvuTensorRefs& outputs,
                                                   const std::vector<int>& output_indices) {
  VLOG(10) << "Running KaveroFusedBatchNormOp";
  OP_REQUIRES(ctx, is_training_,
              tensorflow::errors::InvalidArgument(
                  "KaveroFusedBatchNorm supports only training path"));
  // An average needs running statistics, which this op does not take: the node would read
  // absent inputs.
  OP_REQUIRES(ctx, exponential_avg_factor_ == 1.0f,
              tensorflow::errors::InvalidArgument(
                  "KaveroFusedBatchNorm has no running statistics: exponential_avg_factor must "
                  "be 1, got ",
                  exponential_avg_factor_));
  auto& crv = CrvContext();
  const TensorShape x_shape = ctx->input(0).shape();
  OP_REQUIRES(ctx, x_shape.dims() == 4 || x_shape.dims() == 5,
              tensorflow::errors::InvalidArgument("input must be 4 or 5-dimensional",
                                                  x_shape.DebugString()));
  const bool nchw = tensor_format_ == tensorflow::FORMAT_NCHW;
  // Both layouts: a scale or offset of another length would be read past its end.
  const int channel = nchw ? 1 : x_shape.dims() - 1;
  if (!CheckChannels(ctx, x_shape, channel, {{1, "scale"}, {2, "offset"}}, "")) return;
  const TensorShape& stats_shape = ctx->input(1).shape();
  tensorflow::Status s;

  if (x_shape.num_elements() == 0) {
    // No node: the statistics of an empty batch are NaN as on the CPU, the saved variance 0.
    s = SetEmptyOutputFromInputsInternal(ctx, outputs, x_shape, {0}, 0);
    if (!s.ok()) {
      KVU_FAIL_OP_REQUIRES_OK(ctx, s);
      return;
    }
    if (!EmptyBatchStatistics(ctx, outputs, output_indices,
                              {stats_shape, stats_shape, stats_shape})) {
      return;
    }
    s = SetEmptyOutputFromInputsInternal(ctx, outputs, TensorShape({0}), {}, 4);
    if (!s.ok()) KVU_FAIL_OP_REQUIRES_OK(ctx, s);
    return;
  }

  tensorflow::Tensor* tf_out[5] = {nullptr};
  s = AllocateOutput(ctx, output_indices, 0, x_shape, &tf_out[0]);
  for (int k = 1; k <= 3 && s.ok(); ++k) {
    s = AllocateOutput(ctx, output_indices, k, stats_shape, &tf_out[k]);
  }
  if (s.ok()) s = AllocateOutput(ctx, output_indices, 4, TensorShape({}), &tf_out[4]);
  if (!s.ok()) {
    KVU_FAIL_OP_REQUIRES_OK(ctx, s);
    return;
  }

  tensor* x = ToNodeLayout(ctx, crv, graph, &crv.TensorAt(0), x_shape, tensor_format_);
  if (x == nullptr) return;
  // The batch mean doubles as the saved mean: no reserve_space_1, later outputs one lower.
  auto prepared = fbn::prepare_tensors(
      crv, {x, &crv.TensorAt(1), &crv.TensorAt(2), nullptr, nullptr, nullptr},
      {tf_out[0], tf_out[1], tf_out[2], nullptr, tf_out[3], tf_out[4], nullptr}, output_indices,
      is_training_, true, tensor_format_, true);
  OP_REQUIRES(ctx, prepared.ok(), GraphErrorStatus(prepared.error()));
  fbn::fwd_tensors& set = *prepared;
  tensor* y_out = set.out_y;  // bound to output 0 (NHWC) or channels-last scratch (NCHW)
  tensor* y_node = y_out;
  const TensorShape cl_shape = nchw ? ChannelsLast(x_shape) : x_shape;
  if (!nchw && x_shape.dims() == 5) {
    // The node writes the folded 4-D form; a reshape makes it the 5-D y.
    auto folded = gb::add_reshape(crv, *y_out, MergeAdjacentDims(cl_shape, 1),
                                  gb::graph_build_context::output, false, ~0u);
    OP_REQUIRES(ctx, folded.ok(), GraphErrorStatus(folded.error()));
    y_node = *folded;
  }
  set.out_y = y_node;
  const crvDataType stats_type =
      static_cast<crvDataType>(TfToCorvaneDataType(ctx->input(2).dtype()));
  auto error = fbn::add_to_graph(graph, crv, set, stats_type, is_training_, epsilon_,
                                 exponential_avg_factor_, true, false, ActivationMode::kIdentity);
  if (FailOnGraphError(ctx, error)) return;
  if (FailOnGraphError(ctx, gb::add_const_node(crv, *set.out_reserve_space_3, 0.0f))) {
    return;  // the CPU's reserve_space_3 is a scalar zero
  }
  tensor* y_final = FinalY(ctx, graph, tf_out[0], y_out, y_node, x_shape, output_indices);
  if (y_final == nullptr) return;
  outputs.clear();
  outputs.push_back(*y_final);
  for (tensor* t : {set.out_batch_mean, set.out_batch_variance, set.out_reserve_space_2,
                    set.out_reserve_space_3}) {
    outputs.push_back(*t);
  }
}

// ---- gradient -----------------------------------------------------------------------------

template <typename T, bool kEx, bool kUnused>
FusedBatchNormGradOp<T, kEx, kUnused>::FusedBatchNormGradOp(tensorflow::OpKernelConstruction* c)
    : KaveroKernel(c) {
  ReadFormat(c, &tensor_format_);
  if (!c->status().ok()) return;
  OP_REQUIRES_OK(c, c->GetAttr("epsilon", &epsilon_));
  OP_REQUIRES_OK(c, c->GetAttr("is_training", &is_training_));
  if (!kEx) return;
  std::string mode;
  OP_REQUIRES_OK(c, c->GetAttr("activation_mode", &mode));
  if (mode == "Relu") activation_mode_ = ActivationMode::kRelu;
  int num_side_inputs = 0;
  OP_REQUIRES_OK(c, c->GetAttr("num_side_inputs", &num_side_inputs));
  OP_REQUIRES(c, static_cast<unsigned>(num_side_inputs) <= 1,
              tensorflow::errors::InvalidArgument("FusedBatchNorm accepts at most one side input."));
  has_side_input_ = num_side_inputs == 1;
  if (has_side_input_) {
    OP_REQUIRES(c, is_training_,
                tensorflow::errors::InvalidArgument(
                    "FusedBatchNormGrad with activation is only supported when is_training=True."));
    OP_REQUIRES(c, activation_mode_ != ActivationMode::kIdentity,
                tensorflow::errors::InvalidArgument(
                    "Identity activation is not supported with non-empty side input"));
  }
}

template <typename T, bool kEx, bool kUnused>
void FusedBatchNormGradOp<T, kEx, kUnused>::AddNodeToCorvaneGraph(
    tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph, KvuTensorRefs& outputs,
    const std::vector<int>& output_indices) {
  auto& crv = CrvContext();
  const TensorShape dy_shape = ctx->input(0).shape();
  const TensorShape x_shape = ctx->input(1).shape();
  OP_REQUIRES(ctx, x_shape.dims() == 4 || x_shape.dims() == 5,
              tensorflow::errors::InvalidArgument("input must be 4 or 5-dimensional",
                                                  x_shape.DebugString()));
  const bool nchw = tensor_format_ == tensorflow::FORMAT_NCHW;
  const int channel = nchw ? 1 : x_shape.dims() - 1;
  const int64_t c = x_shape.dim_size(channel);
  OP_REQUIRES(ctx, x_shape == dy_shape,
              tensorflow::errors::InvalidArgument(
                  "x and y_backprop must have same shape, but x has shape ", x_shape.DebugString(),
                  " and y_backprop has shape ", dy_shape.DebugString()));
  const char* names[] = {"scale", "reserve_space_1", "reserve_space_2"};
  for (int i = 0; i < 3; ++i) {
    OP_REQUIRES(ctx, ctx->input(2 + i).NumElements() == c,
                tensorflow::errors::InvalidArgument(
                    names[i], " must have the same number of elements as the channels of x, got ",
                    ctx->input(2 + i).NumElements(), " and ", c));
  }
  const bool relu = kEx && activation_mode_ == ActivationMode::kRelu;
  tensorflow::Tensor* tf_out[6] = {nullptr};
  const TensorShape shapes[6] = {dy_shape,           ctx->input(2).shape(), ctx->input(2).shape(),
                                 TensorShape({0}),   TensorShape({0}),
                                 has_side_input_ ? dy_shape : TensorShape({0})};
  tensorflow::Status s;
  for (int k = 0; k < ctx->num_outputs() && s.ok(); ++k) {
    s = AllocateOutput(ctx, output_indices, k, shapes[k], &tf_out[k]);
  }
  if (!s.ok()) {
    KVU_FAIL_OP_REQUIRES_OK(ctx, s);
    return;
  }
  if (dy_shape.num_elements() == 0) {
    outputs.clear();
    for (int k = 0; k < ctx->num_outputs(); ++k) outputs.push_back(AddPlaceholder(crv));
    // Sums over no elements.
    for (int k = 1; k <= 2; ++k) {
      if (shapes[k].num_elements() == 0) continue;
      auto made = CreateTensorFromTf(crv, *tf_out[k], k, IsRequestedOutput(output_indices, k));
      OP_REQUIRES(ctx, made.ok(), GraphErrorStatus(made.error()));
      if (FailOnGraphError(ctx, gb::add_const_node(crv, made->get(), 0.0f))) return;
      outputs[k] = made->get();
    }
    return;
  }
  tensor* dy = ToNodeLayout(ctx, crv, graph, &crv.TensorAt(0), dy_shape, tensor_format_);
  if (dy == nullptr) return;
  tensor* x = ToNodeLayout(ctx, crv, graph, &crv.TensorAt(1), x_shape, tensor_format_);
  if (x == nullptr) return;
  tensor* side_grad = nullptr;
  if (relu) {
    // The activation's gradient first: dy * (y > 0).
    tensor* y = ToNodeLayout(ctx, crv, graph, &crv.TensorAt(7), x_shape, tensor_format_);
    if (y == nullptr) return;
    tensor* masked = NewTensor(ctx, crv, dy->shape().max, dy->data_type());
    if (masked == nullptr) return;
    auto suffix = corvane_helpers::graph::name_suffix_from_type(dy->data_type());
    OP_REQUIRES(ctx, suffix.ok(), GraphErrorStatus(suffix.error()));
    if (FailOnGraphError(ctx, graph.add_node({dy->get_handle(), y->get_handle()},
                                             {masked->get_handle()}, nullptr, 0,
                                             "relu_bwd_" + *suffix, nullptr))) {
      return;
    }
    dy = masked;
    if (has_side_input_) side_grad = masked;
  }
  auto prepared = fbn::prepare_grad_tensors(
      crv, {dy, x, &crv.TensorAt(2), &crv.TensorAt(3), &crv.TensorAt(4), nullptr, nullptr},
      {tf_out[0], tf_out[1], tf_out[2], tf_out[3], tf_out[4], nullptr}, output_indices,
      tensor_format_);
  OP_REQUIRES(ctx, prepared.ok(), GraphErrorStatus(prepared.error()));
  fbn::bwd_tensors& set = *prepared;
  tensor* dx_out = set.out_grad_x;
  const TensorShape cl_shape = nchw ? ChannelsLast(x_shape) : x_shape;
  if (!nchw && x_shape.dims() == 5) {
    auto folded = gb::add_reshape(crv, *dx_out, MergeAdjacentDims(x_shape, 1),
                                  gb::graph_build_context::output, false, ~0u);
    OP_REQUIRES(ctx, folded.ok(), GraphErrorStatus(folded.error()));
    set.out_grad_x = *folded;
  }
  if (FailOnGraphError(ctx, fbn::add_grad_to_graph(graph, crv, set, epsilon_, is_training_, false,
                                                   activation_mode_))) {
    return;
  }
  tensor* dx_final = dx_out;
  if (nchw) {
    if (FailOnGraphError(ctx, CreateOutputTensorFromTf(crv, *tf_out[0], !output_indices.empty()))) {
      return;
    }
    dx_final = &crv.LastTensor();
    tensor* dx_cl = set.out_grad_x;
    if (x_shape.dims() == 5) {
      auto e = gb::reshape_input(crv, dx_cl, cl_shape);
      if (e.status != 0) {
        ctx->CtxFailure(GraphErrorStatus(e));
        return;
      }
    }
    if (Transpose(ctx, crv, graph, dx_cl, cl_shape, -1, 1, dx_final) == nullptr) return;
  }
  outputs.clear();
  outputs.push_back(*dx_final);
  outputs.push_back(*set.out_grad_scale);
  outputs.push_back(*set.out_grad_offset);
  outputs.push_back(*set.placeholder_1);
  outputs.push_back(*set.placeholder_2);
  if (ctx->num_outputs() > 5) {
    if (side_grad == nullptr) {
      outputs.push_back(AddPlaceholder(crv));
    } else {
      // The side input's gradient is the masked output gradient, in the op's layout.
      auto made = CreateTensorFromTf(crv, *tf_out[5], 5, IsRequestedOutput(output_indices, 5));
      OP_REQUIRES(ctx, made.ok(), GraphErrorStatus(made.error()));
      tensor* out = &made->get();
      if (nchw) {
        tensor* g = side_grad;
        if (x_shape.dims() == 5) {
          auto e = gb::reshape_input(crv, g, cl_shape);
          if (e.status != 0) {
            ctx->CtxFailure(GraphErrorStatus(e));
            return;
          }
        }
        if (Transpose(ctx, crv, graph, g, cl_shape, -1, 1, out) == nullptr) return;
      } else {
        if (FailOnGraphError(ctx, gb::add_reshape_node(crv, *side_grad, *out))) return;
      }
      outputs.push_back(*out);
    }
  }
}

template class FusedBatchNormGradOp<float, false, false>;
template class FusedBatchNormGradOp<Eigen::bfloat16, false, false>;
template class FusedBatchNormGradOp<float, true, false>;

}  // namespace tensorflow_kvu
