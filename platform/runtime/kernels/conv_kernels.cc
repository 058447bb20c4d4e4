// The 2-D convolution and its gradients: "spatial_convolution" (x, filter[, bias[, unused]]) -> y,
// "dedx" (dy, filter, SHAPE(dx)) -> dx and "dedw" (dy, x) -> dw, with crvConvolutionParamsV2;
// and the 3-D ones, "spatial_convolution3d", "dedx3d" and "dedw3d" with crvConvolution3DParams,
// which run the same code (a 2-D convolution is a 3-D one over a single plane).
//
// Data is N(D)HWC, filters (D)HWIO with I = C / groups. Each node lowers to the matrix-product core:
// rows of output pixels are unfolded into patch rows (im2col) a block at a time and multiplied
// by the group's filter matrix; the input gradient folds the product back (col2im), the filter
// gradient sums the products of every block. Blocks run side by side on the workers, each with
// its own scratch, so the nodes never allocate the whole unfolded input. float32 and bfloat16
// tensors; sums are float32 and a bfloat16 output is rounded once.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "batch_norm_rows.h"
#include "conv_kernels.h"
#include "conv_norm.h"
#include "corvane/norm_params.h"
#include "corvane/conv_params.h"
#include "float_scratch.h"
#include "gemm_core.h"
#include "kernel_util.h"

namespace kvusim {
namespace kernels {
namespace {

// Floats of unfolded patches one block holds: large enough for efficient products, small enough
// to stay in the cache next to the filter.
constexpr uint64_t kBlockFloats = 1u << 17;

// One convolution, 2-D or 3-D: a 2-D convolution is a 3-D one with a single plane.
struct ConvGeometry {
  uint64_t batch = 0, planes = 1, rows = 0, cols = 0, depth = 0;  // input, N(D)HWC
  uint64_t k_planes = 1, k_rows = 0, k_cols = 0, group_depth = 0, out_depth = 0;  // (D)HWIO
  uint64_t groups = 1, group_out = 0;
  uint64_t out_planes = 1, out_rows = 0, out_cols = 0;
  int64_t pad_front = 0, pad_top = 0, pad_left = 0;
  uint64_t stride_planes = 1, stride_rows = 1, stride_cols = 1;
  uint64_t dil_planes = 1, dil_rows = 1, dil_cols = 1;
  bool three_d = false;
  bool relu = false;

