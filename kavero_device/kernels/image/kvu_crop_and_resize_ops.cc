/*
 * Builds the nodes that cut boxes out of images and resize them, and those of the two gradients,
 * towards the image and towards the boxes. Each op checks its shapes, begins its single output,
 * fills it with zeros when there is nothing to compute, and otherwise adds its nodes and finishes
 * the output. Inputs that give an output's size are read on the host, so registration places them
 * in host memory. The forward op also reads the box values before the base class runs, and the
 * image gradient may put a node that lists boxes per segment ahead of its main node.
 */
#include "kavero_device/kernels/image/kvu_crop_and_resize_ops.h"

#include <cmath>

#include "corvane/roi_params.h"
#include "corvane_helpers/device.h"
#include "corvane_helpers/env_flags.h"
#include "corvane_helpers/fill_and_copy_nodes.h"
#include "kavero_device/abstract_kavero_device.h"
#include "kavero_device/graph_passes/rava/marker.h"
#include "kavero_device/helpers/graph_builder/conv2d_helpers.h"
#include "kavero_device/kernels/kvu_device_kernel_util.h"
#include "kavero_device/kernels/kvu_kernel_family.h"
#include "kavero_device/kernels/kvu_registration.h"
#include "kavero_device/runtime/op_context_helpers.h"
#include "tensorflow/core/common_runtime/device.h"
#include "tensorflow/core/framework/allocator.h"
#include "tensorflow/core/framework/device_base.h"
#include "tensorflow/core/framework/tensor_shape.h"
#include "tensorflow/core/platform/errors.h"

