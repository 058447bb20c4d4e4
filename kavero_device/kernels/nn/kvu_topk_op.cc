/*
 * Builds the top-k node shared by both op variants, which differ in where k comes from.
 * AddTopKNodes validates the arguments, answers empty results without a node, creates both
 * outputs, puts int32 casts around int64 data and adds the node. For a pass other than the static
 * one, AddDynamicTopKInputs first adds a small subgraph whose results become the node's extra
 * inputs. A failure is recorded on the context and ends the build early, so a caller of
 * AddTopKNodes learns of it from the context's status.
 */
#include "kavero_device/kernels/nn/kvu_topk_op.h"

#include <algorithm>
#include <string>
#include <vector>

#include "corvane/layout_params.h"
#include "corvane/node_params.h"
#include "corvane/selection_params.h"
#include "kavero_device/helpers/graph_builder/graph_build_context.h"
#include "corvane_helpers/cast_node_builder.h"
#include "kavero_device/helpers/tensor_builder.h"
#include "kavero_device/kernels/kvu_device_kernel_util.h"
#include "kavero_device/kernels/kvu_kernel_family.h"
#include "kavero_device/kernels/math/kvu_math_kernels.h"
#include "tensorflow/core/platform/errors.h"
#include "tensorflow/core/platform/path.h"

