/*
 * Builds the node chain for both directions from one body, with the template flag choosing the
 * shape arithmetic and the middle node. Checks come first, then the empty case, then the chain, in
 * which the temporaries feed one another in order. Byte input is cast once in front and twice
 * behind the same three nodes. The output tensor is allocated just before the last node, which
 * writes straight into it.
 */
#include "kavero_device/kernels/array/kvu_depth_space_ops.h"

#include <limits>

#include "corvane/node_params.h"
#include "kavero_device/kernels/array/kvu_layout_tensors.h"
#include "kavero_device/kernels/kvu_kernel_family.h"
#include "kavero_device/runtime/op_context_helpers.h"
#include "tensorflow/core/platform/errors.h"

namespace tensorflow_kvu {
namespace {

using tensorflow::errors::InvalidArgument;
using corvane_helpers::tensor;

// "transpose_fwd_" records read in TensorFlow order: output dimension i takes input dimension
// perm[i]. The first brings N, H, W, C (or N, C, H, W) to C, H, W, N; the second brings the
// result back.
crvTransposeParams Permutation(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return crvTransposeParams{{a, b, c, d, 0}, 4};
}

}  // namespace

template <bool kDepthToSpace>
DepthAndSpaceBase<kDepthToSpace>::DepthAndSpaceBase(tensorflow::OpKernelConstruction* c)
    : KaveroKernel(c) {
  std::string format;
  tensorflow::Status s = c->GetAttr("block_size", &block_size_);
  if (s.ok()) s = c->GetAttr("data_format", &format);
  if (!s.ok()) {
    KVU_FAIL_OP_REQUIRES_OK(c, s);
    return;
  }
  OP_REQUIRES(c, block_size_ > 1,
              InvalidArgument("Block size should be > 1, but was: ", block_size_));
  // Another layout would have no consistent pair of transposes.
  OP_REQUIRES(c, format == "NHWC" || format == "NCHW", InvalidArgument("Invalid data format"));
  // Besides choosing the permutations, this flag tells FollowsChangingDims which dimension holds
  // the channels.
  channels_last_ = format == "NHWC";
}

template <bool kDepthToSpace>
void DepthAndSpaceBase<kDepthToSpace>::AddNodeToCorvaneGraph(
    tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph, KvuTensorRefs& outputs,
    const std::vector<int>& output_indices) {
  const tensorflow::Tensor& input = ctx->input(0);
  OP_REQUIRES(ctx, input.dims() == 4,
              InvalidArgument("Input rank should be: ", 4, " instead of: ", input.dims()));
  // Positions of height, width and channels: 1, 2, 3 for NHWC and 2, 3, 1 for NCHW. The rest of
  // the method uses these names and needs no further layout test for its shapes.
  const int h_at = channels_last_ ? 1 : 2, w_at = h_at + 1, c_at = channels_last_ ? 3 : 1;
  // Held in 64 bits so that the products below can exceed the 32-bit range and still be caught by
  // the size check.
  const int64_t bs = block_size_, b = bs * bs;
  const int64_t n = input.dim_size(0), h = input.dim_size(h_at), w = input.dim_size(w_at),
                c = input.dim_size(c_at);
  // With block 2 in NHWC, DepthToSpace takes [1, 2, 2, 12] to [1, 4, 4, 3], and SpaceToDepth takes
  // it back. The divisions may truncate here; the divisibility checks below reject such a shape
  // before anything is built from it.
  tensorflow::TensorShape out = input.shape();
  if (kDepthToSpace) {
    out.set_dim(c_at, c / b);
    out.set_dim(h_at, h * bs);
    out.set_dim(w_at, w * bs);
  } else {
    out.set_dim(c_at, c * b);
    out.set_dim(h_at, h / bs);
    out.set_dim(w_at, w / bs);
  }
  for (int d = 0; d < 4; ++d) {
    OP_REQUIRES(ctx, out.dim_size(d) <= std::numeric_limits<int32_t>::max(),
                InvalidArgument("output shape ", out.DebugString(), " does not fit in 32 bits"));
  }
  // TensorFlow refuses a size that does not divide before it looks at the output: a depth
  // below the block's area is an error, not an empty result.
  if (kDepthToSpace) {
    OP_REQUIRES(ctx, c % b == 0,
                InvalidArgument("Input depth dimension ", c, " should be divisible by: ", b));
  } else {
    OP_REQUIRES(ctx, h % bs == 0 && w % bs == 0,
                InvalidArgument("Image width ", w, " and height ", h,
                                " should be divisible by: ", bs));
  }
  // Without elements there is nothing to move, so the output gets its shape and a placeholder, and
  // no node is added.
  if (out.num_elements() == 0) {
    SetPlaceholderOutput(*this, ctx, outputs, output_indices, out);
    return;
  }
  const int block = block_size_;
  tensor* block_tensor = ConstInt32Tensor(*this, ctx, tensorflow::TensorShape({2}), {block, block});
  if (block_tensor == nullptr) return;
  tensor* zeros = ConstInt32Tensor(*this, ctx, tensorflow::TensorShape({2, 2}), {0, 0, 0, 0});
  if (zeros == nullptr) return;
  auto& crv = CrvContext();
  // Both choices yield [C, H, W, N]: NHWC reads dimensions 3, 1, 2, 0 and NCHW reads 1, 2, 3, 0.
  const auto* first = crv.StoreParams(channels_last_ ? Permutation(3, 1, 2, 0)
                                                     : Permutation(1, 2, 3, 0));
  tensor* x = &crv.TensorAt(0);
  tensorflow::DataType type = input.dtype();
  const bool bytes = type == tensorflow::DT_UINT8;
  // One record serves the three casts of the byte path.
  const auto* cast = crv.StoreParams(ns_CastKernel::Params{CAST_ROUND_DEFAULT});
  if (bytes) {
    tensor* f = NewTfShapedTensor(*this, ctx, input.shape(), tensorflow::DT_FLOAT);
    if (f == nullptr ||
        !AddLayoutNode(ctx, graph, {x}, {f}, cast, sizeof(*cast), "cast_u8_to_f32")) {
      return;
    }
    // From here `x` and `type` describe the float copy, so the nodes that follow need no separate
    // byte version.
    x = f;
    type = tensorflow::DT_FLOAT;
  }
  tensor* t1 = NewTfShapedTensor(*this, ctx, tensorflow::TensorShape({c, h, w, n}), type);
  // The null test comes first and short-circuits, so no node is added with a missing tensor. The
  // later steps use the same pattern.
  if (t1 == nullptr ||
      !AddNamedNode(*this, ctx, graph, "transpose_fwd_", {x}, {t1}, first, sizeof(*first))) {
    return;
  }
  // The channels stand where the node expects the batch. For the DepthToSpace example, [12, 2, 2,
  // 1] becomes [3, 4, 4, 1]: the leading size shrinks by the block's area, 4, while height and
  // width double.
  tensor* t2 = NewTfShapedTensor(
      *this, ctx,
      tensorflow::TensorShape({out.dim_size(c_at), out.dim_size(h_at), out.dim_size(w_at), n}),
      type);
  // Batch and channels travel as the node's depth and batch: the block's area in the record
  // sizes them at every launch of a range recipe.
  const uint32_t* area = crv.StoreParams(static_cast<uint32_t>(block * block));
  if (t2 == nullptr ||
      !AddNamedNode(*this, ctx, graph, kDepthToSpace ? "batch_to_space_" : "space_to_batch_",
                    {t1, block_tensor, zeros}, {t2}, area, sizeof(*area))) {
    return;
  }
  // Undoes the first transpose. For NHWC the permutation is its own inverse; for NCHW dimension 3
  // (N) goes to the front and C, H, W follow in order.
  const auto* second = crv.StoreParams(channels_last_ ? Permutation(3, 1, 2, 0)
                                                      : Permutation(3, 0, 1, 2));
  // Without casts the second transpose is the last node and writes into the op's output directly.
  if (!bytes) {
    tensor* o = AllocateSingleOutput(*this, ctx, output_indices, out);
    if (o == nullptr ||
        !AddNamedNode(*this, ctx, graph, "transpose_fwd_", {t2}, {o}, second, sizeof(*second))) {
      return;
    }
    outputs.clear();
    outputs.push_back(*o);
    return;
  }
  // Bytes return in two steps, float to int32 and int32 to uint8. Values from 0 to 255 are exact
  // in float32 and the chain merely moves them, so the round trip changes none.
  tensor* t3 = NewTfShapedTensor(*this, ctx, out, tensorflow::DT_FLOAT);
  if (t3 == nullptr ||
      !AddNamedNode(*this, ctx, graph, "transpose_fwd_", {t2}, {t3}, second, sizeof(*second))) {
    return;
  }
  tensor* t4 = NewTfShapedTensor(*this, ctx, out, tensorflow::DT_INT32);
  if (t4 == nullptr ||
      !AddLayoutNode(ctx, graph, {t3}, {t4}, cast, sizeof(*cast), "cast_f32_to_i32")) {
    return;
  }
  tensor* o = AllocateSingleOutput(*this, ctx, output_indices, out);
  if (o == nullptr ||
      !AddLayoutNode(ctx, graph, {t4}, {o}, cast, sizeof(*cast), "cast_i32_to_u8")) {
    return;
  }
  outputs.clear();
  outputs.push_back(*o);
}

// The bodies are defined in this source file, so both directions are instantiated here: true is
// DepthToSpace, false is SpaceToDepth.
template class DepthAndSpaceBase<true>;
template class DepthAndSpaceBase<false>;

}  // namespace tensorflow_kvu
