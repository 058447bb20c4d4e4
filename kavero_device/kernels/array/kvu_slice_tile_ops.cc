/*
 * Builds the graph nodes for slicing and tiling. Both kernels read their window or multiples from
 * host tensors while the graph is built, check them, and derive the output shape before any node
 * is added. Slice then hands the original begin and size tensors to the slice node builder. Tile
 * settles empty and unchanged results without a tile node where it can; otherwise it writes the
 * multiples into a parameter record, innermost dimension first, and in a dynamic build also passes
 * them as an extra input.
 */
#include "kavero_device/kernels/array/kvu_slice_tile_ops.h"

#include <cstdint>
#include <string>

#include "corvane/layout_params.h"
#include "kavero_device/helpers/graph_builder/slice_node_builder.h"
#include "kavero_device/kernels/kvu_device_kernel_util.h"
#include "kavero_device/kernels/kvu_kernel_family.h"
#include "tensorflow/core/platform/errors.h"

namespace tensorflow_kvu {
namespace {

using tensorflow::errors::InvalidArgument;

// The records of the runtime's layout nodes hold five dimensions.
constexpr int kMaxRecordRank = 5;

// TensorFlow's window checks of "Slice"; the output shape in `shape`. A window that leaves the
// input is refused here: the node would read outside it.
tensorflow::Status SliceShape(const tensorflow::Tensor& input, const tensorflow::Tensor& begin,
                              const tensorflow::Tensor& size, tensorflow::TensorShape* shape) {
  // Together with the next check this gives `b` and `s` exactly one entry per input dimension,
  // which the loop below relies on when indexing them.
  if (begin.NumElements() != size.NumElements()) {
    return InvalidArgument("Begin and size have to have same size");
  }
  if (begin.NumElements() != input.dims()) {
    return InvalidArgument("Expected size of begin and shape to match input size");
  }
  std::vector<int64_t> b, s;
  TF_RETURN_IF_ERROR(HostIndexValues(begin, "begin", &b));
  TF_RETURN_IF_ERROR(HostIndexValues(size, "size", &s));
  shape->Clear();
  for (int i = 0; i < input.dims(); ++i) {
    const int64_t dim = input.dim_size(i);
    // A size of -1 means everything from begin to the end: with dim 10 and begin 3 the extent is
    // 7. A begin past the end, such as 12, makes it -2, so that case is reported as a negative
    // slice dimension rather than as a bad begin.
    int64_t extent = s[i] == -1 ? dim - b[i] : s[i];
    if (extent < 0) return InvalidArgument("Negative slice dimensions");
    if (extent > dim) return InvalidArgument("Slice dimensions out of range of input tensor");
    // A begin equal to the dimension is accepted, but the next check then leaves room only for an
    // extent of 0, which is an empty slice.
    if (b[i] < 0 || b[i] > dim) {
      return InvalidArgument("Expected begin[", i, "] in [0, ", dim, "], but got ", b[i]);
    }
    // Both terms are already known to lie in [0, dim] here. With dim 10 and begin 3, an extent of
    // 7 ends exactly at 10 and passes, while 8 would end at 11 and is refused.
    if (b[i] + extent > dim) {
      return InvalidArgument("Expected size[", i, "] in [0, ", dim - b[i], "], but got ", extent);
    }
    VLOG(4) << "Add dim " << i << " with size " << extent;
    shape->AddDim(extent);
  }
  return tensorflow::Status::OK();
}

}  // namespace

void SliceOp::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx,
                                    corvane_helpers::graph& graph, KvuTensorRefs& outputs,
                                    const std::vector<int>& output_indices) {
  auto& crv = CrvContext();
  // The builder takes tensor 0 of the context as the slice's source, so the inputs must be
  // registered before an output is created.
  OP_REQUIRES(ctx, crv.TensorCount() == static_cast<size_t>(ctx->num_inputs()),
              tensorflow::errors::Internal("Attempted to create output tensors before input ones"));
  const tensorflow::Tensor& input = ctx->input(0);
  tensorflow::TensorShape shape;
  OP_REQUIRES_OK(ctx, SliceShape(input, ctx->input(1), ctx->input(2), &shape));
  SingleOutput out;
  if (!BeginSingleOutput(*this, ctx, outputs, output_indices, shape, {0}, &out)) return;
  namespace snb = corvane_helpers::graph_builder::slice_node_builder;
  snb::s_tensors_t io{crv.TensorAt(0), *out.output};
  // Begin and size go in as the caller gave them, so a size of -1 reaches the builder unresolved;
  // SliceShape's resolved extents are used only for the output shape.
  if (FailOnGraphError(ctx, snb::add_to_graph(graph, crv, io, input.shape(), ctx->input(1),
                                              ctx->input(2)))) {
    return;
  }
  FinishSingleOutput(out, outputs);
}

