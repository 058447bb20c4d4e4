/*
 * Validates shapes and axes on the host and then describes the join to the graph. The two concat
 * classes differ in where the axis and the values sit among the inputs; after reading the axis
 * they share one helper, which checks, sizes the output and adds a single node. Pack does its own
 * checks and gives the inputs a new dimension of size 1 first, so that stacking becomes
 * concatenation. The offset op adds no node: it writes its results from the CPU, whether it runs
 * directly or as part of a graph. Errors are recorded in `ctx`, and a helper that fails returns
 * before adding its node.
 */
#include "kavero_device/kernels/array/kvu_concat_ops.h"

#include <cstdint>
#include <string>

#include "kavero_device/helpers/graph_builder/graph_build_context.h"
#include "kavero_device/kernels/kvu_construction_failure.h"
#include "kavero_device/kernels/kvu_device_kernel_util.h"
#include "kavero_device/kernels/kvu_kernel_family.h"
#include "kavero_device/runtime/op_context_helpers.h"
#include "tensorflow/core/platform/errors.h"

namespace tensorflow_kvu {
namespace {

using tensorflow::errors::InvalidArgument;

// TensorFlow's checks of a concatenation of `values` (op inputs first .. first + n - 1) along
// `axis`; the normalised axis in `*dim`. Every input is compared with the first, empty ones
// included: the node copies blocks whose sizes come from these shapes. Scalars, all of them,
// concatenate along axis 0 into a vector, as in TensorFlow's kernel (a relaxed comparison of
// inputs that do not broadcast gives one).
tensorflow::Status CheckConcat(tensorflow::OpKernelContext* ctx, int first, int n, int64_t axis,
                               int* dim) {
  // Needs `n` of at least 1, since input `first` is read before any loop runs.
  const tensorflow::TensorShape& s0 = ctx->input(first).shape();
  const int rank = s0.dims();
  for (int i = 1; i < n; ++i) {
    const tensorflow::TensorShape& si = ctx->input(first + i).shape();
    if (si.dims() != rank) {
      return InvalidArgument("ConcatOp : Ranks of all input tensors should match: shape[0] = ",
                             s0.DebugString(), " vs. shape[", i, "] = ", si.DebugString());
    }
  }
  // A negative axis counts from the end: with rank 4, -1 becomes 3. The caller's `axis` stays
  // untouched for the error text.
  const int64_t a = axis < 0 ? axis + rank : axis;
  // Must come before the range test: for rank 0 the range [0, 0) is empty, so the test would
  // refuse axis 0 too. Scalars with axis -1 still fall through and are refused.
  if (rank == 0 && axis == 0) {
    *dim = 0;
    return tensorflow::Status::OK();
  }
  if (a < 0 || a >= rank) {
    return InvalidArgument("ConcatOp : Expected concatenating dimensions in the range [", -rank,
                           ", ", rank, "), but got ", axis);
  }
  // The ranks are known to be equal by now, so `dim_size(d)` is valid for every input.
  for (int i = 1; i < n; ++i) {
    const tensorflow::TensorShape& si = ctx->input(first + i).shape();
    for (int d = 0; d < rank; ++d) {
      // Sizes may differ along the concatenation axis alone. [2, 3] and [2, 5] pass with axis 1;
      // with axis 0 they fail at d = 1.
      if (d != a && si.dim_size(d) != s0.dim_size(d)) {
        return InvalidArgument("ConcatOp : Dimension ", d,
                               " in both shapes must be equal: shape[0] = ", s0.DebugString(),
                               " vs. shape[", i, "] = ", si.DebugString());
      }
    }
  }
  *dim = static_cast<int>(a);
  return tensorflow::Status::OK();
}

// The axis tensor's value: a scalar or a vector of one element, as TensorFlow's kernel takes
// it (`name` is the input's name in its message).
tensorflow::Status ReadAxis(const tensorflow::Tensor& t, const char* name, int64_t* axis) {
  const tensorflow::TensorShape& shape = t.shape();
  // Accepts shapes [] and [1]. Both hold exactly one element, which the read of `v[0]` below
  // relies on; a shape such as [0] or [2] is refused here.
  if (!tensorflow::TensorShapeUtils::IsScalar(shape) &&
      !(tensorflow::TensorShapeUtils::IsVector(shape) && shape.dim_size(0) == 1)) {
    return InvalidArgument(name, " tensor should be a scalar integer, but got shape ",
                           shape.DebugString());
  }
  std::vector<int64_t> v;
  TF_RETURN_IF_ERROR(HostIndexValues(t, "axis", &v));
  *axis = v[0];
  return tensorflow::Status::OK();
}

// The shared body: output shape, empty inputs dropped, one "concat" (or "identity").
void AddConcatNodes(KaveroKernel& kernel, tensorflow::OpKernelContext* ctx,
                    corvane_helpers::graph& graph, KvuTensorRefs& outputs,
                    const std::vector<int>& output_indices, int first, int n, int64_t axis) {
  int a = 0;
  // On failure the macro returns from this helper. The callers do nothing after calling it, so no
  // node follows a failed check.
  OP_REQUIRES_OK(ctx, CheckConcat(ctx, first, n, axis, &a));
  auto& crv = kernel.CrvContext();
  // Scalars are vectors of one element here.
  const bool scalars = ctx->input(first).dims() == 0;
  // Scalars have no dimension to sum along, so the output starts as [1] and ends as [n]: three
  // scalars give [3].
  tensorflow::TensorShape shape = scalars ? tensorflow::TensorShape({1}) : ctx->input(first).shape();
  int64_t total = 0;
  std::vector<corvane_helpers::tensor*> collected;
  for (int i = first; i < first + n; ++i) {
    // `i` is an op input number, starting at `first`, not a position within the list being joined.
    // Empty inputs are counted as well; one that is empty along another dimension must still add
    // its size here for the output shape to be right.
    total += scalars ? 1 : ctx->input(i).dim_size(a);
    corvane_helpers::tensor& t = crv.TensorAt(i);
    // An input without elements has nothing to copy, so it is kept out of the node. Joining [2, 0]
    // and [2, 3] along axis 1 leaves one collected tensor, and the node becomes "identity".
    if (!t.is_placeholder() && ctx->input(i).NumElements() > 0) collected.push_back(&t);
  }
  // Replaces the first input's size along the axis by the sum; the other sizes were proved equal
  // in CheckConcat.
  shape.set_dim(a, total);
  SingleOutput out;
  if (!BeginSingleOutput(kernel, ctx, outputs, output_indices, shape, {first}, &out)) return;
  std::vector<internalTensor*> handles;
  for (corvane_helpers::tensor* t : collected) handles.push_back(t->get_handle());
  if (collected.size() > 1) {
    // The node counts dimensions from the innermost, so the axis is mirrored: with rank 4, axis 3
    // becomes 0 and axis 1 becomes 2. For scalars `shape` has rank 1 and the result is 0.
    const auto* record = crv.StoreParams(static_cast<uint32_t>(shape.dims() - 1 - a));
    if (FailOnGraphError(ctx, graph.add_node(std::move(handles), {out.target->get_handle()},
                                             record, sizeof(*record), "concat", nullptr))) {
      return;
    }
  } else if (FailOnGraphError(ctx, graph.add_node(std::move(handles),
                                                  {out.target->get_handle()}, nullptr, 0,
                                                  "identity", nullptr))) {
    return;
  }
  // Reached only after a node has been added without error.
  FinishSingleOutput(out, outputs);
}

}  // namespace

template <typename Tidx>
ConcatV2Op<Tidx>::ConcatV2Op(tensorflow::OpKernelConstruction* c) : KaveroKernel(c) {
  // The range is half-open: the number of values is stop minus start. It is looked up once here,
  // and graph building relies on it.
  tensorflow::Status s = InputRange("values", &values_start_, &values_stop_);
  if (!s.ok()) KVU_FAIL_CONSTRUCTION(c, s);
}

template <typename Tidx>
void ConcatV2Op<Tidx>::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx,
                                             corvane_helpers::graph& graph,
                                             KvuTensorRefs& outputs,
                                             const std::vector<int>& output_indices) {
  int64_t axis = 0;
  // The axis is the last input, after the values. ReadAxis widens it to 64 bits, so both instances
  // share the same code from here on.
  OP_REQUIRES_OK(ctx, ReadAxis(ctx->input(ctx->num_inputs() - 1), "axis", &axis));
  AddConcatNodes(*this, ctx, graph, outputs, output_indices, values_start_,
                 values_stop_ - values_start_, axis);
}