  uint64_t Window() const { return k_planes * k_rows * k_cols; }
  uint64_t Patch() const { return Window() * group_depth; }
  uint64_t Pixels() const { return out_planes * out_rows * out_cols; }
  Shape OutputShape() const {
    return three_d ? Shape::Of({out_depth, out_cols, out_rows, out_planes, batch})
                   : Shape::Of({out_depth, out_cols, out_rows, batch});
  }
  // A 1x1 window over the unpadded input at stride 1: the input rows are the patches.
  bool Pointwise() const {
    return Window() == 1 && groups == 1 && stride_planes == 1 && stride_rows == 1 &&
           stride_cols == 1 && pad_front == 0 && pad_top == 0 && pad_left == 0 &&
           out_planes == planes && out_rows == rows && out_cols == cols;
  }
  // One group per input channel (a depthwise convolution): each output channel reads a single
  // input channel, so the nodes run direct loops over the channels instead of per-group products
  // of one-column patches.
  bool Depthwise() const { return group_depth == 1 && groups > 1; }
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

// The window, strides, dilations and pads of one spatial dimension as a record gives them.
struct Axis {
  uint32_t k, stride, dil;
  int32_t pad_before, pad_after;
};

// What both records hold, the depth axis being {1, 1, 1, 0, 0} in 2-D.
struct ConvRecord {
  Axis planes{1, 1, 1, 0, 0}, rows{}, cols{};
  uint32_t groups = 0;
  bool relu = false;
};

bool ReadRecord(const NodeCall& call, bool three_d, ConvRecord* r) {
  if (three_d) {
    const auto* p = call.RecordAs<crvConvolution3DParams>();
    if (p == nullptr) return false;
    r->planes = {p->kD, p->dD, p->dilD, p->padF, p->padBk};
    r->rows = {p->kH, p->dH, p->dilH, p->padT, p->padB};
    r->cols = {p->kW, p->dW, p->dilW, p->padL, p->padR};
    r->groups = p->nGroups;
    r->relu = p->activation.relu != 0;
    return true;
  }
  const auto* p = call.RecordAs<crvConvolutionParamsV2>();
  if (p == nullptr) return false;
  r->rows = {p->kH, p->dH, p->dilH, p->padT, p->padB};
  r->cols = {p->kW, p->dW, p->dilW, p->padL, p->padR};
  r->groups = p->nGroups;
  r->relu = p->activation.relu != 0;
  return true;
}

// The geometry of input `x` under a filter of `filter` (both runtime order) and the record.
Status Geometry(const NodeCall& call, bool three_d, const Shape& x, const Shape& filter,
                ConvGeometry* g) {
  ConvRecord r;
  if (!ReadRecord(call, three_d, &r)) {
    return MakeError(crvStatusInvalidArgument, "no convolution record");
  }
  const uint32_t rank = three_d ? 5 : 4;
  if (x.rank != rank || filter.rank != rank) {
    return MakeError(crvStatusInvalidShape, "input " + x.DebugString() + " and filter " +
                                                filter.DebugString() + " must be " +
                                                std::to_string(rank) + "-D");
  }
  for (const Axis* a : {&r.planes, &r.rows, &r.cols}) {
    if (a->k == 0 || a->stride == 0 || a->dil == 0) {
      return MakeError(crvStatusInvalidArgument,
                       "window, strides, dilations and group count must be positive");
    }
    if (a->pad_before < 0 || a->pad_after < 0) {
      return MakeError(crvStatusInvalidArgument, "negative convolution padding");
    }
  }
  if (r.groups == 0) {
    return MakeError(crvStatusInvalidArgument,
                     "window, strides, dilations and group count must be positive");
  }
  g->three_d = three_d;
  g->depth = x.dims[0];
  g->cols = x.dims[1];
  g->rows = x.dims[2];
  g->planes = three_d ? x.dims[3] : 1;
  g->batch = x.dims[rank - 1];
  g->out_depth = filter.dims[0];
  g->group_depth = filter.dims[1];
  g->k_cols = filter.dims[2];
  g->k_rows = filter.dims[3];
  g->k_planes = three_d ? filter.dims[4] : 1;
  g->groups = r.groups;
  if (g->k_cols != r.cols.k || g->k_rows != r.rows.k || g->k_planes != r.planes.k) {
    return MakeError(crvStatusInvalidShape,
                     "filter " + filter.DebugString() + " does not match the record's window");
  }
  if (g->group_depth * g->groups != g->depth || g->out_depth % g->groups != 0) {
    return MakeError(crvStatusInvalidShape, "filter " + filter.DebugString() +
                                                " does not split input " + x.DebugString() +
                                                " into " + std::to_string(g->groups) + " groups");
  }
  g->group_out = g->out_depth / g->groups;
  g->stride_planes = r.planes.stride;
  g->stride_rows = r.rows.stride;
  g->stride_cols = r.cols.stride;
  g->dil_planes = r.planes.dil;
  g->dil_rows = r.rows.dil;
  g->dil_cols = r.cols.dil;
  g->pad_front = r.planes.pad_before;
  g->pad_top = r.rows.pad_before;
  g->pad_left = r.cols.pad_before;
  g->out_planes = OutSize(g->planes, r.planes.pad_before, r.planes.pad_after, g->k_planes,
                          g->dil_planes, g->stride_planes);
  g->out_rows =
      OutSize(g->rows, r.rows.pad_before, r.rows.pad_after, g->k_rows, g->dil_rows, g->stride_rows);
  g->out_cols =
      OutSize(g->cols, r.cols.pad_before, r.cols.pad_after, g->k_cols, g->dil_cols, g->stride_cols);
  g->relu = r.relu;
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

// Calls inside(pixel row r, window position, input element offset) for every window position of
// output pixels [r0, r1) that falls inside the input, and outside(r, window position) for the
// others. Window positions count (plane, row, column) in that order.
template <typename Inside, typename Outside>
void WalkPatches(const ConvGeometry& g, uint64_t r0, uint64_t r1, Inside inside, Outside outside) {
  const uint64_t pixels = g.Pixels(), plane_pixels = g.out_rows * g.out_cols;
  for (uint64_t r = r0; r < r1; ++r) {
    const uint64_t n = r / pixels, pix = r % pixels;
    const int64_t op = static_cast<int64_t>(pix / plane_pixels);
    const int64_t oh = static_cast<int64_t>(pix % plane_pixels / g.out_cols);
    const int64_t ow = static_cast<int64_t>(pix % g.out_cols);
    uint64_t pos = 0;
    for (uint64_t kp = 0; kp < g.k_planes; ++kp) {
      const int64_t ip = op * static_cast<int64_t>(g.stride_planes) - g.pad_front +
                         static_cast<int64_t>(kp * g.dil_planes);
      const bool plane_inside = ip >= 0 && ip < static_cast<int64_t>(g.planes);
      for (uint64_t ki = 0; ki < g.k_rows; ++ki) {
        const int64_t ih = oh * static_cast<int64_t>(g.stride_rows) - g.pad_top +
                           static_cast<int64_t>(ki * g.dil_rows);
        const bool row_inside = plane_inside && ih >= 0 && ih < static_cast<int64_t>(g.rows);
        for (uint64_t kj = 0; kj < g.k_cols; ++kj, ++pos) {
          const int64_t iw = ow * static_cast<int64_t>(g.stride_cols) - g.pad_left +
                             static_cast<int64_t>(kj * g.dil_cols);
          if (!row_inside || iw < 0 || iw >= static_cast<int64_t>(g.cols)) {
            outside(r, pos);
          } else {
            inside(r, pos, (((n * g.planes + ip) * g.rows + ih) * g.cols + iw) * g.depth);
          }
        }
      }
    }
  }
}

// Im2Col of a single group with undilated columns: the window's columns inside one input row
// are adjacent in both the input and the patch row, so each window row is one copy (and the
// columns in the padding on either side one clear each) instead of one per position.
void Im2ColRuns(const ConvGeometry& g, const float* x, uint64_t r0, uint64_t r1, float* col) {
  const uint64_t pixels = g.Pixels(), plane_pixels = g.out_rows * g.out_cols, d = g.depth;
  const int64_t cols = static_cast<int64_t>(g.cols), kw = static_cast<int64_t>(g.k_cols);
  float* dst = col;
  for (uint64_t r = r0; r < r1; ++r) {
    const uint64_t n = r / pixels, pix = r % pixels;
    const int64_t op = static_cast<int64_t>(pix / plane_pixels);
    const int64_t oh = static_cast<int64_t>(pix % plane_pixels / g.out_cols);
    const int64_t ow = static_cast<int64_t>(pix % g.out_cols);
    const int64_t w0 = ow * static_cast<int64_t>(g.stride_cols) - g.pad_left;
    // Window columns [lo, hi) fall inside the input.
    const int64_t lo = std::min(kw, std::max<int64_t>(0, -w0));
    const int64_t hi = std::max(lo, std::min(kw, cols - w0));
    for (uint64_t kp = 0; kp < g.k_planes; ++kp) {
      const int64_t ip = op * static_cast<int64_t>(g.stride_planes) - g.pad_front +
                         static_cast<int64_t>(kp * g.dil_planes);
      const bool plane_inside = ip >= 0 && ip < static_cast<int64_t>(g.planes);
      for (uint64_t ki = 0; ki < g.k_rows; ++ki, dst += kw * d) {
        const int64_t ih = oh * static_cast<int64_t>(g.stride_rows) - g.pad_top +
                           static_cast<int64_t>(ki * g.dil_rows);
        if (!plane_inside || ih < 0 || ih >= static_cast<int64_t>(g.rows)) {
          std::memset(dst, 0, kw * d * sizeof(float));
          continue;
        }
        if (lo > 0) std::memset(dst, 0, lo * d * sizeof(float));
        if (hi > lo) {
          const float* src = x + (((n * g.planes + ip) * g.rows + ih) * g.cols + (w0 + lo)) * d;
          std::memcpy(dst + lo * d, src, (hi - lo) * d * sizeof(float));
        }
        if (hi < kw) std::memset(dst + hi * d, 0, (kw - hi) * d * sizeof(float));
      }
    }
  }
}

// Patch rows of output pixels [r0, r1) for group `gi`, each Patch() floats (window position,
// channel); positions in the padding are zeros.
void Im2Col(const ConvGeometry& g, const float* x, uint64_t gi, uint64_t r0, uint64_t r1,
            float* col) {
  const uint64_t k = g.Patch(), gd = g.group_depth;
  if (g.groups == 1 && g.dil_cols == 1) return Im2ColRuns(g, x, r0, r1, col);
  auto at = [&](uint64_t r, uint64_t pos) { return col + (r - r0) * k + pos * gd; };
  WalkPatches(
      g, r0, r1,
      [&](uint64_t r, uint64_t pos, uint64_t off) {
        std::memcpy(at(r, pos), x + off + gi * gd, gd * sizeof(float));
      },
      [&](uint64_t r, uint64_t pos) { std::memset(at(r, pos), 0, gd * sizeof(float)); });
}

// Adds patch rows of output pixels [r0, r1) for group `gi` back into the input gradient.
void Col2Im(const ConvGeometry& g, const float* col, uint64_t gi, uint64_t r0, uint64_t r1,
            float* dx) {
  const uint64_t k = g.Patch(), gd = g.group_depth;
  WalkPatches(
      g, r0, r1,
      [&](uint64_t r, uint64_t pos, uint64_t off) {
        const float* src = col + (r - r0) * k + pos * gd;
        float* dst = dx + off + gi * gd;
        for (uint64_t c = 0; c < gd; ++c) dst[c] += src[c];
      },
      [](uint64_t, uint64_t) {});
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

// Clears images [n0, n1) of the input gradient, which the pieces then add their patches into.
void ClearImages(const ConvGeometry& g, uint64_t n0, uint64_t n1, float* dx) {
  const uint64_t image = g.planes * g.rows * g.cols * g.depth;
  std::memset(dx + n0 * image, 0, (n1 - n0) * image * sizeof(float));
}

// The output step of the forward convolution, on each finished output row: the node's bias and
// relu, then, folded in (conv_norm.h), inference batch norm's y * a + b and its activation.
// The folded nodes' arithmetic on one row, in one pass: x * a + b, + residual, the activation,
// as "batch_norm_inf_", "add_", "relu_fwd_" and "relu6_fwd_" compute it (NaN passes both).
// From `in` into `out`, which are the same row or rows apart.
template <FoldedActivation kActivation, bool kResidual>
inline float NormValue(float x, float a, float b, float add) {
  float v = x * a + b;
  if (kResidual) v = v + add;
  if (kActivation != FoldedActivation::kNone) v = v < 0.f ? 0.f : v;
  if (kActivation == FoldedActivation::kRelu6) v = 6.f < v ? 6.f : v;
  return v;
}

template <FoldedActivation kActivation, bool kResidual>
void NormRow(float* __restrict row, const float* __restrict a, const float* __restrict b,
             const float* __restrict add, uint64_t channels) {
  for (uint64_t o = 0; o < channels; ++o) {
    row[o] = NormValue<kActivation, kResidual>(row[o], a[o], b[o], kResidual ? add[o] : 0.f);
  }
}

template <FoldedActivation kActivation, bool kResidual>
void NormRowTo(const float* __restrict in, float* __restrict out, const float* __restrict a,
               const float* __restrict b, const float* __restrict add, uint64_t channels) {
  for (uint64_t o = 0; o < channels; ++o) {
    out[o] = NormValue<kActivation, kResidual>(in[o], a[o], b[o], kResidual ? add[o] : 0.f);
  }
}

struct RowFinish {
  const float* bias = nullptr;
  bool relu = false;
  const float* norm_a = nullptr;  // with norm_b: per output channel
  const float* norm_b = nullptr;
  const float* residual = nullptr;  // the output's shape, added after the batch norm
  FoldedActivation activation = FoldedActivation::kNone;

  bool Any() const { return bias != nullptr || relu || norm_a != nullptr; }
  // `row` holds output channels [first, first + channels) of output row `r`; with `to`, the
  // finished row goes there instead (`row` may then change too).
  void Apply(float* row, uint64_t r, uint64_t width, uint64_t first, uint64_t channels,
             float* to = nullptr) const {
    if (bias != nullptr || relu) {
      const float* bias_at = bias != nullptr ? bias + first : nullptr;
      for (uint64_t o = 0; o < channels; ++o) {
        float v = row[o] + (bias_at != nullptr ? bias_at[o] : 0.f);
        row[o] = relu ? std::max(v, 0.f) : v;
      }
    }
    if (norm_a == nullptr) {
      if (to != nullptr) std::memcpy(to, row, channels * sizeof(float));
      return;
    }
    const float* a = norm_a + first;
    const float* b = norm_b + first;
    const float* add = residual != nullptr ? residual + r * width + first : nullptr;
    using A = FoldedActivation;
    if (to != nullptr) {
      switch (activation) {
        case A::kNone:
          return add != nullptr ? NormRowTo<A::kNone, true>(row, to, a, b, add, channels)
                                : NormRowTo<A::kNone, false>(row, to, a, b, add, channels);
        case A::kRelu:
          return add != nullptr ? NormRowTo<A::kRelu, true>(row, to, a, b, add, channels)
                                : NormRowTo<A::kRelu, false>(row, to, a, b, add, channels);
        case A::kRelu6:
          return add != nullptr ? NormRowTo<A::kRelu6, true>(row, to, a, b, add, channels)
                                : NormRowTo<A::kRelu6, false>(row, to, a, b, add, channels);
      }
    }
    switch (activation) {
      case A::kNone:
        return add != nullptr ? NormRow<A::kNone, true>(row, a, b, add, channels)
                              : NormRow<A::kNone, false>(row, a, b, add, channels);
      case A::kRelu:
        return add != nullptr ? NormRow<A::kRelu, true>(row, a, b, add, channels)
                              : NormRow<A::kRelu, false>(row, a, b, add, channels);
      case A::kRelu6:
        return add != nullptr ? NormRow<A::kRelu6, true>(row, a, b, add, channels)
                              : NormRow<A::kRelu6, false>(row, a, b, add, channels);
    }
  }
};

// ---- depthwise: C groups of depth 1, M = out_depth / C outputs each --------------------------
// Output channel o reads input channel o / M; the filter is [window position][o].

// Adds w[o] * in[o / M] to out[o] for every output channel o.
inline void DepthwiseTerms(uint64_t channels, uint64_t mult, const float* in, const float* w,
                           float* out) {
  if (mult == 1) {
    for (uint64_t c = 0; c < channels; ++c) out[c] += in[c] * w[c];
    return;
  }
  for (uint64_t c = 0; c < channels; ++c) {
    const float v = in[c];
    for (uint64_t j = 0; j < mult; ++j) out[c * mult + j] += v * w[c * mult + j];
  }
}

void DepthwiseForward(const ConvGeometry& g, const float* x, const float* filter,
                      const RowFinish& finish, float* y) {
  const uint64_t m = g.batch * g.Pixels(), od = g.out_depth;
  ParallelFor(m, static_cast<double>(g.Window()) * od, [&](uint64_t r0, uint64_t r1) {
    std::memset(y + r0 * od, 0, (r1 - r0) * od * sizeof(float));
    WalkPatches(
        g, r0, r1,
        [&](uint64_t r, uint64_t pos, uint64_t off) {
          DepthwiseTerms(g.depth, g.group_out, x + off, filter + pos * od, y + r * od);
        },
        [](uint64_t, uint64_t) {});
    if (!finish.Any()) return;
    for (uint64_t r = r0; r < r1; ++r) finish.Apply(y + r * od, r, od, 0, od);
  });
}

// dx[c] += sum over j of dy[c * M + j] * w[c * M + j], per window position; one image per piece
// (the windows of different images never overlap in dx).
void DepthwiseInputGradient(const ConvGeometry& g, const float* dy, const float* filter,
                            float* dx) {
  const uint64_t pixels = g.Pixels(), od = g.out_depth, mult = g.group_out;
  ParallelFor(g.batch, static_cast<double>(pixels) * g.Window() * od,
              [&](uint64_t n0, uint64_t n1) {
                ClearImages(g, n0, n1, dx);
                WalkPatches(
                    g, n0 * pixels, n1 * pixels,
                    [&](uint64_t r, uint64_t pos, uint64_t off) {
                      const float* d = dy + r * od;
                      const float* w = filter + pos * od;
                      float* out = dx + off;
                      if (mult == 1) {
                        for (uint64_t c = 0; c < g.depth; ++c) out[c] += d[c] * w[c];
                        return;
                      }
                      for (uint64_t c = 0; c < g.depth; ++c) {
                        float sum = 0.f;
                        for (uint64_t j = 0; j < mult; ++j) sum += d[c * mult + j] * w[c * mult + j];
                        out[c] += sum;
                      }
                    },
                    [](uint64_t, uint64_t) {});
              });
}

// dw[pos][o] = sum over output pixels of x[o / M] * dy[o]; each piece sums its rows into its own
// partial filter, and the partials add up last.
void DepthwiseFilterGradient(const ConvGeometry& g, const float* dy, const float* x, float* dw) {
  const uint64_t m = g.batch * g.Pixels(), od = g.out_depth;
  const uint64_t filter_size = g.Window() * od;
  const uint64_t pieces = std::max<uint64_t>(1, std::min<uint64_t>(m, WorkerCount()));
  std::vector<float> partial(pieces * filter_size, 0.f);
  ParallelFor(pieces, static_cast<double>(m / pieces) * filter_size,
              [&](uint64_t p0, uint64_t p1) {
                for (uint64_t p = p0; p < p1; ++p) {
                  float* sum = partial.data() + p * filter_size;
                  WalkPatches(
                      g, p * m / pieces, (p + 1) * m / pieces,
                      [&](uint64_t r, uint64_t pos, uint64_t off) {
                        DepthwiseTerms(g.depth, g.group_out, x + off, dy + r * od,
                                       sum + pos * od);
                      },
                      [](uint64_t, uint64_t) {});
                }
              });
  for (uint64_t p = 1; p < pieces; ++p) {
    const float* src = partial.data() + p * filter_size;
    for (uint64_t i = 0; i < filter_size; ++i) partial[i] += src[i];
  }
  std::memcpy(dw, partial.data(), filter_size * sizeof(float));
}

// A layer of few output pixels gives few blocks of rows, too few to keep the workers busy
// (ResNet's last stages: one block of 98 or 392 rows against 1024 or 2048 output channels); with
// `cut_columns` its blocks are then cut into pieces of columns too, up to this many pieces in
// all, by the shape alone. Eigen blocks the narrower products otherwise and sums the last
// columns of each in another order: some results move in their last bits. Only convolutions
// folded with their batch norm take the cuts; the plain node keeps the bits it always had.
constexpr uint64_t kMinForwardPieces = 8;
// Multiply-adds from which a piece of the forward convolution is claimed on its own (about 60 us
// of one core's work): ParallelFor's blocks group up to an eighth of a node's pieces with two
// workers, and the node's last block (a few milliseconds in ResNet-50's layers) then ran on one
// thread while the other waited.
constexpr double kClaimedPieceWork = 2.0 * 1024 * 1024;
constexpr uint64_t kColumnPieceAlign = 16;

// Multiply-adds that packing one float of the filter costs, about: each product of a block packs
// its filter columns again (Eigen's lhs), so a layer of many channels and a deep patch gets few
// rows per block (ResNet-50's last 3x3 layers: 28 rows of 4608 against 512 channels, a third of
// each block's time in packing the filter).
constexpr double kFilterPackWork = 12.0;

// How a forward convolution's m output rows are cut into the blocks of its products: blocks of
// `rows` rows before the last block of the first cut (at `before_last`), then that block.
struct RowBlocks {
  uint64_t m = 0, rows = 0, before_last = 0;
  uint64_t Count() const {
    return before_last == 0 ? 1 : (before_last + rows - 1) / rows + 1;
  }
  // Rows [*r0, *r1) of block b.
  void Block(uint64_t b, uint64_t* r0, uint64_t* r1) const {
    *r0 = std::min(b * rows, before_last);
    *r1 = *r0 == before_last ? m : std::min(before_last, *r0 + rows);
  }
};

// The blocks of a forward convolution first cut into blocks of `block` rows and `cuts` column
// pieces `width` wide: the rows before the last block merged into blocks of a multiple of
// `block` whose products give every output row the bits it had (RowBlocksKeepBits), where the
// threads then finish sooner by the work above; the first cut otherwise. Merged blocks keep at
// least two pieces per thread, so a thread that falls behind (a busy machine) still hands work
// to the others.
RowBlocks MergedBlocks(uint64_t m, uint64_t k, uint64_t od, uint64_t block, uint64_t cuts,
                       uint64_t width, bool merge) {
  RowBlocks first;
  first.m = m;
  first.rows = block;
  first.before_last = (m - 1) / block * block;
  const uint64_t threads = WorkerCount();
  if (!merge || threads < 2 || first.before_last == 0) return first;
  const uint64_t last_width = od - (cuts - 1) * width;
  // When the threads end, claiming the pieces in order, each from the thread with least done.
  auto finish_time = [&](const RowBlocks& blocks) {
    std::vector<double> done(threads, 0.0);
    for (uint64_t b = 0; b < blocks.Count(); ++b) {
      uint64_t r0, r1;
      blocks.Block(b, &r0, &r1);
      for (uint64_t c = 0; c < cuts; ++c) {
        const double n = static_cast<double>(c + 1 == cuts ? last_width : width);
        auto least = std::min_element(done.begin(), done.end());
        *least += static_cast<double>(r1 - r0) * k * n + kFilterPackWork * k * n;
      }
    }
    return *std::max_element(done.begin(), done.end());
  };
  RowBlocks best = first;
  double best_time = finish_time(first);
  for (uint64_t rows = 2 * block; rows < first.before_last + block; rows += block) {
    RowBlocks merged = first;
    merged.rows = rows;
    if (merged.Count() * cuts < 2 * threads || rows * k > ThreadScratch::kKeptScratchFloats) break;
    const double t = finish_time(merged);
    if (t >= best_time) continue;
    bool kept = true;
    for (uint64_t n : {width, last_width}) kept = kept && RowBlocksKeepBits(block, rows, m, k, n);
    if (kept) {
      best = merged;
      best_time = t;
    }
  }
  return best;
}

void Forward(const ConvGeometry& g, const float* x, const float* filter, const RowFinish& finish,
             float* y, bool cut_columns = false) {
  if (g.Depthwise()) return DepthwiseForward(g, x, filter, finish, y);
  std::vector<float> group_filters;
  const float* w = GroupFilters(g, filter, &group_filters);
  const uint64_t k = g.Patch(), go = g.group_out, m = g.batch * g.Pixels(), od = g.out_depth;
  const uint64_t block = std::min(m, g.BlockRows());
  const uint64_t blocks = (m + block - 1) / block;
  const bool pointwise = g.Pointwise();
  uint64_t width = od, cuts = 1;  // pieces of columns per block, each `width` wide
  if (cut_columns && g.groups == 1 && blocks < kMinForwardPieces &&
      od >= 2 * kColumnPieceAlign) {
    cuts = std::min((kMinForwardPieces + blocks - 1) / blocks, od / kColumnPieceAlign);
    width = (od + cuts - 1) / cuts;
    width = (width + kColumnPieceAlign - 1) / kColumnPieceAlign * kColumnPieceAlign;
    cuts = (od + width - 1) / width;
  }
  const RowBlocks row_blocks = MergedBlocks(m, k, od, block, cuts, width, g.groups == 1);
  const uint64_t block_rows = std::max(block, row_blocks.rows);
  // The filter's columns of each piece as a matrix of their own.
  std::unique_ptr<PooledFloats> cut_filters;
  if (cuts > 1) {
    cut_filters.reset(new PooledFloats(k * od));
    ParallelFor(k, static_cast<double>(od), [&](uint64_t row0, uint64_t row1) {
      for (uint64_t c = 0; c < cuts; ++c) {
        const uint64_t c0 = c * width, n = std::min(od, c0 + width) - c0;
        float* dst = cut_filters->data() + c0 * k;
        for (uint64_t row = row0; row < row1; ++row) {
          std::memcpy(dst + row * n, w + row * od + c0, n * sizeof(float));
        }
      }
    });
  }
  const uint64_t pieces = row_blocks.Count() * cuts;
  const double piece_work = static_cast<double>(block_rows) * k * width;
  auto run = [&](uint64_t p0, uint64_t p1) {
    ThreadScratch col(0, pointwise ? 0 : block_rows * k),
        part(1, g.groups > 1 ? block_rows * go : cuts > 1 ? block_rows * width : 0);
    for (uint64_t p = p0; p < p1; ++p) {
      const uint64_t b = p / cuts, c0 = p % cuts * width, n = std::min(od, c0 + width) - c0;
      uint64_t r0, r1;
      row_blocks.Block(b, &r0, &r1);
      const uint64_t rows = r1 - r0;
      float* out = y + r0 * od;
      for (uint64_t gi = 0; gi < g.groups; ++gi) {
        const float* a = x + r0 * g.depth;
        if (!pointwise) {
          Im2Col(g, x, gi, r0, r1, col.data());
          a = col.data();
        }
        GemmDims d;
        d.m = rows;
        d.k = k;
        d.n = cuts > 1 ? n : go;
        if (cuts > 1) {
          LocalGemmF32(d, a, cut_filters->data() + c0 * k, part.data());
        } else if (g.groups == 1) {
          LocalGemmF32(d, a, w, out);
        } else {
          LocalGemmF32(d, a, w + gi * k * go, part.data());
          GroupColumns(g, gi, rows, out, part.data(), true);
        }
      }
      if (cuts > 1) {
        for (uint64_t r = 0; r < rows; ++r) {
          float* piece_row = part.data() + r * n;
          if (finish.Any()) {
            finish.Apply(piece_row, r0 + r, od, c0, n, out + r * od + c0);
          } else {
            std::memcpy(out + r * od + c0, piece_row, n * sizeof(float));
          }
        }
        continue;
      }
      if (!finish.Any()) continue;
      for (uint64_t r = 0; r < rows; ++r) finish.Apply(out + r * od, r0 + r, od, 0, od);
    }
  };
  // Pieces worth a claim each are claimed one by one, so the threads end the node within one
  // piece of each other; smaller ones go in ParallelFor's blocks. Which thread runs a piece
  // does not change its bits.
  if (piece_work >= kClaimedPieceWork) {
    ParallelForPieces(pieces, [&](uint64_t p) { run(p, p + 1); });
  } else {
    ParallelFor(pieces, piece_work, run);
  }
}

void InputGradient(const ConvGeometry& g, const float* dy, const float* filter, float* dx) {
  if (g.Depthwise()) return DepthwiseInputGradient(g, dy, filter, dx);
  if (g.Pointwise()) {
    // Every input pixel is read by exactly one output pixel: dx = dy · filterᵀ, one product
    // over all images (split across the workers like any large product), with nothing to fold
    // back and no per-image products of a pixel or two.
    GemmDims d;
    d.m = g.batch * g.Pixels();
    d.k = g.out_depth;
    d.n = g.depth;
    d.transpose_b = true;
    GemmF32(d, dy, filter, dx);
    return;
  }
  std::vector<float> group_filters;
  const float* w = GroupFilters(g, filter, &group_filters);
  const uint64_t k = g.Patch(), go = g.group_out, pixels = g.Pixels();
  const uint64_t block = std::min(pixels, g.BlockRows());
  // One image per piece: the patches of different images never overlap in dx.
  ParallelFor(g.batch, static_cast<double>(pixels) * k * g.out_depth,
              [&](uint64_t n0, uint64_t n1) {
                ThreadScratch col(0, block * k), part(1, g.groups > 1 ? block * go : 0);
                ClearImages(g, n0, n1, dx);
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
  if (g.Depthwise()) return DepthwiseFilterGradient(g, dy, x, dw);
  const uint64_t block = std::min(m, g.BlockRows());
  const uint64_t blocks = (m + block - 1) / block;
  const uint64_t pieces = std::min<uint64_t>(blocks, WorkerCount());
  const bool pointwise = g.Pointwise();
  // Each piece sums its blocks into its own [groups][k][go] partial; the partials add up last.
  std::vector<float> partial(pieces * filter_size, 0.f);
  ParallelFor(pieces, static_cast<double>(blocks / pieces) * block * filter_size,
              [&](uint64_t p0, uint64_t p1) {
                ThreadScratch col(0, pointwise ? 0 : block * k),
                    part(1, g.groups > 1 ? block * go : 0);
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

// ---- spatial_convolution(3d) ------------------------------------------------------------------
Status CheckForward(NodeCall& call, bool three_d, ConvGeometry* g) {
  Status s = RequireFloat(call, 2);
  if (s.ok()) s = Geometry(call, three_d, call.inputs[0].shape, call.inputs[1].shape, g);
  if (s.ok() && call.inputs.size() > 2 && call.inputs[2].present) {
    s = RequireType(call.inputs[2], kFloatTypes, "input", 2);
    if (s.ok() && call.inputs[2].NumElements() != g->out_depth) {
      s = MakeError(crvStatusInvalidShape, "bias " + call.inputs[2].shape.DebugString() +
                                               " must hold one value per output channel");
    }
  }
  if (s.ok()) s = RequireShape(call.outputs[0], g->OutputShape(), "output");
  return s;
}

Status InferForward(NodeCall& call, bool three_d) {
  ConvGeometry g;
  Status s = Geometry(call, three_d, call.inputs[0].shape, call.inputs[1].shape, &g);
  if (s.ok()) call.outputs[0].shape = g.OutputShape();
  return s;
}

Status ExecuteForward(NodeCall& call, bool three_d) {
  ConvGeometry g;
  Status s = CheckForward(call, three_d, &g);
  if (!s.ok()) return s;
  TypedInput<float> x, filter, bias;
  s = x.Init(call.inputs[0]);
  if (s.ok()) s = filter.Init(call.inputs[1]);
  const bool with_bias = call.inputs.size() > 2 && call.inputs[2].present;
  if (s.ok() && with_bias) s = bias.Init(call.inputs[2]);
  if (!s.ok()) return s;
  FloatOutput y(call.outputs[0]);
  RowFinish finish;
  finish.bias = with_bias ? bias.data() : nullptr;
  finish.relu = g.relu;
  Forward(g, x.data(), filter.data(), finish, y.data());
  y.Finish();
  return Status::Ok();
}

// ---- dedx(3d): dx's shape comes from SHAPE(dx), which has to agree with it in size ------------
Status CheckInputGradient(NodeCall& call, bool three_d, ConvGeometry* g) {
  Status s = RequireFloat(call, 2);
  if (s.ok()) s = Geometry(call, three_d, call.outputs[0].shape, call.inputs[1].shape, g);
  if (s.ok()) s = RequireShape(call.inputs[0], g->OutputShape(), "output gradient");
  if (s.ok() && call.inputs.size() > 2 && call.inputs[2].present &&
      call.inputs[2].shape.NumElements() != call.outputs[0].NumElements()) {
    s = MakeError(crvStatusInvalidShape, "shape input " + call.inputs[2].shape.DebugString() +
                                             " does not describe " +
                                             call.outputs[0].shape.DebugString());
  }
  return s;
}

// dx's shape is the one SHAPE(dx) holds, so a recipe built for a range of shapes writes the
// call's dx rather than the one it was compiled with. SHAPE(dx) is read in the node's channels-
// last layout or, for the 2-D depthwise gradient of NCHW data, in NCHW; a reading counts only if
// dy and the filter fit it. Without SHAPE(dx), or with no fitting reading, dx keeps its shape
// and the check reports the mismatch.
Status InferInputGradient(NodeCall& call, bool three_d) {
  if (call.inputs.size() <= 2 || !call.inputs[2].present) return Status::Ok();
  const uint32_t rank = three_d ? 5 : 4;
  const Shape& sizes = call.inputs[2].shape;
  for (uint32_t d = rank; d < kMaxDims; ++d) {
    if (sizes.dim(d) != 1) return Status::Ok();
  }
  std::vector<Shape> readings;
  Shape channels_last = call.outputs[0].shape;
  channels_last.rank = rank;
  for (uint32_t d = 0; d < rank; ++d) channels_last.dims[d] = sizes.dim(d);
  readings.push_back(channels_last);
  if (!three_d) {
    // Runtime order (W, H, C, N) of an NCHW shape, to (C, W, H, N).
    readings.push_back(Shape::Of({sizes.dim(2), sizes.dim(0), sizes.dim(1), sizes.dim(3)}));
  }
  for (const Shape& dx : readings) {
    ConvGeometry g;
    if (!Geometry(call, three_d, dx, call.inputs[1].shape, &g).ok()) continue;
    if (!call.inputs[0].shape.SameDims(g.OutputShape())) continue;
    call.outputs[0].shape = dx;
    return Status::Ok();
  }
  return Status::Ok();
}

Status ExecuteInputGradient(NodeCall& call, bool three_d) {
  ConvGeometry g;
  Status s = CheckInputGradient(call, three_d, &g);
  if (!s.ok()) return s;
  TypedInput<float> dy, filter;
  s = dy.Init(call.inputs[0]);
  if (s.ok()) s = filter.Init(call.inputs[1]);
  if (!s.ok()) return s;
  FloatOutput dx(call.outputs[0]);
  InputGradient(g, dy.data(), filter.data(), dx.data());
  dx.Finish();
  return Status::Ok();
}

// ---- dedw(3d): the filter gradient's shape is the output's -------------------------------------
Status CheckFilterGradient(NodeCall& call, bool three_d, ConvGeometry* g) {
  Status s = RequireFloat(call, 2);
  if (s.ok()) s = Geometry(call, three_d, call.inputs[1].shape, call.outputs[0].shape, g);
  if (s.ok()) s = RequireShape(call.inputs[0], g->OutputShape(), "output gradient");
  return s;
}

Status ExecuteFilterGradient(NodeCall& call, bool three_d) {
  ConvGeometry g;
  Status s = CheckFilterGradient(call, three_d, &g);
  if (!s.ok()) return s;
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

using CheckFn = Status (*)(NodeCall&, bool, ConvGeometry*);
using RunFn = Status (*)(NodeCall&, bool);

KernelDef ConvKernel(bool three_d, uint32_t min_inputs, uint32_t max_inputs, uint32_t optional,
                     CheckFn check, RunFn infer, RunFn execute) {
  KernelDef def;
  def.data_types = kFloatTypes;
  def.min_inputs = min_inputs;
  def.max_inputs = max_inputs;
  def.optional_inputs = optional;
  def.record_sizes = {static_cast<uint32_t>(three_d ? sizeof(crvConvolution3DParams)
                                                   : sizeof(crvConvolutionParamsV2))};
  def.check = [check, three_d](NodeCall& call) {
    ConvGeometry g;
    return check(call, three_d, &g);
  };
  if (infer != nullptr) {
    def.infer_shapes = [infer, three_d](NodeCall& call) { return infer(call, three_d); };
  } else {
    def.infer_shapes = KeepShapes;
  }
  def.execute = [execute, three_d](NodeCall& call) { return execute(call, three_d); };
  return def;
}

}  // namespace

Status ExecuteConvolutionWithNorm(const ResolvedKernel& conv_kernel, NodeCall& conv,
                                  const ResolvedKernel& norm_kernel, NodeCall& norm,
                                  const TensorArg* residual, FoldedActivation activation) {
  const bool three_d = conv_kernel.def != nullptr && conv_kernel.def->name == "spatial_convolution3d";
  bool conv_runs = false, norm_runs = false;
  Status s = CheckNodeBuffers(conv_kernel, conv, &conv_runs);
  if (s.ok()) s = CheckNodeBuffers(norm_kernel, norm, &norm_runs);
  if (!s.ok()) return s;
  // Nothing to write: none of the nodes would run.
  if (!conv_runs) return Status::Ok();
  auto f32 = [](const TensorArg& t) { return !t.present || t.type == crvDataTypeFloat32; };
  bool all_f32 = norm.inputs.size() == 5 && norm.outputs.size() == 1 && f32(norm.inputs[0]) &&
                 f32(norm.outputs[0]);
  for (const TensorArg& t : conv.inputs) all_f32 = all_f32 && f32(t);
  for (const TensorArg& t : conv.outputs) all_f32 = all_f32 && f32(t);
  if (!all_f32 || norm.RecordAs<ns_BatchNormKernel::ParamsV2>() == nullptr) {
    return MakeError(crvStatusUnsupported, "folded batch norm takes float32 records only");
  }
  ConvGeometry g;
  s = CheckForward(conv, three_d, &g);
  if (s.ok()) s = norm_kernel.def->check(norm);
  if (!s.ok()) return s;
  const Shape& shape = conv.outputs[0].shape;
  if (!norm.inputs[0].shape.SameDims(shape) || !norm.outputs[0].shape.SameDims(shape)) {
    return MakeError(crvStatusInvalidShape, "folded batch norm over another shape");
  }
  if (residual != nullptr &&
      (!residual->present || residual->type != crvDataTypeFloat32 ||
       !residual->shape.SameDims(shape) || residual->data == nullptr ||
       residual->capacity < residual->ByteSize())) {
    return MakeError(crvStatusInvalidShape, "folded residual of another shape or buffer");
  }
  std::vector<float> in[4];  // offset, scale, mean, var
  for (uint32_t i = 0; i < 4 && s.ok(); ++i) in[i] = batch_norm::ReadFloats(norm.inputs[1 + i], &s);
  if (!s.ok()) return s;
  std::vector<float> a, b;
  batch_norm::InferenceFactors(in, norm.RecordAs<ns_BatchNormKernel::ParamsV2>()->epsilon,
                               g.out_depth, &a, &b);
  const bool with_bias = conv.inputs.size() > 2 && conv.inputs[2].present;
  RowFinish finish;
  finish.bias = with_bias ? conv.inputs[2].As<const float>() : nullptr;
  finish.relu = g.relu;
  finish.norm_a = a.data();
  finish.norm_b = b.data();
  finish.residual = residual != nullptr ? residual->As<const float>() : nullptr;
  finish.activation = activation;
  Forward(g, conv.inputs[0].As<const float>(), conv.inputs[1].As<const float>(), finish,
          conv.outputs[0].As<float>(), /*cut_columns=*/true);
  return Status::Ok();
}

KernelDef SpatialConvolutionKernel() {
  return ConvKernel(false, 2, 4, 0b1100, CheckForward, InferForward, ExecuteForward);
}
KernelDef ConvInputGradientKernel() {
  return ConvKernel(false, 2, 3, 0b100, CheckInputGradient, InferInputGradient,
                    ExecuteInputGradient);
}
KernelDef ConvFilterGradientKernel() {
  return ConvKernel(false, 2, 2, 0, CheckFilterGradient, nullptr, ExecuteFilterGradient);
}
KernelDef SpatialConvolution3dKernel() {
  return ConvKernel(true, 2, 4, 0b1100, CheckForward, InferForward, ExecuteForward);
}
KernelDef ConvInputGradient3dKernel() {
  return ConvKernel(true, 2, 3, 0b100, CheckInputGradient, InferInputGradient,
                    ExecuteInputGradient);
}
KernelDef ConvFilterGradient3dKernel() {
  return ConvKernel(true, 2, 2, 0, CheckFilterGradient, nullptr, ExecuteFilterGradient);
}

}  // namespace kernels
}  // namespace kvusim
