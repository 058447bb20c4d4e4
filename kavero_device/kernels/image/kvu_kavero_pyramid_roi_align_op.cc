/*
 * Supplies the steps that the two pyramid ROI align kernels share: making temporaries and shape
 * tensors, adding nodes, filling the records for scale and averaging, and checking sizes. The node
 * helpers here go through roi_align::AddNode, which turns tensors into handles and puts a graph
 * error on the op context. Temporary and ShapeOf report failure by a null pointer as well, whereas
 * the split and concat helpers return nothing, so their failure shows only in the context's
 * status.
 */
#include "kavero_device/kernels/image/kvu_kavero_pyramid_roi_align_op.h"

#include <limits>
#include <utility>

#include "kavero_device/helpers/graph_builder/conv2d_helpers.h"
#include "kavero_device/kernels/kvu_device_kernel_util.h"

namespace tensorflow_kvu {
namespace {

using tensorflow::errors::InvalidArgument;

// One "split" or "concat" node along the outermost dimension of `outer` (runtime axis rank-1).
void AddAxisNode(corvane_helpers::graph_builder::graph_build_context& crv,
                 tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                 const std::vector<corvane_helpers::tensor*>& inputs,
                 const std::vector<corvane_helpers::tensor*>& outputs,
                 const corvane_helpers::tensor& outer, const char* name) {
  // The device counts axes from the innermost one, so TensorFlow's dimension 0 is rank - 1: 3 for
  // crops of rank 4, 1 for boxes of rank 2, 0 for the counts.
  const auto* axis =
      crv.StoreParams(static_cast<uint32_t>(outer.shape().max.rank().value - 1));
  roi_align::AddNode(ctx, graph, inputs, outputs, axis, sizeof(*axis), name);
}

}  // namespace

void AddSplitNode(corvane_helpers::graph_builder::graph_build_context& crv,
                  tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                  corvane_helpers::tensor& input,
                  const std::vector<corvane_helpers::tensor*>& outputs) {
  AddAxisNode(crv, ctx, graph, {&input}, outputs, input, "split");
}

void AddConcatNode(corvane_helpers::graph_builder::graph_build_context& crv,
                   tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                   const std::vector<corvane_helpers::tensor*>& inputs,
                   corvane_helpers::tensor& output) {
  AddAxisNode(crv, ctx, graph, inputs, {&output}, *inputs.front(), "concat");
}

namespace roi_align {

// Level 0 gives 1/4, level 1 gives 1/8 and level 3 gives 1/32. The shift is done in 64 bits.
float LevelScale(int level, bool scale_to_level) {
  return scale_to_level ? 1.f / static_cast<float>(int64_t{1} << (level + 2)) : 1.f;
}

ns_AveragePoolingWithDivisorOverride::ParamsIsValidCount SampleAverageRecord(int32_t s) {
  ns_AveragePoolingWithDivisorOverride::ParamsIsValidCount p{};
  // Kernel and stride are equal, so the windows do not overlap: with s = 2 a 14 x 14 sample grid
  // becomes 7 x 7, each value being the sum of 4 samples divided by 4.
  p.window.kernel_w = p.window.kernel_h = s;
  p.window.stride_w = p.window.stride_h = s;
  p.window.dilation_w = p.window.dilation_h = 1;
  p.divisor_override = s * s;
  p.is_valid_count = 1;
  return p;
}

tensorflow::Status CheckSizes(int64_t levels, int64_t images, int64_t boxes, int64_t channels,
                              const char* op) {
  // The three-way product is tested by division so that it is never formed: with 4 levels, images
  // * boxes may be at most 2147483647 / 4 = 536870911. The single counts are compared first, and
  // && keeps the multiplication from running when one of them is too large. The max() avoids
  // dividing by zero levels.
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  // Each factor is at least 0 and at most kMax, so the products below cannot overflow int64.
  const bool fits = images <= kMax && boxes <= kMax && channels <= kMax &&
                    images * boxes <= kMax / std::max<int64_t>(levels, 1);
  if (fits) return tensorflow::Status::OK();
  return InvalidArgument(op, ": ", levels, " levels of ", images, " images with ", boxes,
                         " boxes and ", channels,
                         " channels exceed the device's 32-bit box and channel counts");
}

corvane_helpers::tensor* Temporary(tensorflow::OpKernelContext* ctx,
                                   corvane_helpers::graph_builder::graph_build_context& crv,
                                   const tensorflow::TensorShape& shape, uint32_t type) {
  absl::optional<corvane_helpers::corvane_error> error;
  corvane_helpers::tensor* t = AddStagingTensor(crv, shape, type, &error);
  if (t == nullptr) FailOnGraphError(ctx, error);
  return t;
}

corvane_helpers::tensor* ShapeOf(tensorflow::OpKernelContext* ctx,
                                 corvane_helpers::graph_builder::graph_build_context& crv,
                                 const corvane_helpers::tensor& of) {
  absl::optional<corvane_helpers::corvane_error> error;
  corvane_helpers::tensor* t = AddShapeTensor(crv, of, &error);
  if (t == nullptr) FailOnGraphError(ctx, error);
  return t;
}

bool AddNode(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
             const std::vector<corvane_helpers::tensor*>& inputs,
             const std::vector<corvane_helpers::tensor*>& outputs, const void* record,
             size_t record_size, const std::string& name) {
  // Nodes identify their tensors by position, so the handles keep the order of the lists given.
  std::vector<internalTensor*> in, out;
  for (const corvane_helpers::tensor* t : inputs) in.push_back(t->get_handle());
  for (const corvane_helpers::tensor* t : outputs) out.push_back(t->get_handle());
  // FailOnGraphError is true when there was an error, hence the negation: true from here means the
  // node was added.
  return !FailOnGraphError(ctx, graph.add_node(std::move(in), std::move(out), record,
                                               static_cast<uint32_t>(record_size), name, nullptr));
}

}  // namespace roi_align
}  // namespace tensorflow_kvu
