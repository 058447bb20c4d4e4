// Region-of-interest node kernels: the stages that bucket boxes by pyramid level and put the
// per-level crops back into box order, crop-and-resize over a box list and its image gradient,
// the quad-tree box index, and the fixed-divisor average pooling of sampled crops. The image
// forms of crop-and-resize and the quad tree (other record sizes) are image_sampling_kernels.cc's. The records
// and the meaning of their fields are corvane/roi_params.h's.
//
// The crop sampling follows TensorFlow's CropAndResize step by step (same float operations in
// the same order), so normalized boxes give its results exactly; the image gradient adds each
// image's contributions box by box in box order, as TensorFlow's CPU kernel does. Images (or
// boxes, where they never share an output element) are spread over the workers.
#include "roi_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "corvane/roi_params.h"
#include "gemm_core.h"
#include "image_sampling_kernels.h"
#include "kernel_util.h"

namespace kvusim {
namespace kernels {
namespace {

// Dimension i of `s` in TensorFlow order (outermost first).
uint64_t TfDim(const Shape& s, uint32_t i) { return s.rank > i ? s.dim(s.rank - 1 - i) : 1; }

Status ShapeError(const char* what, const TensorArg& t, const std::string& expected) {
  return MakeError(crvStatusInvalidShape, std::string(what) + " " + t.shape.DebugString() +
                                              " (runtime order), expected " + expected);
}

// The list is written outermost first, while a Shape keeps its innermost dimension first, so it is
// reversed before comparing: {2, 5, 4} is checked against the runtime dimensions 4, 5, 2.
Status RequireTfShape(const TensorArg& t, std::initializer_list<uint64_t> tf_dims,
                      const char* what) {
  std::vector<uint64_t> runtime(tf_dims);
  std::reverse(runtime.begin(), runtime.end());
  const Shape expected(runtime.data(), static_cast<uint32_t>(runtime.size()));
  return t.shape.SameDims(expected) ? Status::Ok()
                                    : ShapeError(what, t, expected.DebugString());
}

// The valid-count input: its value clamped to [0, limit].
uint64_t ReadCount(const TensorArg& t, uint64_t limit) {
  // Element 0 is read as int32 without a test, so RequireCount must have accepted the tensor
  // first. With a limit of 8, a stored -3 gives 0 and a stored 12 gives 8, which lets callers use
  // the result directly as a loop bound.
  const int64_t v = t.As<int32_t>()[0];
  return static_cast<uint64_t>(std::max<int64_t>(0, std::min<int64_t>(v, limit)));
}

// ---- pyramid stages ----------------------------------------------------------------------------

// The boxes of a batch: N images of M boxes, bucketed over L levels.
struct BoxBatch {
  // Every level has room for the whole batch, since all boxes may land on one level. Two images of
  // three boxes over four levels give 6 slots per level and 24 rows in the bucket outputs.
  uint64_t images = 0, boxes = 0;
  uint32_t levels = 0;
  uint64_t Slots() const { return images * boxes; }  // per level
};

// Reads the level count from the first four bytes of the record. A missing or short record gives
// 0, which the callers refuse together with negative counts.
int32_t RecordLevels(const NodeCall& call) {
  int32_t levels = 0;
  if (call.record != nullptr && call.record_size >= sizeof(int32_t)) {
    std::memcpy(&levels, call.record, sizeof(levels));
  }
  return levels;
}

// Checks (num_boxes, boxes, level map) starting at input `first` and the three bucket outputs.
Status CheckBucketing(const NodeCall& call, uint32_t first, BoxBatch* b) {
  const int32_t levels = RecordLevels(call);
  if (levels < 1) return MakeError(crvStatusInvalidArgument, "the level count must be positive");
  const TensorArg& num = call.inputs[first];
  const TensorArg& boxes = call.inputs[first + 1];
  const TensorArg& map = call.inputs[first + 2];
  Status s = RequireType(num, crvDataTypeInt32, "input", first);
  if (s.ok()) s = RequireType(boxes, crvDataTypeFloat32, "input", first + 1);
  if (s.ok()) s = RequireType(map, crvDataTypeInt32, "input", first + 2);
  if (!s.ok()) return s;
  // The batch is filled in before the shapes are verified, so `b` is meaningful only when the
  // returned status is Ok. N and M come from the level map, and the checks below hold the counts,
  // the boxes and the outputs to them.
  b->levels = static_cast<uint32_t>(levels);
  b->images = TfDim(map.shape, 0);
  b->boxes = TfDim(map.shape, 1);
  if (map.shape.rank != 3) return ShapeError("level map", map, "[N,M,1]");
  s = RequireTfShape(map, {b->images, b->boxes, 1}, "level map");
  if (s.ok()) s = RequireTfShape(num, {b->images, 1}, "box counts");
  if (s.ok()) s = RequireTfShape(boxes, {b->images, b->boxes, 4}, "boxes");
  const uint64_t slots = b->levels * b->Slots();
  if (s.ok()) s = RequireTfShape(call.outputs[0], {b->levels}, "level counts");
  if (s.ok()) s = RequireTfShape(call.outputs[1], {slots, 4}, "level boxes");
  if (s.ok()) s = RequireTfShape(call.outputs[2], {slots}, "level box images");
  if (s.ok()) s = RequireType(call.outputs[0], crvDataTypeInt32, "output", 0);
  if (s.ok()) s = RequireType(call.outputs[1], crvDataTypeFloat32, "output", 1);
  if (s.ok()) s = RequireType(call.outputs[2], crvDataTypeInt32, "output", 2);
  return s;
}

// Calls fn(n, m, slot) for every box that reaches a level, in bucket order (image by image,
// box by box); fills `counts` with the boxes per level and returns the boxes dropped for a
// level outside [0, L).
template <typename Fn>
uint64_t WalkBuckets(const BoxBatch& b, const int32_t* num_boxes, const int32_t* level_map,
                     std::vector<int32_t>* counts, Fn fn) {
  // Slots are handed out densely per level in visiting order. With 2 images of 3 boxes (6 slots
  // per level) and levels {1,0,1} and {1,..}, the first four boxes get slots 6, 0, 7 and 8. Both
  // stages must use this same walk with the same counts and map, because the slot is recorded
  // nowhere and stage 2 finds a crop only by repeating the numbering.
  counts->assign(b.levels, 0);
  uint64_t dropped = 0;
  for (uint64_t n = 0; n < b.images; ++n) {
    // A negative count means no boxes, and one above M is cut to M, so the walk stays within this
    // image's row of the map.
    const int64_t valid = std::max<int64_t>(0, std::min<int64_t>(num_boxes[n], b.boxes));
    for (uint64_t m = 0; m < static_cast<uint64_t>(valid); ++m) {
      const int32_t level = level_map[n * b.boxes + m];
      // The sign is tested before the cast, which would turn a negative level into a large
      // unsigned one. A dropped box takes no slot, so the boxes after it stay packed.
      if (level < 0 || static_cast<uint32_t>(level) >= b.levels) {
        ++dropped;
        continue;
      }
      // The level's count before the increment is the box's place within that level. It stays
      // below Slots() because each box is visited at most once, so one level never runs into the
      // next.
      const uint64_t slot = level * b.Slots() + static_cast<uint64_t>((*counts)[level]++);
      fn(n, m, slot);
    }
  }
  return dropped;
}

// Stage 1, forward (first = 0) and backward (first = 1, the gradient slices move along).
Status ExecuteBucketing(NodeCall& call, bool backward) {
  // Sorts the boxes into their levels and, going backward, moves each box's gradient slice to the
  // same slot. Only the bucketing tensors are checked again here; the gradient input and output 3
  // are covered by CheckStage1Bwd.
  BoxBatch b;
  const uint32_t first = backward ? 1 : 0;
  Status s = CheckBucketing(call, first, &b);
  if (!s.ok()) return s;
  const float* boxes = call.inputs[first + 1].As<float>();
  float* level_boxes = call.outputs[1].As<float>();
  int32_t* level_images = call.outputs[2].As<int32_t>();
  // Slots that no box reaches keep a zero box and image index 0, which looks the same as a box of
  // image 0. The level counts in output 0 tell how many leading slots of each level are in use.
  std::memset(level_boxes, 0, call.outputs[1].ByteSize());
  std::memset(level_images, 0, call.outputs[2].ByteSize());
  const uint8_t* grads = nullptr;
  uint8_t* level_grads = nullptr;
  uint64_t slice = 0;
  if (backward) {
    grads = static_cast<const uint8_t*>(call.inputs[0].data);
    level_grads = static_cast<uint8_t*>(call.outputs[3].data);
    // Bytes of one box's gradient, h * w * C elements: 7 x 7 x 256 in float32 is 50176. Working in
    // bytes lets one copy serve each accepted float type, and the test avoids dividing by zero for
    // an empty batch.
    slice = b.Slots() == 0 ? 0 : call.inputs[0].ByteSize() / b.Slots();
    std::memset(level_grads, 0, call.outputs[3].ByteSize());
  }
  std::vector<int32_t> counts;
  call.out_of_range_indices += WalkBuckets(
      b, call.inputs[first].As<int32_t>(), call.inputs[first + 2].As<int32_t>(), &counts,
      [&](uint64_t n, uint64_t m, uint64_t slot) {
        // The source is addressed by image and box, the target by slot; a box is four consecutive
        // floats on both sides.
        std::memcpy(level_boxes + 4 * slot, boxes + 4 * (n * b.boxes + m), 4 * sizeof(float));
        level_images[slot] = static_cast<int32_t>(n);
        if (backward) {
          std::memcpy(level_grads + slot * slice, grads + (n * b.boxes + m) * slice, slice);
        }
      });
  // The counts are final only after the walk, and they leave out the dropped boxes. The vector has
  // one entry per level, the length that was checked for output 0.
  std::memcpy(call.outputs[0].data, counts.data(), counts.size() * sizeof(int32_t));
  return Status::Ok();
}

// The gradient comes first here, which moves the counts, boxes and level map to inputs 1 to 3.
Status CheckStage1Bwd(const NodeCall& call) {
  BoxBatch b;
  Status s = CheckBucketing(call, 1, &b);
  if (!s.ok()) return s;
  const TensorArg& grad = call.inputs[0];
  const TensorArg& out = call.outputs[3];
  s = RequireType(grad, kFloatTypes, "input", 0);
  // The types must match because the slices are copied as raw bytes with no conversion. When they
  // differ, RequireType is called just to produce the error.
  if (s.ok() && out.type != grad.type) s = RequireType(out, grad.type, "output", 3);
  if (!s.ok()) return s;
  if (grad.shape.rank != 5) return ShapeError("gradient", grad, "[N,M,h,w,C]");
  // The crop size and depth are read from the gradient itself, so its own check tests only N and
  // M, and the output is then held to the same h, w and C.
  const uint64_t h = TfDim(grad.shape, 2), w = TfDim(grad.shape, 3), c = TfDim(grad.shape, 4);
  s = RequireTfShape(grad, {b.images, b.boxes, h, w, c}, "gradient");
  if (s.ok()) s = RequireTfShape(out, {b.levels * b.Slots(), h, w, c}, "level gradients");
  return s;
}

// Stage 2 takes the crops in bucket order, with L * N * M as their outermost dimension, and
// returns them as [N,M,h,w,C]. The crops and the output need one type, since they are copied as
// bytes.
Status CheckStage2(const NodeCall& call) {
  const int32_t levels = RecordLevels(call);
  if (levels < 1) return MakeError(crvStatusInvalidArgument, "the level count must be positive");
  const TensorArg& num = call.inputs[0];
  const TensorArg& crops = call.inputs[1];
  const TensorArg& map = call.inputs[2];
  const TensorArg& out = call.outputs[0];
  Status s = RequireType(num, crvDataTypeInt32, "input", 0);
  if (s.ok()) s = RequireType(crops, kFloatTypes, "input", 1);
  if (s.ok()) s = RequireType(map, crvDataTypeInt32, "input", 2);
  if (s.ok() && out.type != crops.type) s = RequireType(out, crops.type, "output", 0);
  if (!s.ok()) return s;
  if (map.shape.rank != 3) return ShapeError("level map", map, "[N,M,1]");
  if (crops.shape.rank != 4) return ShapeError("crops", crops, "[L*N*M,h,w,C]");
  const uint64_t n = TfDim(map.shape, 0), m = TfDim(map.shape, 1);
  const uint64_t h = TfDim(crops.shape, 1), w = TfDim(crops.shape, 2), c = TfDim(crops.shape, 3);
  s = RequireTfShape(map, {n, m, 1}, "level map");
  if (s.ok()) s = RequireTfShape(num, {n, 1}, "box counts");
  if (s.ok()) s = RequireTfShape(crops, {static_cast<uint64_t>(levels) * n * m, h, w, c}, "crops");
  if (s.ok()) s = RequireTfShape(out, {n, m, h, w, c}, "output");
  return s;
}

Status ExecuteStage2(NodeCall& call) {
  Status s = CheckStage2(call);
  if (!s.ok()) return s;
  // CheckStage2 hands back no batch, so it is rebuilt from the record and the level map that were
  // just verified.
  BoxBatch b;
  b.levels = static_cast<uint32_t>(RecordLevels(call));
  b.images = TfDim(call.inputs[2].shape, 0);
  b.boxes = TfDim(call.inputs[2].shape, 1);
  const uint8_t* crops = static_cast<const uint8_t*>(call.inputs[1].data);
  uint8_t* out = static_cast<uint8_t*>(call.outputs[0].data);
  const uint64_t slice = b.Slots() == 0 ? 0 : call.outputs[0].ByteSize() / b.Slots();
  // Boxes past an image's count and boxes with a level outside the range have no crop, so their
  // part of the output stays zero.
  std::memset(out, 0, call.outputs[0].ByteSize());
  std::vector<int32_t> counts;
  // Repeats stage 1's numbering and copies in the other direction, from slot to box position. The
  // counts are needed only to number the slots and are discarded afterwards.
  call.out_of_range_indices += WalkBuckets(
      b, call.inputs[0].As<int32_t>(), call.inputs[2].As<int32_t>(), &counts,
      [&](uint64_t n, uint64_t m, uint64_t slot) {
        std::memcpy(out + (n * b.boxes + m) * slice, crops + slot * slice, slice);
      });
  return Status::Ok();
}

// ---- crop and resize ---------------------------------------------------------------------------

// Where the samples of one box axis fall on the image's pixel grid.
struct AxisSampler {
  int64_t size = 0;  // image extent along the axis
  // Chooses what box edges are multiplied by: `scale` when set, otherwise size - 1, so that a
  // normalized edge of 1 falls on the last pixel. `scale` has no effect on normalized boxes.
  bool abs_coords = false;
  float scale = 1.f;

