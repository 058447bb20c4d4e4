// Pyramid ROI align and its image gradient, built entirely from device nodes.
//
// "PyramidRoiAlign" cuts every box of every image out of the pyramid level the box map names
// and resamples it to output_size:
//   stage 1 (buckets the boxes by level) -> split per level -> per level crop-and-resize (and,
//   with sampling ratio 2, a 2 x 2 average of the samples) -> concat -> stage 2 (crops back in
//   box order).
// "PyramidRoiAlignGradImages" mirrors it: backward stage 1 (boxes and gradient slices by
// level) -> split -> per level the average's gradient (ratio 2), a quad-tree index of the
// level's boxes unless KAVERO_DISABLE_QUADTREE is set, and crop-and-resize's image gradient
// into the level's output (through float32 and a cast for bfloat16 without the quad tree).
//
// Batch, box and channel counts and the level-times-box products are 32-bit on the device;
// larger inputs are refused with INVALID_ARGUMENT, as is a gradient that is not of rank 5.
#ifndef KAVERO_DEVICE_KERNELS_IMAGE_KVU_KAVERO_PYRAMID_ROI_ALIGN_OP_H_
#define KAVERO_DEVICE_KERNELS_IMAGE_KVU_KAVERO_PYRAMID_ROI_ALIGN_OP_H_

#include <string>
#include <type_traits>
#include <vector>

#include "Eigen/Core"
#include "corvane/roi_params.h"
#include "corvane_helpers/cast_node_builder.h"
#include "corvane_helpers/env_flags.h"
#include "corvane_helpers/fill_and_copy_nodes.h"
#include "kavero_device/helpers/tensor_builder.h"
#include "kavero_device/kernels/kvu_device_kernel_util.h"
#include "kavero_device/kernels/kvu_followed_dims.h"
#include "kavero_device/kernels/kvu_kavero_kernel.h"
#include "kavero_device/kernels/kvu_kernel_family.h"
#include "kavero_device/kernels/kvu_shape_following_fills.h"
#include "kavero_device/runtime/op_context_helpers.h"
#include "tensorflow/core/framework/types.h"
#include "tensorflow/core/platform/errors.h"

