/*
 * Builds the node that moves data between the batch dimension and the spatial dimensions, in
 * either direction. Each kernel first reads its block and its paddings or crops into plain vectors
 * in TensorFlow order: the ND kernels from two host tensors, the 4-D kernels from one host tensor
 * and the block_size attribute. All of them then call AddSpaceBatchNode, which computes the output
 * shape, allocates the output, turns both lists into constants and adds the node. Bad values are
 * reported on the context, and the build stops before the node is added.
 */
#include "kavero_device/kernels/array/kvu_space_batch_ops.h"

#include <limits>
#include <string>

#include "kavero_device/kernels/array/kvu_layout_tensors.h"
#include "kavero_device/kernels/kvu_kernel_family.h"
#include "kavero_device/runtime/op_context_helpers.h"
#include "tensorflow/core/platform/errors.h"

namespace tensorflow_kvu {
namespace {

using tensorflow::errors::InvalidArgument;

// The node takes [batch, M spatial dimensions, any depth dimensions]: every 1 <= M <= rank - 1,
// as TensorFlow does. No block dimension at all (TensorFlow's identity) is not built.
bool Served(int rank, int m) { return m >= 1 && m <= rank - 1; }

// Checks the values against the input shape and computes the output shape. `amounts` must hold two
// values per block dimension, which the readers below ensure. For example, [1, 4, 6, 3] with block
// {2, 3} and paddings (1, 1), (0, 0) becomes [6, 3, 2, 3]: batch 1 * 6, then (4 + 2) / 2 and 6 /
// 3. Crops of the same amounts turn [6, 3, 2, 3] back into [1, 4, 6, 3].
tensorflow::Status OutputShape(const tensorflow::TensorShape& in, bool to_batch,
                               const std::vector<int64_t>& block,
                               const std::vector<int64_t>& amounts,
                               tensorflow::TensorShape* out) {
  const int m = static_cast<int>(block.size());
  const int r = in.dims();
  if (!Served(r, m)) {
    return InvalidArgument("input of rank ", r, " with ", m,
                           " block dimensions is not supported: expected 1 to rank - 1 block "
                           "dimensions");
  }
  // The limit is tested after every factor, not once at the end. The product is thus below 2^31
  // before each multiplication, and a 32-bit block value cannot overflow the 64-bit result. The
  // limit also lets AddSpaceBatchNode store the product in a uint32_t.
  int64_t product = 1;
  for (int i = 0; i < m; ++i) {
    if (block[i] < 1) return InvalidArgument("The product of the block dimensions must be positive");
    product *= block[i];
    if (product > std::numeric_limits<int32_t>::max()) {
      return InvalidArgument("The product of the block dimensions must fit in 32 bits");
    }
  }
  *out = in;
  if (to_batch) {
    // The batch grows here, so the element count may become too large; SetDimWithStatus returns
    // that as an error.
    TF_RETURN_IF_ERROR(out->SetDimWithStatus(0, in.dim_size(0) * product));
  } else {
    // Every output batch entry is put together from `product` input entries: a batch of 12 with
    // block {2, 3} gives 2, while a batch of 8 is refused.
    if (in.dim_size(0) % product != 0) {
      return InvalidArgument("Input batch dimension (", in.dim_size(0),
                             ") is not divisible by product of block sizes (", product, ")");
    }
    out->set_dim(0, in.dim_size(0) / product);
  }
  // Block dimension i is data dimension i + 1, since dimension 0 is the batch. Dimensions after
  // the M spatial ones are depth and keep the size copied from the input.
  for (int i = 0; i < m; ++i) {
    const int64_t before = amounts[2 * i], after = amounts[2 * i + 1], size = in.dim_size(i + 1);
    if (before < 0 || after < 0) {
      return InvalidArgument(to_batch ? "Paddings must be non-negative" : "Crops must be non-negative");
    }
    if (to_batch) {
      // Padding comes before the division, so a size of 5 with paddings (0, 1) and block 2 is
      // accepted and gives 3.
      const int64_t padded = size + before + after;
      if (padded % block[i] != 0) {
        return InvalidArgument("padded_shape[", i, "]=", padded, " is not divisible by block_shape[",
                               i, "]=", block[i]);
      }
      out->set_dim(i + 1, padded / block[i]);
    } else {
      // Crops are taken from the enlarged size: 3 * 2 - 1 - 1 = 4. Cropping everything away gives
      // 0, which is allowed and leads to an empty output.
      const int64_t cropped = size * block[i] - before - after;
      if (cropped < 0) {
        return InvalidArgument("cropped_shape[", i, "]=", cropped, " must be non-negative");
      }
      out->set_dim(i + 1, cropped);
    }
  }
  // Runs over the finished shape, so it also covers the batch and the untouched depth dimensions.
  for (int d = 0; d < r; ++d) {
    if (out->dim_size(d) > std::numeric_limits<int32_t>::max()) {
      return InvalidArgument("output dimension ", d, " of ", out->DebugString(),
                             " does not fit in 32 bits");
    }
  }
  return tensorflow::Status::OK();
}

// TensorFlow's checks of block_shape and paddings/crops; their values in TensorFlow order.
tensorflow::Status ReadBlockAndAmounts(const tensorflow::Tensor& data,
                                       const tensorflow::Tensor& block_shape,
                                       const tensorflow::Tensor& amounts, const char* what,
                                       std::vector<int64_t>* block, std::vector<int64_t>* rows) {
  if (block_shape.dims() != 1) {
    return InvalidArgument("block_shape rank should be 1 instead of ", block_shape.dims());
  }
  // M comes from the length of block_shape, and the other checks are made against it. M = 0 passes
  // here and is refused later by OutputShape.
  const int64_t m = block_shape.dim_size(0);
  if (data.dims() < 1 + m) {
    return InvalidArgument("input rank should be >= ", 1 + m, " instead of ", data.dims());
  }
  if (amounts.dims() != 2 || amounts.dim_size(0) != m || amounts.dim_size(1) != 2) {
    return InvalidArgument(what, " should have shape [", m, ", 2] instead of ",
                           amounts.shape().DebugString());
  }
  TF_RETURN_IF_ERROR(HostIndexValues(block_shape, "block_shape", block));
  // Rows are stored one after the other, so row i is at 2 * i (before) and 2 * i + 1 (after), the
  // layout OutputShape expects.
  const auto flat = amounts.flat<int32_t>();
  rows->assign(flat.data(), flat.data() + flat.size());
  return tensorflow::Status::OK();
}

}  // namespace

// The shape is checked first, because the later steps rely on it: the narrowing casts of the block
// values and the uint32_t product need the bounds set by OutputShape.
void AddSpaceBatchNode(KaveroKernel& kernel, tensorflow::OpKernelContext* ctx,
                       corvane_helpers::graph& graph, KvuTensorRefs& outputs,
                       const std::vector<int>& output_indices, bool to_batch,
                       const std::vector<int64_t>& block, const std::vector<int64_t>& amounts) {
  const tensorflow::Tensor& data = ctx->input(0);
  tensorflow::TensorShape shape;
  OP_REQUIRES_OK(ctx, OutputShape(data.shape(), to_batch, block, amounts, &shape));
  // An output without elements, for example from a batch of 0 or from full crops, gets a
  // placeholder and no node.
  if (shape.num_elements() == 0) {
    SetPlaceholderOutput(kernel, ctx, outputs, output_indices, shape);
    return;
  }
  corvane_helpers::tensor* out = AllocateSingleOutput(kernel, ctx, output_indices, shape);
  if (out == nullptr) return;
  // The node takes both lists innermost spatial dimension first.
  const int m = static_cast<int>(block.size());
  // Only the order of the dimensions is reversed; within a row, before stays ahead of after. Block
  // {2, 3} with rows (1, 1), (0, 4) becomes {3, 2} with rows (0, 4), (1, 1).
  std::vector<int> reversed_block(m), reversed_rows(2 * m);
  for (int i = 0; i < m; ++i) {
    reversed_block[m - 1 - i] = static_cast<int>(block[i]);
    reversed_rows[2 * (m - 1 - i)] = static_cast<int>(amounts[2 * i]);
    reversed_rows[2 * (m - 1 - i) + 1] = static_cast<int>(amounts[2 * i + 1]);
  }
  corvane_helpers::tensor* block_tensor =
      ConstInt32Tensor(kernel, ctx, tensorflow::TensorShape({m}), reversed_block);
  if (block_tensor == nullptr) return;
  corvane_helpers::tensor* rows_tensor =
      ConstInt32Tensor(kernel, ctx, tensorflow::TensorShape({m, 2}), reversed_rows);
  if (rows_tensor == nullptr) return;
  // The product lets the runtime size the batch of every launch of a range recipe.
  uint32_t product = 1;
  for (int64_t b : block) product *= static_cast<uint32_t>(b);
  // The record is kept by the context and the node gets a pointer to it, together with its size.
  const uint32_t* record = kernel.CrvContext().StoreParams(product);
  if (!AddNamedNode(kernel, ctx, graph, to_batch ? "space_to_batch_" : "batch_to_space_",
                    {&kernel.CrvContext().TensorAt(0), block_tensor, rows_tensor}, {out}, record,
                    sizeof(*record))) {
    return;
  }
  // Filled in last, so a build that fails earlier does not hand out a tensor no node writes.
  outputs.clear();
  outputs.push_back(*out);
}

// Input 1 is block_shape and input 2 the paddings. OP_REQUIRES_OK returns from this method on an
// error, so the node is built from checked lists only.
template <typename Tblock, typename Tamounts>
void SpaceToBatchNDOp<Tblock, Tamounts>::AddNodeToCorvaneGraph(
    tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph, KvuTensorRefs& outputs,
    const std::vector<int>& output_indices) {
  std::vector<int64_t> block, rows;
  OP_REQUIRES_OK(ctx, ReadBlockAndAmounts(ctx->input(0), ctx->input(1), ctx->input(2),
                                          "paddings", &block, &rows));
  AddSpaceBatchNode(*this, ctx, graph, outputs, output_indices, true, block, rows);
}

// Same path as the opposite direction; "crops" only words the error message, and `false` selects
// the node and the shape rule.
template <typename Tblock, typename Tamounts>
void BatchToSpaceNDOp<Tblock, Tamounts>::AddNodeToCorvaneGraph(
    tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph, KvuTensorRefs& outputs,
    const std::vector<int>& output_indices) {
  std::vector<int64_t> block, rows;
  OP_REQUIRES_OK(ctx, ReadBlockAndAmounts(ctx->input(0), ctx->input(1), ctx->input(2), "crops",
                                          &block, &rows));
  AddSpaceBatchNode(*this, ctx, graph, outputs, output_indices, false, block, rows);
}

namespace {

// The `block_size` attribute of the 4-D ops, above 1.
void ReadBlockSize(tensorflow::OpKernelConstruction* c, int32_t* block_size) {
  // The attribute is compared only after it was read. A value of 1 is refused too, although the ND
  // ops accept a block of 1 in a dimension.
  tensorflow::Status s = c->GetAttr("block_size", block_size);
  if (!s.ok()) {
    KVU_FAIL_OP_REQUIRES_OK(c, s);
    return;
  }
  if (*block_size <= 1) c->CtxFailure(InvalidArgument("Block size should be > 1: ", *block_size));
}

// The [2, 2] paddings or crops of a 4-D op over its rank-4 data.
tensorflow::Status Read4d(const tensorflow::Tensor& data, const tensorflow::Tensor& amounts,
                          const char* rank_message, const char* what,
                          std::vector<int64_t>* rows) {
  // The rank message is a parameter because the two ops word it differently. Rank 4 with the two
  // block values of the callers always meets the limits of Served: 2 <= 3.
  if (data.dims() != 4) return InvalidArgument(rank_message, data.dims());
  if (amounts.dims() != 2 || amounts.dim_size(0) != 2 || amounts.dim_size(1) != 2) {
    return InvalidArgument(what, " should have shape [2, 2] instead of ",
                           amounts.shape().DebugString());
  }
  const auto flat = amounts.flat<int32_t>();
  rows->assign(flat.data(), flat.data() + flat.size());
  return tensorflow::Status::OK();
}

}  // namespace

// The block size is fixed at construction, so a bad attribute fails the kernel before any input is
// seen.
template <typename Tamounts>
SpaceToBatchOp<Tamounts>::SpaceToBatchOp(tensorflow::OpKernelConstruction* c) : KaveroKernel(c) {
  ReadBlockSize(c, &block_size_);
}

template <typename Tamounts>
void SpaceToBatchOp<Tamounts>::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx,
                                                     corvane_helpers::graph& graph,
                                                     KvuTensorRefs& outputs,
                                                     const std::vector<int>& output_indices) {
  std::vector<int64_t> rows;
  OP_REQUIRES_OK(ctx, Read4d(ctx->input(0), ctx->input(1), "input rank should be 4 instead of ",
                             "paddings", &rows));
  // The single size is used for height and width. Block size 2 gives {2, 2}, so the batch grows by
  // 4 and the last dimension is left alone.
  AddSpaceBatchNode(*this, ctx, graph, outputs, output_indices, true, {block_size_, block_size_},
                    rows);
}

template <typename Tamounts>
BatchToSpaceOp<Tamounts>::BatchToSpaceOp(tensorflow::OpKernelConstruction* c) : KaveroKernel(c) {
  ReadBlockSize(c, &block_size_);
}

template <typename Tamounts>
void BatchToSpaceOp<Tamounts>::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx,
                                                     corvane_helpers::graph& graph,
                                                     KvuTensorRefs& outputs,
                                                     const std::vector<int>& output_indices) {
  std::vector<int64_t> rows;
  OP_REQUIRES_OK(ctx, Read4d(ctx->input(0), ctx->input(1), "input rank should be == 4 instead of ",
                             "crops", &rows));
  // With block size 2 the batch must be a multiple of 4, as OutputShape checks.
  AddSpaceBatchNode(*this, ctx, graph, outputs, output_indices, false, {block_size_, block_size_},
                    rows);
}

// The method bodies are in this source file, so the registrations can link only against the
// instances listed here. A new index type needs a line here as well as a registration.
template class SpaceToBatchNDOp<int, int>;
template class BatchToSpaceNDOp<int, int>;
template class SpaceToBatchOp<int>;
template class BatchToSpaceOp<int>;

}  // namespace tensorflow_kvu