template <typename Tidx>
void ConcatOp<Tidx>::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx,
                                           corvane_helpers::graph& graph, KvuTensorRefs& outputs,
                                           const std::vector<int>& output_indices) {
  int64_t axis = 0;
  // The axis comes first here, so the values begin at input 1 and number one less than the inputs.
  OP_REQUIRES_OK(ctx, ReadAxis(ctx->input(0), "concat_dim", &axis));
  AddConcatNodes(*this, ctx, graph, outputs, output_indices, 1, ctx->num_inputs() - 1, axis);
}

// The member bodies live in this source file, so the instances used elsewhere must be created
// here. A new axis type needs its own line.
template class ConcatV2Op<int>;
template class ConcatV2Op<long>;  // NOLINT: the registered instance
template class ConcatOp<int>;

// ---- ConcatOffset ------------------------------------------------------------------------------

void ConcatOffsetOp::ComputeOffsets(tensorflow::OpKernelContext* ctx) {
  // Output i is zero except at the axis, where it holds the sum of the earlier inputs' sizes. With
  // axis 1 and input shapes [2, 3, 4] and [2, 5, 4], the outputs are [0, 0, 0] and [0, 3, 0].
  const tensorflow::Tensor& concat_dim = ctx->input(0);
  OP_REQUIRES(ctx, concat_dim.dims() == 0,
              InvalidArgument("Concat dim tensor should be a scalar integer, but got shape ",
                              concat_dim.shape().DebugString()));
  const int n = ctx->num_inputs() - 1;
  for (int i = 1; i <= n; ++i) {
    OP_REQUIRES(ctx, ctx->input(i).dims() == 1,
                InvalidArgument("input ", i, " should be a vector, but got shape ",
                                ctx->input(i).shape().DebugString()));
  }
  const tensorflow::Tensor& first = ctx->input(1);
  const int64_t dims = first.NumElements();
  const int32_t cdim = concat_dim.scalar<int32_t>()();
  // The inputs are shapes written as vectors, so their length is the rank of the tensors they
  // describe, and a negative axis wraps by that length.
  const int64_t axis = cdim < 0 ? cdim + dims : cdim;
  OP_REQUIRES(ctx, 0 <= axis && axis < dims,
              InvalidArgument("Concat dim is out of range: ", cdim, " vs. ", dims));
  const auto in0 = first.vec<int32_t>();
  int32_t offset = 0;
  for (int i = 0; i < n; ++i) {
    const tensorflow::Tensor& in = ctx->input(1 + i);
    // Checked before the element loop, which indexes this vector up to `dims`.
    OP_REQUIRES(ctx, in.NumElements() == dims,
                InvalidArgument("input ", i, " should contain ", dims, " elements, but got ",
                                in.NumElements()));
    tensorflow::Tensor* out = nullptr;
    // The loop below writes the output directly from the CPU, so it must be in host memory.
    tensorflow::AllocatorAttributes on_host;
    on_host.set_on_host(true);
    tensorflow::Status s = ctx->allocate_output(i, {dims}, &out, on_host);
    if (!s.ok()) {
      KVU_FAIL_OP_REQUIRES_OK(ctx, s);
      return;
    }
    const auto inp = in.vec<int32_t>();
    auto o = out->vec<int32_t>();
    for (int64_t j = 0; j < dims; ++j) {
      if (j == axis) {
        // The offset is stored before this input's size is added, so the first output gets 0.
        o(j) = offset;
        offset += inp(j);
      } else {
        OP_REQUIRES(ctx, inp(j) == in0(j),
                    InvalidArgument("All dimensions except ", axis, " must match. Input ", i,
                                    " has shape [", in.SummarizeValue(10),
                                    "] and doesn't match input 0 with shape [",
                                    first.SummarizeValue(10), "]."));
        o(j) = 0;
      }
    }
  }
}

