/*
 * Builds "Split", "SplitV" and "Unpack", which all cut one tensor into parts along one dimension
 * with a single "split" node. Each kernel checks its arguments on the host, works out the part
 * shapes, creates the output tensors and passes them to AddSplitNode. Parts without elements are
 * allocated and represented by placeholders, and are not given to the node. The list of outputs
 * follows the TensorFlow output order, so a part's place among the node's outputs can differ from
 * its output index.
 */
#include "kavero_device/kernels/array/kvu_split_ops.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "Eigen/Core"
#include "corvane/node_params.h"
#include "kavero_device/helpers/graph_builder/graph_build_context.h"
#include "kavero_device/helpers/tensor_builder.h"
#include "kavero_device/kernels/kvu_construction_failure.h"
#include "kavero_device/kernels/kvu_device_kernel_util.h"
#include "kavero_device/kernels/kvu_kernel_family.h"
#include "kavero_device/runtime/op_context_helpers.h"
#include "tensorflow/core/framework/bfloat16.h"
#include "tensorflow/core/platform/errors.h"

namespace tensorflow_kvu {
namespace {

using tensorflow::errors::InvalidArgument;

// Output i of `shape`, allocated and given its runtime tensor; null when ctx failed.
corvane_helpers::tensor* CreatePart(KaveroKernel& kernel, tensorflow::OpKernelContext* ctx,
                                    const std::vector<int>& output_indices, int i,
                                    const tensorflow::TensorShape& shape) {
  // The allocation goes through the kernel base, and the runtime tensor is then made over the
  // allocated one. A failure in either step is recorded on ctx before null is returned, so callers
  // simply return.
  tensorflow::Tensor* allocated = nullptr;
  tensorflow::Status s = KaveroKernel::AllocateOutput(ctx, output_indices, i, shape, &allocated);
  if (!s.ok()) {
    KVU_FAIL_OP_REQUIRES_OK(ctx, s);
    return nullptr;
  }
  auto created =
      CreateTensorFromTf(kernel.CrvContext(), *allocated, i, IsRequestedOutput(output_indices, i));
  if (!created.ok()) {
    ctx->CtxFailure(GraphErrorStatus(created.error()));
    return nullptr;
  }
  return &created->get();
}

// Output i of `shape` that no node writes: allocated, a placeholder in the graph.
bool PlaceholderPart(KaveroKernel& kernel, tensorflow::OpKernelContext* ctx,
                     const std::vector<int>& output_indices, int i,
                     const tensorflow::TensorShape& shape, KvuTensorRefs& outputs) {
  tensorflow::Tensor* allocated = nullptr;
  tensorflow::Status s = KaveroKernel::AllocateOutput(ctx, output_indices, i, shape, &allocated);
  if (!s.ok()) {
    KVU_FAIL_OP_REQUIRES_OK(ctx, s);
    return false;
  }
  // The placeholder holds position i in `outputs`; without it, every later output would move down
  // by one.
  outputs.push_back(AddPlaceholder(kernel.CrvContext()));
  return true;
}

// One "split" of `value` along TensorFlow dimension d of a rank-r value into `parts`, sized as
// `sizing` (crvSplitParams) tells the runtime at every launch of a range recipe.
bool AddSplitNode(KaveroKernel& kernel, tensorflow::OpKernelContext* ctx,
                  corvane_helpers::graph& graph, corvane_helpers::tensor& value, int r, int d,
                  const std::vector<corvane_helpers::tensor*>& parts, int32_t sizing) {
  // The node counts dimensions from the innermost, TensorFlow from the outermost. For rank 4, d =
  // 3 becomes 0 and d = 0 becomes 3. Here r must be the rank of the value and d already
  // non-negative.
  const auto* record =
      kernel.CrvContext().StoreParams(crvSplitParams{static_cast<uint32_t>(r - 1 - d), sizing});
  std::vector<internalTensor*> handles;
  for (corvane_helpers::tensor* p : parts) handles.push_back(p->get_handle());
  // FailOnGraphError is true on failure, so the negation makes this function return true when the
  // node was added.
  return !FailOnGraphError(ctx, graph.add_node({value.get_handle()}, std::move(handles), record,
                                               sizeof(*record), "split", nullptr));
}

}  // namespace

// The dimension is input 0 and the value input 1, the reverse of "SplitV", which is why the node
// reads TensorAt(1). For example, a [4, 6] value with split_dim -1 and three outputs gives d = 1
// and parts of [4, 2].
template <typename T>
void SplitOp<T>::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx,
                                       corvane_helpers::graph& graph, KvuTensorRefs& outputs,
                                       const std::vector<int>& output_indices) {
  const tensorflow::Tensor& split_dim = ctx->input(0);
  const tensorflow::Tensor& value = ctx->input(1);
  OP_REQUIRES(ctx,
              value.dtype() == tensorflow::DT_FLOAT || value.dtype() == tensorflow::DT_BFLOAT16,
              InvalidArgument("Input tensor must be either float or bfloat16. Received: ",
                              static_cast<int>(value.dtype())));
  OP_REQUIRES(ctx, split_dim.NumElements() == 1,
              InvalidArgument("split_dim_tensor must have exactly one element."));
  const int k = ctx->num_outputs();
  // Has to come before the modulo and the division by k below.
  OP_REQUIRES(ctx, k > 0, InvalidArgument("Number of ways to split should be > 0, but got ", k));
  const int r = value.dims();
  const int32_t given = split_dim.flat<int32_t>()(0);
  // A negative dimension counts from the end. The range check that follows must come before any
  // use of dim_size(d); for a scalar value, r is 0 and no dimension passes.
  const int d = given < 0 ? given + r : given;
  OP_REQUIRES(ctx, 0 <= d && d < r,
              InvalidArgument("-input rank(-", r, ") <= split_dim < input rank (", r,
                              "), but got ", given));
  OP_REQUIRES(ctx, value.dim_size(d) % k == 0,
              InvalidArgument("Number of ways to split should evenly divide the split "
                              "dimension, but got split_dim ",
                              d, " (size = ", value.dim_size(d), ") and num_split ", k));
  tensorflow::TensorShape part = value.shape();
  part.set_dim(d, value.dim_size(d) / k);
  outputs.clear();
  // All parts have the same shape, so either all of them are empty or none is.
  if (part.num_elements() == 0) {
    for (int i = 0; i < k; ++i) {
      if (!PlaceholderPart(*this, ctx, output_indices, i, part, outputs)) return;
    }
    return;
  }
  std::vector<corvane_helpers::tensor*> parts;
  for (int i = 0; i < k; ++i) {
    corvane_helpers::tensor* p = CreatePart(*this, ctx, output_indices, i, part);
    if (p == nullptr) return;
    parts.push_back(p);
  }
  // Equal parts are a rule the runtime can apply again when the split dimension changes between
  // launches.
  if (!AddSplitNode(*this, ctx, graph, CrvContext().TensorAt(1), r, d, parts,
                    crvSplitEqualParts)) {
    return;
  }
  // Done after the node was added, so a failed build leaves `outputs` empty.
  for (corvane_helpers::tensor* p : parts) outputs.push_back(*p);
}