namespace tensorflow_kvu {

// One "split" node cutting `input` along its outermost dimension into `outputs`, in order (each
// output's outermost size is its piece). A failure is set on ctx; the caller goes on.
void AddSplitNode(corvane_helpers::graph_builder::graph_build_context& crv,
                  tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                  corvane_helpers::tensor& input,
                  const std::vector<corvane_helpers::tensor*>& outputs);

// One "concat" node joining `inputs` (not empty) along the outermost dimension into `output`.
// A failure is set on ctx; the caller goes on.
void AddConcatNode(corvane_helpers::graph_builder::graph_build_context& crv,
                   tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                   const std::vector<corvane_helpers::tensor*>& inputs,
                   corvane_helpers::tensor& output);

namespace roi_align {

// 1 / 2^(level + 2) when boxes are scaled to their level, else 1.
float LevelScale(int level, bool scale_to_level);
// The s x s, stride s average with divisor s * s over the first `count` crops.
ns_AveragePoolingWithDivisorOverride::ParamsIsValidCount SampleAverageRecord(int32_t s);
// INVALID_ARGUMENT when a count or the levels * images * boxes product leaves int32.
tensorflow::Status CheckSizes(int64_t levels, int64_t images, int64_t boxes, int64_t channels,
                              const char* op);
// A non-persistent, unbound temporary / the uint32 shape tensor of `of`; null (ctx failed)
// when it cannot be made.
corvane_helpers::tensor* Temporary(tensorflow::OpKernelContext* ctx,
                                   corvane_helpers::graph_builder::graph_build_context& crv,
                                   const tensorflow::TensorShape& shape, uint32_t type);
// The gradient passes such a tensor to its quad-tree and crop nodes as an input that carries the
// size of what they write.
corvane_helpers::tensor* ShapeOf(tensorflow::OpKernelContext* ctx,
                                 corvane_helpers::graph_builder::graph_build_context& crv,
                                 const corvane_helpers::tensor& of);
// Adds one node; false (ctx failed) on an error.
bool AddNode(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
             const std::vector<corvane_helpers::tensor*>& inputs,
             const std::vector<corvane_helpers::tensor*>& outputs, const void* record,
             size_t record_size, const std::string& name);

// Any T other than float gives "bf16", so the kernels must be instantiated with float or bfloat16
// only. The suffix ends the names of the nodes that handle pixel or gradient data.
template <typename T>
const char* Suffix() {
  return std::is_same<T, float>::value ? "f32" : "bf16";
}

// The attributes both ops share, read in the constructor in the ops' order.
struct CommonAttrs {
  bool use_abs_coords = true;
  bool scale_to_level = true;
  bool border_replicate = true;
};

// The reads are chained so that the first missing attribute is the one reported. Nothing is
// returned: a caller with more work to do afterwards would have to look at the construction's
// status.
inline void ReadFlags(tensorflow::OpKernelConstruction* c, CommonAttrs* a) {
  tensorflow::Status s = c->GetAttr("use_abs_coords", &a->use_abs_coords);
  if (s.ok()) s = c->GetAttr("scale_to_level", &a->scale_to_level);
  if (s.ok()) s = c->GetAttr("border_replicate", &a->border_replicate);
  if (!s.ok()) KVU_FAIL_OP_REQUIRES_OK(c, s);
}

// Reads "sampling_ratio" into `s` and checks it; false when construction failed.
inline bool ReadSamplingRatio(tensorflow::OpKernelConstruction* c, int32_t* s) {
  tensorflow::Status st = c->GetAttr("sampling_ratio", s);
  if (!st.ok()) {
    KVU_FAIL_OP_REQUIRES_OK(c, st);
    return false;
  }
  // Only 1 and 2 pass, so callers can treat "greater than 1" as "2 x 2 samples per output pixel"
  // and multiply or divide by the ratio freely.
  if (*s != 1 && *s != 2) {
    c->CtxFailure(tensorflow::errors::InvalidArgument(
        "sampling_ratio_: must be +ve value less than or equal to 2: ", *s));
    return false;
  }
  return true;
}

// The first index of input `name`; false when construction failed.
inline bool InputStart(tensorflow::OpKernelConstruction* c, const tensorflow::OpKernel& kernel,
                       const char* name, int32_t* start, int32_t* count = nullptr) {
  // InputRange gives a half-open range: a list of 4 tensors that starts at input 0 yields begin 0
  // and end 4, hence a count of 4. A single tensor has a count of 1.
  int begin = 0, end = 0;
  tensorflow::Status s = kernel.InputRange(name, &begin, &end);
  if (!s.ok()) {
    KVU_FAIL_OP_REQUIRES_OK(c, s);
    return false;
  }
  *start = begin;
  if (count != nullptr) *count = end - begin;
  return true;
}

}  // namespace roi_align

// Keeps the attributes and input positions found at construction and builds the forward graph from
// them. Host tensors are looked up through the stored positions, but device tensors by fixed
// slots: level i at i, then num_boxes, box_coords and box_to_level_map at L, L + 1 and L + 2. Both
// agree only while the op declares its inputs in that order.
template <typename T>
class KaveroPyramidRoiAlignOp : public KaveroKernel {
 public:
  // The stage nodes have no shape rule: their outputs keep the build's sizes.
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const {
    // The empty list means that no changing dimension is followed. The box counts are baked into
    // the shapes of all the temporaries, so another count needs another build.
    return FollowOnly(dims, {}, "the stage nodes' outputs keep the build's sizes");
  }
  explicit KaveroPyramidRoiAlignOp(tensorflow::OpKernelConstruction* c) : KaveroKernel(c) {
    using tensorflow::errors::InvalidArgument;
    // The helper has already set the failure; going on would compute sizes from a ratio that was
    // refused.
    if (!roi_align::ReadSamplingRatio(c, &sampling_ratio_)) return;
    std::vector<int32_t> size;
    tensorflow::Status s = c->GetAttr("output_size", &size);
    if (!s.ok()) {
      KVU_FAIL_OP_REQUIRES_OK(c, s);
      return;
    }
    // Must come before size[0] and size[1] are read.
    OP_REQUIRES(c, size.size() == 2,
                InvalidArgument("output_size: must contain 2 elements: ", size.size()));
    output_height_ = size[0];
    output_width_ = size[1];
    // The sample grid the crop node writes: an output of 7 x 7 with ratio 2 is sampled at 14 x 14
    // and averaged back to 7 x 7. With ratio 1 both sizes are the same.
    roi_height_ = output_height_ * sampling_ratio_;
    roi_width_ = output_width_ * sampling_ratio_;
    OP_REQUIRES(c, roi_width_ > 0 && roi_height_ > 0,
                InvalidArgument("roi_width, roi_height: must be +ve values: ", roi_width_, ", ",
                                roi_height_));
    // The number of pyramid levels is not an attribute here: it is the length of the image_pyramid
    // input list.
    if (!roi_align::InputStart(c, *this, "num_boxes", &num_boxes_index_) ||
        !roi_align::InputStart(c, *this, "box_coords", &box_coords_index_) ||
        !roi_align::InputStart(c, *this, "box_to_level_map", &box_to_level_map_index_) ||
        !roi_align::InputStart(c, *this, "image_pyramid", &image_pyramid_index_,
                               &num_pyramid_levels_)) {
      return;
    }
    OP_REQUIRES(c, num_pyramid_levels_ >= 1,
                InvalidArgument("image_pyramid: must must have at least one tensor"));
    roi_align::ReadFlags(c, &flags_);
  }

  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;