namespace tensorflow_kvu {
namespace {

using corvane_helpers::tensor;
using tensorflow::TensorShape;
using tensorflow::errors::InvalidArgument;

// Any method other than "nearest" maps to 0, so an unknown name is not reported here.
int32_t ModeOf(const std::string& method) { return method == "nearest" ? 1 : 0; }

// Returns null once the error has been passed to ctx, so callers just return without reporting it
// again.
tensor* ShapeTensorOf(tensorflow::OpKernelContext* ctx,
                      corvane_helpers::graph_builder::graph_build_context& crv, const tensor& of) {
  absl::optional<corvane_helpers::corvane_error> error;
  tensor* t = AddShapeTensor(crv, of, &error);
  if (t == nullptr) FailOnGraphError(ctx, error);
  return t;
}

// The checks both gradients make of boxes, grads and box_ind (boxes has rows), then the
// agreement of their box counts that the nodes rely on.
tensorflow::Status CheckGradBoxes(const tensorflow::Tensor& grads,
                                  const tensorflow::Tensor& boxes,
                                  const tensorflow::Tensor& box_ind) {
  if (boxes.dims() != 2) return InvalidArgument("boxes tensor must be 2-dimensional");
  // The width is checked only when there are rows, since a tensor without boxes has no coordinates
  // to read.
  if (boxes.dim_size(0) != 0 && boxes.dim_size(1) != 4) {
    return InvalidArgument("boxes tensor must have width = 4");
  }
  if (grads.dims() != 4) return InvalidArgument("grads tensor must be 4-dimensional");
  // Crops of no rows or columns come from no crop.
  if (grads.dim_size(1) <= 0 || grads.dim_size(2) <= 0) {
    return InvalidArgument("grads dimensions must be positive");
  }
  if (box_ind.dims() != 1) return InvalidArgument("box_ind tensor must be 1-dimensional");
  // One index per box and, below, one crop of gradients per box: after both tests any of the three
  // leading sizes can stand for the box count, and the image gradient uses that of grads.
  if (box_ind.dim_size(0) != boxes.dim_size(0)) {
    return InvalidArgument("box_index has incompatible shape");
  }
  if (grads.dim_size(0) != boxes.dim_size(0)) {
    return InvalidArgument("boxes and grads have incompatible shape");
  }
  return tensorflow::Status::OK();
}

// Output 0 filled with zeros (an input that no node could read has no elements); false when ctx
// failed.
bool FillZeros(tensorflow::OpKernelContext* ctx,
               corvane_helpers::graph_builder::graph_build_context& crv, const SingleOutput& out,
               KvuTensorRefs& outputs) {
  // On failure outputs is left untouched. Callers return straight after this call in either case,
  // so they do not look at the result.
  if (FailOnGraphError(ctx, corvane_helpers::graph_builder::add_const_node(crv, *out.output,
                                                                            0.0f))) {
    return false;
  }
  FinishSingleOutput(out, outputs);
  return true;
}

tensorflow::Status ReadMethod(tensorflow::OpKernelConstruction* c, std::string* method) {
  return c->GetAttr("method", method);
}

// Whether TensorFlow's CPU kernel would reach the boxes' values: its shape checks pass, the
// crops have elements and there is an image to crop.
bool CropReachesBoxValues(tensorflow::OpKernelContext* ctx) {
  const tensorflow::Tensor& image = ctx->input(0);
  const tensorflow::Tensor& boxes = ctx->input(1);
  const tensorflow::Tensor& box_ind = ctx->input(2);
  const tensorflow::Tensor& crop_size = ctx->input(3);
  // The order matters: each rank is tested before a dimension of that tensor is read, and || stops
  // at the first test that holds. A false result is no error in itself, as the graph-building
  // method makes its own shape checks and reports them.
  if (image.dims() != 4 || image.NumElements() == 0 || boxes.dims() != 2 ||
      boxes.NumElements() == 0 || boxes.dim_size(1) != 4 || box_ind.dims() != 1 ||
      box_ind.dim_size(0) != boxes.dim_size(0) || crop_size.dims() != 1 ||
      crop_size.dim_size(0) != 2 || crop_size.dtype() != tensorflow::DT_INT32 ||
      boxes.dtype() != tensorflow::DT_FLOAT) {
    return false;
  }
  // Reading the two values is valid only because the rank, length and int32 type were established
  // above, and because crop_size is registered as a host input.
  return crop_size.vec<int32_t>()(0) > 0 && crop_size.vec<int32_t>()(1) > 0;
}

// The boxes' values on the host (a copy from the device's memory, complete when this returns).
tensorflow::Status BoxesOnHost(tensorflow::OpKernelContext* ctx, tensorflow::Tensor* host) {
  const tensorflow::Tensor& boxes = ctx->input(1);
  // Boxes already in host memory need no copy: assigning a Tensor shares its buffer.
  if (ctx->input_memory_type(1) == tensorflow::HOST_MEMORY) {
    *host = boxes;
    return tensorflow::Status::OK();
  }
  // The op may carry no device context of its own. The device's default context is then used, and
  // if that is missing too the read ends in an Internal error rather than a null dereference.
  tensorflow::DeviceContext* context = ctx->op_device_context();
  if (context == nullptr) {
    const auto* info = ctx->device()->tensorflow_gpu_device_info();
    context = info != nullptr ? info->default_context : nullptr;
  }
  // The context's device() is typed as the DeviceBase base class, while the copy below needs a
  // full Device. The cast gives null when the object is not one, which the next test catches.
  auto* device = dynamic_cast<tensorflow::Device*>(ctx->device());
  if (context == nullptr || device == nullptr) {
    return tensorflow::errors::Internal("No device context to read the boxes of ",
                                        ctx->op_kernel().name());
  }
  *host = tensorflow::Tensor(tensorflow::cpu_allocator(), boxes.dtype(), boxes.shape());
  // The synchronous form blocks until the copy is done, so the caller can read the values at once.
  // It costs a wait on the device for every run that reaches it.
  return context->CopyDeviceTensorToCPUSync(&boxes, "", device, host);
}

}  // namespace

CropAndResizeOp::CropAndResizeOp(tensorflow::OpKernelConstruction* c) : KaveroKernel(c) {
  KVU_CONSTRUCTION_REQUIRES_OK(c, c->GetAttr("extrapolation_value", &extrapolation_value_));
  KVU_CONSTRUCTION_REQUIRES_OK(c, ReadMethod(c, &method_));
}

// Runs the finiteness check ahead of the base class's Compute. When there are no values worth
// checking, it goes straight on, and shape errors are left to the later checks.
void CropAndResizeOp::Compute(tensorflow::OpKernelContext* ctx) {
  // The CPU kernel checks every coordinate before it crops; the device's node would crop with
  // them. The check needs the values, which only the host can turn into TensorFlow's error.
  if (CropReachesBoxValues(ctx)) {
    tensorflow::Tensor host;
    OP_REQUIRES_OK(ctx, BoxesOnHost(ctx, &host));
    const auto values = host.flat<float>();
    for (int64_t i = 0; i < values.size(); ++i) {
      // The macro returns from Compute at the first NaN or infinity, so the base class never
      // starts for such a call.
      OP_REQUIRES(ctx, std::isfinite(values(i)),
                  InvalidArgument("Boxes contains at least one element that is not finite"));
    }
  }
  KaveroKernel::Compute(ctx);
}

void CropAndResizeOp::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx,
                                            corvane_helpers::graph& graph,
                                            KvuTensorRefs& outputs,
                                            const std::vector<int>& output_indices) {
  const tensorflow::Tensor& image = ctx->input(0);
  const tensorflow::Tensor& boxes = ctx->input(1);
  const tensorflow::Tensor& box_ind = ctx->input(2);
  const tensorflow::Tensor& crop_size = ctx->input(3);
  OP_REQUIRES(ctx, image.dims() == 4, InvalidArgument("image tensor must be 4-dimensional"));
  OP_REQUIRES(ctx, image.dim_size(1) > 0 && image.dim_size(2) > 0,
              InvalidArgument("image dimensions must be positive"));
  OP_REQUIRES(ctx, boxes.dims() == 2, InvalidArgument("boxes tensor must be 2-dimensional"));
  // A boxes tensor with no rows passes whatever its width, as in CheckGradBoxes.
  OP_REQUIRES(ctx, boxes.dim_size(0) == 0 || boxes.dim_size(1) == 4,
              InvalidArgument("boxes tensor must have width = 4"));
  OP_REQUIRES(ctx, box_ind.dims() == 1, InvalidArgument("box_ind tensor must be 1-dimensional"));
  OP_REQUIRES(ctx, box_ind.dim_size(0) == boxes.dim_size(0),
              InvalidArgument("boxes and box_ind tensors must have the same number of boxes"));
  OP_REQUIRES(ctx, crop_size.dims() == 1, InvalidArgument("crop_size tensor must be 1-dimensional"));
  OP_REQUIRES(ctx, crop_size.dim_size(0) == 2,
              InvalidArgument("crop_size tensor must have 2 elements"));
  // The length test above must come first, since it is what makes indices 0 and 1 valid.
  const int32_t crop_height = crop_size.vec<int32_t>()(0);
  const int32_t crop_width = crop_size.vec<int32_t>()(1);
  // A crop of no rows or columns, or of a negative count, is no crop at all.
  OP_REQUIRES(ctx, crop_height > 0 && crop_width > 0,
              InvalidArgument("crop dimensions must be positive"));
  // One crop per box, with the image's depth: 5 boxes, a crop size of (14, 10) and a depth of 3
  // give [5, 14, 10, 3].
  const TensorShape shape({box_ind.dim_size(0), crop_height, crop_width, image.dim_size(3)});
  SingleOutput out;
  if (!BeginSingleOutput(*this, ctx, outputs, output_indices, shape, {0, 1, 2, 3}, &out)) return;
  auto& crv = CrvContext();
  // No image in the batch: every box index is outside it, every crop zero.
  if (image.NumElements() == 0) {
    FillZeros(ctx, crv, out, outputs);
    return;
  }
  const auto* record =
      crv.StoreParams(ns_CropAndResizeKernel::Params{ModeOf(method_), extrapolation_value_});
  tensor* shape_t = ShapeTensorOf(ctx, crv, *out.output);
  if (shape_t == nullptr) return;
  // The crop_size input is not passed on. The node gets the crop's height and width from the
  // output's shape through shape_t instead.
  if (!AddNamedNode(*this, ctx, graph, "crop_and_resize_fwd_",
                    {&crv.TensorAt(0), &crv.TensorAt(1), &crv.TensorAt(2), shape_t},
                    {out.output}, record, sizeof(*record))) {
    return;
  }
  FinishSingleOutput(out, outputs);
}

