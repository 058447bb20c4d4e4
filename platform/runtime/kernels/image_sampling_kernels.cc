// Image sampling node kernels. The crop-and-resize forms follow TensorFlow's CPU kernels
// operation by operation (same float expressions, same order of the sums), so their results
// are TensorFlow's bit for bit; box images outside the batch are skipped and counted. The
// resampler follows the bilinear sampler of the images' add-on library (zero outside the
// image); LRN follows TensorFlow's CPU LRN and LRNGrad. Everything computes in float32 and
// rounds to the output type once.
#include "image_sampling_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "corvane/norm_params.h"
#include "corvane/roi_params.h"
#include "gemm_core.h"
#include "kernel_util.h"

namespace kvusim {
namespace kernels {
namespace {

// Dimension i of `s` in TensorFlow order (outermost first).
uint64_t TfDim(const Shape& s, uint32_t i) { return s.rank > i ? s.dim(s.rank - 1 - i) : 1; }

// Builds the shape refusals of the check functions. The shape is reported in runtime order,
// innermost dimension first, while layouts such as "[B,H,W,C]" in the expected text are in
// TensorFlow order, so the two read in opposite directions.
Status ShapeError(const char* what, const TensorArg& t, const char* expected) {
  return MakeError(crvStatusInvalidShape, std::string(what) + " " + t.shape.DebugString() +
                                              " (runtime order), expected " + expected);
}

// Writes the float32 results into the output as its own element type, picked at run time by
// VisitType. This is the single rounding step for staged results. `out` must have room for all of
// `values`, because the loop is bounded by the vector and not by the tensor.
Status StoreFloats(const std::vector<float>& values, const TensorArg& out) {
  return VisitType<kFloatTypes>(out.type, [&](auto tag) {
    using T = typename decltype(tag)::type;
    T* dst = out.As<T>();
    for (size_t i = 0; i < values.size(); ++i) dst[i] = Store<T>(values[i]);
    return Status::Ok();
  });
}

// Assembles a kernel that takes exactly `inputs` inputs, `outputs` outputs and one record size. A
// record size of 0 stands for a node without parameters, as the resampler kernels use it.
KernelDef Plain(uint32_t types, uint32_t inputs, uint32_t outputs, uint32_t record,
                Status (*check)(const NodeCall&), Status (*infer)(NodeCall&),
                Status (*execute)(NodeCall&)) {
  KernelDef def;
  def.data_types = types;
  def.min_inputs = def.max_inputs = inputs;
  def.min_outputs = def.max_outputs = outputs;
  def.record_sizes = {record};
  def.check = [check](NodeCall& call) { return check(call); };
  def.infer_shapes = infer;
  def.execute = execute;
  return def;
}

// Dimension i (TensorFlow order) of `s` set to `v`.
void SetTfDim(Shape& s, uint32_t i, uint64_t v) { s.dims[s.rank - 1 - i] = v; }

// ---- shape rules of dynamic launches: outputs follow the inputs' current shapes -----------------

// Crops [K, h, w, C]: K of the boxes, C of the image.
Status InferCrops(NodeCall& call) {
  Shape& out = call.outputs[0].shape;
  if (out.rank != 4) return Status::Ok();  // the check refuses it
  SetTfDim(out, 0, TfDim(call.inputs[1].shape, 0));
  SetTfDim(out, 3, TfDim(call.inputs[0].shape, 3));
  return Status::Ok();
}

// The image gradient's shape is the image size (host values); the boxes gradient's is the boxes'.
Status InferCropGradients(NodeCall& call) {
  // Only the last input tells the two gradients apart, by the same test as IsImageGradient. The
  // optional quad tree shifts the shape tensor from input 3 to input 4, so a fixed index would not
  // work.
  const TensorArg& last = call.inputs[call.inputs.size() - 1];
  // The image's shape tensor holds the call's image size, which a range recipe's record and
  // planned output do not.
  call.outputs[0].shape = last.kind == SHAPE_TENSOR ? last.shape : call.inputs[1].shape;
  return Status::Ok();
}

// [B, area, K + 1] for the current K, and the current B where the tree's shape tensor says it.
Status InferQuadTree(NodeCall& call) {
  // With five boxes the innermost size becomes 6: one slot for the count and five for box indices.
  // The area dimension keeps its planned value, since it comes from the record and not from an
  // input.
  Shape& out = call.outputs[0].shape;
  const TensorArg& last = call.inputs[call.inputs.size() - 1];
  if (last.kind == SHAPE_TENSOR && last.shape.rank == 3) SetTfDim(out, 0, TfDim(last.shape, 0));
  if (out.rank == 3) SetTfDim(out, 2, TfDim(call.inputs[0].shape, 0) + 1);
  return Status::Ok();
}

// The warp's shape with the data's channels.
Status InferResampled(NodeCall& call) {
  // Runtime dimension 0 is the innermost, so only the coordinate pair is replaced: a warp [N,P,2]
  // with data [N,H,W,C] gives [N,P,C].
  Shape out = call.inputs[1].shape;
  out.dims[0] = call.inputs[0].shape.dim(0);
  call.outputs[0].shape = out;
  return Status::Ok();
}

// Output 0 is the gradient of the data and output 1 that of the warp, so they take the shapes of
// inputs 0 and 1. The incoming gradient, input 2, has no say here; CheckResamplerGrad compares it
// later.
Status InferResamplerGradients(NodeCall& call) {
  call.outputs[0].shape = call.inputs[0].shape;
  call.outputs[1].shape = call.inputs[1].shape;
  return Status::Ok();
}

// Every output of input 0's shape.
Status InferLikeInput(NodeCall& call) {
  for (uint32_t i = 0; i < call.outputs.size(); ++i) call.outputs[i].shape = call.inputs[0].shape;
  return Status::Ok();
}

// `plain` answering also to the records of `sizes`, whose nodes go to check/execute; the input
// count bounds widen to cover both.
KernelDef WithForm(KernelDef plain, std::vector<uint32_t> sizes, uint32_t min_inputs,
                   uint32_t max_inputs, Status (*check)(const NodeCall&),
                   Status (*infer)(NodeCall&), Status (*execute)(NodeCall&)) {
  // The record's byte size alone selects the form. A size listed in `sizes` goes to the new
  // functions even if `plain` accepted it before, so the two sets of sizes must stay disjoint for
  // both forms to be reachable.
  auto is_form = [sizes](const NodeCall& call) {
    return std::find(sizes.begin(), sizes.end(), call.record_size) != sizes.end();
  };
  // Saved before the bounds are widened below, because the combined check still has to hold plain
  // nodes to their own narrower range.
  const uint32_t plain_min = plain.min_inputs, plain_max = plain.max_inputs;
  plain.record_sizes.insert(plain.record_sizes.end(), sizes.begin(), sizes.end());
  plain.min_inputs = std::min(plain.min_inputs, min_inputs);
  plain.max_inputs = std::max(plain.max_inputs, max_inputs);
  // Copies of the previous functions, taken before the members are replaced. The new lambdas
  // capture these copies; calling through the replaced members instead would make them call
  // themselves.
  KernelFn old_check = plain.check, old_infer = plain.infer_shapes, old_execute = plain.execute;
  plain.check = [=](NodeCall& call) {
    const bool form = is_form(call);
    const uint32_t lo = form ? min_inputs : plain_min, hi = form ? max_inputs : plain_max;
    // The widened bounds admit any count that suits either form. This test ties the count to the
    // record: if the plain form took 3 inputs and the new one 4, a plain record with 4 inputs
    // would pass the table's bounds but is refused here.
    if (call.inputs.size() < lo || call.inputs.size() > hi) {
      return MakeError(crvStatusInvalidArgument,
                       call.Describe() + ": " + std::to_string(call.inputs.size()) +
                           " inputs do not fit its " + std::to_string(call.record_size) +
                           "-byte record");
    }
    return form ? check(call) : old_check(call);
  };
  plain.infer_shapes = [=](NodeCall& call) {
    return is_form(call) ? infer(call) : old_infer(call);
  };
  plain.execute = [=](NodeCall& call) { return is_form(call) ? execute(call) : old_execute(call); };
  return plain;
}

// ---- crop and resize ---------------------------------------------------------------------------

// One box axis of TensorFlow's CropAndResize: where sample i of n falls on an image axis of
// `size` pixels.
struct CropAxis {
  // `a` and `b` are the box's start and end on this axis as fractions of size - 1, `n` is the
  // number of crop samples and `scale` the pixel step between neighbouring samples.
  int64_t size = 0;
  int64_t n = 0;
  float a = 0.f, b = 0.f;
  float scale = 0.f;

