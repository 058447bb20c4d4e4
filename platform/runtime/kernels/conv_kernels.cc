// The 2-D convolution and its gradients: "spatial_convolution" (x, filter[, bias[, unused]]) -> y,
// "dedx" (dy, filter, SHAPE(dx)) -> dx and "dedw" (dy, x) -> dw, with crvConvolutionParamsV2.
//
// Data is NHWC, filters HWIO with I = C / groups. Each node lowers to the matrix-product core:
// rows of output pixels are unfolded into patch rows (im2col) a block at a time and multiplied
// by the group's filter matrix; the input gradient folds the product back (col2im), the filter
// gradient sums the products of every block. Blocks run side by side on the workers, each with
// its own scratch, so the nodes never allocate the whole unfolded input. float32 and bfloat16
// tensors; sums are float32 and a bfloat16 output is rounded once.
#include <algorithm>
#include <cstring>
#include <vector>

#include "conv_kernels.h"
#include "corvane/conv_params.h"
#include "gemm_core.h"
#include "kernel_util.h"

namespace kvusim {
namespace kernels {
namespace {

// Floats of unfolded patches one block holds: large enough for efficient products, small enough
// to stay in the cache next to the filter.
constexpr uint64_t kBlockFloats = 1u << 17;

struct ConvGeometry {
  uint64_t batch = 0, rows = 0, cols = 0, depth = 0;                // input, NHWC
  uint64_t k_rows = 0, k_cols = 0, group_depth = 0, out_depth = 0;  // filter, HWIO
  uint64_t groups = 1, group_out = 0;
  uint64_t out_rows = 0, out_cols = 0;
  int64_t pad_top = 0, pad_left = 0;
  uint64_t stride_rows = 1, stride_cols = 1, dil_rows = 1, dil_cols = 1;
  bool relu = false;