 private:
  int32_t output_height_ = 0;
  int32_t output_width_ = 0;
  // Size of the sampled crop before averaging, that is the output size times sampling_ratio_.
  int32_t roi_height_ = 0;
  int32_t roi_width_ = 0;
  int32_t sampling_ratio_ = 1;
  int32_t num_pyramid_levels_ = 0;
  // Positions for ctx->input(), resolved by name at construction; image_pyramid_index_ is the
  // position of level 0.
  int32_t num_boxes_index_ = 0;
  int32_t box_coords_index_ = 0;
  int32_t box_to_level_map_index_ = 0;
  int32_t image_pyramid_index_ = 0;
  roi_align::CommonAttrs flags_;
};

// Adds the forward chain after checking every input shape. With L = 4 levels, N = 2 images and M =
// 100 boxes each, stage 1 fills 4 blocks of 200 box rows, the splits hand block i to level i, each
// level crops from its own image, and the concat restores 800 rows from which stage 2 picks the 2
// x 100 crops. A failure is left on ctx and ends the build early, with outputs not yet filled.
template <typename T>
void KaveroPyramidRoiAlignOp<T>::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx,
                                                       corvane_helpers::graph& graph,
                                                       KvuTensorRefs& outputs,
                                                       const std::vector<int>& output_indices) {
  using tensorflow::errors::InvalidArgument;
  using tensorflow::TensorShape;
  using corvane_helpers::tensor;
  auto& crv = CrvContext();
  const int32_t L = num_pyramid_levels_;
  // L pyramid tensors plus num_boxes, box_coords and box_to_level_map. The fixed device slots used
  // below depend on this count.
  OP_REQUIRES(ctx, ctx->num_inputs() == L + 3,
              tensorflow::errors::Internal("Input tensor count mismatch."));
  const tensorflow::Tensor& level0 = ctx->input(image_pyramid_index_);
  // Starting at 0 is not redundant: the first pass checks the rank of level0 itself before its
  // dimensions 0 and 3 are read. Height and width may differ between levels.
  for (int32_t j = 0; j < L; ++j) {
    const tensorflow::Tensor& level = ctx->input(image_pyramid_index_ + j);
    OP_REQUIRES(ctx, level.dims() == 4,
                InvalidArgument("image_pyramid tensors must be 4-dimensional with [N,H,W,C]: ",
                                level.shape().DebugString()));
    OP_REQUIRES(ctx,
                level.dim_size(0) == level0.dim_size(0) && level.dim_size(3) == level0.dim_size(3),
                InvalidArgument("image_pyramid: all N & C dimensions of all tensors must match: "
                                "#0:",
                                level0.shape().DebugString(), " #", j, ":",
                                level.shape().DebugString()));
  }
  const int64_t n64 = level0.dim_size(0), c64 = level0.dim_size(3);
  const tensorflow::Tensor& boxes_in = ctx->input(box_coords_index_);
  // At least one box slot per image is required here, and the constructor requires a positive
  // output size, so the output can be empty only through a batch or channel count of 0.
  OP_REQUIRES(ctx,
              boxes_in.dims() == 3 && boxes_in.dim_size(0) == n64 && boxes_in.dim_size(1) > 0 &&
                  boxes_in.dim_size(2) == 4,
              InvalidArgument("box_coords must be 3-dimensional with [N,max_num_boxes,4]: ",
                              boxes_in.shape().DebugString()));
  const int64_t m64 = boxes_in.dim_size(1);
  const tensorflow::Tensor& num_in = ctx->input(num_boxes_index_);
  OP_REQUIRES(ctx, num_in.dims() == 2 && num_in.dim_size(0) == n64 && num_in.dim_size(1) == 1,
              InvalidArgument("num_boxes must be 2-dimensional with [N,1]: ",
                              num_in.shape().DebugString()));
  const tensorflow::Tensor& map_in = ctx->input(box_to_level_map_index_);
  OP_REQUIRES(ctx,
              map_in.dims() == 3 && map_in.dim_size(0) == n64 && map_in.dim_size(1) == m64 &&
                  map_in.dim_size(2) == 1,
              InvalidArgument("box_to_level_map must be 3-dimensional with [N,max_num_boxes,1]: ",
                              map_in.shape().DebugString()));
  // Has to come before the casts and products below: it guarantees that N, M, C, N * M and L * N *
  // M all fit int32.
  OP_REQUIRES_OK(ctx, roi_align::CheckSizes(L, n64, m64, c64, "PyramidRoiAlign"));
  const int32_t N = static_cast<int32_t>(n64), M = static_cast<int32_t>(m64),
                C = static_cast<int32_t>(c64);
  // NM is the worst case for one level, since all boxes of all images may map to the same one.
  // Each level therefore gets room for NM boxes, and LNM rows hold all levels: 4 x 200 = 800 in
  // the example above.
  const int32_t NM = N * M, LNM = L * NM;

  const TensorShape out_shape({N, M, output_height_, output_width_, C});
  // The device has no zero-sized tensors to run the stages on: an empty batch ends here.
  if (EndWithEmptyOutput(*this, ctx, outputs, out_shape, {})) return;
  tensorflow::Tensor* out = nullptr;
  tensorflow::Status s = AllocateOutput(ctx, output_indices, 0, out_shape, &out);
  if (!s.ok()) {
    KVU_FAIL_OP_REQUIRES_OK(ctx, s);
    return;
  }
  if (auto error = CreateOutputTensorFromTf(crv, *out, !output_indices.empty())) {
    ctx->CtxFailure(GraphErrorStatus(*error));
    return;
  }
  // Taken right after the output is created, because LastTensor means the newest tensor and
  // temporaries follow. The reference is used again by the last node, so it has to stay valid
  // while tensors are added.
  tensor& O = crv.LastTensor();
  const uint32_t data_type = O.data_type();
  const std::string sfx = roi_align::Suffix<T>();
  ns_PyramidRoiAlignKernel::Params stage{};
  stage.levels = L;
  stage.sampling_ratio = sampling_ratio_;
  // Stage 1 and stage 2 share this one record.
  const auto* P = crv.StoreParams(stage);
  // Stays null with ratio 1; the pooling node that would use it is behind the same test.
  const ns_AveragePoolingWithDivisorOverride::ParamsIsValidCount* Q = nullptr;
  if (sampling_ratio_ > 1) Q = crv.StoreParams(roi_align::SampleAverageRecord(sampling_ratio_));

  tensor* num_t = &crv.TensorAt(L);
  tensor* boxes_t = &crv.TensorAt(L + 1);
  tensor* map_t = &crv.TensorAt(L + 2);
  tensor* counts = roi_align::Temporary(ctx, crv, TensorShape({L}), crvDataTypeInt32);
  if (counts == nullptr) return;
  // Laid out as L consecutive blocks of NM rows, one block per level. level_ind has the same
  // layout and tells the crop node which image of the batch a row belongs to.
  tensor* level_boxes = roi_align::Temporary(ctx, crv, TensorShape({LNM, 4}), crvDataTypeFloat32);
  if (level_boxes == nullptr) return;
  tensor* level_ind = roi_align::Temporary(ctx, crv, TensorShape({LNM}), crvDataTypeInt32);
  if (level_ind == nullptr) return;
  // Always the f32 node, whatever T is: it moves only box coordinates, indices and counts, never
  // pixels.
  if (!roi_align::AddNode(ctx, graph, {num_t, boxes_t, map_t}, {counts, level_boxes, level_ind},
                          P, sizeof(*P), "pyramid_roi_align_st1_fwd_f32")) {
    return;
  }

  std::vector<tensor*> count_i, boxes_i, ind_i, crop_i;
  for (int32_t i = 0; i < L; ++i) {
    count_i.push_back(roi_align::Temporary(ctx, crv, TensorShape({1}), crvDataTypeInt32));
    boxes_i.push_back(roi_align::Temporary(ctx, crv, TensorShape({NM, 4}), crvDataTypeFloat32));
    ind_i.push_back(roi_align::Temporary(ctx, crv, TensorShape({NM}), crvDataTypeInt32));
    crop_i.push_back(roi_align::Temporary(
        ctx, crv, TensorShape({NM, output_height_, output_width_, C}), data_type));
    // One check covers the four temporaries above. A failed one is pushed as null, but the return
    // here keeps it from reaching a node.
    if (!ctx->status().ok()) return;
  }
  // The pieces are equal, so piece i is exactly the block of level i: with NM = 200, level 2 gets
  // rows 400 to 599. All three splits must use the same order, or boxes would be paired with
  // another level's count or image index.
  AddSplitNode(crv, ctx, graph, *counts, count_i);
  AddSplitNode(crv, ctx, graph, *level_boxes, boxes_i);
  AddSplitNode(crv, ctx, graph, *level_ind, ind_i);

  for (int32_t i = 0; i < L; ++i) {
    // With ratio 1 the crop node writes the level's crops directly; with ratio 2 it writes the
    // larger sample grid, and the average then fills crop_i[i].
    tensor* target = crop_i[i];
    if (sampling_ratio_ > 1) {
      target = roi_align::Temporary(ctx, crv, TensorShape({NM, roi_height_, roi_width_, C}),
                                    data_type);
      if (target == nullptr) return;
    }
    ns_CropAndResizeKernel::ParamsAbsoluteCoords crop{};
    // Goes with count_i[i] as the node's fourth input: the level's block has NM rows, but only the
    // first count of them hold boxes.
    crop.is_valid_count = 1;
    crop.border_replicate = flags_.border_replicate;
    crop.abs_coords = flags_.use_abs_coords;
    // Brings box coordinates to this level's resolution: with scale_to_level a coordinate of 64
    // becomes 16 on level 0 and 8 on level 1.
    crop.scale = roi_align::LevelScale(i, flags_.scale_to_level);
    const auto* R = crv.StoreParams(crop);
    if (!roi_align::AddNode(ctx, graph, {&crv.TensorAt(i), boxes_i[i], ind_i[i], count_i[i]},
                            {target}, R, sizeof(*R), "crop_and_resize_fwd_" + sfx)) {
      return;
    }
    // The average takes the same count as the crop, so both work on the same leading rows.
    if (sampling_ratio_ > 1 &&
        !roi_align::AddNode(ctx, graph, {target, count_i[i]}, {crop_i[i]}, Q, sizeof(*Q),
                            "avg_pool_2d_fwd_" + sfx)) {
      return;
    }
  }

  // Puts the level blocks back in the layout stage 1 produced, so crop_i must be joined in level
  // order for stage 2 to find each box's crop.
  tensor* all_crops = roi_align::Temporary(
      ctx, crv, TensorShape({LNM, output_height_, output_width_, C}), data_type);
  if (all_crops == nullptr) return;
  AddConcatNode(crv, ctx, graph, crop_i, *all_crops);
  // The count and the level map are given again because they are what tells stage 2 where stage 1
  // put each box.
  if (!roi_align::AddNode(ctx, graph, {num_t, all_crops, map_t}, {&O}, P, sizeof(*P),
                          "pyramid_roi_align_st2_fwd_" + sfx)) {
    return;
  }
  outputs.clear();
  outputs.push_back(O);
}

