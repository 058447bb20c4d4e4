/*
 * Gives an unchanged sequence of elements a new shape, for four ops that differ mainly in how that
 * shape is found. Each settles and checks its output shape on the host, from the input's shape and
 * an attribute or a host tensor, takes a separate way out for empty tensors, and then has
 * BuildSingleOutput allocate the output and add one node. Reshape and Squeeze add a reshape node,
 * ExpandDims mostly an expand_dims node and EnsureShape an identity. Shape errors travel through
 * the context, so its status must be read before the shape is used.
 */
#include "kavero_device/kernels/array/kvu_reshape_op.h"

#include <string>

#include "kavero_device/helpers/graph_builder/graph_build_context.h"
#include "kavero_device/helpers/tensor_builder.h"
#include "kavero_device/kernels/kvu_device_kernel_util.h"
#include "kavero_device/kernels/kvu_kernel_family.h"
#include "tensorflow/core/platform/errors.h"
#include "tensorflow/core/platform/logging.h"
#include "tensorflow/core/util/overflow.h"

namespace tensorflow_kvu {
namespace {

constexpr int64_t kMaxSizes = 254;  // TensorFlow's maximum rank

// Allocates output 0 of `shape`, creates its runtime tensor and adds the node that copies
// input 0's runtime tensor into it; `add` adds that node. Appends the output on success.
template <typename AddNode>
void BuildSingleOutput(KaveroKernel* kernel, tensorflow::OpKernelContext* ctx,
                       const tensorflow::TensorShape& shape, KvuTensorRefs& outputs,
                       const std::vector<int>& output_indices, AddNode add) {
  auto& crv = kernel->CrvContext();
  corvane_helpers::tensor& in = crv.TensorAt(0);
  corvane_helpers::tensor* created = AllocateSingleOutput(*kernel, ctx, output_indices, shape);
  if (created == nullptr) return;
  corvane_helpers::tensor& result = *created;
  if (FailOnGraphError(ctx, add(in, result))) return;
  // Appended only once the node is in the graph, so a failed build leaves no entry in outputs.
  outputs.push_back(result);
}

}  // namespace

// ---- Reshape --------------------------------------------------------------------------------

void ReshapeOp::CalculateOutputShape(tensorflow::OpKernelContext* ctx,
                                     tensorflow::TensorShape& shape) {
  const tensorflow::Tensor& input = ctx->input(0);
  const tensorflow::Tensor& sizes = ctx->input(1);
  // A scalar passes too and counts as one size; an empty vector asks for a scalar output.
  OP_REQUIRES(ctx, sizes.dims() <= 1,
              tensorflow::errors::InvalidArgument("sizes input must be 1-D, not ",
                                                  sizes.shape().DebugString()));
  const int64_t n = sizes.NumElements();
  OP_REQUIRES(ctx, n < kMaxSizes,
              tensorflow::errors::InvalidArgument("too many dimensions: must be < ", kMaxSizes,
                                                  ", but received ", n));
  // Product of the positive sizes only: zeros and the -1 stay out, so [0,-1] leaves it at 1.
  int64_t product = 1;
  int64_t unknown = -1;
  bool sizes_has_zero = false;
  for (int64_t d = 0; d < n; ++d) {
    const int64_t size = sizes.dtype() == tensorflow::DT_INT32
                             ? static_cast<int64_t>(sizes.flat<int32_t>()(d))
                             : static_cast<int64_t>(sizes.flat<int64_t>()(d));
    if (size == -1) {
      if (unknown != -1) {
        KVU_FAIL_OP_REQUIRES_OK(
            ctx, tensorflow::errors::InvalidArgument("Only one input size may be -1, not both ",
                                                     unknown, " and ", d));
        return;
      }
      unknown = d;
      // A size of 1 holds the place of the unknown dimension without changing the element count,
      // until set_dim puts in the real value.
      shape.AddDim(1);
    } else if (size < 0) {
      KVU_FAIL_OP_REQUIRES_OK(ctx, tensorflow::errors::InvalidArgument(
                                       "Size ", d, " must be non-negative, not ", size));
      return;
    } else if (size == 0) {
      sizes_has_zero = true;
      shape.AddDim(0);
    } else {
      // AddDim returns no status, so a count that does not fit in 64 bits must be refused before
      // the dimension is added.
      if (tensorflow::MultiplyWithoutOverflow(shape.num_elements(), size) < 0) {
        KVU_FAIL_OP_REQUIRES_OK(ctx,
                                tensorflow::errors::InvalidArgument("Shape has too many elements"));
        return;
      }
      shape.AddDim(size);
      product *= size;
    }
  }
  // The unknown size is the input's count divided by the known sizes: 24 elements with [4,-1] give
  // 6, while [5,-1] is refused, as 5 * 4 is 20.
  if (unknown != -1) {
    int64_t count = 1;
    bool input_has_zero = false;
    for (int i = 0; i < input.dims(); ++i) {
      // When both shapes hold a zero, the input's zeros are left out so that its other sizes still
      // fix the unknown one: input [0,3] with [0,-1] counts 3 and gives [0,3]. Without a zero in
      // the sizes the count becomes 0, and [-1,3] gives [0,3] as well.
      if (sizes_has_zero && input.dim_size(i) == 0) {
        input_has_zero = true;
        continue;
      }
      count *= input.dim_size(i);
    }
    const int64_t missing = count / product;
    // With zeros on both sides a remainder is accepted, as no element is lost: input [0,3] with
    // [0,2,-1] becomes [0,2,1].
    OP_REQUIRES(ctx, input_has_zero || product * missing == count,
                tensorflow::errors::InvalidArgument(
                    "Input to reshape is a tensor with ", count,
                    " values, but the requested shape requires a multiple of ", product));
    shape.set_dim(unknown, missing);
  }
  // Equal element counts only: a one-element input reshaped to an empty shape would lose its
  // element while reporting success.
  OP_REQUIRES(ctx, shape.num_elements() == input.NumElements(),
              tensorflow::errors::InvalidArgument(
                  "Input to reshape is a tensor with ", input.NumElements(),
                  " values, but the requested shape has ", shape.num_elements()));
}

void ReshapeOp::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph&,
                                      KvuTensorRefs& outputs,
                                      const std::vector<int>& output_indices) {
  auto& crv = CrvContext();
  tensorflow::TensorShape shape;
  CalculateOutputShape(ctx, shape);
  // CalculateOutputShape returns nothing; a failure shows only in the context, and the shape may
  // then be half built.
  if (!ctx->status().ok()) return;
  // Past the count check, an empty shape means an empty input, so no data has to be copied.
  if (shape.num_elements() == 0) {
    SetPlaceholderOutput(*this, ctx, outputs, output_indices, shape);
    return;
  }
  BuildSingleOutput(this, ctx, shape, outputs, output_indices,
                    [&](corvane_helpers::tensor& in, corvane_helpers::tensor& out) {
                      return corvane_helpers::graph_builder::add_reshape_node(crv, in, out);
                    });
}