// Chooses the segment size for the image gradient. A count of 16 by 16 segments below 320 leaves
// the plan at its default size and area; from 320 on, a larger side is computed to bring the count
// back under the limit. The image gradient hands the same plan to both of its nodes, so they agree
// on the segments.
CropGradSegments PlanCropGradSegments(int64_t height, int64_t width) {
  constexpr int64_t kSegment = 16;
  constexpr float kSegmentLimit = 320.f;
  // Both divisions round up, so a partial segment counts as a whole one: 17 rows make 2 segments.
  // A 256 by 256 image has 16 * 16 = 256 segments and stays below the limit, while 256 by 320 has
  // 16 * 20 = 320 and reaches it.
  const float segments = static_cast<float>(((height + kSegment - 1) / kSegment) *
                                            ((width + kSegment - 1) / kSegment));
  CropGradSegments plan;
  plan.many = segments >= kSegmentLimit;
  if (plan.many) {
    // The positive root x of (h/x + 1)(w/x + 1) = 320, rounded down, plus one.
    const double h = static_cast<double>(height), w = static_cast<double>(width);
    // Multiplying out gives 319x^2 - (h + w)x - hw = 0, hence 1276 = 4 * 319 and 638 = 2 * 319.
    // Since h/x rounded up is less than h/x + 1, any side above the root keeps the count under
    // 320. For 512 by 512 the root is about 30.3, so the side is 31, with 17 * 17 = 289 segments.
    plan.size = static_cast<int32_t>(
        std::floor((h + w + std::sqrt((h + w) * (h + w) + 1276.0 * h * w)) / 638.0) + 1);
    plan.area = static_cast<uint32_t>(plan.size) * static_cast<uint32_t>(plan.size);
  }
  return plan;
}