// Produces one image gradient per pyramid level. The output heights and widths come from the
// image_pyramid_shapes attribute; the pyramid images themselves are passed on only to the
// quad-tree node. The device slots are fixed here too: the images at 0 to L - 1, then the
// gradient, num_boxes, box_coords and box_to_level_map at L to L + 3.
template <typename T>
class KaveroPyramidRoiAlignGradImagesOp : public KaveroKernel {
 public:
  // The stage nodes have no shape rule: their outputs keep the build's sizes.
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const {
    // As in the forward op, box counts and image sizes are fixed in the shapes of the temporaries
    // and outputs.
    return FollowOnly(dims, {}, "the stage nodes' outputs keep the build's sizes");
  }
  explicit KaveroPyramidRoiAlignGradImagesOp(tensorflow::OpKernelConstruction* c)
      : KaveroKernel(c) {
    using tensorflow::errors::InvalidArgument;
    tensorflow::Status s = c->GetAttr("sampling_ratio", &sampling_ratio_);
    if (s.ok()) s = c->GetAttr("num_pyramid_levels", &num_pyramid_levels_);
    if (s.ok()) s = c->GetAttr("image_pyramid_shapes", &image_pyramid_shapes_);
    if (!s.ok()) {
      KVU_FAIL_OP_REQUIRES_OK(c, s);
      return;
    }
    OP_REQUIRES(c, sampling_ratio_ == 1 || sampling_ratio_ == 2,
                InvalidArgument("sampling_ratio_: must be +ve value less than or equal to 2: ",
                                sampling_ratio_));
    OP_REQUIRES(c, num_pyramid_levels_ >= 1,
                InvalidArgument("image_pyramid: must must have at least one tensor"));
    // The graph build indexes this list with every level number below num_pyramid_levels_, so a
    // shorter list would be read past its end.
    OP_REQUIRES(c, static_cast<int64_t>(image_pyramid_shapes_.size()) == num_pyramid_levels_,
                InvalidArgument("image_pyramid_shapes: must have ", num_pyramid_levels_,
                                " shapes, got ", image_pyramid_shapes_.size()));
    // With every height and width at least 1, an output image is empty only when the batch or
    // channel count is 0.
    for (const tensorflow::TensorShape& shape : image_pyramid_shapes_) {
      OP_REQUIRES(c, shape.dims() == 2 && shape.dim_size(0) >= 1 && shape.dim_size(1) >= 1,
                  InvalidArgument("image_pyramid_shapes: must be valid 2-dimensional shapes, "
                                  "got ",
                                  shape.DebugString()));
    }
    // No list length is taken for image_pyramid: the level count comes from the attribute, and the
    // input count check at build time confirms that the two agree.
    if (!roi_align::InputStart(c, *this, "bounding_box_images_grad", &bounding_box_images_grad_index_) ||
        !roi_align::InputStart(c, *this, "num_boxes", &num_boxes_index_) ||
        !roi_align::InputStart(c, *this, "box_coords", &box_coords_index_) ||
        !roi_align::InputStart(c, *this, "box_to_level_map", &box_to_level_map_index_) ||
        !roi_align::InputStart(c, *this, "image_pyramid", &image_pyramid_index_)) {
      return;
    }
    roi_align::ReadFlags(c, &flags_);
  }

  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;