// ---- Squeeze --------------------------------------------------------------------------------

SqueezeOp::SqueezeOp(tensorflow::OpKernelConstruction* construction) : KaveroKernel(construction) {
  std::vector<int32_t> dims;
  OP_REQUIRES_OK(construction, construction->GetAttr("squeeze_dims", &dims));
  if (VLOG_IS_ON(4)) {
    VLOG(4) << "squeeze_dims:";
    for (int32_t d : dims) VLOG(4) << d;
  }
  // Axes stay as given, negative ones included, because they can be resolved only when the rank is
  // known; equal ones fall together in the set.
  squeeze_dims_.insert(dims.begin(), dims.end());
}

// Drops the listed axes, or every dimension of size 1 if none are listed: [1,3,1,5] becomes
// [3,1,5] for axis 0 and [3,5] for an empty list.
void SqueezeOp::CalculateOutputShape(tensorflow::OpKernelContext* ctx,
                                     tensorflow::TensorShape& shape) {
  const tensorflow::Tensor& input = ctx->input(0);
  OP_REQUIRES(ctx, ctx->input_is_ref(0) || input.dtype() != tensorflow::DT_VARIANT,
              tensorflow::errors::InvalidArgument("Squeeze on Variant not supported"));
  const int rank = input.dims();
  std::unordered_set<int32_t> wrapped;
  for (int32_t axis : squeeze_dims_) {
    OP_REQUIRES(ctx, axis >= -rank && axis < rank,
                tensorflow::errors::InvalidArgument("Tried to squeeze dim index ", axis,
                                                    " for tensor with ", rank, " dimensions."));
    // Resolved to 0..rank-1, so 2 and -1 at rank 3 name the same dimension and count once.
    wrapped.insert(axis < 0 ? axis + rank : axis);
  }
  for (int i = 0; i < rank; ++i) {
    const int64_t size = input.dim_size(i);
    if (!wrapped.empty()) {
      if (wrapped.count(i) != 0) {
        // Removing a larger dimension would change the number of elements.
        OP_REQUIRES(ctx, size == 1,
                    tensorflow::errors::InvalidArgument(
                        "Can not squeeze dim[", i, "], expected a dimension of 1, got ", size));
        continue;
      }
    } else if (size == 1) {
      continue;
    }
    shape.AddDim(size);
  }
}

void SqueezeOp::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph&,
                                      KvuTensorRefs& outputs,
                                      const std::vector<int>& output_indices) {
  auto& crv = CrvContext();
  tensorflow::TensorShape shape;
  CalculateOutputShape(ctx, shape);
  if (!ctx->status().ok()) return;
  // Only dimensions of size 1 were dropped, so this shape is empty exactly when the input is.
  if (EndWithEmptyOutput(*this, ctx, outputs, shape, {0})) return;
  OP_REQUIRES(ctx, crv.TensorCount() == 1 || crv.TensorCount() == 2,
              tensorflow::errors::Internal("Tensor count mismatch"));
  BuildSingleOutput(this, ctx, shape, outputs, output_indices,
                    [&](corvane_helpers::tensor& in, corvane_helpers::tensor& out) {
                      return corvane_helpers::graph_builder::add_reshape_node(crv, in, out);
                    });
}