// Decides whether the image gradient gets the extra node that lists boxes per segment. Two device
// generations do without it, and so does a call with too many boxes for its int16 lists.
bool CropGradTakesQuadTree(crvDeviceType generation, int64_t boxes) {
  if (generation == crvDeviceTypeGen4 || generation == crvDeviceTypeGen5) return false;
  // Each segment's list holds its box count and then the box numbers, all int16.
  return boxes <= kQuadTreeMaxBoxes;
}

CropAndResizeGradOp::CropAndResizeGradOp(tensorflow::OpKernelConstruction* c) : KaveroKernel(c) {
  KVU_CONSTRUCTION_REQUIRES_OK(c, ReadMethod(c, &method_));
}

void CropAndResizeGradOp::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx,
                                                corvane_helpers::graph& graph,
                                                KvuTensorRefs& outputs,
                                                const std::vector<int>& output_indices) {
  const tensorflow::Tensor& grads = ctx->input(0);
  const tensorflow::Tensor& boxes = ctx->input(1);
  const tensorflow::Tensor& box_ind = ctx->input(2);
  const tensorflow::Tensor& image_size = ctx->input(3);
  OP_REQUIRES(ctx, image_size.dims() == 1,
              InvalidArgument("image_size tensor must be 1-dimensional"));
  OP_REQUIRES(ctx, image_size.dim_size(0) == 4,
              InvalidArgument("image_size tensor must have 4 elements"));
  const auto size = image_size.vec<int32_t>();
  // Widened to 64 bits so that later size arithmetic, such as the rounding up in the segment plan,
  // cannot overflow int32.
  const int64_t batch = size(0), height = size(1), width = size(2), depth = size(3);
  OP_REQUIRES(ctx, height > 0 && width > 0, InvalidArgument("image dimensions must be positive"));
  TensorShape shape;
  // Building the shape through a status turns a negative size or an overflowing element count into
  // an op error, where the plain constructor would abort the process.
  OP_REQUIRES_OK(ctx, TensorShape::BuildTensorShape({batch, height, width, depth}, &shape));
  const CropGradSegments plan = PlanCropGradSegments(height, width);
  SingleOutput out;
  if (!BeginSingleOutput(*this, ctx, outputs, output_indices, shape, {0, 1}, &out)) return;
  auto& crv = CrvContext();
  // This must come before CheckGradBoxes, which expects boxes to have rows.
  if (boxes.NumElements() == 0) {  // no box reaches the image: zeros
    FillZeros(ctx, crv, out, outputs);
    return;
  }
  OP_REQUIRES_OK(ctx, CheckGradBoxes(grads, boxes, box_ind));
  OP_REQUIRES(ctx, grads.dim_size(3) == depth,
              InvalidArgument("image_size and grads are incompatible"));

  tensor* grads_t = &crv.TensorAt(0);
  tensor* boxes_t = &crv.TensorAt(1);
  tensor* box_ind_t = &crv.TensorAt(2);
  const int32_t mode = ModeOf(method_);
  tensor* shape_out = ShapeTensorOf(ctx, crv, *out.output);
  if (shape_out == nullptr) return;
  // The order of this list is the node's input order: grads, boxes, box_ind, then the tree if
  // there is one, then the output's shape. That is why the shape tensor, though already made, is
  // appended last.
  std::vector<tensor*> inputs = {grads_t, boxes_t, box_ind_t};
  std::shared_ptr<corvane_helpers::device> accel = GetKaveroDevice(ctx)->corvane_device();
  OP_REQUIRES(ctx, accel != nullptr,
              tensorflow::errors::Aborted("Corvane device not initialized"));
  // The environment variable can only turn the tree off; it cannot force it on for a generation or
  // box count that was refused. Without the tree the gradient node gets four inputs instead of
  // five.
  const bool quad_tree =
      CropGradTakesQuadTree(accel->get_device_type(), grads.dim_size(0)) &&
      !corvane_helpers::env_flags::getenv_by_type<bool>("KAVERO_DISABLE_QUADTREE", false).first;
  if (quad_tree) {
    absl::optional<corvane_helpers::corvane_error> error;
    // The last dimension has one place more than there are boxes, because the count comes first:
    // 100 boxes need 101 int16 values. It is the box count that the int16 limit in
    // CropGradTakesQuadTree guards.
    tensor* tree = AddStagingTensor(
        crv, TensorShape({batch, static_cast<int64_t>(plan.area), grads.dim_size(0) + 1}),
        crvDataTypeInt16, &error);
    if (tree == nullptr) {
      FailOnGraphError(ctx, error);
      return;
    }
    tensor* tree_shape = ShapeTensorOf(ctx, crv, *tree);
    if (tree_shape == nullptr) return;
    const void* record = nullptr;
    uint32_t record_size = 0;
    // The computed side is passed only for a plan with many segments, in a larger record type. The
    // size stored must be that of the type chosen, so record and record_size are set together in
    // each branch.
    if (plan.many) {
      ns_QuadTree::ParamsSegmentsPerAxis p{};
      p.area = static_cast<int32_t>(plan.area);
      p.segment_rows = p.segment_cols = plan.size;
      record = crv.StoreParams(p);
      record_size = sizeof(p);
    } else {
      record = crv.StoreParams(ns_QuadTree::Params{256});
      record_size = sizeof(ns_QuadTree::Params);
    }
    if (!AddNamedNode(*this, ctx, graph, "quad_tree_fwd_", {boxes_t, box_ind_t, tree_shape},
                      {tree}, record, record_size)) {
      return;
    }
    inputs.push_back(tree);
  }
  inputs.push_back(shape_out);
  const void* record = nullptr;
  uint32_t record_size = 0;
  // The same test as for the tree's record, but made whether or not there is a tree, as the
  // gradient node needs the segment side in both cases. Both records take plan.size, so the lists
  // and the node that reads them use the same segments.
  if (plan.many) {
    ns_CropAndResizeBwdKernel::ParamsSegmentsPerAxis p{};
    p.mode = mode;
    p.segment_rows = p.segment_cols = plan.size;
    record = crv.StoreParams(p);
    record_size = sizeof(p);
  } else {
    record = crv.StoreParams(ns_CropAndResizeBwdKernel::Params{mode});
    record_size = sizeof(ns_CropAndResizeBwdKernel::Params);
  }
  if (!AddNamedNode(*this, ctx, graph, "crop_and_resize_bwd_", inputs, {out.output}, record,
                    record_size)) {
    return;
  }
  FinishSingleOutput(out, outputs);
}