  // For size 5, n 3 and a box from 0 to 1 the step is 1 * 4 / 2 = 2, so the samples fall on pixels
  // 0, 2 and 4. A box from 1 to 0 gives step -2 and reads 4, 2, 0, which flips the crop. With one
  // sample there is no step, and the test on n also avoids dividing by zero.
  CropAxis(int64_t size, int64_t n, float a, float b) : size(size), n(n), a(a), b(b) {
    scale = n > 1 ? (b - a) * static_cast<float>(size - 1) / static_cast<float>(n - 1) : 0.f;
  }
  // A single sample sits at the middle of the box: for size 5 and a box from 0 to 1 that is 0.5 *
  // 1 * 4 = 2. The literal 0.5 is a double, so this branch multiplies in double and narrows once
  // at the end; changing it to 0.5f could change the last bits.
  float At(int64_t i) const {
    return n > 1 ? a * static_cast<float>(size - 1) + static_cast<float>(i) * scale
                 : static_cast<float>(0.5 * (a + b) * static_cast<float>(size - 1));
  }
  // NaN counts as outside too.
  bool Inside(float p) const { return p >= 0.f && p <= static_cast<float>(size - 1); }
};

// Geometry shared by the forward crop and both gradients. `rows`, `cols` and `depth` describe the
// image, `crop_rows` and `crop_cols` one crop. ImageSize and CropSize count elements, not bytes,
// and serve as strides from one image or crop to the next.
struct CropShape {
  uint64_t images = 0, rows = 0, cols = 0, depth = 0;
  uint64_t boxes = 0, crop_rows = 0, crop_cols = 0;
  bool nearest = false;
  float extrapolation = 0.f;