  uint64_t Patch() const { return k_rows * k_cols * group_depth; }
  uint64_t Pixels() const { return out_rows * out_cols; }
  Shape OutputShape() const { return Shape::Of({out_depth, out_cols, out_rows, batch}); }
  // A 1x1 window over the unpadded input at stride 1: the input rows are the patches.
  bool Pointwise() const {
    return k_rows == 1 && k_cols == 1 && groups == 1 && stride_rows == 1 && stride_cols == 1 &&
           pad_top == 0 && pad_left == 0 && out_rows == rows && out_cols == cols;
  }
  // Rows of output pixels per block.
  uint64_t BlockRows() const {
    return std::max<uint64_t>(1, kBlockFloats / std::max<uint64_t>(1, Patch()));
  }
};

uint64_t OutSize(uint64_t in, int64_t before, int64_t after, uint64_t k, uint64_t dil,
                 uint64_t stride) {
  const int64_t span = static_cast<int64_t>(in) + before + after;
  const int64_t window = static_cast<int64_t>((k - 1) * dil + 1);
  return span < window ? 0
                       : static_cast<uint64_t>((span - window) / static_cast<int64_t>(stride)) + 1;
}

// The geometry of input `x` under a filter of `filter` (both runtime order) and the record.
Status Geometry(const NodeCall& call, const Shape& x, const Shape& filter, ConvGeometry* g) {
  const auto* p = call.RecordAs<crvConvolutionParamsV2>();
  if (p == nullptr) return MakeError(crvStatusInvalidArgument, "no convolution record");
  if (x.rank != 4 || filter.rank != 4) {
    return MakeError(crvStatusInvalidShape, "input " + x.DebugString() + " and filter " +
                                                filter.DebugString() + " must be 4-D");
  }
  if (p->dW == 0 || p->dH == 0 || p->dilW == 0 || p->dilH == 0 || p->nGroups == 0 || p->kW == 0 ||
      p->kH == 0) {
    return MakeError(crvStatusInvalidArgument,
                     "window, strides, dilations and group count must be positive");
  }
  if (p->padL < 0 || p->padR < 0 || p->padT < 0 || p->padB < 0) {
    return MakeError(crvStatusInvalidArgument, "negative convolution padding");
  }
  g->depth = x.dims[0];
  g->cols = x.dims[1];
  g->rows = x.dims[2];
  g->batch = x.dims[3];
  g->out_depth = filter.dims[0];
  g->group_depth = filter.dims[1];
  g->k_cols = filter.dims[2];
  g->k_rows = filter.dims[3];
  g->groups = p->nGroups;
  if (g->k_cols != p->kW || g->k_rows != p->kH) {
    return MakeError(crvStatusInvalidShape,
                     "filter " + filter.DebugString() + " does not match the record's window");
  }
  if (g->group_depth * g->groups != g->depth || g->out_depth % g->groups != 0) {
    return MakeError(crvStatusInvalidShape, "filter " + filter.DebugString() +
                                                " does not split input " + x.DebugString() +
                                                " into " + std::to_string(g->groups) + " groups");
  }
  g->group_out = g->out_depth / g->groups;
  g->stride_cols = p->dW;
  g->stride_rows = p->dH;
  g->dil_cols = p->dilW;
  g->dil_rows = p->dilH;
  g->pad_left = p->padL;
  g->pad_top = p->padT;
  g->out_rows = OutSize(g->rows, p->padT, p->padB, g->k_rows, g->dil_rows, g->stride_rows);
  g->out_cols = OutSize(g->cols, p->padL, p->padR, g->k_cols, g->dil_cols, g->stride_cols);
  g->relu = p->activation.relu != 0;
  return Status::Ok();
}

Status RequireShape(const TensorArg& t, const Shape& expected, const char* what) {
  if (!t.shape.SameDims(expected)) {
    return MakeError(crvStatusInvalidShape, std::string(what) + " " + t.shape.DebugString() +
                                                ", expected " + expected.DebugString());
  }
  return Status::Ok();
}

Status RequireFloat(const NodeCall& call, uint32_t inputs) {
  for (uint32_t i = 0; i < inputs; ++i) {
    Status s = RequireType(call.inputs[i], kFloatTypes, "input", i);
    if (!s.ok()) return s;
  }
  return RequireType(call.outputs[0], kFloatTypes, "output", 0);
}

// Calls fn(pixel row r, window row ki, window column kj, input element offset) for every window
// position of output pixels [r0, r1) that falls inside the input; `outside` for the others.
template <typename Inside, typename Outside>
void WalkPatches(const ConvGeometry& g, uint64_t r0, uint64_t r1, Inside inside, Outside outside) {
  const uint64_t pixels = g.Pixels();
  for (uint64_t r = r0; r < r1; ++r) {
    const uint64_t n = r / pixels, pix = r % pixels;
    const int64_t oh = static_cast<int64_t>(pix / g.out_cols);
    const int64_t ow = static_cast<int64_t>(pix % g.out_cols);
    for (uint64_t ki = 0; ki < g.k_rows; ++ki) {
      const int64_t ih = oh * static_cast<int64_t>(g.stride_rows) - g.pad_top +
                         static_cast<int64_t>(ki * g.dil_rows);
      for (uint64_t kj = 0; kj < g.k_cols; ++kj) {
        const int64_t iw = ow * static_cast<int64_t>(g.stride_cols) - g.pad_left +
                           static_cast<int64_t>(kj * g.dil_cols);
        if (ih < 0 || iw < 0 || ih >= static_cast<int64_t>(g.rows) ||
            iw >= static_cast<int64_t>(g.cols)) {
          outside(r, ki, kj);
        } else {
          inside(r, ki, kj, ((n * g.rows + ih) * g.cols + iw) * g.depth);
        }
      }
    }
  }
}

// Patch rows of output pixels [r0, r1) for group `gi`, each Patch() floats (ki, kj, channel).
void Im2Col(const ConvGeometry& g, const float* x, uint64_t gi, uint64_t r0, uint64_t r1,
            float* col) {
  const uint64_t k = g.Patch(), gd = g.group_depth;
  auto at = [&](uint64_t r, uint64_t ki, uint64_t kj) {
    return col + (r - r0) * k + (ki * g.k_cols + kj) * gd;
  };
  WalkPatches(
      g, r0, r1,
      [&](uint64_t r, uint64_t ki, uint64_t kj, uint64_t off) {
        std::memcpy(at(r, ki, kj), x + off + gi * gd, gd * sizeof(float));
      },
      [&](uint64_t r, uint64_t ki, uint64_t kj) {
        std::memset(at(r, ki, kj), 0, gd * sizeof(float));
      });
}

// Adds patch rows of output pixels [r0, r1) for group `gi` back into the input gradient.
void Col2Im(const ConvGeometry& g, const float* col, uint64_t gi, uint64_t r0, uint64_t r1,
            float* dx) {
  const uint64_t k = g.Patch(), gd = g.group_depth;
  WalkPatches(
      g, r0, r1,
      [&](uint64_t r, uint64_t ki, uint64_t kj, uint64_t off) {
        const float* src = col + (r - r0) * k + (ki * g.k_cols + kj) * gd;
        float* dst = dx + off + gi * gd;
        for (uint64_t c = 0; c < gd; ++c) dst[c] += src[c];
      },
      [](uint64_t, uint64_t, uint64_t) {});
}

// The filter as one [Patch(), group_out] matrix per group (the filter itself for one group).
const float* GroupFilters(const ConvGeometry& g, const float* filter, std::vector<float>* copy) {
  if (g.groups == 1) return filter;
  const uint64_t k = g.Patch(), go = g.group_out;
  copy->resize(g.groups * k * go);
  for (uint64_t gi = 0; gi < g.groups; ++gi) {
    for (uint64_t row = 0; row < k; ++row) {
      std::memcpy(copy->data() + (gi * k + row) * go, filter + row * g.out_depth + gi * go,
                  go * sizeof(float));
    }
  }
  return copy->data();
}

// Columns [gi*go, (gi+1)*go) of `rows` rows of a matrix `width` wide, into `dst` (rows x go), or
// back with `to_matrix`.
void GroupColumns(const ConvGeometry& g, uint64_t gi, uint64_t rows, float* matrix, float* dst,
                  bool to_matrix) {
  const uint64_t go = g.group_out;
  for (uint64_t r = 0; r < rows; ++r) {
    float* m = matrix + r * g.out_depth + gi * go;
    if (to_matrix) {
      std::memcpy(m, dst + r * go, go * sizeof(float));
    } else {
      std::memcpy(dst + r * go, m, go * sizeof(float));
    }
  }
}

// The float32 destination of output 0, and the rounding into a bfloat16 output afterwards.
class FloatOutput {
 public:
  explicit FloatOutput(TensorArg& t) : t_(t) {
    if (t.type == crvDataTypeFloat32) {
      data_ = t.As<float>();
    } else {
      staging_.resize(t.NumElements());
      data_ = staging_.data();
    }
  }
  float* data() { return data_; }
  void Finish() {
    if (staging_.empty()) return;
    bf16* out = t_.As<bf16>();
    for (size_t i = 0; i < staging_.size(); ++i) out[i] = FloatToBf16(staging_[i]);
  }