CropAndResizeGradBoxesOp::CropAndResizeGradBoxesOp(tensorflow::OpKernelConstruction* c)
    : KaveroKernel(c) {
  KVU_CONSTRUCTION_REQUIRES_OK(c, ReadMethod(c, &method_));
}

void CropAndResizeGradBoxesOp::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx,
                                                     corvane_helpers::graph& graph,
                                                     KvuTensorRefs& outputs,
                                                     const std::vector<int>& output_indices) {
  // Here the image is input 1 and the boxes are input 2, whereas in the other two ops the boxes
  // are input 1.
  const tensorflow::Tensor& grads = ctx->input(0);
  const tensorflow::Tensor& image = ctx->input(1);
  const tensorflow::Tensor& boxes = ctx->input(2);
  const tensorflow::Tensor& box_ind = ctx->input(3);
  OP_REQUIRES(ctx, image.dims() == 4, InvalidArgument("input image must be 4-D"));
  OP_REQUIRES(ctx, image.dim_size(1) > 0 && image.dim_size(2) > 0,
              InvalidArgument("image dimensions must be positive"));
  // CheckGradBoxes tests the rank of grads as well, but it runs later, and the dimensions of grads
  // are read before that.
  OP_REQUIRES(ctx, grads.dims() == 4, InvalidArgument("grads tensor must be 4-dimensional"));
  OP_REQUIRES(ctx, grads.dim_size(1) > 0 && grads.dim_size(2) > 0,
              InvalidArgument("grads dimensions must be positive"));
  OP_REQUIRES(ctx, image.dim_size(3) == grads.dim_size(3),
              InvalidArgument("image, grads depth differ"));
  SingleOutput out;
  // The gradient has the shape of boxes itself, one value for each coordinate.
  if (!BeginSingleOutput(*this, ctx, outputs, output_indices, boxes.shape(), {0, 1}, &out)) {
    return;
  }
  OP_REQUIRES_OK(ctx, CheckGradBoxes(grads, boxes, box_ind));
  auto& crv = CrvContext();
  if (image.NumElements() == 0 || grads.NumElements() == 0) {  // nothing moves a corner
    FillZeros(ctx, crv, out, outputs);
    return;
  }
  const auto* record = crv.StoreParams(ns_CropAndResizeBwdKernel::Params{ModeOf(method_)});
  if (!AddNamedNode(*this, ctx, graph, "crop_and_resize_bwd_",
                    {&crv.TensorAt(0), &crv.TensorAt(2), &crv.TensorAt(3), &crv.TensorAt(1)},
                    {out.output}, record, sizeof(*record))) {
    return;
  }
  FinishSingleOutput(out, outputs);
}

