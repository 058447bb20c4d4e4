/*
 * Computes half the sum of squares of a tensor as a chain of nodes: flatten to a vector, reduce
 * with a sum of squares, multiply by a constant 0.5. An input of [1, 2, 3] gives 14, then 7. The
 * reduction works in float32 for both element types, so bfloat16 input is cast before it and the
 * sum is cast back after it. An empty input skips the chain and gets a constant zero.
 */
#include "kavero_device/kernels/nn/kvu_l2_loss_op.h"

#include <string>

#include "corvane/node_params.h"
#include "corvane_helpers/binary_and_n_node_builder.h"
#include "corvane_helpers/cast_node_builder.h"
#include "corvane_helpers/fill_and_copy_nodes.h"
#include "kavero_device/helpers/graph_builder/graph_build_context.h"
#include "kavero_device/helpers/tensor_builder.h"
#include "kavero_device/kernels/kvu_device_kernel_util.h"
#include "tensorflow/core/framework/bfloat16.h"
#include "tensorflow/core/platform/errors.h"
#include "tensorflow/core/util/tensor_format.h"

namespace tensorflow_kvu {
namespace {

namespace gb = corvane_helpers::graph_builder;
using corvane_helpers::tensor;

// Creates a one-dimensional tensor of n elements in the graph context. On failure it records the
// error on ctx and returns nullptr, so callers just return.
tensor* NewVector(tensorflow::OpKernelContext* ctx, gb::graph_build_context& crv, int64_t n,
                  uint32_t type) {
  corvane_helpers::tensor_builder_base desc(type);
  TensorShapeToDynamicShape(desc, tensorflow::TensorShape({n}));
  auto made = crv.create_tensor(desc);
  if (!made.ok()) {
    ctx->CtxFailure(GraphErrorStatus(made.error()));
    return nullptr;
  }
  return &made->get();
}

}  // namespace

// Accepts a node without "data_format"; when the attribute is present it must parse and be NHWC.
// The signature must be exactly one input and one output of type T.
template <typename T>
L2LossOp<T>::L2LossOp(tensorflow::OpKernelConstruction* construction)
    : KaveroKernel(construction) {
  std::string format;
  if (construction->GetAttr("data_format", &format).ok()) {
    tensorflow::TensorFormat f;
    OP_REQUIRES(construction, tensorflow::FormatFromString(format, &f),
                tensorflow::errors::InvalidArgument("Invalid data format"));
    OP_REQUIRES(construction, f == tensorflow::FORMAT_NHWC,
                tensorflow::errors::InvalidArgument("L2LossOp only supports NHWC. Got: ", format));
  }
  const tensorflow::DataType dt = tensorflow::DataTypeToEnum<T>::v();
  OP_REQUIRES_OK(construction, construction->MatchSignature({dt}, {dt}));
}

template <typename T>
void L2LossOp<T>::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx,
                                        corvane_helpers::graph& graph, KvuTensorRefs& outputs,
                                        const std::vector<int>& output_indices) {
  OP_REQUIRES(ctx, ctx->num_inputs() == 1,
              tensorflow::errors::Internal("one input expected (input tensor)"));
  auto& crv = CrvContext();
  tensorflow::Tensor* out = nullptr;
  tensorflow::Status s = AllocateOutput(ctx, output_indices, 0, tensorflow::TensorShape({}), &out);
  if (!s.ok()) {
    KVU_FAIL_OP_REQUIRES_OK(ctx, s);
    return;
  }
  const uint32_t dt = TfToCorvaneDataType(tensorflow::DataTypeToEnum<T>::v());
  tensor* x = &crv.TensorAt(0);
  const int64_t n = ctx->input(0).NumElements();
  tensor* half = NewVector(ctx, crv, 1, dt);
  if (half == nullptr) return;
  if (FailOnGraphError(ctx, CreateOutputTensorFromTf(crv, *out, !output_indices.empty()))) return;
  // Read straight after the output is created and before the vectors below are made, so that y
  // refers to the output.
  tensor* y = &crv.LastTensor();
  // Unlike an empty output, the scalar result still has one element, so a value has to be written
  // even when there is nothing to reduce.
  if (n == 0) {
    // Nothing to sum: the input may have no device tensor at all.
    if (FailOnGraphError(ctx, gb::add_const_node(crv, *y, 0.0f))) return;
    outputs.clear();
    outputs.push_back(*y);
    return;
  }
  tensor* flat = NewVector(ctx, crv, n, dt);
  if (flat == nullptr) return;
  // Since the input is flattened to one dimension first, the same record serves inputs of every
  // rank: [2, 3] is reduced as a vector of 6.
  const auto* record = crv.StoreParams(ns_Reduction::Params{0});
  if (FailOnGraphError(ctx, gb::add_reshape_node(crv, *x, *flat))) return;
  if (FailOnGraphError(ctx, gb::add_const_node(crv, *half, 0.5f))) return;
  // The sum is float32 whatever T is, to match the f32 reduce node that writes it.
  tensor* sum = NewVector(ctx, crv, 1, crvDataTypeFloat32);
  if (sum == nullptr) return;
  auto suffix = corvane_helpers::graph::name_suffix_from_type(static_cast<crvDataType>(dt));
  OP_REQUIRES(ctx, suffix.ok(), GraphErrorStatus(suffix.error()));
  namespace cst = gb::cast_node_builder;
  // bfloat16 has 8 significant bits, so 256 + 1 rounds back to 256 and a sum of ones would stop
  // growing there. From here on flat points at the widened copy.
  if (dt == crvDataTypeBf16) {
    // The squares are summed in float32 (the reduce node keeps its input's type).
    auto wide = cst::add_cast_ops(graph, crv, cst::CastTypes(1), cst::INPUTS, *flat, false, {},
                                  0xFFFFFFFFu, absl::nullopt);
    OP_REQUIRES(ctx, wide.ok(), GraphErrorStatus(wide.error()));
    flat = &wide->get();
  }
  if (FailOnGraphError(ctx, graph.add_node({flat->get_handle()}, {sum->get_handle()}, record,
                                           sizeof(*record), std::string("reduce_sum_square_fwd_f32"),
                                           nullptr))) {
    return;
  }
  // Narrowing waits until after the reduction, so only the finished sum is rounded. It is needed
  // because half and y are of type T and the multiply node is named for that type.
  if (dt == crvDataTypeBf16) {
    auto cast = cst::add_cast_ops(graph, crv, cst::CastTypes(256), cst::INPUTS, *sum, false, {},
                                  0xFFFFFFFFu, absl::nullopt);
    OP_REQUIRES(ctx, cast.ok(), GraphErrorStatus(cast.error()));
    sum = &cast->get();
  }
  namespace bin = gb::binary_and_n_node_builder;
  auto name = bin::name_from_op_type(bin::MULT);
  // The suffix is T's, not the reduction's, and is appended only if the name lookup succeeded;
  // otherwise name goes to add_node still carrying its error.
  if (name.ok()) name = *name + *suffix;
  if (FailOnGraphError(ctx, graph.add_node({half->get_handle(), sum->get_handle()},
                                           {y->get_handle()}, nullptr, 0, std::move(name),
                                           nullptr))) {
    return;
  }
  outputs.clear();
  outputs.push_back(*y);
}

// The template's members are defined in this source file, so only the types listed here can be
// linked. Another type would also need a look at the casts, which single out bfloat16 alone.
template class L2LossOp<float>;
template class L2LossOp<Eigen::bfloat16>;

}  // namespace tensorflow_kvu