 private:
  TensorArg& t_;
  float* data_ = nullptr;
  std::vector<float> staging_;
};

void Forward(const ConvGeometry& g, const float* x, const float* filter, const float* bias,
             float* y) {
  std::vector<float> group_filters;
  const float* w = GroupFilters(g, filter, &group_filters);
  const uint64_t k = g.Patch(), go = g.group_out, m = g.batch * g.Pixels();
  const uint64_t block = std::min(m, g.BlockRows());
  const uint64_t blocks = (m + block - 1) / block;
  const bool pointwise = g.Pointwise();
  ParallelFor(blocks, static_cast<double>(block) * k * g.out_depth, [&](uint64_t b0, uint64_t b1) {
    std::vector<float> col(pointwise ? 0 : block * k), part(g.groups > 1 ? block * go : 0);
    for (uint64_t b = b0; b < b1; ++b) {
      const uint64_t r0 = b * block, r1 = std::min(m, r0 + block), rows = r1 - r0;
      float* out = y + r0 * g.out_depth;
      for (uint64_t gi = 0; gi < g.groups; ++gi) {
        const float* a = x + r0 * g.depth;
        if (!pointwise) {
          Im2Col(g, x, gi, r0, r1, col.data());
          a = col.data();
        }
        GemmDims d;
        d.m = rows;
        d.k = k;
        d.n = go;
        if (g.groups == 1) {
          LocalGemmF32(d, a, w, out);
        } else {
          LocalGemmF32(d, a, w + gi * k * go, part.data());
          GroupColumns(g, gi, rows, out, part.data(), true);
        }
      }
      if (bias == nullptr && !g.relu) continue;
      for (uint64_t r = 0; r < rows; ++r) {
        float* row = out + r * g.out_depth;
        for (uint64_t o = 0; o < g.out_depth; ++o) {
          float v = row[o] + (bias != nullptr ? bias[o] : 0.f);
          row[o] = g.relu ? std::max(v, 0.f) : v;
        }
      }
    }
  });
}

void InputGradient(const ConvGeometry& g, const float* dy, const float* filter, float* dx) {
  std::memset(dx, 0, g.batch * g.rows * g.cols * g.depth * sizeof(float));
  std::vector<float> group_filters;
  const float* w = GroupFilters(g, filter, &group_filters);
  const uint64_t k = g.Patch(), go = g.group_out, pixels = g.Pixels();
  const uint64_t block = std::min(pixels, g.BlockRows());
  // One image per piece: the patches of different images never overlap in dx.
  ParallelFor(g.batch, static_cast<double>(pixels) * k * g.out_depth,
              [&](uint64_t n0, uint64_t n1) {
                std::vector<float> col(block * k), part(g.groups > 1 ? block * go : 0);
                for (uint64_t n = n0; n < n1; ++n) {
                  for (uint64_t r0 = n * pixels; r0 < (n + 1) * pixels; r0 += block) {
                    const uint64_t r1 = std::min((n + 1) * pixels, r0 + block), rows = r1 - r0;
                    for (uint64_t gi = 0; gi < g.groups; ++gi) {
                      const float* a = dy + r0 * g.out_depth;
                      if (g.groups > 1) {
                        GroupColumns(g, gi, rows, const_cast<float*>(a), part.data(), false);
                        a = part.data();
                      }
                      GemmDims d;
                      d.m = rows;
                      d.k = go;
                      d.n = k;
                      d.transpose_b = true;
                      LocalGemmF32(d, a, w + gi * k * go, col.data());
                      Col2Im(g, col.data(), gi, r0, r1, dx);
                    }
                  }
                }
              });
}

void FilterGradient(const ConvGeometry& g, const float* dy, const float* x, float* dw) {
  const uint64_t k = g.Patch(), go = g.group_out, m = g.batch * g.Pixels();
  const uint64_t filter_size = k * g.out_depth;
  if (m == 0) {
    std::memset(dw, 0, filter_size * sizeof(float));
    return;
  }
  const uint64_t block = std::min(m, g.BlockRows());
  const uint64_t blocks = (m + block - 1) / block;
  const uint64_t pieces = std::min<uint64_t>(blocks, WorkerCount());
  const bool pointwise = g.Pointwise();
  // Each piece sums its blocks into its own [groups][k][go] partial; the partials add up last.
  std::vector<float> partial(pieces * filter_size, 0.f);
  ParallelFor(pieces, static_cast<double>(blocks / pieces) * block * filter_size,
              [&](uint64_t p0, uint64_t p1) {
                std::vector<float> col(pointwise ? 0 : block * k),
                    part(g.groups > 1 ? block * go : 0);
                for (uint64_t p = p0; p < p1; ++p) {
                  float* sum = partial.data() + p * filter_size;
                  for (uint64_t b = p * blocks / pieces; b < (p + 1) * blocks / pieces; ++b) {
                    const uint64_t r0 = b * block, r1 = std::min(m, r0 + block);
                    const uint64_t rows = r1 - r0;
                    for (uint64_t gi = 0; gi < g.groups; ++gi) {
                      const float* a = x + r0 * g.depth;
                      if (!pointwise) {
                        Im2Col(g, x, gi, r0, r1, col.data());
                        a = col.data();
                      }
                      const float* d_out = dy + r0 * g.out_depth;
                      if (g.groups > 1) {
                        GroupColumns(g, gi, rows, const_cast<float*>(d_out), part.data(), false);
                        d_out = part.data();
                      }
                      GemmDims d;
                      d.m = k;
                      d.k = rows;
                      d.n = go;
                      d.transpose_a = true;
                      LocalGemmF32(d, a, d_out, sum + gi * k * go, true);
                    }
                  }
                }
              });
  for (uint64_t p = 1; p < pieces; ++p) {
    const float* src = partial.data() + p * filter_size;
    for (uint64_t i = 0; i < filter_size; ++i) partial[i] += src[i];
  }
  // [groups][k][go] -> HWIO.
  for (uint64_t gi = 0; gi < g.groups; ++gi) {
    for (uint64_t row = 0; row < k; ++row) {
      std::memcpy(dw + row * g.out_depth + gi * go, partial.data() + (gi * k + row) * go,
                  go * sizeof(float));
    }
  }
}

// ---- spatial_convolution ------------------------------------------------------------------------
Status CheckForward(NodeCall& call) {
  Status s = RequireFloat(call, 2);
  ConvGeometry g;
  if (s.ok()) s = Geometry(call, call.inputs[0].shape, call.inputs[1].shape, &g);
  if (s.ok() && call.inputs.size() > 2 && call.inputs[2].present) {
    s = RequireType(call.inputs[2], kFloatTypes, "input", 2);
    if (s.ok() && call.inputs[2].NumElements() != g.out_depth) {
      s = MakeError(crvStatusInvalidShape, "bias " + call.inputs[2].shape.DebugString() +
                                               " must hold one value per output channel");
    }
  }
  if (s.ok()) s = RequireShape(call.outputs[0], g.OutputShape(), "output");
  return s;
}

Status InferForward(NodeCall& call) {
  ConvGeometry g;
  Status s = Geometry(call, call.inputs[0].shape, call.inputs[1].shape, &g);
  if (s.ok()) call.outputs[0].shape = g.OutputShape();
  return s;
}

Status ExecuteForward(NodeCall& call) {
  Status s = CheckForward(call);
  if (!s.ok()) return s;
  ConvGeometry g;
  Geometry(call, call.inputs[0].shape, call.inputs[1].shape, &g);
  TypedInput<float> x, filter, bias;
  s = x.Init(call.inputs[0]);
  if (s.ok()) s = filter.Init(call.inputs[1]);
  const bool with_bias = call.inputs.size() > 2 && call.inputs[2].present;
  if (s.ok() && with_bias) s = bias.Init(call.inputs[2]);
  if (!s.ok()) return s;
  FloatOutput y(call.outputs[0]);
  Forward(g, x.data(), filter.data(), with_bias ? bias.data() : nullptr, y.data());
  y.Finish();
  return Status::Ok();
}

// ---- dedx: the output's own shape is the input's; SHAPE(dx) only has to agree in size ---------
Status CheckInputGradient(NodeCall& call) {
  Status s = RequireFloat(call, 2);
  ConvGeometry g;
  if (s.ok()) s = Geometry(call, call.outputs[0].shape, call.inputs[1].shape, &g);
  if (s.ok()) s = RequireShape(call.inputs[0], g.OutputShape(), "output gradient");
  if (s.ok() && call.inputs.size() > 2 && call.inputs[2].present &&
      call.inputs[2].shape.NumElements() != call.outputs[0].NumElements()) {
    s = MakeError(crvStatusInvalidShape, "shape input " + call.inputs[2].shape.DebugString() +
                                             " does not describe " +
                                             call.outputs[0].shape.DebugString());
  }
  return s;
}

Status ExecuteInputGradient(NodeCall& call) {
  Status s = CheckInputGradient(call);
  if (!s.ok()) return s;
  ConvGeometry g;
  Geometry(call, call.outputs[0].shape, call.inputs[1].shape, &g);
  TypedInput<float> dy, filter;
  s = dy.Init(call.inputs[0]);
  if (s.ok()) s = filter.Init(call.inputs[1]);
  if (!s.ok()) return s;
  FloatOutput dx(call.outputs[0]);
  InputGradient(g, dy.data(), filter.data(), dx.data());
  dx.Finish();
  return Status::Ok();
}

// ---- dedw: the filter gradient's shape is the output's -----------------------------------------
Status CheckFilterGradient(NodeCall& call) {
  Status s = RequireFloat(call, 2);
  ConvGeometry g;
  if (s.ok()) s = Geometry(call, call.inputs[1].shape, call.outputs[0].shape, &g);
  if (s.ok()) s = RequireShape(call.inputs[0], g.OutputShape(), "output gradient");
  return s;
}

Status ExecuteFilterGradient(NodeCall& call) {
  Status s = CheckFilterGradient(call);
  if (!s.ok()) return s;
  ConvGeometry g;
  Geometry(call, call.inputs[1].shape, call.outputs[0].shape, &g);
  TypedInput<float> dy, x;
  s = dy.Init(call.inputs[0]);
  if (s.ok()) s = x.Init(call.inputs[1]);
  if (!s.ok()) return s;
  FloatOutput dw(call.outputs[0]);
  FilterGradient(g, dy.data(), x.data(), dw.data());
  dw.Finish();
  return Status::Ok();
}

Status KeepShapes(NodeCall&) { return Status::Ok(); }

KernelDef ConvKernel(uint32_t min_inputs, uint32_t max_inputs, uint32_t optional, KernelFn check,
                     KernelFn infer, KernelFn execute) {
  KernelDef def;
  def.data_types = kFloatTypes;
  def.min_inputs = min_inputs;
  def.max_inputs = max_inputs;
  def.optional_inputs = optional;
  def.record_sizes = {sizeof(crvConvolutionParamsV2)};
  def.check = std::move(check);
  def.infer_shapes = std::move(infer);
  def.execute = std::move(execute);
  return def;
}

}  // namespace

KernelDef SpatialConvolutionKernel() {
  return ConvKernel(2, 4, 0b1100, CheckForward, InferForward, ExecuteForward);
}
KernelDef ConvInputGradientKernel() {
  return ConvKernel(2, 3, 0b100, CheckInputGradient, KeepShapes, ExecuteInputGradient);
}
KernelDef ConvFilterGradientKernel() {
  return ConvKernel(2, 2, 0, CheckFilterGradient, KeepShapes, ExecuteFilterGradient);
}

}  // namespace kernels
}  // namespace kvusim