// ---- ExpandDims -----------------------------------------------------------------------------

void ExpandDimsOp::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx,
                                         corvane_helpers::graph& graph, KvuTensorRefs& outputs,
                                         const std::vector<int>& output_indices) {
  OP_REQUIRES(ctx, ctx->num_inputs() == 2,
              tensorflow::errors::Internal("Tensor count mismatch. Expected two inputs."));
  const tensorflow::Tensor& dim = ctx->input(1);
  // Bad arguments are refused in the words and class of TensorFlow's kernel.
  OP_REQUIRES(ctx, dim.NumElements() == 1,
              tensorflow::errors::InvalidArgument("'dim' must be a tensor with a single value"));
  const int64_t given = dim.dtype() == tensorflow::DT_INT32
                            ? static_cast<int64_t>(dim.flat<int32_t>()(0))
                            : static_cast<int64_t>(dim.flat<int64_t>()(0));
  tensorflow::TensorShape shape = ctx->input(0).shape();
  const int rank = shape.dims();
  // Negative values count from one past the last dimension, since the result has rank + 1 of them:
  // at rank 2, -1 becomes 2 and appends, -3 becomes 0 and prepends.
  const int64_t axis = given < 0 ? given + rank + 1 : given;
  OP_REQUIRES(ctx, axis >= 0 && axis <= rank,
              tensorflow::errors::InvalidArgument("Tried to expand dim index ", given,
                                                  " for tensor with ", rank, " dimensions."));
  shape.InsertDim(static_cast<int>(axis), 1);
  auto& crv = CrvContext();
  if (EndWithEmptyOutput(*this, ctx, outputs, shape, {0})) return;
  BuildSingleOutput(
      this, ctx, shape, outputs, output_indices,
      [&](corvane_helpers::tensor& in,
          corvane_helpers::tensor& out) -> absl::optional<corvane_helpers::corvane_error> {
        // A scalar has no dimension to place the new one beside, so going to [1] is a plain copy.
        if (rank == 0) {
          return graph.add_node({in.get_handle()}, {out.get_handle()}, nullptr, 0,
                                std::string("identity"), nullptr);
        }
        // The new dimension's position counted innermost first.
        const uint32_t* at = crv.StoreParams(static_cast<uint32_t>(rank - axis));
        return graph.add_node({in.get_handle()}, {out.get_handle()}, at, sizeof(*at),
                              std::string("expand_dims"), nullptr);
      });
}

// ---- EnsureShape ----------------------------------------------------------------------------

EnsureShapeOp::EnsureShapeOp(tensorflow::OpKernelConstruction* construction)
    : KaveroKernel(construction) {
  tensorflow::Status s = construction->GetAttr("shape", &expected_shape_);
  if (!s.ok()) {
    construction->CtxFailure(tensorflow::Status(
        s.code(), s.error_message() +
                      " from OP_REQUIRES failed at kvu_reshape_op.cc:" + std::to_string(__LINE__)));
  }
}

// Checks the shape and hands the data on unchanged. Sizes that the expected shape leaves open
// match anything: [?,3] accepts [5,3] and refuses [5,4].
void EnsureShapeOp::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx,
                                          corvane_helpers::graph& graph, KvuTensorRefs& outputs,
                                          const std::vector<int>& output_indices) {
  const tensorflow::Tensor& input = ctx->input(0);
  // The shape is checked before the empty road too: an empty tensor of the wrong shape is a
  // failed check like any other.
  OP_REQUIRES(ctx, expected_shape_.IsCompatibleWith(input.shape()),
              tensorflow::errors::InvalidArgument(
                  "Shape of tensor ", def().input_size() > 0 ? def().input(0) : std::string(), " ",
                  input.shape().DebugString(), " is not compatible with expected shape ",
                  expected_shape_.DebugString(), "."));
  std::vector<int> all(ctx->num_inputs());
  for (int i = 0; i < ctx->num_inputs(); ++i) all[i] = i;
  if (EndWithEmptyOutput(*this, ctx, outputs, input.shape(), all)) return;
  OP_REQUIRES(ctx, ctx->num_inputs() == 1,
              tensorflow::errors::Internal("Tensor count mismatch. Expected one input."));
  // The output takes the input's own shape, because the expected one may hold unknown sizes.
  BuildSingleOutput(this, ctx, input.shape(), outputs, output_indices,
                    [&](corvane_helpers::tensor& in, corvane_helpers::tensor& out) {
                      return graph.add_node({in.get_handle()}, {out.get_handle()}, nullptr, 0,
                                            std::string("identity"), nullptr);
                    });
}

}  // namespace tensorflow_kvu