  uint64_t ImageSize() const { return rows * cols * depth; }
  uint64_t CropSize() const { return crop_rows * crop_cols * depth; }
  bool ValidImage(int32_t b) const { return b >= 0 && static_cast<uint64_t>(b) < images; }
};

// Fills `g` from whichever tensors play the two roles: the image is input 0 in the forward node,
// output 0 in the image gradient and input 3 in the boxes gradient. The box count K is taken from
// the crops, and boxes, box images and depth must then agree with it. Boxes and box images are
// inputs 1 and 2 in all three nodes, which is why the indices in the messages are fixed.
Status FillCropShape(const TensorArg& image, const TensorArg& crops, const TensorArg& boxes,
                     const TensorArg& box_images, CropShape* g) {
  if (image.shape.rank != 4) return ShapeError("image", image, "[B,H,W,C]");
  if (crops.shape.rank != 4) return ShapeError("crops", crops, "[K,h,w,C]");
  g->images = TfDim(image.shape, 0);
  g->rows = TfDim(image.shape, 1);
  g->cols = TfDim(image.shape, 2);
  g->depth = TfDim(image.shape, 3);
  g->boxes = TfDim(crops.shape, 0);
  g->crop_rows = TfDim(crops.shape, 1);
  g->crop_cols = TfDim(crops.shape, 2);
  Status s = RequireType(boxes, crvDataTypeFloat32, "input", 1);
  if (s.ok()) s = RequireType(box_images, crvDataTypeInt32, "input", 2);
  if (!s.ok()) return s;
  if (boxes.shape.rank != 2 || TfDim(boxes.shape, 0) != g->boxes || TfDim(boxes.shape, 1) != 4) {
    return ShapeError("boxes", boxes, "[K,4] for the crops' K");
  }
  if (box_images.shape.rank != 1 || TfDim(box_images.shape, 0) != g->boxes) {
    return ShapeError("box images", box_images, "[K] for the crops' K");
  }
  if (TfDim(crops.shape, 3) != g->depth) return ShapeError("crops", crops, "the image's depth");
  return Status::Ok();
}

// Reads the leading int32 of the record by memcpy instead of through a struct, so one function
// serves the forward record and both gradient layouts. This relies on the mode being the first
// field in each of them.
Status ReadMode(const NodeCall& call, CropShape* g) {
  int32_t mode = 0;
  std::memcpy(&mode, call.record, sizeof(mode));
  if (mode != 0 && mode != 1) {
    return MakeError(crvStatusInvalidArgument,
                     call.Describe() + ": mode " + std::to_string(mode) + " is not 0 or 1");
  }
  g->nearest = mode == 1;
  return Status::Ok();
}

// Serves both as the node check and as the first step of execution, where it fills `g` from the
// current shapes. The chain of `s.ok()` tests keeps the first failure and skips the later tests.
Status CheckCropImageFwd(const NodeCall& call, CropShape* g) {
  const auto* p = call.RecordAs<ns_CropAndResizeKernel::Params>();
  Status s = ReadMode(call, g);
  if (s.ok()) s = RequireType(call.inputs[0], kFloatTypes, "input", 0);
  if (s.ok()) s = RequireType(call.outputs[0], kFloatTypes, "output", 0);
  if (s.ok() && call.inputs[3].kind != SHAPE_TENSOR) {
    s = MakeError(crvStatusInvalidArgument, "input 3 must be the crops' shape tensor");
  }
  if (s.ok()) s = FillCropShape(call.inputs[0], call.outputs[0], call.inputs[1],
                                call.inputs[2], g);
  g->extrapolation = p->extrapolation_value;
  return s;
}

Status CheckCropImageFwdOnly(const NodeCall& call) {
  CropShape g;
  return CheckCropImageFwd(call, &g);
}

// Cuts K crops out of the image batch. Positions come from one CropAxis per direction, and each
// crop pixel is then filled by extrapolation, copied from the nearest pixel, or blended from four
// neighbours.
Status ExecuteCropImageFwd(NodeCall& call) {
  CropShape g;
  Status s = CheckCropImageFwd(call, &g);
  TypedInput<float> image;
  if (s.ok()) s = image.Init(call.inputs[0]);
  if (!s.ok()) return s;
  // The raw typed pointers below are valid because FillCropShape has already required float32
  // boxes and int32 box images.
  const float* boxes = call.inputs[1].As<float>();
  const int32_t* box_images = call.inputs[2].As<int32_t>();
  // float32 crops are written in place, others staged and rounded once.
  const TensorArg& crops_out = call.outputs[0];
  std::vector<float> staged;
  float* crops = crops_out.As<float>();
  if (crops_out.type != crvDataTypeFloat32) {
    staged.resize(crops_out.NumElements());
    crops = staged.data();
  }
  // Crop k occupies its own CropSize() stretch of the output, so workers can take any ranges of
  // boxes without locking.
  ParallelFor(g.boxes, static_cast<double>(g.CropSize()) * 4, [&](uint64_t first, uint64_t last) {
    for (uint64_t k = first; k < last; ++k) {
      float* out = crops + k * g.CropSize();
      if (!g.ValidImage(box_images[k])) {  // a zero crop, counted below
        std::fill(out, out + g.CropSize(), 0.f);
        continue;
      }
      const float* box = boxes + 4 * k;
      const float* img = image.data() + static_cast<uint64_t>(box_images[k]) * g.ImageSize();
      // A box holds (y1, x1, y2, x2), so the vertical axis uses elements 0 and 2 and the
      // horizontal axis elements 1 and 3.
      const CropAxis ya(g.rows, g.crop_rows, box[0], box[2]);
      const CropAxis xa(g.cols, g.crop_cols, box[1], box[3]);
      for (uint64_t y = 0; y < g.crop_rows; ++y) {
        const float in_y = ya.At(y);
        for (uint64_t x = 0; x < g.crop_cols; ++x) {
          float* o = out + (y * g.crop_cols + x) * g.depth;
          const float in_x = xa.At(x);
          // This test has to come before the conversions to uint64_t below, because converting a
          // negative or NaN float to an unsigned integer is undefined. The extrapolation value is
          // for samples outside a valid image; a box with an invalid image number gets zeros
          // instead.
          if (!ya.Inside(in_y) || !xa.Inside(in_x)) {
            std::fill(o, o + g.depth, g.extrapolation);
            continue;
          }
          if (g.nearest) {
            // std::round takes halves away from zero, so 0.5 reads row 1 and 1.5 reads row 2.
            // Since in_y is at most rows - 1, a whole number, rounding cannot go past the last
            // row.
            const uint64_t cy = static_cast<uint64_t>(std::round(in_y));
            const uint64_t cx = static_cast<uint64_t>(std::round(in_x));
            std::memcpy(o, img + (cy * g.cols + cx) * g.depth, g.depth * sizeof(float));
            continue;
          }
          // For in_y = 1.25 this gives top 1, bottom 2 and y_lerp 0.25. On a whole coordinate top
          // and bottom coincide and y_lerp is 0, so a sample exactly on the last row does not read
          // the row after it.
          const uint64_t top = static_cast<uint64_t>(std::floor(in_y));
          const uint64_t bottom = static_cast<uint64_t>(std::ceil(in_y));
          const float y_lerp = in_y - static_cast<float>(top);
          const uint64_t left = static_cast<uint64_t>(std::floor(in_x));
          const uint64_t right = static_cast<uint64_t>(std::ceil(in_x));
          const float x_lerp = in_x - static_cast<float>(left);
          const float* tl = img + (top * g.cols + left) * g.depth;
          const float* tr = img + (top * g.cols + right) * g.depth;
          const float* bl = img + (bottom * g.cols + left) * g.depth;
          const float* br = img + (bottom * g.cols + right) * g.depth;
          for (uint64_t d = 0; d < g.depth; ++d) {
            // Blends along x first, then along y. With corners 1, 3 over 5, 7, x_lerp 0.5 and
            // y_lerp 0.25: t = 2, b = 6 and the result is 2 + 4 * 0.25 = 3. An algebraically equal
            // form with explicit weights may round differently.
            const float t = tl[d] + (tr[d] - tl[d]) * x_lerp;
            const float b = bl[d] + (br[d] - bl[d]) * x_lerp;
            o[d] = t + (b - t) * y_lerp;
          }
        }
      }
    }
  });
  // Counted in a separate serial loop so that the workers above do not update the shared counter
  // at the same time.
  for (uint64_t k = 0; k < g.boxes; ++k) call.out_of_range_indices += !g.ValidImage(box_images[k]);
  return staged.empty() ? Status::Ok() : StoreFloats(staged, crops_out);
}

// The image gradient when the last input is a shape tensor, else the boxes gradient.
bool IsImageGradient(const NodeCall& call) {
  return call.inputs[call.inputs.size() - 1].kind == SHAPE_TENSOR;
}

// Validates both gradients behind one entry point and fills `g` for the one at hand. The forward
// image's shape is the output's for the image gradient and input 3's for the boxes gradient.
Status CheckCropImageBwd(const NodeCall& call, CropShape* g) {
  Status s = ReadMode(call, g);
  if (!s.ok()) return s;
  const TensorArg& grads = call.inputs[0];
  s = RequireType(grads, kFloatTypes, "input", 0);
  if (!s.ok()) return s;
  if (IsImageGradient(call)) {
    // With five inputs the fourth is an int16 tensor, of which only the type is checked. The
    // gradient finds the boxes of an image by scanning the box images and does not read this
    // tensor.
    if (call.inputs.size() == 5) s = RequireType(call.inputs[3], crvDataTypeInt16, "input", 3);
    if (s.ok()) s = RequireType(call.outputs[0], kFloatTypes, "output", 0);
    if (s.ok()) s = FillCropShape(call.outputs[0], grads, call.inputs[1], call.inputs[2], g);
    return s;
  }
  // Reached when the last input is not a shape tensor. The combined form allows 4 or 5 inputs, so
  // the fifth has to be ruled out here.
  if (call.inputs.size() != 4) {
    return MakeError(crvStatusInvalidArgument,
                     "the boxes gradient takes (grads, boxes, box images, image)");
  }
  // A nearest sample does not change under a small move of the box, except where it jumps to
  // another pixel, so there is no useful slope to return. BoxCornerGradient has only bilinear
  // formulas.
  if (g->nearest) {
    return MakeError(crvStatusInvalidArgument, "the boxes gradient is bilinear only");
  }
  // The image is only read, and is brought to float32 during execution, so more element types are
  // accepted here than for the gradients.
  s = RequireType(call.inputs[3], kNumericTypes, "input", 3);
  if (s.ok()) s = RequireType(call.outputs[0], crvDataTypeFloat32, "output", 0);
  if (s.ok()) s = FillCropShape(call.inputs[3], grads, call.inputs[1], call.inputs[2], g);
  if (s.ok() && !call.outputs[0].shape.SameDims(call.inputs[1].shape)) {
    s = ShapeError("boxes gradient", call.outputs[0], "the boxes' shape");
  }
  return s;
}

Status CheckCropImageBwdOnly(const NodeCall& call) {
  CropShape g;
  return CheckCropImageBwd(call, &g);
}

// Adds channels [c0, c1) of box k's crop gradient into its image `dx`, as TensorFlow's CPU
// kernel does.
void SpreadBoxGradient(const CropShape& g, const float* box, const float* grad, uint64_t c0,
                       uint64_t c1, float* dx) {
  // The same CropAxis arithmetic as in the forward crop, so each gradient value returns to exactly
  // the pixels its crop sample read. A change to one must be made in the other.
  const CropAxis ya(g.rows, g.crop_rows, box[0], box[2]);
  const CropAxis xa(g.cols, g.crop_cols, box[1], box[3]);
  for (uint64_t y = 0; y < g.crop_rows; ++y) {
    const float in_y = ya.At(y);
    // Samples outside the image were filled with the extrapolation value and depend on no pixel,
    // so their gradient is dropped. As in the forward crop, the test also guards the conversions
    // that follow.
    if (!ya.Inside(in_y)) continue;
    const uint64_t top = static_cast<uint64_t>(std::floor(in_y));
    const uint64_t bottom = static_cast<uint64_t>(std::ceil(in_y));
    const float y_lerp = in_y - static_cast<float>(top);
    for (uint64_t x = 0; x < g.crop_cols; ++x) {
      const float in_x = xa.At(x);
      if (!xa.Inside(in_x)) continue;
      const float* d = grad + (y * g.crop_cols + x) * g.depth;
      if (g.nearest) {
        const uint64_t cy = static_cast<uint64_t>(std::round(in_y));
        const uint64_t cx = static_cast<uint64_t>(std::round(in_x));
        float* o = dx + (cy * g.cols + cx) * g.depth;
        // Adds instead of assigning, because an enlarging crop reads the same source pixel several
        // times and all of those gradients belong to it.
        for (uint64_t c = c0; c < c1; ++c) o[c] += d[c];
        continue;
      }
      const uint64_t left = static_cast<uint64_t>(std::floor(in_x));
      const uint64_t right = static_cast<uint64_t>(std::ceil(in_x));
      const float x_lerp = in_x - static_cast<float>(left);
      float* tl = dx + (top * g.cols + left) * g.depth;
      float* tr = dx + (top * g.cols + right) * g.depth;
      float* bl = dx + (bottom * g.cols + left) * g.depth;
      float* br = dx + (bottom * g.cols + right) * g.depth;
      for (uint64_t c = c0; c < c1; ++c) {
        // Splits d[c] by the forward weights. With x_lerp 0.25 and y_lerp 0.5 the shares are 0.375
        // and 0.125 on the top row and the same on the bottom, 1 in total. On a whole coordinate
        // two of the pointers are equal and the second one receives a zero share.
        const float dtop = (1 - y_lerp) * d[c];
        tl[c] += (1 - x_lerp) * dtop;
        tr[c] += x_lerp * dtop;
        const float dbottom = y_lerp * d[c];
        bl[c] += (1 - x_lerp) * dbottom;
        br[c] += x_lerp * dbottom;
      }
    }
  }
}

// Adds box k's gradient with respect to its corners into `out` (4 floats).
void BoxCornerGradient(const CropShape& g, const float* box, const float* grad,
                       const float* img, float* out) {
  // Signed sizes, so that h - 1 and w - 1 go to -1 for an empty image instead of wrapping to a
  // huge number; the range tests below then reject all samples.
  const int64_t h = static_cast<int64_t>(g.rows), w = static_cast<int64_t>(g.cols);
  const int64_t ch = static_cast<int64_t>(g.crop_rows), cw = static_cast<int64_t>(g.crop_cols);
  const float y1 = box[0], x1 = box[1], y2 = box[2], x2 = box[3];
  // Pixels per crop step for a box that spans the whole image, for example 4 / 2 = 2 for 5 rows
  // and 3 crop rows. It is kept apart from height_scale because the derivative by a corner needs
  // the ratio without the box's height.
  const float height_ratio = ch > 1 ? static_cast<float>(h - 1) / (ch - 1) : 0;
  const float width_ratio = cw > 1 ? static_cast<float>(w - 1) / (cw - 1) : 0;
  const float height_scale = ch > 1 ? (y2 - y1) * height_ratio : 0;
  const float width_scale = cw > 1 ? (x2 - x1) * width_ratio : 0;
  for (int64_t y = 0; y < ch; ++y) {
    const float in_y = ch > 1 ? y1 * (h - 1) + y * height_scale : 0.5 * (y1 + y2) * (h - 1);
    // Written as the negation of "inside" so that a NaN coordinate, which fails all comparisons,
    // is skipped too.
    if (!(in_y >= 0 && in_y <= h - 1)) continue;
    const int64_t top = static_cast<int64_t>(std::floor(in_y));
    const int64_t bottom = static_cast<int64_t>(std::ceil(in_y));
    const float y_lerp = in_y - top;
    for (int64_t x = 0; x < cw; ++x) {
      const float in_x = cw > 1 ? x1 * (w - 1) + x * width_scale : 0.5 * (x1 + x2) * (w - 1);
      if (!(in_x >= 0 && in_x <= w - 1)) continue;
      const int64_t left = static_cast<int64_t>(std::floor(in_x));
      const int64_t right = static_cast<int64_t>(std::ceil(in_x));
      const float x_lerp = in_x - left;
      for (uint64_t d = 0; d < g.depth; ++d) {
        const float top_left = img[(top * w + left) * g.depth + d];
        const float top_right = img[(top * w + right) * g.depth + d];
        const float bottom_left = img[(bottom * w + left) * g.depth + d];
        const float bottom_right = img[(bottom * w + right) * g.depth + d];
        // Slope of the blended pixel along y: the difference between the rows, blended along x;
        // image_grad_x is its counterpart. On a whole in_y top and bottom are the same row, so the
        // slope is 0 and the sample adds nothing to y1 and y2.
        float image_grad_y =
            (1 - x_lerp) * (bottom_left - top_left) + x_lerp * (bottom_right - top_right);
        float image_grad_x =
            (1 - y_lerp) * (top_right - top_left) + y_lerp * (bottom_right - bottom_left);
        const float top_grad = grad[(y * cw + x) * g.depth + d];
        image_grad_y *= top_grad;
        image_grad_x *= top_grad;
        // Chain rule through in_y = y1 * (h - 1) + y * (y2 - y1) * height_ratio: the derivative by
        // y1 is h - 1 - y * height_ratio, by y2 it is y * height_ratio. For h = 5, ch = 3 and y =
        // 1 both are 2, since the middle sample depends equally on the two edges. A single crop
        // row sits at the box's centre, hence half of h - 1 for each edge.
        if (ch > 1) {
          out[0] += image_grad_y * (h - 1 - y * height_ratio);
          out[2] += image_grad_y * (y * height_ratio);
        } else {
          out[0] += image_grad_y * 0.5 * (h - 1);
          out[2] += image_grad_y * 0.5 * (h - 1);
        }
        if (cw > 1) {
          out[1] += image_grad_x * (w - 1 - x * width_ratio);
          out[3] += image_grad_x * (x * width_ratio);
        } else {
          out[1] += image_grad_x * 0.5 * (w - 1);
          out[3] += image_grad_x * 0.5 * (w - 1);
        }
      }
    }
  }
}

// Runs either gradient after one shared check. The boxes gradient is split by box, the image
// gradient by image and channel group, because there several boxes may add into the same pixels.
Status ExecuteCropImageBwd(NodeCall& call) {
  CropShape g;
  Status s = CheckCropImageBwd(call, &g);
  TypedInput<float> grads;
  if (s.ok()) s = grads.Init(call.inputs[0]);
  if (!s.ok()) return s;
  const float* boxes = call.inputs[1].As<float>();
  const int32_t* box_images = call.inputs[2].As<int32_t>();
  // Counted before the branch, so both gradients report invalid image numbers the same way, and
  // outside the parallel loops, so one thread updates the counter.
  for (uint64_t k = 0; k < g.boxes; ++k) call.out_of_range_indices += !g.ValidImage(box_images[k]);
  if (!IsImageGradient(call)) {
    TypedInput<float> image;
    s = image.Init(call.inputs[3]);
    if (!s.ok()) return s;
    float* out = call.outputs[0].As<float>();
    // BoxCornerGradient only adds, so the output must start at zero. Boxes with an invalid image
    // number are skipped below and keep these zeros.
    std::memset(out, 0, call.outputs[0].ByteSize());
    ParallelFor(g.boxes, static_cast<double>(g.CropSize()) * 12,
                [&](uint64_t first, uint64_t last) {
      for (uint64_t k = first; k < last; ++k) {
        if (!g.ValidImage(box_images[k])) continue;
        BoxCornerGradient(g, boxes + 4 * k, grads.data() + k * g.CropSize(),
                          image.data() + static_cast<uint64_t>(box_images[k]) * g.ImageSize(),
                          out + 4 * k);
      }
    });
    return Status::Ok();
  }
  // Work items are (image, channel group): each walks all boxes in box order and takes its
  // own, so every element sums its contributions in the CPU kernel's order.
  const TensorArg& out = call.outputs[0];
  std::vector<float> staged;
  float* dx = out.As<float>();
  if (out.type != crvDataTypeFloat32) {
    staged.resize(out.NumElements());
    dx = staged.data();
  }
  std::fill(dx, dx + out.NumElements(), 0.f);
  // Splits channels only when there are more workers than images. For 8 workers and 3 images this
  // is (8 + 2) / 3 = 3 groups per image, limited by the depth on the next line so that there are
  // no more groups than channels.
  const uint64_t per_image = std::max<uint64_t>(1, (WorkerCount() + g.images - 1) / g.images);
  const uint64_t groups = std::max<uint64_t>(1, std::min<uint64_t>(g.depth, per_image));
  // Rounded up, so the last groups can be short or empty. Depth 5 in 4 groups gives size 2 and the
  // ranges [0,2), [2,4), [4,5) and an empty one starting at 6, which the `c0 < c1` test in the box
  // loop skips.
  const uint64_t group_size = (g.depth + groups - 1) / groups;
  ParallelFor(g.images * groups, static_cast<double>(g.boxes * g.CropSize()) * 4 / groups,
              [&](uint64_t first, uint64_t last) {
    for (uint64_t item = first; item < last; ++item) {
      const uint64_t b = item / groups;
      const uint64_t c0 = (item % groups) * group_size;
      const uint64_t c1 = std::min(g.depth, c0 + group_size);
      for (uint64_t k = 0; k < g.boxes && c0 < c1; ++k) {
        // Also passes over boxes with a negative or too large image number, since those equal none
        // of the valid values of b. Two items never share an element: they differ in image or in
        // channel range.
        if (box_images[k] != static_cast<int64_t>(b)) continue;
        SpreadBoxGradient(g, boxes + 4 * k, grads.data() + k * g.CropSize(), c0, c1,
                          dx + b * g.ImageSize());
      }
    }
  });
  if (staged.empty()) return Status::Ok();
  return StoreFloats(staged, out);
}

// ---- quad tree ---------------------------------------------------------------------------------

int32_t QuadTreeArea(const NodeCall& call) {
  // The area is the leading int32 of the record. Reading it by memcpy lets the same function serve
  // both record layouts registered for the quad tree.
  int32_t area = 0;
  std::memcpy(&area, call.record, sizeof(area));
  return area;
}

Status CheckQuadTreeImage(const NodeCall& call) {
  const int32_t area = QuadTreeArea(call);
  if (area < 1) return MakeError(crvStatusInvalidArgument, "quad_tree needs a positive area");
  const TensorArg& boxes = call.inputs[0];
  const TensorArg& out = call.outputs[0];
  const uint64_t k = TfDim(boxes.shape, 0);
  Status s = RequireType(boxes, crvDataTypeFloat32, "input", 0);
  if (s.ok()) s = RequireType(call.inputs[1], crvDataTypeInt32, "input", 1);
  if (s.ok()) s = RequireType(out, crvDataTypeInt16, "output", 0);
  if (!s.ok()) return s;
  if (boxes.shape.rank != 2 || TfDim(boxes.shape, 1) != 4) return ShapeError("boxes", boxes, "[K,4]");
  if (call.inputs[1].shape.rank != 1 || TfDim(call.inputs[1].shape, 0) != k) {
    return ShapeError("box images", call.inputs[1], "[K]");
  }
  // The tree stores counts and box indices as int16. At the limit, K = 32766, the largest index is
  // 32765, the largest count 32766 and the row length 32767.
  if (k + 1 > 32767) {
    return MakeError(crvStatusInvalidArgument,
                     "quad_tree lists at most 32766 boxes, got " + std::to_string(k));
  }
  // Only area and K + 1 can be compared with the inputs. The number of images B is taken from the
  // output as it stands.
  if (out.shape.rank != 3 || TfDim(out.shape, 1) != static_cast<uint64_t>(area) ||
      TfDim(out.shape, 2) != k + 1) {
    return ShapeError("quad tree", out, "[B,area,K+1]");
  }
  return Status::Ok();
}

// Every segment of image b lists every box of image b; boxes of other images are not listed.
Status ExecuteQuadTreeImage(NodeCall& call) {
  Status s = CheckQuadTreeImage(call);
  if (!s.ok()) return s;
  const uint64_t area = static_cast<uint64_t>(QuadTreeArea(call));
  const TensorArg& out = call.outputs[0];
  const uint64_t k = TfDim(call.inputs[0].shape, 0), row = k + 1;
  const uint64_t images = TfDim(out.shape, 0);
  const int32_t* box_images = call.inputs[1].As<int32_t>();
  int16_t* tree = out.As<int16_t>();
  // The valid range ends at the output's number of images. Boxes outside it are counted once here
  // and match no image in the loop below.
  for (uint64_t i = 0; i < k; ++i) {
    call.out_of_range_indices += box_images[i] < 0 || static_cast<uint64_t>(box_images[i]) >= images;
  }
  for (uint64_t b = 0; b < images; ++b) {
    // A row holds the count, then the indices in ascending order, then -1 as padding. For box
    // images {1, 0, 1} image 0 gets [1, 1, -1, -1] and image 1 gets [2, 0, 2, -1].
    std::vector<int16_t> list(row, -1);
    int16_t listed = 0;
    for (uint64_t i = 0; i < k; ++i) {
      if (box_images[i] == static_cast<int64_t>(b)) list[1 + listed++] = static_cast<int16_t>(i);
    }
    list[0] = listed;
    // The positions of the boxes play no part, so all segments of an image receive the same row
    // and the list is built once per image.
    for (uint64_t seg = 0; seg < area; ++seg) {
      std::memcpy(tree + (b * area + seg) * row, list.data(), row * sizeof(int16_t));
    }
  }
  return Status::Ok();
}

// ---- resampler ---------------------------------------------------------------------------------

// data [N,H,W,C] and warp [N,...,2]: P sample positions per image.
struct Resampling {
  uint64_t batch = 0, rows = 0, cols = 0, channels = 0, points = 0;
};

// Validates the pair of inputs that the forward node and its gradient share, and derives the sizes
// from them. Warp dimension 0 is the innermost and must hold the (x, y) pair.
Status CheckResampling(const TensorArg& data, const TensorArg& warp, Resampling* r) {
  Status s = RequireType(data, kFloatTypes, "input", 0);
  if (s.ok()) s = RequireType(warp, kFloatTypes, "input", 1);
  if (!s.ok()) return s;
  if (data.shape.rank != 4) return ShapeError("data", data, "[N,H,W,C]");
  if (warp.shape.rank < 2 || warp.shape.dim(0) != 2 || TfDim(warp.shape, 0) != TfDim(data.shape, 0)) {
    return ShapeError("warp", warp, "[N,...,2] with the data's N");
  }
  r->batch = TfDim(data.shape, 0);
  r->rows = TfDim(data.shape, 1);
  r->cols = TfDim(data.shape, 2);
  r->channels = TfDim(data.shape, 3);
  // All warp dimensions between N and the pair are flattened into one count: a warp [2,3,4,2] has
  // 48 elements, so 48 / (2 * 2) = 12 points per image. An empty batch gets 0 points instead of a
  // division by zero.
  r->points = r->batch == 0 ? 0 : warp.NumElements() / (2 * r->batch);
  return Status::Ok();
}

// The shape of `t`, `like`'s with its innermost dimension `last`.
bool ShapedLike(const TensorArg& t, const TensorArg& like, uint64_t last) {
  if (t.shape.rank != like.shape.rank || t.shape.dim(0) != last) return false;
  for (uint32_t i = 1; i < like.shape.rank; ++i) {
    if (t.shape.dim(i) != like.shape.dim(i)) return false;
  }
  return true;
}

// The four neighbours of a sample at (x, y) and their weights; `inside` false when the
// sample lies at least a pixel outside the image (it then contributes nothing).
struct Bilinear {
  // `fx`, `fy` are the lower neighbours and `cx`, `cy` the upper ones. `dx` and `dy` are the
  // weights of the lower neighbours, which is the reverse of the lerp factors in the crop code.
  bool inside = false;
  int64_t fx = 0, fy = 0, cx = 0, cy = 0;
  float dx = 0.f, dy = 0.f;
};

Bilinear Locate(float x, float y, const Resampling& r) {
  Bilinear b;
  // The open range reaches almost one pixel past each edge, so a sample fades to zero there
  // instead of stopping at once. The negated form sends NaN out as well, before the conversions to
  // int64_t.
  if (!(x > -1.f && y > -1.f && x < static_cast<float>(r.cols) &&
        y < static_cast<float>(r.rows))) {
    return b;
  }
  b.inside = true;
  // For x = 1.25 this gives fx 1, cx 2 and dx 0.75. For x = -0.5 it gives fx -1, cx 0 and dx 0.5,
  // so column 0 counts half and the missing column -1 counts as zero. Callers must therefore pass
  // each neighbour through InImage before indexing.
  b.fx = static_cast<int64_t>(std::floor(x));
  b.fy = static_cast<int64_t>(std::floor(y));
  b.cx = b.fx + 1;
  b.cy = b.fy + 1;
  b.dx = static_cast<float>(b.cx) - x;
  b.dy = static_cast<float>(b.cy) - y;
  return b;
}

bool InImage(int64_t x, int64_t y, const Resampling& r) {
  return x >= 0 && y >= 0 && x < static_cast<int64_t>(r.cols) && y < static_cast<int64_t>(r.rows);
}

Status CheckResamplerFwd(const NodeCall& call) {
  Resampling r;
  Status s = CheckResampling(call.inputs[0], call.inputs[1], &r);
  if (s.ok()) s = RequireType(call.outputs[0], kFloatTypes, "output", 0);
  if (s.ok() && !ShapedLike(call.outputs[0], call.inputs[1], r.channels)) {
    s = ShapeError("output", call.outputs[0], "the warp's shape with the data's channels");
  }
  return s;
}

Status ExecuteResamplerFwd(NodeCall& call) {
  Status s = CheckResamplerFwd(call);
  Resampling r;
  // CheckResamplerFwd keeps its sizes to itself, so this second call is what fills `r` for the
  // loops below.
  if (s.ok()) s = CheckResampling(call.inputs[0], call.inputs[1], &r);
  TypedInput<float> data, warp;
  if (s.ok()) s = data.Init(call.inputs[0]);
  if (s.ok()) s = warp.Init(call.inputs[1]);
  if (!s.ok()) return s;
  std::vector<float> out(call.outputs[0].NumElements(), 0.f);
  const uint64_t image = r.rows * r.cols * r.channels;
  // Iterates over the samples of the whole batch as one range, so a large warp on a single image
  // still spreads over the workers. Each sample writes only its own `channels` floats.
  ParallelFor(r.batch * r.points, static_cast<double>(r.channels) * 8,
              [&](uint64_t first, uint64_t last) {
    for (uint64_t i = first; i < last; ++i) {
      const float* img = data.data() + (i / std::max<uint64_t>(r.points, 1)) * image;
      const Bilinear b = Locate(warp.data()[2 * i], warp.data()[2 * i + 1], r);
      // Leaves the zeros the output vector was created with, which is the value of a sample
      // outside the image.
      if (!b.inside) continue;
      auto at = [&](int64_t x, int64_t y, uint64_t c) {
        return InImage(x, y, r) ? img[(y * r.cols + x) * r.channels + c] : 0.f;
      };
      float* o = out.data() + i * r.channels;
      for (uint64_t c = 0; c < r.channels; ++c) {
        // For x = 1.25 and y = 0.5 the weights are fxfy 0.375, cxcy 0.125, fxcy 0.375 and cxfy
        // 0.125. The order of the four terms in the sum below affects rounding, so reordering them
        // may change the last bits.
        const float fxfy = b.dx * b.dy * at(b.fx, b.fy, c);
        const float cxcy = (1 - b.dx) * (1 - b.dy) * at(b.cx, b.cy, c);
        const float fxcy = b.dx * (1 - b.dy) * at(b.fx, b.cy, c);
        const float cxfy = (1 - b.dx) * b.dy * at(b.cx, b.fy, c);
        o[c] = fxfy + cxcy + fxcy + cxfy;
      }
    }
  });
  return StoreFloats(out, call.outputs[0]);
}

// Has the same conditions on data and warp as the forward node. The incoming gradient must have
// the shape of the forward output, and the two results the shapes of the tensors they belong to.
Status CheckResamplerGrad(const NodeCall& call) {
  Resampling r;
  Status s = CheckResampling(call.inputs[0], call.inputs[1], &r);
  if (s.ok()) s = RequireType(call.inputs[2], kFloatTypes, "input", 2);
  if (s.ok()) s = RequireType(call.outputs[0], kFloatTypes, "output", 0);
  if (s.ok()) s = RequireType(call.outputs[1], kFloatTypes, "output", 1);
  if (!s.ok()) return s;
  if (!ShapedLike(call.inputs[2], call.inputs[1], r.channels)) {
    return ShapeError("grad_output", call.inputs[2], "the warp's shape with the data's channels");
  }
  if (!call.outputs[0].shape.SameDims(call.inputs[0].shape)) {
    return ShapeError("grad_data", call.outputs[0], "the data's shape");
  }
  if (!call.outputs[1].shape.SameDims(call.inputs[1].shape)) {
    return ShapeError("grad_warp", call.outputs[1], "the warp's shape");
  }
  return Status::Ok();
}

// Computes both gradients in one pass, because they need the same four neighbours of each sample.
// The two results are staged in float32 and stored at the end.
Status ExecuteResamplerGrad(NodeCall& call) {
  Status s = CheckResamplerGrad(call);
  Resampling r;
  if (s.ok()) s = CheckResampling(call.inputs[0], call.inputs[1], &r);
  TypedInput<float> data, warp, grad;
  if (s.ok()) s = data.Init(call.inputs[0]);
  if (s.ok()) s = warp.Init(call.inputs[1]);
  if (s.ok()) s = grad.Init(call.inputs[2]);
  if (!s.ok()) return s;
  std::vector<float> grad_data(call.outputs[0].NumElements(), 0.f);
  std::vector<float> grad_warp(call.outputs[1].NumElements(), 0.f);
  const uint64_t image = r.rows * r.cols * r.channels;
  // One image per worker: the data gradient of an image is summed in sample order.
  ParallelFor(r.batch, static_cast<double>(r.points * r.channels) * 16,
              [&](uint64_t first, uint64_t last) {
    for (uint64_t n = first; n < last; ++n) {
      const float* img = data.data() + n * image;
      float* gimg = grad_data.data() + n * image;
      for (uint64_t p = 0; p < r.points; ++p) {
        const uint64_t i = n * r.points + p;
        const Bilinear b = Locate(warp.data()[2 * i], warp.data()[2 * i + 1], r);
        // A sample outside the image reads no pixel, so it adds nothing to the data gradient and
        // its warp gradient stays at the initial zero.
        if (!b.inside) continue;
        auto at = [&](int64_t x, int64_t y, uint64_t c) {
          return InImage(x, y, r) ? img[(y * r.cols + x) * r.channels + c] : 0.f;
        };
        // Drops the share of a neighbour outside the image, matching `at`, which reads that
        // neighbour as the constant zero.
        auto add = [&](int64_t x, int64_t y, uint64_t c, float v) {
          if (InImage(x, y, r)) gimg[(y * r.cols + x) * r.channels + c] += v;
        };
        const float* go = grad.data() + i * r.channels;
        // Summed over the channels, since one (x, y) position moves the samples of all channels
        // together.
        float gx = 0.f, gy = 0.f;
        for (uint64_t c = 0; c < r.channels; ++c) {
          const float g = go[c];
          const float fxfy = at(b.fx, b.fy, c), cxcy = at(b.cx, b.cy, c);
          const float fxcy = at(b.fx, b.cy, c), cxfy = at(b.cx, b.fy, c);
          // The derivative by x is the right column minus the left, weighted by row. The lower row
          // has weight dy and the upper one 1 - dy, because dy is the share of fy. gy does the
          // same with rows and columns exchanged.
          gx += g * ((1 - b.dy) * (cxcy - fxcy) + b.dy * (cxfy - fxfy));
          gy += g * ((1 - b.dx) * (cxcy - cxfy) + b.dx * (fxcy - fxfy));
          add(b.fx, b.fy, c, g * b.dx * b.dy);
          add(b.cx, b.cy, c, g * (1 - b.dx) * (1 - b.dy));
          add(b.fx, b.cy, c, g * b.dx * (1 - b.dy));
          add(b.cx, b.fy, c, g * (1 - b.dx) * b.dy);
        }
        grad_warp[2 * i] = gx;
        grad_warp[2 * i + 1] = gy;
      }
    }
  });
  s = StoreFloats(grad_data, call.outputs[0]);
  return s.ok() ? StoreFloats(grad_warp, call.outputs[1]) : s;
}

// ---- local response normalization --------------------------------------------------------------

Status CheckLrnRecord(const NodeCall& call) {
  const auto* p = call.RecordAs<ns_LrnKernel::Params>();
  // A radius of 0 is accepted and makes the window the element itself.
  if (p->depth_radius < 0) {
    return MakeError(crvStatusInvalidArgument, "depth_radius must not be negative");
  }
  return Status::Ok();
}

// Inputs and outputs all of the first input's shape.
Status CheckSameShapes(const NodeCall& call) {
  // Serves both LRN nodes: one input and three outputs forward, four inputs and one output
  // backward. Rank 0 is refused because the kernels take dimension 0 as the depth to normalize
  // over.
  const Shape& shape = call.inputs[0].shape;
  if (shape.rank < 1) return ShapeError("input", call.inputs[0], "at least one dimension");
  for (uint32_t i = 0; i < call.inputs.size(); ++i) {
    Status s = RequireType(call.inputs[i], kFloatTypes, "input", i);
    if (!s.ok()) return s;
    if (!call.inputs[i].shape.SameDims(shape)) return ShapeError("input", call.inputs[i], "x's shape");
  }
  for (uint32_t i = 0; i < call.outputs.size(); ++i) {
    Status s = RequireType(call.outputs[i], kFloatTypes, "output", i);
    if (!s.ok()) return s;
    if (!call.outputs[i].shape.SameDims(shape)) {
      return ShapeError("output", call.outputs[i], "x's shape");
    }
  }
  return CheckLrnRecord(call);
}

// x^-beta as TensorFlow's CPU LRN forms it for its three cases of beta.
float PowMinusBeta(float v, float beta) {
  // The three branches are not interchangeable in the last bits, so the special cases must stay
  // even though the general form covers them mathematically. For v = 16 the results are 1/16 for
  // beta 1, 1/4 for beta 0.5 and about 1/8 for beta 0.75.
  if (beta == 1.f) return 1.f / v;
  if (beta == 0.5f) return 1.f / std::sqrt(v);
  return std::exp(std::log(v) * -beta);
}

// Windowed sums of squares over the innermost dimension of x (rows of `depth`).
void LrnNorms(const float* x, uint64_t rows, uint64_t depth, const ns_LrnKernel::Params& p,
              float* sums, float* norms) {
  const int64_t radius = p.depth_radius, d = static_cast<int64_t>(depth);
  for (uint64_t r = 0; r < rows; ++r) {
    const float* row = x + r * depth;
    for (int64_t j = 0; j < d; ++j) {
      float sum = 0.f;
      // The window is cut off at both ends of the row, and alpha is not divided by its length. The
      // row {1, 2, 3} with radius 1 gives sums 5, 14, 13; with bias 1 and alpha 2 the norms are
      // 11, 29, 27. Each sum is formed afresh, so no rounding carries over from window to window,
      // at a cost that grows with the radius.
      for (int64_t k = std::max<int64_t>(0, j - radius); k <= std::min(d - 1, j + radius); ++k) {
        sum += row[k] * row[k];
      }
      sums[r * depth + j] = sum;
      norms[r * depth + j] = p.bias + p.alpha * sum;
    }
  }
}

// Each element is scaled by its norm to the power -beta. The outputs are, in order, the window
// sums, the norms and the normalized values; all three are computed in float32 before any is
// stored.
Status ExecuteLrnFwd(NodeCall& call) {
  Status s = CheckSameShapes(call);
  TypedInput<float> x;
  if (s.ok()) s = x.Init(call.inputs[0]);
  if (!s.ok()) return s;
  const auto& p = *call.RecordAs<ns_LrnKernel::Params>();
  const uint64_t n = call.inputs[0].NumElements(), depth = call.inputs[0].shape.dim(0);
  std::vector<float> sums(n), norms(n), out(n);
  LrnNorms(x.data(), n / depth, depth, p, sums.data(), norms.data());
  for (uint64_t i = 0; i < n; ++i) out[i] = x.data()[i] * PowMinusBeta(norms[i], p.beta);
  s = StoreFloats(sums, call.outputs[0]);
  if (s.ok()) s = StoreFloats(norms, call.outputs[1]);
  return s.ok() ? StoreFloats(out, call.outputs[2]) : s;
}

// (x, dy, aux1, aux2) -> dx; the norms are recomputed from x in float32.
Status ExecuteLrnBwd(NodeCall& call) {
  Status s = CheckSameShapes(call);
  // Only the first two inputs are read. The two auxiliary ones must still pass the type and shape
  // checks of CheckSameShapes.
  TypedInput<float> x, dy;
  if (s.ok()) s = x.Init(call.inputs[0]);
  if (s.ok()) s = dy.Init(call.inputs[1]);
  if (!s.ok()) return s;
  const auto& p = *call.RecordAs<ns_LrnKernel::Params>();
  const uint64_t n = call.inputs[0].NumElements(), depth = call.inputs[0].shape.dim(0);
  const int64_t d = static_cast<int64_t>(depth), radius = p.depth_radius;
  std::vector<float> sums(n), norms(n), dx(n, 0.f);
  LrnNorms(x.data(), n / depth, depth, p, sums.data(), norms.data());
  for (uint64_t r = 0; r < n / depth; ++r) {
    const float* in = x.data() + r * depth;
    const float* g = dy.data() + r * depth;
    float* o = dx.data() + r * depth;
    // Walks over outputs j and spreads g[j] over the inputs k of j's window, since in[k] affects
    // out[j] through the norm. Neighbouring windows overlap, so o[k] collects several
    // contributions.
    for (int64_t j = 0; j < d; ++j) {
      const float norm = norms[r * depth + j];
      const float out_j = in[j] * PowMinusBeta(norm, p.beta);
      for (int64_t k = std::max<int64_t>(0, j - radius); k <= std::min(d - 1, j + radius); ++k) {
        // Derivative of in[j] * norm^-beta by in[k] through the norm, to which k == j adds the
        // direct term norm^-beta. With one channel, in = 1 and bias, alpha and beta 1: norm is 2
        // and out_j 0.5, so the two terms are -0.5 and 0.5 and the gradient is 0, as for x / (1 +
        // x * x) at x = 1.
        float dyi = -2.f * p.alpha * p.beta * in[k] * out_j / norm;
        // This term uses std::pow while out_j above uses PowMinusBeta. The two can round
        // differently, so replacing one by the other may change the result's last bits.
        if (k == j) dyi += std::pow(norm, -p.beta);
        dyi *= g[j];
        o[k] += dyi;
      }
    }
  }
  return StoreFloats(dx, call.outputs[0]);
}

}  // namespace

// Adds the form with inputs (image, boxes, box images, crops' shape tensor), exactly four of them.
// `box_list` is consumed and comes back with its own form still working beside the new one.
KernelDef WithCropImageForm(KernelDef box_list) {
  return WithForm(std::move(box_list), {sizeof(ns_CropAndResizeKernel::Params)}, 4, 4,
                  &CheckCropImageFwdOnly, &InferCrops, &ExecuteCropImageFwd);
}

// Four inputs fit the boxes gradient or the image gradient without the int16 tensor, five the
// image gradient with it. Both record layouts lead to the same functions, which use only the mode.
KernelDef WithCropGradImageForms(KernelDef box_list) {
  return WithForm(std::move(box_list),
                  {sizeof(ns_CropAndResizeBwdKernel::Params),
                   sizeof(ns_CropAndResizeBwdKernel::ParamsSegmentsPerAxis)},
                  4, 5, &CheckCropImageBwdOnly, &InferCropGradients, &ExecuteCropImageBwd);
}

// Both record layouts go to the same functions, which use only the leading area. The form takes
// three inputs, of which the check looks at the first two and shape inference also at the last.
KernelDef WithQuadTreeImageForms(KernelDef box_list) {
  return WithForm(std::move(box_list),
                  {sizeof(ns_QuadTree::Params), sizeof(ns_QuadTree::ParamsSegmentsPerAxis)}, 3,
                  3, &CheckQuadTreeImage, &InferQuadTree, &ExecuteQuadTreeImage);
}

// Takes (data, warp) and no record, since the sample positions come entirely from the warp.
KernelDef ResamplerFwdKernel() {
  return Plain(kFloatTypes, 2, 1, 0, &CheckResamplerFwd, &InferResampled, &ExecuteResamplerFwd);
}

// Takes (data, warp, incoming gradient) and returns the gradients of data and warp in that order.
KernelDef ResamplerGradBwdKernel() {
  return Plain(kFloatTypes, 3, 2, 0, &CheckResamplerGrad, &InferResamplerGradients,
               &ExecuteResamplerGrad);
}

KernelDef LrnFwdKernel() {
  return Plain(kFloatTypes, 1, 3, sizeof(ns_LrnKernel::Params), &CheckSameShapes,
               &InferLikeInput, &ExecuteLrnFwd);
}

KernelDef LrnBwdKernel() {
  return Plain(kFloatTypes, 4, 1, sizeof(ns_LrnKernel::Params), &CheckSameShapes,
               &InferLikeInput, &ExecuteLrnBwd);
}

}  // namespace kernels
}  // namespace kvusim
