/*
 * Builds the graph nodes behind Bincount and DenseBincount: counts per bin, optionally weighted,
 * per row for a rank-2 dense input, or reduced to 0/1. AddBincountNodes checks the inputs, settles
 * empty outputs and empty values without a count node, then fills a BincountBuild that the helpers
 * share. The helpers add count nodes, with a split before and a concat after them when there are
 * several rows, and a comparison and cast for binary output. A failing helper returns null or
 * false once the error is on the op context, and the caller just stops.
 */
#include "kavero_device/kernels/sparse/kvu_bincount_op.h"

#include <cstdint>
#include <string>

#include "corvane/selection_params.h"
#include "corvane_helpers/fill_and_copy_nodes.h"
#include "kavero_device/helpers/graph_builder/graph_build_context.h"
#include "kavero_device/helpers/tensor_builder.h"
#include "kavero_device/kernels/kvu_device_kernel_util.h"
#include "kavero_device/kernels/kvu_kernel_family.h"
#include "kavero_device/kernels/kvu_shape_following_fills.h"
#include "kavero_device/kernels/math/kvu_math_kernels.h"
#include "tensorflow/core/platform/errors.h"

namespace tensorflow_kvu {
namespace {

using corvane_helpers::tensor;
using tensorflow::TensorShape;

// What one graph build of a counting kernel works with.
struct BincountBuild {
  // AddBincountNodes initializes this struct by position, so a reordered or inserted field must be
  // matched there. The references bind it to one call; it must not be kept beyond the build.
  tensorflow::OpKernelContext* ctx;
  corvane_helpers::graph_builder::graph_build_context& crv;
  corvane_helpers::graph& graph;
  bool dynamic;
  bool weighted;
  // Number of bins, at least 1 once a build exists: a size of 0 has already ended in the
  // placeholder output.
  int32_t size;
  // Null until the parameters are stored, which must happen before the first AddCountNode, since
  // that reads sizeof and address from here. All count nodes of a batch share the one record.
  const ns_BinCountKernel::Params* record;
  std::string node_name;  // "bincount_" + the counts' type suffix
};

// A new tensor of the build; null (ctx failed) when it cannot be created.
tensor* NewTensor(BincountBuild& b, corvane_helpers::tensor_builder_base desc) {
  auto created = b.crv.create_tensor(desc);
  if (!created.ok()) {
    // The error is recorded here, so callers only test for null and must not report it again.
    b.ctx->CtxFailure(GraphErrorStatus(created.error()));
    return nullptr;
  }
  return &created->get();
}

tensor* NewTensor(BincountBuild& b, const TensorShape& shape, tensorflow::DataType type) {
  return NewTensor(b, TensorBuilderFromTf(shape, type));
}

// The bin count as a dynamic node sees it: a persistent shape tensor [size].
tensor* BinsShapeTensor(BincountBuild& b) {
  corvane_helpers::tensor_builder_base desc = TensorBuilderFromTf(TensorShape({b.size}),
                                                                  tensorflow::DT_UINT32);
  // The bin count travels in this tensor's dimensions and no host data is attached, unlike the
  // static size constant, whose single element holds the number. For 10 bins the shape is [10].
  desc.tensor_type_ = SHAPE_TENSOR;
  desc.persistent_ = true;
  return NewTensor(b, desc);
}

// One "bincount_" node from `values` (and `weights`) into `counts`; the size constant feeds
// static nodes.
bool AddCountNode(BincountBuild& b, tensor& values, tensor* weights, tensor* size_constant,
                  tensor& counts) {
  std::vector<internalTensor*> inputs = {values.get_handle()};
  // Input order differs between the modes: static nodes take values, size, weights; dynamic nodes
  // take values, weights, shape. `size_constant` is null in a dynamic build and `weights` is null
  // in an unweighted one, so each is dereferenced only under its own condition.
  if (!b.dynamic) {
    inputs.push_back(size_constant->get_handle());
    if (b.weighted) inputs.push_back(weights->get_handle());
  } else {
    if (b.weighted) inputs.push_back(weights->get_handle());
    // Made anew for each count node, so a dynamic batch of 3 rows gets three shape tensors, while
    // a static batch shares one size constant.
    tensor* shape = BinsShapeTensor(b);
    if (shape == nullptr) return false;
    inputs.push_back(shape->get_handle());
  }
  return !FailOnGraphError(b.ctx, b.graph.add_node(std::move(inputs), {counts.get_handle()},
                                                   b.record, sizeof(*b.record), b.node_name,
                                                   nullptr));
}

// Rows of `source` ([rows, cols] of `type`) as separate [1, cols] tensors, cut by one "split".
bool SplitRows(BincountBuild& b, tensor& source, int64_t rows, int64_t cols,
               tensorflow::DataType type, std::vector<tensor*>* pieces) {
  std::vector<internalTensor*> handles;
  // Pieces are appended in row order, and AddRowBatchedCounts relies on that to pair value row i
  // with weight row i.
  for (int64_t i = 0; i < rows; ++i) {
    tensor* piece = NewTensor(b, TensorShape({1, cols}), type);
    if (piece == nullptr) return false;
    pieces->push_back(piece);
    handles.push_back(piece->get_handle());
  }
  // The outermost runtime dimension of a rank-2 tensor.
  const auto* axis = b.crv.StoreParams(static_cast<uint32_t>(1));
  return !FailOnGraphError(b.ctx, b.graph.add_node({source.get_handle()}, std::move(handles), axis,
                                                   sizeof(*axis), "split", nullptr));
}

// Counts of every row of a [rows, cols] input, stacked into `counts` [rows, size].
bool AddRowBatchedCounts(BincountBuild& b, const tensorflow::Tensor& values_tf,
                         const tensorflow::Tensor& weights_tf, tensor* size_constant,
                         tensor& counts) {
  // The TensorFlow tensors supply only shapes and types here; the graph's data comes from
  // crv.TensorAt with the same input indices, 0 for values and 2 for weights.
  const int64_t rows = values_tf.dim_size(0), cols = values_tf.dim_size(1);
  std::vector<tensor*> value_rows, weight_rows;
  if (!SplitRows(b, b.crv.TensorAt(0), rows, cols, values_tf.dtype(), &value_rows)) return false;
  if (b.weighted &&
      !SplitRows(b, b.crv.TensorAt(2), rows, cols, weights_tf.dtype(), &weight_rows)) {
    return false;
  }
  std::vector<internalTensor*> row_counts;
  for (int64_t i = 0; i < rows; ++i) {
    // The weights input gives the element type even in an unweighted build, because a tensor
    // without elements still has a dtype.
    tensor* row = NewTensor(b, TensorShape({b.size}), weights_tf.dtype());
    if (row == nullptr) return false;
    if (!AddCountNode(b, *value_rows[i], b.weighted ? weight_rows[i] : nullptr, size_constant,
                      *row)) {
      return false;
    }
    row_counts.push_back(row->get_handle());
  }
  // Joins the rows along the outer dimension: with 3 rows and 4 bins, three [4] results become one
  // [3, 4] output. Row order is the order of `row_counts`.
  const auto* axis = b.crv.StoreParams(static_cast<uint32_t>(1));
  return !FailOnGraphError(b.ctx, b.graph.add_node(std::move(row_counts), {counts.get_handle()},
                                                   axis, sizeof(*axis), "concat", nullptr));
}

// Counts greater than zero become 1, others 0, in the counts' type.
bool AddBinaryOutput(BincountBuild& b, tensor& counts, const TensorShape& counts_shape,
                     const TensorShape& out_shape, tensorflow::DataType type, tensor& y) {
  // One int32 zero serves both registered count types, since its four zero bytes also read as
  // 0.0f. A wider type would need a wider host value.
  const int32_t zero_value = 0;
  corvane_helpers::tensor_builder_base zero_desc = TensorBuilderFromTf(TensorShape({1}), type);
  zero_desc.data_tensor_host_data() = &zero_value;  // copied when the tensor is created
  tensor* zero = NewTensor(b, zero_desc);
  tensor* positive = zero == nullptr ? nullptr : NewTensor(b, counts_shape, tensorflow::DT_BOOL);
  if (positive == nullptr) return false;
  auto suffix = corvane_helpers::graph::name_suffix_from_type(counts.data_type());
  if (!suffix.ok()) {
    b.ctx->CtxFailure(GraphErrorStatus(suffix.error()));
    return false;
  }
  if (FailOnGraphError(b.ctx, b.graph.add_node({counts.get_handle(), zero->get_handle()},
                                               {positive->get_handle()}, nullptr, 0,
                                               "greater_fwd_" + *suffix, nullptr))) {
    return false;
  }
  tensor* mask = positive;
  // The shapes differ only for a batch of one row, for example [4] against [1, 4]. The mask is
  // reshaped before the cast because the cast writes straight into `y`, which has the output
  // shape.
  if (counts_shape != out_shape) {
    mask = NewTensor(b, out_shape, tensorflow::DT_BOOL);
    if (mask == nullptr ||
        FailOnGraphError(b.ctx, corvane_helpers::graph_builder::add_reshape_node(b.crv, *positive,
                                                                                 *mask))) {
      return false;
    }
  }
  // The comparison's bytes are no counts: a cast gives them the output's type.
  auto from = corvane_helpers::graph::name_suffix_from_type(mask->data_type());
  if (!from.ok()) {
    b.ctx->CtxFailure(GraphErrorStatus(from.error()));
    return false;
  }
  // Counts 0, 3, 1 give the mask false, true, true and the output 0, 1, 1. The target suffix comes
  // from the counts, which share the output's type.
  return !FailOnGraphError(b.ctx, b.graph.add_node({mask->get_handle()}, {y.get_handle()}, nullptr,
                                                   0, "cast_" + *from + "_to_" + *suffix,
                                                   nullptr));
}

}  // namespace

// `dense` adds the rank limit and per-row counting; without it, values of whatever rank are
// counted as one set. `outputs` is replaced by the single result only after the last node was
// added without error.
void AddBincountNodes(KaveroKernel& kernel, tensorflow::OpKernelContext* ctx,
                      corvane_helpers::graph& graph, KvuTensorRefs& outputs,
                      const std::vector<int>& output_indices, bool dense, bool binary_output) {
  using tensorflow::errors::InvalidArgument;
  const tensorflow::Tensor& values = ctx->input(0);
  const tensorflow::Tensor& size_tf = ctx->input(1);
  const tensorflow::Tensor& weights = ctx->input(2);
  if (dense) {
    OP_REQUIRES(ctx, values.dims() <= 2,
                InvalidArgument("Shape must be at most rank 2 but is rank ", values.dims()));
  }
  OP_REQUIRES(ctx, tensorflow::TensorShapeUtils::IsScalar(size_tf.shape()),
              InvalidArgument("Shape must be rank 0 but is rank ", size_tf.dims(),
                              dense ? "" : " . Bincount"));
  // Read on the host while the graph is built, because it sets the output shape; the scalar check
  // has to come first.
  const int32_t size = size_tf.scalar<int32_t>()();
  OP_REQUIRES(ctx, size >= 0, InvalidArgument("size (", size, ") must be non-negative"));
  // TensorFlow's own checks of the weights: none, or one per value.
  OP_REQUIRES(ctx, weights.NumElements() == 0 || weights.shape() == values.shape(),
              InvalidArgument("Input indices and weights must have the same shape: ",
                              values.shape().DebugString(), " vs ",
                              weights.shape().DebugString()));
  const bool batched = dense && values.dims() == 2;
  // 0 stands for "not batched" here. A batch that really has no rows has an empty output and
  // leaves at the element check below.
  const int64_t rows = batched ? values.dim_size(0) : 0;
  const TensorShape out_shape = batched ? TensorShape({rows, size}) : TensorShape({size});
  // Only two or more rows need the stacked shape. A [1, 5] input with 4 bins is counted into [4]
  // by a single node and reshaped to [1, 4], which avoids the split and concat.
  const TensorShape counts_shape = rows > 1 ? out_shape : TensorShape({size});
  if (out_shape.num_elements() == 0) {
    SetPlaceholderOutput(kernel, ctx, outputs, output_indices, out_shape);
    return;
  }
  tensor* y = AllocateSingleOutput(kernel, ctx, output_indices, out_shape);
  if (y == nullptr) return;
  auto& crv = kernel.CrvContext();
  // Nothing to count, yet the output has elements: values of shape [2, 0] with 3 bins give a [2,
  // 3] output of zeros. Leaving here also keeps rows without columns away from the split.
  if (values.NumElements() == 0) {
    if (FailOnGraphError(ctx, AddZeroFillNode(crv, *y))) return;
    outputs.clear();
    outputs.push_back(*y);
    return;
  }
  const tensorflow::DataType type = ctx->expected_output_dtype(0);
  // Every pass other than the static one is built with the dynamic input layout. Binary output
  // drops the weights, although their shape was checked above, so a value with a negative weight
  // still sets its bin to 1.
  BincountBuild b{ctx,  crv,  graph,   crv.get_compilation_pass() !=
                                           corvane_helpers::graph_builder::CompilationPass::static_pass,
                  weights.NumElements() != 0 && !binary_output, size, nullptr, ""};
  b.record = crv.StoreParams(ns_BinCountKernel::Params{b.dynamic ? (b.weighted ? 6 : 4)
                                                                 : (b.weighted ? 3 : 1)});
  auto suffix = corvane_helpers::graph::name_suffix_from_type(y->data_type());
  OP_REQUIRES(ctx, suffix.ok(), GraphErrorStatus(suffix.error()));
  b.node_name = "bincount_" + *suffix;
  tensor* size_constant = nullptr;
  if (!b.dynamic) {
    corvane_helpers::tensor_builder_base desc =
        TensorBuilderFromTf(TensorShape({1}), tensorflow::DT_INT32);
    desc.data_tensor_host_data() = &size;  // copied when the tensor is created
    size_constant = NewTensor(b, desc);
    if (size_constant == nullptr) return;
  }
  tensor* counts = y;
  // Count nodes write directly into `y` unless a later step, the comparison or the one-row
  // reshape, has to produce it.
  if (binary_output || counts_shape != out_shape) {
    counts = NewTensor(b, counts_shape, type);
    if (counts == nullptr) return;
  }
  if (rows > 1) {
    if (!AddRowBatchedCounts(b, values, weights, size_constant, *counts)) return;
  } else if (!AddCountNode(b, crv.TensorAt(0), b.weighted ? &crv.TensorAt(2) : nullptr,
                           size_constant, *counts)) {
    return;
  }
  if (binary_output) {
    if (!AddBinaryOutput(b, *counts, counts_shape, out_shape, type, *y)) return;
  } else if (counts != y &&
             FailOnGraphError(ctx, corvane_helpers::graph_builder::add_reshape_node(crv, *counts,
                                                                                    *y))) {
    return;
  }
  outputs.clear();
  outputs.push_back(*y);
}

namespace {

using namespace registration;  // NOLINT: the type-list names

void RegisterBincount(KaveroOpRegistrar& r) {
  // `size` must stay in host memory in every variant, as AddBincountNodes reads its value during
  // the build.
  Variant<BincountOp<float>>(r, [](tensorflow::KernelDefBuilder& b) {
    b.TypeConstraint("T", DT_FLOAT).HostMemory("size");
  });
  Variant<BincountOp<int32_t>>(r, [](tensorflow::KernelDefBuilder& b) {
    b.TypeConstraint("T", DT_INT32).HostMemory("size");
  });
}

void RegisterDenseBincount(KaveroOpRegistrar& r) {
  Variant<DenseBincountOp<float>>(r, [](tensorflow::KernelDefBuilder& b) {
    // Tidx types `size` as well as the values, and the build reads `size` as int32, so another
    // index type would need more than a new registration.
    b.TypeConstraint("T", DT_FLOAT).TypeConstraint("Tidx", DT_INT32).HostMemory("size");
  });
  Variant<DenseBincountOp<int32_t>>(r, [](tensorflow::KernelDefBuilder& b) {
    b.TypeConstraint("T", DT_INT32).TypeConstraint("Tidx", DT_INT32).HostMemory("size");
  });
}

KVU_MATH_OP_REGISTRATION("Bincount", RegisterBincount);
KVU_MATH_OP_REGISTRATION("DenseBincount", RegisterDenseBincount);

}  // namespace
}  // namespace tensorflow_kvu