namespace tensorflow_kvu {

namespace cst = corvane_helpers::graph_builder::cast_node_builder;

// Both reads share one status, so k is not read once reading "sorted" has failed. Without
// `with_attr_k`, `*k` keeps the caller's value until AddTopKNodes stores the input's k there.
void ReadTopKAttrs(tensorflow::OpKernelConstruction* c, bool with_attr_k, bool* sorted,
                   int32_t* k) {
  tensorflow::Status s = c->GetAttr("sorted", sorted);
  if (s.ok() && with_attr_k) s = c->GetAttr("k", k);
  if (!s.ok()) {
    c->CtxFailure(tensorflow::Status(
        s.code(), tensorflow::strings::StrCat(s.error_message(), " from OP_REQUIRES failed at ",
                                              tensorflow::io::Basename(__FILE__), ":", __LINE__)));
  }
}

namespace {

// A new tensor of the build, or null (ctx failed).
corvane_helpers::tensor* NewTensor(tensorflow::OpKernelContext* ctx,
                                   corvane_helpers::graph_builder::graph_build_context& crv,
                                   const tensorflow::TensorShape& shape, tensorflow::DataType type,
                                   crvTensorType kind = DATA_TENSOR) {
  corvane_helpers::tensor_builder_base desc = TensorBuilderFromTf(shape, type);
  // Shape tensors carry their kind in the descriptor and are marked persistent; a plain data
  // tensor keeps the descriptor as TensorBuilderFromTf made it.
  if (kind != DATA_TENSOR) {
    desc.tensor_type_ = kind;
    desc.persistent_ = true;
  }
  auto created = crv.create_tensor(desc);
  if (!created.ok()) {
    ctx->CtxFailure(GraphErrorStatus(created.error()));
    return nullptr;
  }
  return &created->get();
}

// The inputs a "topk" node of a dynamic recipe takes after the data: the column index of every
// element (0..L-1 along the last dimension, from "range_i32" tiled over the other dimensions)
// and a shape tensor [k]. Appends both to `inputs`; false when ctx failed.
bool AddDynamicTopKInputs(tensorflow::OpKernelContext* ctx,
                          corvane_helpers::graph_builder::graph_build_context& crv,
                          corvane_helpers::graph& graph, const tensorflow::TensorShape& in_shape,
                          int32_t k, std::vector<internalTensor*>* inputs) {
  using tensorflow::TensorShape;
  // For data of [4, 3, 5] the subgraph makes a range of [5] holding 0..4, reshapes it to [1, 1, 5]
  // and tiles it to [4, 3, 5], so every element holds its own column number. The caller must
  // ensure rank >= 1, because the last dimension is read here.
  const int rank = in_shape.dims();
  const int64_t last = in_shape.dim_size(rank - 1);
  corvane_helpers::tensor* k_shape =
      NewTensor(ctx, crv, TensorShape({k}), tensorflow::DT_UINT32, SHAPE_TENSOR);
  if (k_shape == nullptr) return false;
  // Runtime dimensions (0, L, 1): start, limit and step of the range.
  corvane_helpers::tensor* range_params = NewTensor(
      ctx, crv, TensorShape({1, last, 0}), tensorflow::DT_UINT32, INPUT_DESCRIBING_SHAPE_TENSOR);
  if (range_params == nullptr) return false;
  corvane_helpers::tensor* range = NewTensor(ctx, crv, TensorShape({last}), tensorflow::DT_INT32);
  if (range == nullptr) return false;
  TensorShape row_shape;
  // The leading 1s give the row the data's rank, so the tiling has one multiple per dimension.
  for (int d = 0; d < rank - 1; ++d) row_shape.AddDim(1);
  row_shape.AddDim(last);
  corvane_helpers::tensor* row = NewTensor(ctx, crv, row_shape, tensorflow::DT_INT32);
  if (row == nullptr) return false;
  if (FailOnGraphError(ctx, graph.add_node({range_params->get_handle()}, {range->get_handle()},
                                           nullptr, 0, std::string("range_i32"), nullptr)) ||
      FailOnGraphError(ctx, corvane_helpers::graph_builder::add_reshape_node(crv, *range, *row))) {
    return false;
  }
  // Multiples in runtime order: 1 along the last dimension, each outer dimension's size.
  ns_TileKernel::ParamsV2 tile{};
  // For [4, 3, 5] the record gets {1, 3, 4}, and the shape tensor below carries the same multiples
  // in TensorFlow's order, [4, 3, 1]. If one changes, the other must follow.
  tile.multiples[0] = 1;
  TensorShape multiples_shape;
  for (int i = 1; i < rank; ++i) {
    tile.multiples[i] = static_cast<int32_t>(in_shape.dim_size(rank - 1 - i));
  }
  for (int d = 0; d < rank - 1; ++d) multiples_shape.AddDim(in_shape.dim_size(d));
  multiples_shape.AddDim(1);
  const auto* tile_params = crv.StoreParams(tile);
  corvane_helpers::tensor* multiples = NewTensor(ctx, crv, multiples_shape, tensorflow::DT_UINT32,
                                                 INPUT_DESCRIBING_SHAPE_TENSOR);
  if (multiples == nullptr) return false;
  corvane_helpers::tensor* columns = NewTensor(ctx, crv, in_shape, tensorflow::DT_INT32);
  if (columns == nullptr) return false;
  if (FailOnGraphError(ctx, graph.add_node({row->get_handle(), multiples->get_handle()},
                                           {columns->get_handle()}, tile_params,
                                           sizeof(*tile_params), std::string("tile_fwd_i32"),
                                           nullptr))) {
    return false;
  }
  // The node's inputs are positional: the data already stands first, then come the columns, then
  // the [k] shape.
  inputs->push_back(columns->get_handle());
  inputs->push_back(k_shape->get_handle());
  return true;
}

}  // namespace

// The argument checks run before any tensor is created. `k` points at the kernel's own field: with
// an input k it is overwritten on each build, otherwise it is only read.
void AddTopKNodes(KaveroKernel& kernel, tensorflow::OpKernelContext* ctx,
                  corvane_helpers::graph& graph, KvuTensorRefs& outputs,
                  const std::vector<int>& output_indices, bool k_is_input, int32_t* k) {
  using tensorflow::errors::Internal;
  OP_REQUIRES(ctx, ctx->num_inputs() == (k_is_input ? 2 : 1),
              Internal(k_is_input ? "Tensor count mismatch. TopKV2 requires two input tensors"
                                  : "Tensor count mismatch. TopK requires one input tensor"));
  // Bad arguments are refused as TensorFlow's own kernel refuses them, in its order and words,
  // so that callers catching InvalidArgumentError see the same error on every device.
  using tensorflow::errors::InvalidArgument;
  const tensorflow::TensorShape& in_shape = ctx->input(0).shape();
  if (k_is_input) {
    const tensorflow::Tensor& kt = ctx->input(1);
    // This must come before the read, because scalar() aborts the process on a tensor that doesn't
    // hold exactly one element. A one-element vector is refused too.
    OP_REQUIRES(ctx, tensorflow::TensorShapeUtils::IsScalar(kt.shape()),
                InvalidArgument("k must be scalar, got shape ", kt.shape().DebugString()));
    *k = kt.scalar<int32_t>()();
  }
  OP_REQUIRES(ctx, *k >= 0, InvalidArgument("Need k >= 0, got ", *k));
  // Needed before `last` is used as an index, since a scalar input would make it -1.
  OP_REQUIRES(ctx, in_shape.dims() >= 1,
              InvalidArgument("input must be >= 1-D, got shape ", in_shape.DebugString()));
  const int last = in_shape.dims() - 1;
  OP_REQUIRES(ctx, in_shape.dim_size(last) >= *k,
              InvalidArgument("input must have at least k columns. Had ",
                              in_shape.dim_size(last), ", needed ", *k));
  auto& crv = kernel.CrvContext();
  // Every pass but the static one counts as dynamic. The rank limit below then applies even when
  // the result would be empty.
  const bool dynamic =
      crv.get_compilation_pass() != corvane_helpers::graph_builder::CompilationPass::static_pass;
  // The dynamic form's column indices are tiled through a record of five multiples.
  OP_REQUIRES(ctx, !dynamic || in_shape.dims() <= 5,
              tensorflow::errors::Unimplemented(
                  "top-k of rank ", in_shape.dims(),
                  " in a graph compiled for dynamic shapes: at most rank 5"));
  // Input [4, 10] with k = 3 gives [4, 3] for both the values and the indices.
  tensorflow::TensorShape out_shape = in_shape;
  out_shape.set_dim(last, *k);
  // Reached with k = 0 or with an empty outer dimension; both outputs are then set empty and no
  // node is built.
  if (out_shape.num_elements() == 0) {
    tensorflow::Status s = kernel.SetEmptyOutputsFromInputs(ctx, outputs, out_shape, {0}, 2);
    if (!s.ok()) KVU_FAIL_OP_REQUIRES_OK(ctx, s);
    return;
  }
  std::vector<corvane_helpers::tensor*> outs;
  if (!BeginOutputs(kernel, ctx, output_indices, {out_shape, out_shape}, &outs)) return;
  corvane_helpers::tensor* input = &crv.TensorAt(0);
  corvane_helpers::tensor* values = outs[0];
  // For int64 data the node itself works on int32. The input cast yields the tensor it reads, and
  // the output cast, though added before the node, supplies the int32 tensor the node writes;
  // outs[0] remains the int64 output.
  if (values->data_type() == crvDataTypeInt64) {
    auto in = cst::add_cast_ops(graph, crv, cst::CastTypes(cst::I64, cst::I32), cst::INPUTS,
                                *input, false, {}, static_cast<uint32_t>(-1), absl::nullopt);
    OP_REQUIRES(ctx, in.ok(), GraphErrorStatus(in.error()));
    input = &in->get();
    auto out = cst::add_cast_ops(graph, crv, cst::CastTypes(cst::I32, cst::I64), cst::OUTPUT,
                                 *values, false, {}, static_cast<uint32_t>(-1), absl::nullopt);
    OP_REQUIRES(ctx, out.ok(), GraphErrorStatus(out.error()));
    values = &out->get();
  }
  // k goes into the record on either kind of pass; the dynamic inputs come on top of it.
  crvBeamParams record{};
  record.k = *k;
  const auto* params = crv.StoreParams(record);
  std::vector<internalTensor*> inputs = {input->get_handle()};
  if (dynamic && !AddDynamicTopKInputs(ctx, crv, graph, in_shape, *k, &inputs)) return;
  if (FailOnGraphError(ctx, graph.add_node(std::move(inputs),
                                           {values->get_handle(), outs[1]->get_handle()}, params,
                                           sizeof(*params), std::string("topk"), nullptr))) {
    return;
  }
  // outs[0] is returned rather than `values`, which for int64 data is the int32 tensor ahead of
  // the cast.
  outputs.clear();
  outputs.push_back(*outs[0]);
  outputs.push_back(*outs[1]);
}

namespace {

using namespace registration;  // NOLINT: the type-list names

constexpr tensorflow::DataType kTopKTypes[] = {DT_FLOAT, DT_INT32, DT_INT64};

KVU_MATH_OP_REGISTRATION("TopK", [](KaveroOpRegistrar& r) {
  TypeVariants<TopKOp<false>>(r, "T", kTopKTypes);
});
// Naming "k" keeps that input in host memory, where AddTopKNodes reads its value while building.
KVU_MATH_OP_REGISTRATION("TopKV2", [](KaveroOpRegistrar& r) {
  TypeVariants<TopKOp<true>>(r, "T", kTopKTypes, {"k"});
});

}  // namespace
}  // namespace tensorflow_kvu