// The sizes come from size_splits, where a single -1 stands for whatever the others leave. With a
// dimension of 10, {3, -1, 2} becomes {3, 5, 2}.
template <typename Tlen>
void SplitVOp<Tlen>::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx,
                                           corvane_helpers::graph& graph, KvuTensorRefs& outputs,
                                           const std::vector<int>& output_indices) {
  const tensorflow::Tensor& value = ctx->input(0);
  const tensorflow::Tensor& size_splits = ctx->input(1);
  const tensorflow::Tensor& split_dim = ctx->input(2);
  const int k = ctx->num_outputs();
  const int r = value.dims();
  OP_REQUIRES(ctx, split_dim.NumElements() == 1,
              InvalidArgument("split_dim_tensor must have exactly one element."));
  const int32_t given = split_dim.flat<int32_t>()(0);
  const int d = given < 0 ? given + r : given;
  // The copy of the sizes below reads k values, which is valid only because this check ties the
  // length of size_splits to the number of outputs.
  OP_REQUIRES(ctx, size_splits.dims() == 1 && size_splits.NumElements() == k,
              InvalidArgument("size of the split_tensor must be 1-D and have the same elements "
                              "as outputs got ",
                              size_splits.dims(), " -D and ", size_splits.NumElements(),
                              " elements"));
  OP_REQUIRES(ctx, k > 0, InvalidArgument("Number of ways to split should be > 0, but got ", k));
  OP_REQUIRES(ctx, 0 <= d && d < r,
              InvalidArgument("-input rank(-", r, ") <= split_dim < input rank (", r,
                              "), but got ", given));
  const auto flat = size_splits.flat<Tlen>();
  std::vector<Tlen> sizes(flat.data(), flat.data() + k);
  Tlen sum = 0;
  int inferred = -1;
  // The -1 is left out of the sum and its position kept. A second one is refused, since the
  // remainder could not be divided between them.
  for (int j = 0; j < k; ++j) {
    if (sizes[j] == -1) {
      OP_REQUIRES(ctx, inferred == -1, InvalidArgument("There can only be one -1 in the input."));
      inferred = j;
    } else {
      sum += sizes[j];
    }
  }
  const Tlen s = value.dim_size(d);
  // With a -1 the others may add up to less than the dimension, or exactly to it; without one they
  // must match it.
  OP_REQUIRES(ctx, sum <= s && (inferred != -1 || sum == s),
              InvalidArgument("Determined shape must either match input shape along split_dim "
                              "exactly if fully specified, or be less than the size of the "
                              "input along split_dim if not fully specified.  Got: ",
                              sum));
  // An inferred size of 0 is an empty part, as TensorFlow gives it.
  if (inferred != -1) sizes[inferred] = s - sum;
  // The sum alone does not catch other negative sizes: {-2, 6} adds up to a dimension of 4 and is
  // refused only here.
  for (int j = 0; j < k; ++j) {
    OP_REQUIRES(ctx, sizes[j] >= 0,
                InvalidArgument("Split size at index ", j, " must be >= 0. Got: ", sizes[j]));
  }
  outputs.clear();
  std::vector<corvane_helpers::tensor*> parts;
  int32_t rest = crvSplitAsCompiled;  // the node output of the inferred size
  for (int j = 0; j < k; ++j) {
    tensorflow::TensorShape part = value.shape();
    part.set_dim(d, sizes[j]);
    // Parts can differ in size, so this is decided for each part, unlike in "Split". `continue`
    // keeps the empty part out of `parts` while its placeholder takes its place in `outputs`.
    if (part.num_elements() == 0) {
      if (!PlaceholderPart(*this, ctx, output_indices, j, part, outputs)) return;
      continue;
    }
    // Counts the parts given to the node so far, not TensorFlow outputs. For {3, 0, -1, 2}, the
    // inferred part is output 2, but the node's output 1, because the empty part was skipped. If
    // the inferred part is itself empty, `rest` keeps crvSplitAsCompiled.
    if (j == inferred) rest = static_cast<int32_t>(parts.size());
    corvane_helpers::tensor* p = CreatePart(*this, ctx, output_indices, j, part);
    if (p == nullptr) return;
    parts.push_back(p);
    // Appended inside the loop, so that tensors and placeholders end up mixed in output order.
    outputs.push_back(*p);
  }
  // An empty value has no parts with elements: nothing to split.
  if (parts.empty()) return;
  AddSplitNode(*this, ctx, graph, CrvContext().TensorAt(0), r, d, parts, rest);
}