void TileOp::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx,
                                   corvane_helpers::graph& graph, KvuTensorRefs& outputs,
                                   const std::vector<int>& output_indices) {
  const tensorflow::Tensor& input = ctx->input(0);
  const tensorflow::Tensor& multiples = ctx->input(1);
  OP_REQUIRES(ctx, multiples.dims() == 1,
              InvalidArgument("Expected multiples to be 1-D, but got shape ",
                              multiples.shape().DebugString()));
  const int n = input.dims();
  // Guarantees one multiple per input dimension, so `m[i]` below stays in range. A scalar input
  // needs an empty vector.
  OP_REQUIRES(ctx, multiples.NumElements() == n,
              InvalidArgument("Expected multiples argument to be a vector of length ", n,
                              " but got length ", multiples.dim_size(0)));
  std::vector<int64_t> m;
  OP_REQUIRES_OK(ctx, HostIndexValues(multiples, "multiples", &m));
  tensorflow::TensorShape shape;
  for (int i = 0; i < n; ++i) {
    OP_REQUIRES(ctx, m[i] >= 0,
                InvalidArgument("Expected multiples[", i, "] >= 0, but got ", m[i]));
    OP_REQUIRES_OK(ctx, shape.AddDimWithStatus(input.dim_size(i) * m[i]));
  }
  // This runs before the shortcuts below, so an input of rank 6 is refused even if its result
  // would be empty or unchanged. It also keeps the loop that fills the record within five entries.
  OP_REQUIRES(ctx, n <= kMaxRecordRank,
              InvalidArgument("Tile supports inputs of rank up to ", kMaxRecordRank,
                              ", got rank ", n));
  auto& crv = CrvContext();
  const auto pass = crv.get_compilation_pass();
  const bool dynamic = pass != corvane_helpers::graph_builder::CompilationPass::static_pass;
  // Reached through an empty input or a zero multiple: [2, 3] tiled by [1, 0] gives [2, 0]. No
  // tile node is added, and later code can count on every multiple being at least 1.
  if (shape.num_elements() == 0) {
    SetPlaceholderOutput(*this, ctx, outputs, output_indices, shape);
    return;
  }
  // Since the result is not empty, equal shapes mean that every multiple is 1 or the input is a
  // scalar. Only a static build forwards the input; a dynamic one still gets its tile node.
  if (shape == input.shape() && !dynamic) {
    ForwardInputToOutputWithShape(ctx, graph, outputs, shape, output_indices, 0, 0);
    return;
  }
  corvane_helpers::tensor* y = AllocateSingleOutput(*this, ctx, output_indices, shape);
  if (y == nullptr) return;
  ns_TileKernel::ParamsV2 record{};
  // The record counts dimensions from the innermost, the reverse of TensorFlow's order: multiples
  // [2, 1, 4] are stored as 4, 1, 2. Entries past the input's rank keep their initial value.
  for (int k = 0; k < n; ++k) record.multiples[k] = static_cast<int32_t>(m[n - 1 - k]);
  const auto* params = crv.StoreParams(record);
  std::vector<corvane_helpers::tensor*> inputs = {&crv.TensorAt(0)};
  if (dynamic) {
    // The multiples also travel as a shape tensor, innermost first.
    corvane_helpers::tensor::shape_t s;
    // The numbers are carried by the tensor's dimensions, not by its contents: multiples [2, 1, 4]
    // give a tensor of shape (4, 1, 2), in the same order as the record.
    for (int k = 0; k < n; ++k) s.push_back(static_cast<uint32_t>(m[n - 1 - k]));
    corvane_helpers::tensor_builder_base desc(s, crvDataTypeUint32);
    desc.tensor_type_ = INPUT_DESCRIBING_SHAPE_TENSOR;
    desc.persistent_ = true;
    auto created = crv.create_tensor(desc);
    if (!created.ok()) {
      ctx->CtxFailure(GraphErrorStatus(created.error()));
      return;
    }
    // The shape tensor must follow the data tensor in the node's input list; a static build passes
    // the data tensor alone.
    inputs.push_back(&created->get());
  }
  if (!AddNamedNode(*this, ctx, graph, "tile_fwd_", inputs, {y}, params, sizeof(*params))) return;
  outputs.clear();
  outputs.push_back(*y);
}

}  // namespace tensorflow_kvu