  // Position of sample i of n between box edges a and b, as TensorFlow's CropAndResize places
  // it for normalized edges.
  float Position(float a, float b, int64_t i, int64_t n) const {
    const float extent = abs_coords ? scale : static_cast<float>(size - 1);
    // With size 5, normalized edges 0 and 1 and n = 3, the step is 1 * 4 / 2 = 2 and the samples
    // fall at 0, 2 and 4. If b is below a the step is negative and the crop comes out mirrored. A
    // single sample takes the other path, as n - 1 would be a zero divisor.
    if (n > 1) {
      const float step = (b - a) * extent / static_cast<float>(n - 1);
      return a * extent + static_cast<float>(i) * step;
    }
    // One sample sits at the middle of the box: edges 0 and 1 on size 5 give 2. The literal 0.5 is
    // a double, so the products are formed in double and rounded to float once; writing 0.5f could
    // change the last bit.
    return static_cast<float>(0.5 * (a + b) * extent);
  }
};

// The two neighbours of a sample along one axis and the weight of the far one; `inside` false
// when the sample falls outside the image (and is not replicated from the border).
struct Neighbours {
  bool inside = false;
  int64_t lo = 0, hi = 0;
  float lerp = 0.f;
};

// Turns a position into two pixel indices and a weight. Position 2.25 gives lo 2, hi 3 and lerp
// 0.25. An axis of size 0 has `last` at -1, so no position on it is inside, with or without
// replication.
Neighbours Locate(float pos, int64_t size, bool replicate) {
  Neighbours nb;
  const float last = static_cast<float>(size - 1);
  // The argument order matters: std::max and std::min return their first argument when a
  // comparison with NaN is false, so a NaN passes through the clamp and is refused by the next
  // test instead of becoming a border pixel.
  if (replicate) pos = std::min(std::max(pos, 0.f), last);
  if (!(pos >= 0.f && pos <= last)) return nb;  // NaN lands here too
  nb.inside = true;
  nb.lo = static_cast<int64_t>(std::floor(pos));
  // Using ceil rather than lo + 1 keeps the far index within the image. On a whole position, such
  // as 4 on an axis of size 5, both neighbours are pixel 4 and the weight is 0.
  nb.hi = static_cast<int64_t>(std::ceil(pos));
  nb.lerp = pos - static_cast<float>(nb.lo);
  return nb;
}

// The geometry of a crop node: images [B,H,W,C], crops [K,h,w,C].
struct CropGeometry {
  // `images`, `rows`, `cols` and `depth` describe the image side, and the crop fields the box
  // side. The same structure serves both directions, so forward and backward place their samples
  // identically.
  uint64_t images = 0, rows = 0, cols = 0, depth = 0;
  uint64_t boxes = 0, crop_rows = 0, crop_cols = 0;
  AxisSampler y, x;
  bool replicate = false;
  float extrapolation = 0.f;
};

// The forward node passes its image input and crops output, the gradient node its image output and
// crop gradients. The boxes and box images are inputs 1 and 2 in both, which is why those numbers
// are fixed in the type checks.
Status FillCropGeometry(const TensorArg& image_shape, const TensorArg& crops, const TensorArg& boxes,
                        const TensorArg& box_images, bool abs_coords, float scale,
                        CropGeometry* g) {
  if (image_shape.shape.rank != 4) return ShapeError("image", image_shape, "[B,H,W,C]");
  if (crops.shape.rank != 4) return ShapeError("crops", crops, "[K,h,w,C]");
  g->images = TfDim(image_shape.shape, 0);
  g->rows = TfDim(image_shape.shape, 1);
  g->cols = TfDim(image_shape.shape, 2);
  g->depth = TfDim(image_shape.shape, 3);
  g->boxes = TfDim(crops.shape, 0);
  g->crop_rows = TfDim(crops.shape, 1);
  g->crop_cols = TfDim(crops.shape, 2);
  // The extents are made signed so that size - 1 is -1 for an empty axis instead of wrapping to a
  // huge unsigned value.
  g->y = AxisSampler{static_cast<int64_t>(g->rows), abs_coords, scale};
  g->x = AxisSampler{static_cast<int64_t>(g->cols), abs_coords, scale};
  Status s = RequireType(boxes, crvDataTypeFloat32, "input", 1);
  if (s.ok()) s = RequireType(box_images, crvDataTypeInt32, "input", 2);
  if (s.ok()) s = RequireTfShape(boxes, {g->boxes, 4}, "boxes");
  if (s.ok()) s = RequireTfShape(box_images, {g->boxes}, "box images");
  // Channels are sampled one to one, with a single depth used for the strides of both tensors, so
  // the two depths must agree.
  if (s.ok() && TfDim(crops.shape, 3) != g->depth) {
    s = ShapeError("crops", crops, "the image's channel count");
  }
  return s;
}

// Accepts a tensor of whatever rank as long as it holds exactly one int32, the element ReadCount
// takes.
Status RequireCount(const NodeCall& call, uint32_t index) {
  const TensorArg& t = call.inputs[index];
  Status s = RequireType(t, crvDataTypeInt32, "input", index);
  if (s.ok() && t.NumElements() != 1) s = ShapeError("valid count", t, "[1]");
  return s;
}

Status CheckCropFwd(const NodeCall& call, CropGeometry* g) {
  const auto* p = call.RecordAs<ns_CropAndResizeKernel::ParamsAbsoluteCoords>();
  if (p == nullptr || p->mode != 0) {
    return MakeError(crvStatusInvalidArgument, "crop_and_resize needs its bilinear box record");
  }
  // The count is an optional fourth input, so the flag must be matched with its presence before
  // input 3 is touched. Without the flag a fourth input is not looked at here.
  if (p->is_valid_count && call.inputs.size() < 4) {
    return MakeError(crvStatusInvalidArgument, "the valid-count flag needs a count input");
  }
  const TensorArg& image = call.inputs[0];
  const TensorArg& crops = call.outputs[0];
  Status s = RequireType(image, kFloatTypes, "input", 0);
  if (s.ok()) s = RequireType(crops, kFloatTypes, "output", 0);
  if (s.ok()) s = FillCropGeometry(image, crops, call.inputs[1], call.inputs[2], p->abs_coords,
                                   p->scale, g);
  if (s.ok() && p->is_valid_count) s = RequireCount(call, 3);
  g->replicate = p->border_replicate != 0;
  g->extrapolation = p->extrapolation_value;
  return s;
}

Status ExecuteCropFwd(NodeCall& call) {
  CropGeometry g;
  Status s = CheckCropFwd(call, &g);
  TypedInput<float> image;
  if (s.ok()) s = image.Init(call.inputs[0]);
  if (!s.ok()) return s;
  const auto* p = call.RecordAs<ns_CropAndResizeKernel::ParamsAbsoluteCoords>();
  // Boxes past the valid count are not sampled. The clamp to the number of crops keeps every box
  // index within the box arrays and the output.
  const uint64_t valid = p->is_valid_count ? ReadCount(call.inputs[3], g.boxes) : g.boxes;
  const float* boxes = call.inputs[1].As<float>();
  const int32_t* box_images = call.inputs[2].As<int32_t>();
  const uint64_t crop_size = g.crop_rows * g.crop_cols * g.depth;
  // Samples are computed in a float buffer and converted at the end. Crops past the valid count,
  // and those whose image index is out of range, stay 0; the extrapolation value is used only for
  // samples of a valid box that fall outside its image.
  std::vector<float> crops(call.outputs[0].NumElements(), 0.f);
  // One byte per box lets workers mark different boxes without touching the same element. A
  // std::vector<bool> packs its flags into shared words, so the same writes would race.
  std::vector<uint8_t> bad(valid, 0);
  ParallelFor(valid, static_cast<double>(crop_size) * 4, [&](uint64_t first, uint64_t last) {
    for (uint64_t k = first; k < last; ++k) {
      const int32_t b = box_images[k];
      if (b < 0 || static_cast<uint64_t>(b) >= g.images) {
        bad[k] = 1;
        continue;
      }
      const float* box = boxes + 4 * k;
      const float* img = image.data() + static_cast<uint64_t>(b) * g.rows * g.cols * g.depth;
      float* out = crops.data() + k * crop_size;
      for (uint64_t i = 0; i < g.crop_rows; ++i) {
        // A box holds its row edges at 0 and 2 and its column edges at 1 and 3. The row neighbours
        // are the same across a crop row, so they are located once per row.
        const Neighbours ny =
            Locate(g.y.Position(box[0], box[2], i, g.crop_rows), g.y.size, g.replicate);
        for (uint64_t j = 0; j < g.crop_cols; ++j) {
          float* dst = out + (i * g.crop_cols + j) * g.depth;
          const Neighbours nx =
              Locate(g.x.Position(box[1], box[3], j, g.crop_cols), g.x.size, g.replicate);
          // A sample outside on either axis has no complete set of neighbours, so all its channels
          // take the extrapolation value.
          if (!ny.inside || !nx.inside) {
            std::fill(dst, dst + g.depth, g.extrapolation);
            continue;
          }
          const float* tl = img + (ny.lo * g.cols + nx.lo) * g.depth;
          const float* tr = img + (ny.lo * g.cols + nx.hi) * g.depth;
          const float* bl = img + (ny.hi * g.cols + nx.lo) * g.depth;
          const float* br = img + (ny.hi * g.cols + nx.hi) * g.depth;
          for (uint64_t c = 0; c < g.depth; ++c) {
            // Blends along the columns first, then between the two rows. With tl 1, tr 3, bl 5, br
            // 7 and weights 0.5 across and 0.25 down, top is 2, bottom is 6 and the result is 3.
            const float top = tl[c] + (tr[c] - tl[c]) * nx.lerp;
            const float bottom = bl[c] + (br[c] - bl[c]) * nx.lerp;
            dst[c] = top + (bottom - top) * ny.lerp;
          }
        }
      }
    }
  });
  // The flags are added up after the workers finish, so the call's counter is changed by one
  // thread only.
  for (uint8_t v : bad) call.out_of_range_indices += v;
  return VisitType<kFloatTypes>(call.outputs[0].type, [&](auto tag) {
    using T = typename decltype(tag)::type;
    T* dst = call.outputs[0].As<T>();
    for (size_t i = 0; i < crops.size(); ++i) dst[i] = Store<T>(crops[i]);
    return Status::Ok();
  });
}

Status CheckCropBwd(const NodeCall& call, CropGeometry* g) {
  const auto* p = call.RecordAs<ns_CropAndResizeBwdKernel::ParamsAbsoluteCoords>();
  if (p == nullptr || p->mode != 0) {
    return MakeError(crvStatusInvalidArgument,
                     "crop_and_resize_bwd needs its bilinear box record");
  }
  if (call.inputs.size() != 5) {
    return MakeError(crvStatusInvalidArgument,
                     "crop_and_resize_bwd takes (grads, boxes, box images, quad tree or shape, "
                     "shape or count)");
  }
  const TensorArg& grads = call.inputs[0];
  const TensorArg& out = call.outputs[0];
  // The two layouts differ in their last two inputs: (.., shape, count) with the flag and (..,
  // quad tree, shape) without it. The shape tensor is therefore input 3 or input 4.
  const uint32_t shape_at = p->is_valid_count ? 3 : 4;
  if (call.inputs[shape_at].kind != SHAPE_TENSOR) {
    return MakeError(crvStatusInvalidArgument,
                     "input " + std::to_string(shape_at) + " must be the image's shape tensor");
  }
  Status s = RequireType(grads, kFloatTypes, "input", 0);
  if (s.ok()) s = RequireType(out, kFloatTypes, "output", 0);
  // The roles are swapped against the forward node: the output is the image and input 0 holds the
  // crops.
  if (s.ok()) s = FillCropGeometry(out, grads, call.inputs[1], call.inputs[2], p->abs_coords,
                                   p->scale, g);
  if (s.ok() && p->is_valid_count) s = RequireCount(call, 4);
  // The quad tree is checked for its type only. The gradient is computed from the box images
  // directly and does not read the tree's contents.
  if (s.ok() && !p->is_valid_count) s = RequireType(call.inputs[3], crvDataTypeInt16, "input", 3);
  g->replicate = p->border_replicate != 0;
  return s;
}

Status ExecuteCropBwd(NodeCall& call) {
  CropGeometry g;
  Status s = CheckCropBwd(call, &g);
  TypedInput<float> grads;
  if (s.ok()) s = grads.Init(call.inputs[0]);
  if (!s.ok()) return s;
  const auto* p = call.RecordAs<ns_CropAndResizeBwdKernel::ParamsAbsoluteCoords>();
  const uint64_t valid = p->is_valid_count ? ReadCount(call.inputs[4], g.boxes) : g.boxes;
  const float* boxes = call.inputs[1].As<float>();
  const int32_t* box_images = call.inputs[2].As<int32_t>();
  const uint64_t crop_size = g.crop_rows * g.crop_cols * g.depth;
  const uint64_t image_size = g.rows * g.cols * g.depth;
  // Starts from zero because the contributions are added up; an image that no box refers to ends
  // with a zero gradient.
  std::vector<float> dx(call.outputs[0].NumElements(), 0.f);
  uint64_t bad = 0;
  // Bad indices are counted in a pass of their own. Every image walks the whole box list, so
  // counting inside that loop would count a bad box once per image and from several workers.
  for (uint64_t k = 0; k < valid; ++k) {
    if (box_images[k] < 0 || static_cast<uint64_t>(box_images[k]) >= g.images) ++bad;
  }
  // Each image walks all boxes and takes its own: its elements see the boxes in box order.
  ParallelFor(g.images, static_cast<double>(valid * crop_size) * 4,
              [&](uint64_t first, uint64_t last) {
    for (uint64_t b = first; b < last; ++b) {
      // Each image is written by one worker only, so overlapping boxes can add into the same
      // pixels without locks.
      float* img = dx.data() + b * image_size;
      for (uint64_t k = 0; k < valid; ++k) {
        // The index is compared as a signed value, so a negative one matches no image. Boxes with
        // an index out of range are skipped here by every image.
        if (box_images[k] != static_cast<int64_t>(b)) continue;
        const float* box = boxes + 4 * k;
        const float* grad = grads.data() + k * crop_size;
        for (uint64_t i = 0; i < g.crop_rows; ++i) {
          const Neighbours ny =
              Locate(g.y.Position(box[0], box[2], i, g.crop_rows), g.y.size, g.replicate);
          // Outside the image the forward result is a constant that depends on no pixel, so the
          // sample passes nothing back. Here a whole crop row can be skipped at once.
          if (!ny.inside) continue;
          for (uint64_t j = 0; j < g.crop_cols; ++j) {
            const Neighbours nx =
                Locate(g.x.Position(box[1], box[3], j, g.crop_cols), g.x.size, g.replicate);
            if (!nx.inside) continue;
            const float* d = grad + (i * g.crop_cols + j) * g.depth;
            float* tl = img + (ny.lo * g.cols + nx.lo) * g.depth;
            float* tr = img + (ny.lo * g.cols + nx.hi) * g.depth;
            float* bl = img + (ny.hi * g.cols + nx.lo) * g.depth;
            float* br = img + (ny.hi * g.cols + nx.hi) * g.depth;
            for (uint64_t c = 0; c < g.depth; ++c) {
              // Spreads the gradient with the forward weights. For d = 8, 0.25 down and 0.5
              // across, dtop is 6 and gives 3 each to tl and tr, dbottom is 2 and gives 1 each to
              // bl and br, and the four add up to 8. The additions must accumulate, since the
              // pointers coincide when a sample lies exactly on a row or column.
              const float dtop = (1 - ny.lerp) * d[c];
              tl[c] += (1 - nx.lerp) * dtop;
              tr[c] += nx.lerp * dtop;
              const float dbottom = ny.lerp * d[c];
              bl[c] += (1 - nx.lerp) * dbottom;
              br[c] += nx.lerp * dbottom;
            }
          }
        }
      }
    }
  });
  call.out_of_range_indices += bad;
  return VisitType<kFloatTypes>(call.outputs[0].type, [&](auto tag) {
    using T = typename decltype(tag)::type;
    T* dst = call.outputs[0].As<T>();
    for (size_t i = 0; i < dx.size(); ++i) dst[i] = Store<T>(dx[i]);
    return Status::Ok();
  });
}

// ---- quad tree ---------------------------------------------------------------------------------

// Inputs (boxes, box images, SHAPE) or (boxes, box images, image, count, SHAPE).
Status CheckQuadTree(const NodeCall& call) {
  const auto* p = call.RecordAs<ns_QuadTree::ParamsAbsoluteCoords>();
  if (p == nullptr || p->segments < 1) {
    return MakeError(crvStatusInvalidArgument, "quad_tree needs its record with segments > 0");
  }
  // The kernel definition allows three to five inputs, so a call with four has to be refused here.
  if (call.inputs.size() != 3 && call.inputs.size() != 5) {
    return MakeError(crvStatusInvalidArgument,
                     "quad_tree takes (boxes, box images[, image, count], shape)");
  }
  if (p->is_valid_count && call.inputs.size() != 5) {
    return MakeError(crvStatusInvalidArgument, "the valid-count flag needs a count input");
  }
  const TensorArg& boxes = call.inputs[0];
  const TensorArg& out = call.outputs[0];
  const uint64_t k = TfDim(boxes.shape, 0);
  Status s = RequireType(boxes, crvDataTypeFloat32, "input", 0);
  if (s.ok()) s = RequireType(call.inputs[1], crvDataTypeInt32, "input", 1);
  if (s.ok()) s = RequireType(out, crvDataTypeInt16, "output", 0);
  if (s.ok()) s = RequireTfShape(boxes, {k, 4}, "boxes");
  if (s.ok()) s = RequireTfShape(call.inputs[1], {k}, "box images");
  if (s.ok() && call.inputs.size() == 5 && p->is_valid_count) s = RequireCount(call, 3);
  if (!s.ok()) return s;
  // Box numbers and the list length are stored as int16. At the limit of 32766 boxes the row has
  // 32767 entries, and both the count and the highest index, 32765, still fit.
  if (k + 1 > 32767) {
    return MakeError(crvStatusInvalidArgument,
                     "quad_tree lists at most 32766 boxes, got " + std::to_string(k));
  }
  // The number of images is taken from the output's own outermost dimension, so this tests only
  // the segments and the row length.
  return RequireTfShape(out, {TfDim(out.shape, 0), static_cast<uint64_t>(p->segments), k + 1},
                        "quad tree");
}

Status ExecuteQuadTree(NodeCall& call) {
  Status s = CheckQuadTree(call);
  if (!s.ok()) return s;
  const auto* p = call.RecordAs<ns_QuadTree::ParamsAbsoluteCoords>();
  const TensorArg& out = call.outputs[0];
  const uint64_t k = TfDim(call.inputs[0].shape, 0);
  const uint64_t images = TfDim(out.shape, 0), row = k + 1;
  const uint64_t valid = p->is_valid_count ? ReadCount(call.inputs[3], k) : k;
  const int32_t* box_images = call.inputs[1].As<int32_t>();
  int16_t* tree = out.As<int16_t>();
  for (uint64_t b = 0; b < images; ++b) {
    // A row is the number of listed boxes, then their indices in ascending order, then -1 up to K
    // + 1 entries. Box images {0,1,0} give {2,0,2,-1} for image 0 and {1,1,-1,-1} for image 1.
    std::vector<int16_t> list(row, -1);
    int16_t listed = 0;
    for (uint64_t i = 0; i < valid; ++i) {
      // At most K boxes are listed and entry 0 is kept for the count, so the last write lands on
      // entry K. A box whose index names none of the images appears in no list.
      if (box_images[i] == static_cast<int64_t>(b)) list[1 + listed++] = static_cast<int16_t>(i);
    }
    list[0] = listed;
    // Every segment of an image gets the same complete list; boxes are not divided by where they
    // lie, so a reader finds all of the image's boxes in whichever segment it uses.
    for (int32_t seg = 0; seg < p->segments; ++seg) {
      std::memcpy(tree + (b * p->segments + seg) * row, list.data(), row * sizeof(int16_t));
    }
  }
  return Status::Ok();
}

// ---- fixed-divisor average pooling -------------------------------------------------------------

struct RoiPool {
  // `rows` and `cols` belong to the unpooled tensor, `out_rows` and `out_cols` to the pooled one;
  // the number of images and the depth are shared.
  uint64_t images = 0, rows = 0, cols = 0, depth = 0, out_rows = 0, out_cols = 0;
  int64_t k_rows = 1, k_cols = 1, stride_rows = 1, stride_cols = 1;
  // Takes the place of the window's area. A 2 x 2 window of 1, 2, 3 and 4 gives 2.5 with a divisor
  // of 4, but 10 with a divisor of 1.
  float divisor = 1.f;
};

// `full` is x (forward) or dx (backward), `pooled` y or dy.
Status CheckRoiPool(const NodeCall& call, bool forward, RoiPool* g) {
  const auto* p = call.RecordAs<ns_AveragePoolingWithDivisorOverride::ParamsIsValidCount>();
  const ns_SpatialReduction::Params& w = p->window;
  // Without padding or dilation each window is a solid block inside the tensor, which
  // ForPoolWindows relies on to index without bounds tests. A zero divisor is refused because both
  // directions divide by it.
  if (w.kernel_w < 1 || w.kernel_h < 1 || w.stride_w < 1 || w.stride_h < 1 ||
      w.dilation_w != 1 || w.dilation_h != 1 || w.pad_w_begin != 0 || w.pad_w_end != 0 ||
      w.pad_h_begin != 0 || w.pad_h_end != 0 || p->divisor_override == 0) {
    return MakeError(crvStatusInvalidArgument,
                     "the fixed-divisor pool needs positive windows and strides, no padding or "
                     "dilation, and a divisor");
  }
  if (p->is_valid_count && call.inputs.size() != 2) {
    return MakeError(crvStatusInvalidArgument, "the valid-count flag needs a count input");
  }
  // `full` is the unpooled side in both directions: the input going forward and the output going
  // backward. The geometry is read from it, and the pooled side must then match.
  const TensorArg& full = forward ? call.inputs[0] : call.outputs[0];
  const TensorArg& pooled = forward ? call.outputs[0] : call.inputs[0];
  Status s = RequireType(full, kFloatTypes, forward ? "input" : "output", 0);
  if (s.ok()) s = RequireType(pooled, kFloatTypes, forward ? "output" : "input", 0);
  if (s.ok() && p->is_valid_count) s = RequireCount(call, 1);
  if (!s.ok()) return s;
  if (full.shape.rank != 4) return ShapeError("pooled tensor", full, "[K,H,W,C]");
  g->images = TfDim(full.shape, 0);
  g->rows = TfDim(full.shape, 1);
  g->cols = TfDim(full.shape, 2);
  g->depth = TfDim(full.shape, 3);
  g->k_rows = w.kernel_h;
  g->k_cols = w.kernel_w;
  g->stride_rows = w.stride_h;
  g->stride_cols = w.stride_w;
  g->divisor = static_cast<float>(p->divisor_override);
  // Counts the windows that fit completely: 7 rows with a kernel of 3 and a stride of 2 give (7 -
  // 3) / 2 + 1 = 3. An input smaller than the kernel gives 0 and must be caught first, because the
  // unsigned subtraction would wrap.
  auto out_size = [](uint64_t in, int64_t k, int64_t stride) -> uint64_t {
    return static_cast<int64_t>(in) < k ? 0 : (in - k) / stride + 1;
  };
  g->out_rows = out_size(g->rows, g->k_rows, g->stride_rows);
  g->out_cols = out_size(g->cols, g->k_cols, g->stride_cols);
  return RequireTfShape(pooled, {g->images, g->out_rows, g->out_cols, g->depth}, "pooled");
}

// Images past the count are not visited by ForPoolWindows, so their results stay at the zero the
// buffers start with, in both directions.
uint64_t PoolValidImages(const NodeCall& call, const RoiPool& g) {
  const auto* p = call.RecordAs<ns_AveragePoolingWithDivisorOverride::ParamsIsValidCount>();
  return p->is_valid_count ? ReadCount(call.inputs[1], g.images) : g.images;
}

// Calls fn for each pair of window and covered pixel, with the offsets of their first channels in
// the pooled and the full tensor; fn loops over the channels. Work is divided by image because
// windows overlap when the stride is smaller than the kernel, and the backward pass then adds to
// one pixel from several windows of the same image.
template <typename Fn>
void ForPoolWindows(const RoiPool& g, uint64_t images, Fn fn) {
  const double cost = static_cast<double>(g.out_rows * g.out_cols * g.depth * g.k_rows * g.k_cols);
  ParallelFor(images, cost, [&](uint64_t first, uint64_t last) {
    for (uint64_t n = first; n < last; ++n) {
      for (uint64_t i = 0; i < g.out_rows; ++i) {
        for (uint64_t j = 0; j < g.out_cols; ++j) {
          const uint64_t at = ((n * g.out_rows + i) * g.out_cols + j) * g.depth;
          for (int64_t a = 0; a < g.k_rows; ++a) {
            for (int64_t b = 0; b < g.k_cols; ++b) {
              // The largest row is (out_rows - 1) * stride + kernel - 1, which stays below `rows`.
              // With 7 rows, a kernel of 3 and a stride of 2 it is 2 * 2 + 2 = 6.
              const uint64_t r = i * g.stride_rows + a, c = j * g.stride_cols + b;
              fn(at, ((n * g.rows + r) * g.cols + c) * g.depth);
            }
          }
        }
      }
    }
  });
}

// Writes as many elements as `values` holds, so the vector must be sized from the output, as both
// callers do.
Status StoreFloats(const std::vector<float>& values, TensorArg& out) {
  return VisitType<kFloatTypes>(out.type, [&](auto tag) {
    using T = typename decltype(tag)::type;
    T* dst = out.As<T>();
    for (size_t i = 0; i < values.size(); ++i) dst[i] = Store<T>(values[i]);
    return Status::Ok();
  });
}

Status ExecuteRoiPoolFwd(NodeCall& call) {
  RoiPool g;
  Status s = CheckRoiPool(call, true, &g);
  TypedInput<float> x;
  if (s.ok()) s = x.Init(call.inputs[0]);
  if (!s.ok()) return s;
  std::vector<float> y(call.outputs[0].NumElements(), 0.f);
  const uint64_t valid = PoolValidImages(call, g);
  ForPoolWindows(g, valid, [&](uint64_t at, uint64_t from) {
    for (uint64_t c = 0; c < g.depth; ++c) y[at + c] += x.data()[from + c];
  });
  // The sums are divided once, after all pixels of a window are in. Only the valid images are
  // covered, and they lie at the front of the buffer because the image is the outermost dimension.
  const uint64_t pooled = valid * g.out_rows * g.out_cols * g.depth;
  for (uint64_t i = 0; i < pooled; ++i) y[i] /= g.divisor;
  return StoreFloats(y, call.outputs[0]);
}

Status ExecuteRoiPoolBwd(NodeCall& call) {
  RoiPool g;
  Status s = CheckRoiPool(call, false, &g);
  TypedInput<float> dy;
  if (s.ok()) s = dy.Init(call.inputs[0]);
  if (!s.ok()) return s;
  std::vector<float> dx(call.outputs[0].NumElements(), 0.f);
  // Each pixel receives dy / divisor from every window that covers it. For a 3 x 3 input, a 2 x 2
  // kernel, stride 1, a divisor of 4 and dy all 1, the centre lies in four windows and gets 1,
  // while a corner gets 0.25.
  ForPoolWindows(g, PoolValidImages(call, g), [&](uint64_t at, uint64_t to) {
    for (uint64_t c = 0; c < g.depth; ++c) dx[to + c] += dy.data()[at + c] / g.divisor;
  });
  return StoreFloats(dx, call.outputs[0]);
}

// The record's size alone tells the two pooling forms apart, so the plain pooling records must
// have a different size.
bool IsDivisorOverrideForm(const NodeCall& call) {
  return call.record_size == sizeof(ns_AveragePoolingWithDivisorOverride::ParamsIsValidCount);
}

// Leaves the output shapes as the caller set them; the check functions then compare them with what
// the inputs and the record require.
Status NoShapeRule(NodeCall&) { return Status::Ok(); }

// Builds a definition with exact input and output counts and a single record size. Kernels with
// optional inputs lower min_inputs afterwards, and their check must then handle the shorter forms.
KernelDef Fixed(uint32_t types, uint32_t inputs, uint32_t outputs, uint32_t record,
                Status (*check)(const NodeCall&), Status (*execute)(NodeCall&)) {
  KernelDef def;
  def.data_types = types;
  def.min_inputs = def.max_inputs = inputs;
  def.min_outputs = def.max_outputs = outputs;
  def.record_sizes = {record};
  // The check functions take a const call while the stored function takes a mutable one, so the
  // pointer is wrapped in a lambda that captures it by value.
  def.check = [check](NodeCall& call) { return check(call); };
  def.infer_shapes = &NoShapeRule;
  def.execute = execute;
  return def;
}

}  // namespace

KernelDef PyramidRoiAlignStage1FwdKernel() {
  // The check works out a BoxBatch only to verify the shapes and drops it. ExecuteBucketing
  // derives it again, so nothing is carried from the check to the execution.
  return Fixed(crvDataTypeFloat32, 3, 3, sizeof(ns_PyramidRoiAlignKernel::Params),
               [](const NodeCall& call) {
                 BoxBatch b;
                 return CheckBucketing(call, 0, &b);
               },
               [](NodeCall& call) { return ExecuteBucketing(call, false); });
}

KernelDef PyramidRoiAlignStage2FwdKernel() {
  return Fixed(kFloatTypes, 3, 1, sizeof(ns_PyramidRoiAlignKernel::Params), &CheckStage2,
               &ExecuteStage2);
}

KernelDef PyramidRoiAlignStage1BwdKernel() {
  return Fixed(kFloatTypes, 4, 4, sizeof(ns_PyramidRoiAlignBwdKernel::Params), &CheckStage1Bwd,
               [](NodeCall& call) { return ExecuteBucketing(call, true); });
}

KernelDef CropAndResizeFwdKernel() {
  KernelDef def = Fixed(kFloatTypes, 4, 1, sizeof(ns_CropAndResizeKernel::ParamsAbsoluteCoords),
                        [](const NodeCall& call) {
                          CropGeometry g;
                          return CheckCropFwd(call, &g);
                        },
                        &ExecuteCropFwd);
  // The count input is optional, so three inputs are enough; CheckCropFwd asks for the fourth when
  // the record's flag is set.
  def.min_inputs = 3;
  return WithCropImageForm(std::move(def));
}

KernelDef CropAndResizeBwdKernel() {
  return WithCropGradImageForms(
      Fixed(kFloatTypes, 5, 1, sizeof(ns_CropAndResizeBwdKernel::ParamsAbsoluteCoords),
            [](const NodeCall& call) {
              CropGeometry g;
              return CheckCropBwd(call, &g);
            },
            &ExecuteCropBwd));
}

KernelDef QuadTreeFwdKernel() {
  KernelDef def = Fixed(crvDataTypeFloat32, 5, 1, sizeof(ns_QuadTree::ParamsAbsoluteCoords),
                        &CheckQuadTree, &ExecuteQuadTree);
  // Allows the short form (boxes, box images, shape). The range now includes four inputs, which
  // CheckQuadTree turns down.
  def.min_inputs = 3;
  return WithQuadTreeImageForms(std::move(def));
}

// Extends an existing pooling kernel with the fixed-divisor record. Calls with that record go to
// the RoiPool functions, and all others still reach the original functions unchanged.
KernelDef WithDivisorOverrideForm(KernelDef plain, bool forward) {
  constexpr uint32_t kRecord =
      sizeof(ns_AveragePoolingWithDivisorOverride::ParamsIsValidCount);
  plain.record_sizes.push_back(kRecord);
  // Saved before the maximum is raised, because the new check must still hold plain records to
  // their old limit. If the plain kernel takes one input, the definition now admits two, and a
  // plain call with two is refused in the check.
  const uint32_t plain_max_inputs = plain.max_inputs;
  plain.max_inputs = std::max<uint32_t>(plain.max_inputs, 2);
  // The original functions are copied out before the members are replaced, so that the new ones
  // can fall back on them.
  KernelFn check = plain.check, infer = plain.infer_shapes, execute = plain.execute;
  plain.check = [check, forward, plain_max_inputs](NodeCall& call) {
    if (!IsDivisorOverrideForm(call)) {
      if (call.inputs.size() > plain_max_inputs) {
        return MakeError(crvStatusInvalidArgument,
                         "a count input needs the fixed-divisor record");
      }
      return check(call);
    }
    RoiPool g;
    return CheckRoiPool(call, forward, &g);
  };
  plain.infer_shapes = [infer](NodeCall& call) {
    return IsDivisorOverrideForm(call) ? Status::Ok() : infer(call);
  };
  plain.execute = [execute, forward](NodeCall& call) {
    if (!IsDivisorOverrideForm(call)) return execute(call);
    return forward ? ExecuteRoiPoolFwd(call) : ExecuteRoiPoolBwd(call);
  };
  return plain;
}

}  // namespace kernels
}  // namespace kvusim