// These are the instances the registrations use; the method bodies are not visible outside this
// source file.
template class SplitOp<float>;
template class SplitOp<Eigen::bfloat16>;
template class SplitVOp<int>;
template class SplitVOp<long>;  // NOLINT: the registered instance

// ---- Unpack ------------------------------------------------------------------------------------

UnpackOp::UnpackOp(tensorflow::OpKernelConstruction* c) : KaveroKernel(c) {
  // Both attributes go through one loop, which needs axis_ and num_ to have the same type, as the
  // list elements must be of one type. The first attribute that fails ends construction.
  for (auto attr : {std::make_pair("axis", &axis_), std::make_pair("num", &num_)}) {
    tensorflow::Status s = c->GetAttr(attr.first, attr.second);
    if (!s.ok()) {
      KVU_FAIL_CONSTRUCTION(c, s);
      return;
    }
  }
}

void UnpackOp::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx,
                                     corvane_helpers::graph& graph, KvuTensorRefs& outputs,
                                     const std::vector<int>& output_indices) {
  const tensorflow::Tensor& input = ctx->input(0);
  const int r = input.dims();
  const int num = ctx->num_outputs();
  const int axis = axis_ < 0 ? axis_ + r : axis_;
  OP_REQUIRES(ctx, 0 <= axis && axis < r,
              InvalidArgument("axis = ", axis_, " not in [", -r, ", ", r, ")"));
  // The number of outputs is fixed by the node, so the input must have exactly that size along the
  // axis.
  OP_REQUIRES(ctx, input.dim_size(axis) == num,
              InvalidArgument("Input shape axis ", axis, " must equal ", num, ", got shape ",
                              input.shape().DebugString()));
  tensorflow::TensorShape shape = input.shape();
  // The output shape drops the axis: [2, 3, 4] unpacked along axis 1 gives three outputs of [2,
  // 4].
  shape.RemoveDim(axis);
  auto& crv = CrvContext();
  outputs.clear();
  if (num == 0) {
    outputs.push_back(AddPlaceholder(crv));
    return;
  }
  // The axis has `num` entries and num is not 0 here, so another dimension is 0 and every output
  // is empty.
  if (input.NumElements() == 0) {
    for (int i = 0; i < num; ++i) {
      if (!PlaceholderPart(*this, ctx, output_indices, i, shape, outputs)) return;
    }
    return;
  }
  // A split keeps the rank, so it cannot write the outputs directly. Each piece keeps the axis
  // with size 1, [2, 1, 4] in the example, and a reshape links it to the output of [2, 4].
  tensorflow::TensorShape piece = input.shape();
  piece.set_dim(axis, 1);
  std::vector<corvane_helpers::tensor*> pieces;
  for (int i = 0; i < num; ++i) {
    corvane_helpers::tensor* out = CreatePart(*this, ctx, output_indices, i, shape);
    if (out == nullptr) return;
    // `outputs` gets the TensorFlow output, while `pieces` gets the tensor on the split's side of
    // the reshape.
    outputs.push_back(*out);
    corvane_helpers::tensor* p = nullptr;
    corvane_helpers::corvane_error e =
        corvane_helpers::graph_builder::reshape_output(crv, p, *out, piece);
    if (FailOnGraphError(ctx, e)) return;
    pieces.push_back(p);
  }
  // r and axis describe the input, whose rank the pieces share. Each piece has size 1 along the
  // axis, so no part size has to be worked out again at launch.
  AddSplitNode(*this, ctx, graph, crv.TensorAt(0), r, axis, pieces, crvSplitAsCompiled);
}

}  // namespace tensorflow_kvu