void ConcatOffsetOp::ComputeImpl(tensorflow::OpKernelContext* ctx) {
  VLOG(4) << "Performing ConcatOffset on KVU: " << name();
  ComputeOffsets(ctx);
}

void ConcatOffsetOp::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx,
                                           corvane_helpers::graph&, KvuTensorRefs& outputs,
                                           const std::vector<int>&) {
  ComputeOffsets(ctx);
  // A failed check inside ComputeOffsets returns from that method alone. Testing the status here
  // keeps placeholders from being added after an error.
  if (!ctx->status().ok()) return;
  for (int i = 0; i < ctx->num_outputs(); ++i) outputs.push_back(AddPlaceholder(CrvContext()));
}

// ---- Pack ------------------------------------------------------------------------------------

PackOp::PackOp(tensorflow::OpKernelConstruction* c) : KaveroKernel(c) {
  for (auto attr : {std::make_pair("axis", &axis_), std::make_pair("N", &n_)}) {
    tensorflow::Status s = c->GetAttr(attr.first, attr.second);
    if (!s.ok()) {
      KVU_FAIL_CONSTRUCTION(c, s);
      return;
    }
  }
}

void PackOp::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx,
                                   corvane_helpers::graph& graph, KvuTensorRefs& outputs,
                                   const std::vector<int>& output_indices) {
  const int n = ctx->num_inputs();
  const tensorflow::TensorShape& s0 = ctx->input(0).shape();
  for (int i = 1; i < n; ++i) {
    // Stricter than concatenation: no dimension may differ, as the joined one does not exist yet.
    OP_REQUIRES(ctx, s0.IsSameSize(ctx->input(i).shape()),
                InvalidArgument("Shapes of all inputs must match: context->input(0).shape = ",
                                s0.DebugString(), " != context->input(", i,
                                ").shape = ", ctx->input(i).shape().DebugString()));
  }
  const int r = s0.dims();
  // The output has one dimension more than the inputs, hence the extra 1: for rank 2, -1 becomes
  // 2, a new last dimension. For the same reason the check below accepts `axis == r`.
  const int axis = axis_ < 0 ? axis_ + r + 1 : axis_;
  OP_REQUIRES(ctx, 0 <= axis && axis <= r,
              InvalidArgument("axis = ", axis_, " not in [", -(r + 1), ", ", r + 1, ")"));
  tensorflow::TensorShape shape = s0;
  shape.InsertDim(axis, n);
  SingleOutput out;
  if (!BeginSingleOutput(*this, ctx, outputs, output_indices, shape, {0}, &out)) return;
  // The shape in which the parts are joined. Packing two [3, 4] inputs at axis 1 reshapes them to
  // [3, 1, 4], and the output is [3, 2, 4].
  tensorflow::TensorShape expanded = s0;
  expanded.InsertDim(axis, 1);
  auto& crv = CrvContext();
  std::vector<internalTensor*> parts;
  for (int i = 0; i < n; ++i) {
    corvane_helpers::tensor* part = &crv.TensorAt(i);
    corvane_helpers::corvane_error e =
        corvane_helpers::graph_builder::reshape_input(crv, part, expanded);
    if (FailOnGraphError(ctx, e)) return;
    // The handle is taken after the reshape, so that the node joins the expanded form.
    parts.push_back(part->get_handle());
  }
  // The output has rank r + 1, so its mirrored axis is (r + 1) - 1 - axis. In the example above r
  // is 2 and axis is 1, which gives 1.
  const auto* record = crv.StoreParams(static_cast<uint32_t>(r - axis));
  if (FailOnGraphError(ctx, graph.add_node(std::move(parts), {out.target->get_handle()}, record,
                                           sizeof(*record), "concat", nullptr))) {
    return;
  }
  FinishSingleOutput(out, outputs);
}

}  // namespace tensorflow_kvu
