/*
 * Lowers constant and mirror pads, and the mirror pad's gradient, to one pad node working on
 * rank-5 views. Both kernels take the same path: the constructor fixes the mode, the paddings are
 * read on the host, the output shape is checked and computed, and cases that need no node leave
 * early. Otherwise the output is allocated, a parameter record filled and the node added. Amounts
 * stay in TensorFlow's dimension order until the node is built, where they are reversed after the
 * shape tensors have been made from them.
 */
#include "kavero_device/kernels/array/kvu_pad_ops.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>

#include "corvane_helpers/fill_and_copy_nodes.h"
#include "kavero_device/helpers/graph_builder/graph_build_context.h"
#include "kavero_device/helpers/tensor_builder.h"
#include "kavero_device/kernels/kvu_device_kernel_util.h"
#include "kavero_device/kernels/kvu_kernel_family.h"
#include "kavero_device/kernels/kvu_shape_following_fills.h"
#include "kavero_device/runtime/op_context_helpers.h"
#include "tensorflow/core/framework/bfloat16.h"
#include "tensorflow/core/framework/types.h"
#include "tensorflow/core/platform/errors.h"

namespace tensorflow_kvu {
namespace {

using corvane_helpers::tensor;
using tensorflow::errors::InvalidArgument;

// The rank at which the pad node is built: lower ranks gain leading 1s and higher ones are
// refused.
constexpr int kPadRank = 5;

// The "mode" attribute upper-cased; absent: `fallback`.
std::string ReadMode(tensorflow::OpKernelConstruction* c, const char* fallback) {
  std::string mode;
  // An op without a "mode" attribute is normal here, as with "Pad" and "PadV2", so a failed lookup
  // is no error.
  if (!c->GetAttr("mode", &mode).ok()) return fallback;
  // The character passes through unsigned char because toupper is undefined for negative values
  // other than EOF.
  std::transform(mode.begin(), mode.end(), mode.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
  return mode;
}

// The paddings matrix checks shared by both kernels; its values in `amounts` (n x 2).
tensorflow::Status ReadPaddings(const tensorflow::Tensor& data, const tensorflow::Tensor& paddings,
                                std::vector<int64_t>* amounts) {
  const int r = data.dims();
  // This bound also keeps the index kPadRank - r + i in FillAmounts from going negative.
  if (r > kPadRank) return InvalidArgument("inputs rank not in [", 0, ",", kPadRank, "]: ", r);
  if (paddings.dims() != 2 || paddings.dim_size(1) != 2) {
    return InvalidArgument("paddings must be a matrix with 2 columns: ",
                           paddings.shape().DebugString());
  }
  if (paddings.dim_size(0) != r) {
    return InvalidArgument("The first dimension of paddings must be the rank of inputs",
                           paddings.shape().DebugString(), " ", data.shape().DebugString());
  }
  // The matrix is flattened by rows, so dimension i has its leading amount at 2 * i and its
  // trailing one at 2 * i + 1: {{1,2},{0,3}} gives 1, 2, 0, 3. Both index types are widened to
  // int64 so that the later checks need no template.
  amounts->clear();
  if (paddings.dtype() == tensorflow::DT_INT32) {
    const auto v = paddings.flat<int32_t>();
    amounts->assign(v.data(), v.data() + v.size());
  } else {
    const auto v = paddings.flat<int64_t>();
    amounts->assign(v.data(), v.data() + v.size());
  }
  return tensorflow::Status::OK();
}

// The leading-1 rank-5 view of `shape`.
tensorflow::TensorShape Rank5(const tensorflow::TensorShape& shape) {
  // A shape {3,4} becomes {1,1,1,3,4}. Leading 1s change neither the element count nor the element
  // order, so a reshape is enough to move between the two views.
  tensorflow::TensorShape s = shape;
  while (s.dims() < kPadRank) s.InsertDim(0, 1);
  return s;
}

// Adds the pad node `stem` from `data` into `out` with the amounts and mode of `record`.
tensorflow::Status AddPadNode(KaveroKernel& kernel, corvane_helpers::graph& graph, tensor& data,
                              const tensorflow::TensorShape& data_shape, tensor& out,
                              const tensorflow::TensorShape& out_shape,
                              ns_PadKernelEx::Params record, const char* stem) {
  auto& crv = kernel.CrvContext();
  namespace gb = corvane_helpers::graph_builder;
  auto in5 = gb::add_reshape(crv, data, Rank5(data_shape), gb::graph_build_context::input, false,
                             ~0u);
  if (!in5.ok()) return GraphErrorStatus(in5.error());
  auto out5 = gb::add_reshape(crv, out, Rank5(out_shape), gb::graph_build_context::output, false,
                              ~0u);
  if (!out5.ok()) return GraphErrorStatus(out5.error());
  std::pair<tensor*, tensor*> shapes;
  // This has to run before the reversal below, since MakePadShapeTensors expects the amounts in
  // TensorFlow order.
  TF_RETURN_IF_ERROR(MakePadShapeTensors(kernel, record, &shapes));
  // The record lists dimensions from the innermost outwards: before {0,0,0,1,2} becomes
  // {2,1,0,0,0}. The record is a by-value parameter, so the caller's copy keeps its order.
  std::reverse(record.before, record.before + kPadRank);
  std::reverse(record.after, record.after + kPadRank);
  // The node gets a pointer to its parameters, so they go into the context's store; the local
  // record is gone when this function returns.
  const auto* stored = crv.StoreParams(record);
  auto suffix = corvane_helpers::graph::name_suffix_from_type(data.data_type());
  if (!suffix.ok()) return GraphErrorStatus(suffix.error());
  if (auto e = graph.add_node({(*in5)->get_handle(), shapes.first->get_handle(),
                               shapes.second->get_handle()},
                              {(*out5)->get_handle()}, stored, sizeof(*stored), stem + *suffix,
                              nullptr)) {
    // A result that is present can still be a success, so its status decides.
    if (!e->ok()) return GraphErrorStatus(*e);
  }
  return tensorflow::Status::OK();
}

// Reads the padding constant into the record. is_float tells the caller which member of value
// holds it: f for float and bfloat16, i for the integer types.
tensorflow::Status PadValue(tensorflow::OpKernelContext* ctx, ns_PadKernelEx::Params* record,
                            bool* is_float) {
  const tensorflow::DataType type = ctx->input(0).dtype();
  *is_float = type == tensorflow::DT_FLOAT || type == tensorflow::DT_BFLOAT16;
  // Two inputs mean that no constant was given, and the padding is zero.
  if (ctx->num_inputs() < 3) {
    record->value.i = 0;  // 0.0f has the same bits
    return tensorflow::Status::OK();
  }
  const tensorflow::Tensor& c = ctx->input(2);
  if (c.dtype() != type) {
    return InvalidArgument("constant_values must be of same type as input. Got ",
                           tensorflow::DataType_Name(c.dtype()), " and ",
                           tensorflow::DataType_Name(type));
  }
  if (c.dims() != 0) {
    return InvalidArgument("constant_values must be a scalar. Found: ", c.shape().DebugString());
  }
  // Narrow types are widened, bfloat16 to float and int16 to int32, because the record has just
  // one float and one int member.
  switch (type) {
    case tensorflow::DT_FLOAT:
      record->value.f = c.scalar<float>()();
      break;
    case tensorflow::DT_BFLOAT16:
      record->value.f = static_cast<float>(c.scalar<Eigen::bfloat16>()());
      break;
    case tensorflow::DT_INT32:
      record->value.i = c.scalar<int32_t>()();
      break;
    case tensorflow::DT_INT16:
      record->value.i = c.scalar<int16_t>()();
      break;
    default:
      return InvalidArgument("Unsupported type for PadOp");
  }
  return tensorflow::Status::OK();
}

bool IsStatic(KaveroKernel& kernel) {
  return kernel.CrvContext().get_compilation_pass() ==
         corvane_helpers::graph_builder::CompilationPass::static_pass;
}

// TensorFlow's checks of the amounts `p` (n x 2) of a pad in `mode` (`gradient`: of its mirror
// gradient, whose output is the unpadded shape) and the output shape.
tensorflow::Status PaddedShape(const tensorflow::Tensor& data, const std::vector<int64_t>& p,
                               int32_t mode, bool gradient, tensorflow::TensorShape* shape) {
  const char* which = gradient ? "output dimension size" : "dimension size";
  shape->Clear();
  for (int i = 0; i < data.dims(); ++i) {
    const int64_t before = p[2 * i], after = p[2 * i + 1];
    // The mirrored extent: the input's own for a pad, the unpadded output's for a gradient.
    const int64_t s = gradient ? data.dim_size(i) - before - after : data.dim_size(i);
    if (before < 0 || after < 0) {
      return InvalidArgument("Paddings must be non-negative: ", before, " ", after);
    }
    // Mode 3 (symmetric) repeats the border element, so it can mirror the whole extent: 1,2,3
    // padded by 3 in front starts 3,2,1,1,2,3.
    if (mode == 3 && std::max(before, after) > s) {
      return InvalidArgument("paddings must be no greater than the ", which, ": ", before, ", ",
                             after, " greater than ", s);
    }
    // Mode 1 (reflect) leaves the border element out, so one element fewer is available: 1,2,3
    // takes at most 2 in front, giving 3,2,1,2,3. An extent of 0 is refused even with amounts of
    // 0.
    if (mode == 1 && std::max(before, after) >= s) {
      return InvalidArgument("paddings must be less than the ", which, ": ", before, ", ", after,
                             " not less than ", s);
    }
    // A pad of 3 by {1,1} gives 5, and its gradient 5 - 1 - 1 = 3. A gradient extent below zero
    // never gets here, because the mirror checks above already refuse it for non-negative amounts.
    shape->AddDim(gradient ? s : s + before + after);
  }
  return tensorflow::Status::OK();
}

// The shortcuts without a pad node: an empty output, and an unchanged shape in a static
// compilation (the input is forwarded). True when the kernel is done.
bool EndWithoutPadNode(KaveroKernel& kernel, tensorflow::OpKernelContext* ctx,
                       corvane_helpers::graph& graph, KvuTensorRefs& outputs,
                       const std::vector<int>& output_indices, const tensorflow::Tensor& data,
                       const tensorflow::TensorShape& shape) {
  // Amounts are non-negative, so a pad can only grow an extent and a gradient only shrink it.
  // Equal non-zero counts therefore mean that all amounts are 0.
  if (data.NumElements() != shape.num_elements()) return false;
  if (shape.num_elements() == 0) {
    tensorflow::Status s = kernel.SetEmptyOutputFromInputs(ctx, outputs, shape, {0});
    if (!s.ok()) KVU_FAIL_OP_REQUIRES_OK(ctx, s);
    return true;
  }
  // Outside a static pass the pad node is kept even when the counts match.
  if (!IsStatic(kernel)) return false;
  kernel.ForwardInputToOutputWithShape(ctx, graph, outputs, shape, output_indices, 0, 0);
  return true;
}

// The amounts of a rank-r pad in the record's rank-5 TensorFlow order, and its mode.
void FillAmounts(const std::vector<int64_t>& p, int r, int32_t mode,
                 ns_PadKernelEx::Params* record) {
  // Amounts are right-aligned: for r = 2, dimension 0 goes to slot 3 and dimension 1 to slot 4.
  // Slots 0 to 2 are not written, so the caller must pass a zeroed record.
  for (int i = 0; i < r; ++i) {
    record->before[kPadRank - r + i] = static_cast<int32_t>(p[2 * i]);
    record->after[kPadRank - r + i] = static_cast<int32_t>(p[2 * i + 1]);
  }
  record->mode = mode;
}

}  // namespace

// Makes two tensors that carry the amounts as their dimensions rather than as data, first the
// before list, then the after list. The record must still be in TensorFlow order. On failure the
// output pair is left untouched.
tensorflow::Status MakePadShapeTensors(KaveroKernel& kernel, const ns_PadKernelEx::Params& record,
                                       std::pair<tensor*, tensor*>* tensors) {
  auto& crv = kernel.CrvContext();
  tensor* made[2] = {nullptr, nullptr};
  const int32_t* lists[2] = {record.before, record.after};
  for (int k = 0; k < 2; ++k) {
    tensorflow::TensorShape shape;
    // The amounts are read as dimension sizes, which must not be negative; PaddedShape has refused
    // such amounts by the time a kernel gets here.
    TF_RETURN_IF_ERROR(tensorflow::TensorShapeUtils::MakeShape(lists[k], kPadRank, &shape));
    corvane_helpers::tensor_builder_base desc(crvDataTypeUint32);
    TensorShapeToDynamicShape(desc, shape);
    desc.tensor_type_ = INPUT_DESCRIBING_SHAPE_TENSOR;
    desc.persistent_ = true;
    auto created = crv.create_tensor(desc);
    if (!created.ok()) return GraphErrorStatus(created.error());
    made[k] = &created->get();
  }
  *tensors = {made[0], made[1]};
  return tensorflow::Status::OK();
}

template <typename Tpaddings>
PadOp<Tpaddings>::PadOp(tensorflow::OpKernelConstruction* c) : KaveroKernel(c) {
  const std::string mode = ReadMode(c, "CONSTANT");
  // These codes go unchanged into the node's record and are the ones PaddedShape tests. An unknown
  // mode fails the kernel's construction.
  if (mode == "CONSTANT") {
    mode_ = 0;
  } else if (mode == "REFLECT") {
    mode_ = 1;
  } else if (mode == "SYMMETRIC") {
    mode_ = 3;
  } else {
    c->CtxFailure(InvalidArgument("Pad mode not supported ", mode));
  }
}

template <typename Tpaddings>
void PadOp<Tpaddings>::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx,
                                             corvane_helpers::graph& graph,
                                             KvuTensorRefs& outputs,
                                             const std::vector<int>& output_indices) {
  const tensorflow::Tensor& data = ctx->input(0);
  std::vector<int64_t> p;
  OP_REQUIRES_OK(ctx, ReadPaddings(data, ctx->input(1), &p));
  tensorflow::TensorShape shape;
  tensorflow::Status st = PaddedShape(data, p, mode_, false, &shape);
  if (!st.ok()) {
    KVU_FAIL_OP_REQUIRES_OK(ctx, st);
    return;
  }
  // The shortcuts set the output themselves, so they must come before the allocation.
  if (EndWithoutPadNode(*this, ctx, graph, outputs, output_indices, data, shape)) return;
  tensor* out = AllocateSingleOutput(*this, ctx, output_indices, shape);
  if (out == nullptr) return;
  outputs.clear();
  outputs.push_back(*out);
  // Zero-initialised because FillAmounts leaves the leading slots alone.
  ns_PadKernelEx::Params record{};
  bool is_float = false;
  tensorflow::Status s = PadValue(ctx, &record, &is_float);
  if (!s.ok()) {
    KVU_FAIL_OP_REQUIRES_OK(ctx, s);
    return;
  }
  auto& crv = CrvContext();
  // An empty input with a non-empty output, such as {0} padded by {2,1} to {3}, has only padding
  // to show, so the output is filled with the constant. Just constant mode gets here: the mirror
  // checks allow an extent of 0 no padding that would make it grow.
  if (data.NumElements() == 0) {
    auto e = AddFillOfEveryElement(crv, *out, [&](corvane_helpers::tensor& t) {
      // The branch picks the overload that matches the member PadValue wrote.
      return is_float ? corvane_helpers::graph_builder::add_const_node(crv, t, record.value.f)
                      : corvane_helpers::graph_builder::add_const_node(crv, t, record.value.i);
    });
    FailOnGraphError(ctx, e);
    return;
  }
  FillAmounts(p, data.dims(), mode_, &record);
  s = AddPadNode(*this, graph, crv.TensorAt(0), data.shape(), *out, shape, record, "pad_fwd_");
  if (!s.ok()) ctx->CtxFailure(s);
}

template <typename Tpaddings>
MirrorPadGradOp<Tpaddings>::MirrorPadGradOp(tensorflow::OpKernelConstruction* c)
    : KaveroKernel(c) {
  const std::string mode = ReadMode(c, "REFLECT");
  if (mode == "REFLECT") {
    mode_ = 1;
  } else if (mode == "SYMMETRIC") {
    mode_ = 3;
  } else {
    c->CtxFailure(InvalidArgument("PadGrad mode not supported ", mode));
  }
}

template <typename Tpaddings>
void MirrorPadGradOp<Tpaddings>::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx,
                                                       corvane_helpers::graph& graph,
                                                       KvuTensorRefs& outputs,
                                                       const std::vector<int>& output_indices) {
  const tensorflow::Tensor& dy = ctx->input(0);
  std::vector<int64_t> p;
  OP_REQUIRES_OK(ctx, ReadPaddings(dy, ctx->input(1), &p));
  tensorflow::TensorShape shape;
  // Passing true makes the shape the unpadded one, and the mirror limits are tested against that
  // smaller extent.
  tensorflow::Status st = PaddedShape(dy, p, mode_, true, &shape);
  if (!st.ok()) {
    KVU_FAIL_OP_REQUIRES_OK(ctx, st);
    return;
  }
  if (EndWithoutPadNode(*this, ctx, graph, outputs, output_indices, dy, shape)) return;
  tensor* out = AllocateSingleOutput(*this, ctx, output_indices, shape);
  if (out == nullptr) return;
  outputs.clear();
  outputs.push_back(*out);
  if (shape.num_elements() == 0) return;
  ns_PadKernelEx::Params record{};
  // The amounts are those of the forward pad, not negated; the "pad_bwd_" stem is what selects the
  // gradient.
  FillAmounts(p, dy.dims(), mode_, &record);
  tensorflow::Status s = AddPadNode(*this, graph, CrvContext().TensorAt(0), dy.shape(), *out,
                                    shape, record, "pad_bwd_");
  if (!s.ok()) ctx->CtxFailure(s);
}

// The member templates are defined in this source file, so other translation units can link only
// to the paddings types instantiated here.
template class PadOp<int>;
template class PadOp<long>;  // NOLINT: the registered instance
template class PadOpV2<int>;
template class PadOpV2<long>;  // NOLINT
template class MirrorPadGradOp<int>;
template class MirrorPadGradOp<long>;  // NOLINT

}  // namespace tensorflow_kvu