namespace {

using namespace registration;  // NOLINT: the DT_ names and helpers

// The host_input name must match the op's argument name, since HostMemory looks it up in the op
// definition. It is captured as a bare pointer, which is fine for the string literals passed
// below.
template <typename Op>
void RegisterAtLoad(const char* op, const char* class_name, const char* host_input) {
  RegisterNowEach<Op>(op, class_name, "T", kFloat32Types,
                      [host_input](tensorflow::KernelDefBuilder& b) { b.HostMemory(host_input); });
}

// Load-time (no registrar): float only, so without a bfloat16 guideline.
bool RegisterCropAndResizeAtLoad() {
  RegisterAtLoad<CropAndResizeOp>("CropAndResize", "CropAndResizeOp", "crop_size");
  // Its kernel reads the boxes on the host before each run (CropAndResizeOp::Compute), which a
  // cluster's launch would skip.
  RegisterOpHandlerInKvLOMarker("CropAndResize", [](const tensorflow::Node&) { return false; });
  RegisterAtLoad<CropAndResizeGradOp>("CropAndResizeGradImage", "CropAndResizeGradOp",
                                      "image_size");
  // The value carries no result; it only lets the function initialise a constant.
  return true;
}
// Initialising this namespace-scope constant is what runs the registrations when the library is
// loaded. Nothing reads it, hence the attribute that silences the unused-variable warning.
const bool kCropAndResizeRegistered __attribute__((unused)) = RegisterCropAndResizeAtLoad();

KaveroOpRegistrar crop_and_resize_grad_boxes(
    "CropAndResizeGradBoxes", NoBf16Conversion{}, [](KaveroOpRegistrar& r) {
      // T is the image's type, so integer images are accepted while grads and boxes stay float. No
      // input is placed in host memory, because this op reads only shapes on the host.
      TypeVariants<CropAndResizeGradBoxesOp>(
          r, "T", {DT_FLOAT, DT_INT32, DT_INT16, DT_UINT16, DT_INT8, DT_UINT8});
    });

}  // namespace
}  // namespace tensorflow_kvu