 private:
  // One [height, width] pair per level; batch and channels are added from the gradient's shape.
  std::vector<tensorflow::TensorShape> image_pyramid_shapes_;
  int32_t num_pyramid_levels_ = 0;
  int32_t sampling_ratio_ = 1;
  int32_t num_boxes_index_ = 0;
  int32_t box_coords_index_ = 0;
  int32_t box_to_level_map_index_ = 0;
  int32_t bounding_box_images_grad_index_ = 0;
  int32_t image_pyramid_index_ = 0;
  roi_align::CommonAttrs flags_;
};

// Runs the forward chain backwards. For N = 2, M = 100, L = 4 and gradients of 7 x 7, stage 1
// sorts the boxes and their gradient slices into 4 blocks of 200, the splits separate the levels,
// ratio 2 spreads each 7 x 7 slice to 14 x 14, and the crop gradient adds the slices into the
// level's image. There is no concat and no second stage, because each level is an output of its
// own.
template <typename T>
void KaveroPyramidRoiAlignGradImagesOp<T>::AddNodeToCorvaneGraph(
    tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph, KvuTensorRefs& outputs,
    const std::vector<int>& output_indices) {
  using tensorflow::errors::InvalidArgument;
  using tensorflow::TensorShape;
  using corvane_helpers::tensor;
  namespace cast = corvane_helpers::graph_builder::cast_node_builder;
  auto& crv = CrvContext();
  const int32_t L = num_pyramid_levels_;
  OP_REQUIRES(ctx, ctx->num_inputs() == L + 4,
              tensorflow::errors::Internal("Input tensor count mismatch."));
  // Marks the levels whose output is listed in output_indices; an index outside the levels is
  // skipped instead of being written past the vector. Every level is still computed, requested or
  // not.
  std::vector<bool> requested(L, false);
  for (int index : output_indices) {
    if (index >= 0 && index < L) requested[index] = true;
  }
  const tensorflow::Tensor& grad = ctx->input(bounding_box_images_grad_index_);
  // The shape function requires rank 5, but a graph that skipped it must not reach the
  // dimension reads below.
  OP_REQUIRES(ctx, grad.dims() == 5,
              InvalidArgument("bounding_box_images_grad must be 5-dimensional with "
                              "[N,max_num_boxes,height,width,C]: ",
                              grad.shape().DebugString()));
  const int64_t n64 = grad.dim_size(0), m64 = grad.dim_size(1), c64 = grad.dim_size(4);
  const tensorflow::Tensor& num_in = ctx->input(num_boxes_index_);
  OP_REQUIRES(ctx, num_in.dims() == 2 && num_in.dim_size(0) == n64 && num_in.dim_size(1) == 1,
              InvalidArgument("num_boxes must be 2-dimensional with [N,1]: ",
                              num_in.shape().DebugString()));
  const tensorflow::Tensor& boxes_in = ctx->input(box_coords_index_);
  // Unlike the forward op, M = 0 is accepted: it makes the gradient empty, which is handled after
  // the outputs exist.
  OP_REQUIRES(ctx,
              boxes_in.dims() == 3 && boxes_in.dim_size(0) == n64 &&
                  boxes_in.dim_size(1) == m64 && boxes_in.dim_size(2) == 4,
              InvalidArgument("box_coords must be 3-dimensional with [N,max_num_boxes,4]: ",
                              boxes_in.shape().DebugString()));
  const tensorflow::Tensor& map_in = ctx->input(box_to_level_map_index_);
  OP_REQUIRES(ctx,
              map_in.dims() == 3 && map_in.dim_size(0) == n64 &&
                  map_in.dim_size(1) == boxes_in.dim_size(1) && map_in.dim_size(2) == 1,
              InvalidArgument("box_to_level_map must be 3-dimensional with [N,max_num_boxes,1]: ",
                              map_in.shape().DebugString()));
  // The casts and the products NM and LNM below rely on this check.
  OP_REQUIRES_OK(ctx, roi_align::CheckSizes(L, n64, m64, c64, "PyramidRoiAlignGradImages"));
  const int32_t N = static_cast<int32_t>(n64), M = static_cast<int32_t>(m64),
                C = static_cast<int32_t>(c64);
  // The crop size is taken from the gradient itself, as this op reads no output_size attribute.
  const int64_t oh = grad.dim_size(2), ow = grad.dim_size(3);
  const int32_t NM = N * M, LNM = L * NM, s = sampling_ratio_;

  for (int32_t i = 0; i < L; ++i) {
    tensorflow::Tensor* out = nullptr;
    const TensorShape shape({N, image_pyramid_shapes_[i].dim_size(0),
                             image_pyramid_shapes_[i].dim_size(1), C});
    tensorflow::Status st = AllocateOutput(ctx, output_indices, i, shape, &out);
    if (!st.ok()) {
      KVU_FAIL_OP_REQUIRES_OK(ctx, st);
      return;
    }
    auto created = CreateTensorFromTf(crv, *out, i, requested[i]);
    if (!created.ok()) {
      ctx->CtxFailure(GraphErrorStatus(created.error()));
      return;
    }
    // Added in level order, since the later loops find the image of level i as outputs[i].
    outputs.push_back(crv.LastTensor());
  }
  if (grad.NumElements() == 0) {
    // No box (or no channel): zero images. The device has no zero-sized tensors to run the stages on.
    for (int32_t i = 0; i < L; ++i) {
      // With M = 0 the images still have elements and must be zeroed; with N = 0 or C = 0 there is
      // nothing to fill, and no node is added.
      if (ctx->mutable_output(i)->NumElements() == 0) continue;
      if (FailOnGraphError(ctx, AddZeroFillNode(crv, outputs[i].get()))) {
        return;
      }
    }
    return;
  }
  ns_PyramidRoiAlignBwdKernel::Params stage{};
  stage.levels = L;
  stage.sampling_ratio = s;
  const auto* P = crv.StoreParams(stage);
  const ns_AveragePoolingWithDivisorOverride::ParamsIsValidCount* Q = nullptr;
  // The same record as in the forward op, so the pooling gradient uses the window, stride and
  // divisor the average was taken with.
  if (s > 1) Q = crv.StoreParams(roi_align::SampleAverageRecord(s));

  tensor* grad_t = &crv.TensorAt(L);
  tensor* num_t = &crv.TensorAt(L + 1);
  tensor* boxes_t = &crv.TensorAt(L + 2);
  tensor* map_t = &crv.TensorAt(L + 3);
  const uint32_t grad_type = grad_t->data_type();
  const std::string sfx = roi_align::Suffix<T>();
  tensor* counts = roi_align::Temporary(ctx, crv, TensorShape({L}), crvDataTypeInt32);
  if (counts == nullptr) return;
  tensor* level_boxes = roi_align::Temporary(ctx, crv, TensorShape({LNM, 4}), crvDataTypeFloat32);
  if (level_boxes == nullptr) return;
  tensor* level_ind = roi_align::Temporary(ctx, crv, TensorShape({LNM}), crvDataTypeInt32);
  if (level_ind == nullptr) return;
  // Shares the row layout of level_boxes, so row r holds the gradient of the box in row r.
  tensor* level_grads = roi_align::Temporary(ctx, crv, TensorShape({LNM, oh, ow, C}), grad_type);
  if (level_grads == nullptr) return;
  // Carries the type suffix, unlike the forward stage 1, because gradient values pass through this
  // node.
  if (!roi_align::AddNode(ctx, graph, {grad_t, num_t, boxes_t, map_t},
                          {counts, level_boxes, level_ind, level_grads}, P, sizeof(*P),
                          "pyramid_roi_align_st1_bwd_" + sfx)) {
    return;
  }

  std::vector<tensor*> count_i, boxes_i, ind_i, grad_i;
  for (int32_t i = 0; i < L; ++i) {
    count_i.push_back(roi_align::Temporary(ctx, crv, TensorShape({1}), crvDataTypeInt32));
    boxes_i.push_back(roi_align::Temporary(ctx, crv, TensorShape({NM, 4}), crvDataTypeFloat32));
    ind_i.push_back(roi_align::Temporary(ctx, crv, TensorShape({NM}), crvDataTypeInt32));
    grad_i.push_back(roi_align::Temporary(ctx, crv, TensorShape({NM, oh, ow, C}), grad_type));
    // Checked once per level, before the splits dereference the pointers.
    if (!ctx->status().ok()) return;
  }
  AddSplitNode(crv, ctx, graph, *counts, count_i);
  AddSplitNode(crv, ctx, graph, *level_boxes, boxes_i);
  AddSplitNode(crv, ctx, graph, *level_ind, ind_i);
  // Split in the same level order as the boxes, indices and counts, which keeps each slice with
  // its box.
  AddSplitNode(crv, ctx, graph, *level_grads, grad_i);

  for (int32_t i = 0; i < L; ++i) {
    tensor& out_i = outputs[i].get();
    tensor* g_i = grad_i[i];
    // Undoes the average first: the crop gradient needs one value per sample point, so slices of
    // oh x ow grow to oh * s by ow * s. With ratio 1 the level's slices are used as they are.
    if (s > 1) {
      g_i = roi_align::Temporary(ctx, crv, TensorShape({NM, oh * s, ow * s, C}), grad_type);
      if (g_i == nullptr) return;
      if (!roi_align::AddNode(ctx, graph, {grad_i[i], count_i[i]}, {g_i}, Q, sizeof(*Q),
                              "avg_pool_2d_bwd_" + sfx)) {
        return;
      }
    }
    // The order in this list is the node's input order. With the quad tree it is gradient, boxes,
    // indices, tree, output shape; without it, gradient, boxes, indices, output shape, count. An
    // input added in another place would shift the ones after it.
    std::vector<tensor*> crop_inputs = {g_i, boxes_i[i], ind_i[i]};
    const float scale = roi_align::LevelScale(i, flags_.scale_to_level);
    // Read again for each level while the graph is built; when the variable is not set, the tree
    // is used.
    const bool quad_tree =
        !env_flags::getenv_by_type<bool>("KAVERO_DISABLE_QUADTREE", false).first;
    if (quad_tree) {
      ns_QuadTree::ParamsAbsoluteCoords tree{};
      tree.segments = 256;
      tree.is_valid_count = 1;
      // Coordinates and scale must match those given to the crop gradient below, or the tree would
      // index the boxes at other places than the ones the gradient is written to.
      tree.abs_coords = flags_.use_abs_coords;
      tree.scale = scale;
      const auto* QT = crv.StoreParams(tree);
      // One index per image, each with QT->segments rows of NM + 1 entries: for N = 2 and NM = 200
      // the shape is 2 x 256 x 201.
      tensor* tree_i = roi_align::Temporary(ctx, crv, TensorShape({N, QT->segments, NM + 1}),
                                            crvDataTypeInt16);
      if (tree_i == nullptr) return;
      crop_inputs.push_back(tree_i);
      tensor* tree_shape = roi_align::ShapeOf(ctx, crv, *tree_i);
      if (tree_shape == nullptr) return;
      // The level's count goes in here, so the tree covers only the rows that hold boxes, and the
      // crop gradient has no need of the count.
      if (!roi_align::AddNode(ctx, graph,
                              {boxes_i[i], ind_i[i], &crv.TensorAt(i), count_i[i], tree_shape},
                              {tree_i}, QT, sizeof(*QT), "quad_tree_fwd_f32")) {
        return;
      }
    }
    // Made for both roads: the crop gradient node takes the size of the image it writes from this
    // input.
    tensor* out_shape = roi_align::ShapeOf(ctx, crv, out_i);
    if (out_shape == nullptr) return;
    crop_inputs.push_back(out_shape);
    if (!quad_tree) crop_inputs.push_back(count_i[i]);
    ns_CropAndResizeBwdKernel::ParamsAbsoluteCoords crop{};
    // Must agree with the input list: the flag is set exactly when count_i[i] was appended above.
    crop.is_valid_count = quad_tree ? 0 : 1;
    crop.border_replicate = flags_.border_replicate;
    crop.abs_coords = flags_.use_abs_coords;
    crop.scale = scale;
    const auto* R = crv.StoreParams(crop);
    tensor* target = &out_i;
    // Only bfloat16 without the quad tree takes this detour: the node then writes a float32 image
    // of the same shape, which is cast into the output afterwards.
    if (!quad_tree && out_i.data_type() == crvDataTypeBf16) {
      corvane_helpers::tensor_builder_base desc(out_i.shape().max, crvDataTypeFloat32);
      auto created = crv.create_tensor(desc);
      if (!created.ok()) {
        ctx->CtxFailure(GraphErrorStatus(created.error()));
        return;
      }
      // Read at once, while the float32 image is still the newest tensor.
      target = &crv.LastTensor();
    }
    if (!roi_align::AddNode(ctx, graph, crop_inputs, {target}, R, sizeof(*R),
                            "crop_and_resize_bwd_" + sfx)) {
      return;
    }
    // The pointers differ only when the float32 image was made. The cast writes into out_i, the
    // tensor already listed in outputs; without it that output would never be written.
    if (target != &out_i) {
      const cast::CastTypes types(*cast::DataTypeToCastType(tensorflow::DT_FLOAT),
                                  *cast::DataTypeToCastType(tensorflow::DT_BFLOAT16));
      if (FailOnGraphError(ctx, cast::add_to_graph(graph, crv, types, *target, out_i,
                                                   absl::nullopt))) {
        return;
      }
    }
  }
}

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_IMAGE_KVU_KAVERO_PYRAMID_ROI_ALIGN_OP_H_
