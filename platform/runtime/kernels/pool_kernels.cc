// Pooling over N(D)HWC data, in 2-D and 3-D (a 2-D pool is a 3-D one over a single plane):
//   "maxpool_2d_fwd_" / "maxpool_3d_fwd_" x -> (indices, values);
//   "maxpool_2d_bwd_" (dy, indices, SHAPE(dx)) -> dx;
//   "maxpool_3d_bwd_" (dy, x, values, SHAPE(dx)) -> dx;
//   "avg_pool_2d_fwd_" / "avg_pool_3d_fwd_" x -> y;
//   "avg_pool_2d_bwd_" / "avg_pool_3d_bwd_" (dy[, SHAPE(dx)]) -> dx;
// with ns_SpatialReduction(3D)::Params for max pooling and ns_AveragePooling(3D)::Params for
// average pooling. A max-pool record marked for SAME pads (pooling_convention 2) has its pads
// computed from each call's input size, as TensorFlow computes them; other records' pads are
// used as they are.
//
// Padding positions never take part: a maximum is taken over the window's positions inside the
// input (the first one wins a tie) and a mean divides by their count. A max-pool index is the
// window position (plane * kernel_h + row) * kernel_w + column; the 2-D gradient sends each dy
// element to the position its index names (an index that names no position inside the input
// is counted and dropped), the 3-D gradient to every position of x that holds the pooled
// value. Images are pooled side by side on the workers. float32 and bfloat16 values; indices of
// any integer type wide enough for the window.
#include <algorithm>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include "conv_kernels.h"
#include "corvane/conv_params.h"
#include "float_scratch.h"
#include "gemm_core.h"
#include "kernel_util.h"
#include "roi_kernels.h"

namespace kvusim {
namespace kernels {
namespace {

struct PoolGeometry {
  bool three_d = false;
  uint64_t batch = 0, planes = 1, rows = 0, cols = 0, depth = 0;
  uint64_t out_planes = 1, out_rows = 0, out_cols = 0;
  int64_t k_planes = 1, k_rows = 1, k_cols = 1;
  int64_t stride_planes = 1, stride_rows = 1, stride_cols = 1;
  int64_t dil_planes = 1, dil_rows = 1, dil_cols = 1;
  int64_t pad_front = 0, pad_top = 0, pad_left = 0;

  Shape OutputShape() const {
    return three_d ? Shape::Of({depth, out_cols, out_rows, out_planes, batch})
                   : Shape::Of({depth, out_cols, out_rows, batch});
  }
  int64_t Window() const { return k_planes * k_rows * k_cols; }
  uint64_t Pixels() const { return out_planes * out_rows * out_cols; }
  // The first channel of output pixel `pix` of image n.
  uint64_t OutputOffset(uint64_t n, uint64_t pix) const { return (n * Pixels() + pix) * depth; }
  // The input element offset of window position `index` of output pixel (n, pix), or -1 when
  // that position lies in the padding or names no window position.
  int64_t PositionOffset(uint64_t n, uint64_t pix, int64_t index) const {
    if (index < 0 || index >= Window()) return -1;
    const int64_t kp = index / (k_rows * k_cols), ki = index / k_cols % k_rows,
                  kj = index % k_cols;
    const int64_t ip = Start(pix / (out_rows * out_cols), stride_planes, pad_front) + kp * dil_planes;
    const int64_t ih = Start(pix / out_cols % out_rows, stride_rows, pad_top) + ki * dil_rows;
    const int64_t iw = Start(pix % out_cols, stride_cols, pad_left) + kj * dil_cols;
    if (!Inside(ip, planes) || !Inside(ih, rows) || !Inside(iw, cols)) return -1;
    return static_cast<int64_t>(InputOffset(n, ip, ih, iw));
  }
  // Calls fn(window index, input offset) for every window position of output pixel (n, pix)
  // that lies inside the input.
  template <typename Fn>
  void ForWindow(uint64_t n, uint64_t pix, Fn fn) const {
    const int64_t p0 = Start(pix / (out_rows * out_cols), stride_planes, pad_front);
    const int64_t h0 = Start(pix / out_cols % out_rows, stride_rows, pad_top);
    const int64_t w0 = Start(pix % out_cols, stride_cols, pad_left);
    int64_t index = 0;
    for (int64_t kp = 0; kp < k_planes; ++kp) {
      const int64_t ip = p0 + kp * dil_planes;
      for (int64_t ki = 0; ki < k_rows; ++ki) {
        const int64_t ih = h0 + ki * dil_rows;
        const bool inside = Inside(ip, planes) && Inside(ih, rows);
        for (int64_t kj = 0; kj < k_cols; ++kj, ++index) {
          const int64_t iw = w0 + kj * dil_cols;
          if (inside && Inside(iw, cols)) fn(index, InputOffset(n, ip, ih, iw));
        }
      }
    }
  }

 private:
  static int64_t Start(uint64_t out, int64_t stride, int64_t pad) {
    return static_cast<int64_t>(out) * stride - pad;
  }
  static bool Inside(int64_t i, uint64_t size) { return i >= 0 && i < static_cast<int64_t>(size); }
  uint64_t InputOffset(uint64_t n, int64_t ip, int64_t ih, int64_t iw) const {
    return (((n * planes + static_cast<uint64_t>(ip)) * rows + static_cast<uint64_t>(ih)) * cols +
            static_cast<uint64_t>(iw)) *
           depth;
  }
};

int64_t OutSize(uint64_t in, int64_t before, int64_t after, int64_t k, int64_t dil,
                int64_t stride) {
  const int64_t span = static_cast<int64_t>(in) + before + after;
  const int64_t window = (k - 1) * dil + 1;
  return span < window ? 0 : (span - window) / stride + 1;
}

// One spatial dimension of a record.
struct PoolAxis {
  int32_t k, stride, dil, pad_begin, pad_end;
};

// The record's pooling_convention when the pads are SAME pads, to be taken from each call's
// input size.
constexpr int32_t kSamePadsOfTheCall = 2;

// TensorFlow's SAME pads of one axis of `size` elements (the smaller half before).
void SamePads(uint64_t size, PoolAxis* a) {
  if (a->k < 1 || a->stride < 1 || a->dil < 1) return;  // refused by the caller
  const int64_t in = static_cast<int64_t>(size);
  const int64_t out = (in + a->stride - 1) / a->stride;
  const int64_t window = (static_cast<int64_t>(a->k) - 1) * a->dil + 1;
  const int64_t total = std::max<int64_t>((out - 1) * a->stride + window - in, 0);
  a->pad_begin = static_cast<int32_t>(total / 2);
  a->pad_end = static_cast<int32_t>(total - total / 2);
}

Status Geometry(const NodeCall& call, bool three_d, const Shape& x, PoolGeometry* g) {
  const size_t need =
      three_d ? sizeof(ns_SpatialReduction3D::Params) : sizeof(ns_SpatialReduction::Params);
  if (call.record == nullptr || call.record_size < need) {
    return MakeError(crvStatusInvalidArgument, "no pooling record");
  }
  ns_SpatialReduction3D::Params p{};
  std::memcpy(&p, call.record, need);
  PoolAxis cols{p.kernel_w, p.stride_w, p.dilation_w, p.pad_w_begin, p.pad_w_end};
  PoolAxis rows{p.kernel_h, p.stride_h, p.dilation_h, p.pad_h_begin, p.pad_h_end};
  PoolAxis planes = three_d ? PoolAxis{p.kernel_d, p.stride_d, p.dilation_d, p.pad_d_begin,
                                       p.pad_d_end}
                            : PoolAxis{1, 1, 1, 0, 0};
  const uint32_t rank = three_d ? 5 : 4;
  if (x.rank != rank) {
    return MakeError(crvStatusInvalidShape, "pooled tensor " + x.DebugString() + " must be " +
                                                std::to_string(rank) + "-D");
  }
  for (const PoolAxis* a : {&planes, &rows, &cols}) {
    if (a->k < 1 || a->stride < 1 || a->dil < 1) {
      return MakeError(crvStatusInvalidArgument, "window, strides and dilations must be positive");
    }
    if (a->pad_begin < 0 || a->pad_end < 0) {
      return MakeError(crvStatusInvalidArgument, "negative pooling padding");
    }
  }
  // SAME pads follow the call's own sizes: a recipe built for a range of sizes pads each call
  // as TensorFlow pads that size, not as it padded the size the record was made for.
  PoolAxis* axes[] = {&planes, &rows, &cols};
  const uint64_t sizes[] = {three_d ? x.dims[3] : 1, x.dims[2], x.dims[1]};
  if (p.pooling_convention == kSamePadsOfTheCall) {
    for (int i = 0; i < 3; ++i) SamePads(sizes[i], axes[i]);
  }
  g->three_d = three_d;
  g->depth = x.dims[0];
  g->cols = x.dims[1];
  g->rows = x.dims[2];
  g->planes = three_d ? x.dims[3] : 1;
  g->batch = x.dims[rank - 1];
  g->k_planes = planes.k;
  g->k_rows = rows.k;
  g->k_cols = cols.k;
  g->stride_planes = planes.stride;
  g->stride_rows = rows.stride;
  g->stride_cols = cols.stride;
  g->dil_planes = planes.dil;
  g->dil_rows = rows.dil;
  g->dil_cols = cols.dil;
  g->pad_front = planes.pad_begin;
  g->pad_top = rows.pad_begin;
  g->pad_left = cols.pad_begin;
  g->out_planes = static_cast<uint64_t>(
      OutSize(g->planes, planes.pad_begin, planes.pad_end, planes.k, planes.dil, planes.stride));
  g->out_rows = static_cast<uint64_t>(
      OutSize(g->rows, rows.pad_begin, rows.pad_end, rows.k, rows.dil, rows.stride));
  g->out_cols = static_cast<uint64_t>(
      OutSize(g->cols, cols.pad_begin, cols.pad_end, cols.k, cols.dil, cols.stride));
  return Status::Ok();
}

Status RequireShape(const TensorArg& t, const Shape& expected, const char* what) {
  if (!t.shape.SameDims(expected)) {
    return MakeError(crvStatusInvalidShape, std::string(what) + " " + t.shape.DebugString() +
                                                ", expected " + expected.DebugString());
  }
  return Status::Ok();
}

// Indices: an integer type that can hold every window position.
Status RequireIndexType(const TensorArg& t, const PoolGeometry& g) {
  Status s = RequireType(t, kIntTypes, "indices", 0);
  if (!s.ok()) return s;
  const uint32_t bits = 8 * ElementSize(t.type);
  const bool is_signed = (t.type & kSignedIntTypes) != 0;
  const uint64_t limit = bits >= 63 ? ~0ull : (1ull << (bits - (is_signed ? 1 : 0)));
  if (static_cast<uint64_t>(g.Window()) > limit) {
    return MakeError(crvStatusInvalidArgument,
                     "a window of " + std::to_string(g.Window()) +
                         " positions does not fit indices of type " + TypeName(t.type));
  }
  return Status::Ok();
}

Status RequireAverageRecord(const NodeCall& call, bool three_d) {
  int32_t include_pad = 1;
  if (three_d) {
    const auto* p = call.RecordAs<ns_AveragePooling3D::Params>();
    if (p != nullptr) include_pad = p->include_pad;
  } else {
    const auto* p = call.RecordAs<ns_AveragePooling::Params>();
    if (p != nullptr) include_pad = p->include_pad;
  }
  if (include_pad != 0) {
    return MakeError(crvStatusInvalidArgument,
                     "average pooling needs its record with padding left out of the divisor");
  }
  return Status::Ok();
}

// The node kinds of this file; one check serves the forward and backward form of each.
enum class Pool { kMax, kAverage };

// Checks a pooling node and fills its geometry. The full-size tensor is x (forward) or dx
// (backward); every other data tensor has the pooled shape, except x of the 3-D max gradient.
Status CheckPoolNode(const NodeCall& call, Pool kind, bool three_d, bool forward,
                     PoolGeometry* g) {
  const TensorArg& full = forward ? call.inputs[0] : call.outputs[0];
  const TensorArg& values =
      forward ? call.outputs[kind == Pool::kMax ? 1 : 0] : call.inputs[0];
  Status s = RequireType(full, kFloatTypes, forward ? "input" : "output", 0);
  if (s.ok()) s = RequireType(values, kFloatTypes, forward ? "output" : "input", 0);
  if (s.ok() && kind == Pool::kAverage) s = RequireAverageRecord(call, three_d);
  if (s.ok()) s = Geometry(call, three_d, full.shape, g);
  if (!s.ok()) return s;
  const Shape pooled = g->OutputShape();
  if (forward) {
    for (const TensorArg& out : call.outputs) {
      s = RequireShape(out, pooled, "output");
      if (!s.ok()) return s;
    }
    return kind == Pool::kMax ? RequireIndexType(call.outputs[0], *g) : Status::Ok();
  }
  s = RequireShape(call.inputs[0], pooled, "output gradient");
  if (!s.ok() || kind != Pool::kMax) return s;
  if (!three_d) {
    s = RequireShape(call.inputs[1], pooled, "indices");
    return s.ok() ? RequireIndexType(call.inputs[1], *g) : s;
  }
  s = RequireType(call.inputs[1], kFloatTypes, "input", 1);
  if (s.ok()) s = RequireType(call.inputs[2], kFloatTypes, "input", 2);
  if (s.ok()) s = RequireShape(call.inputs[1], full.shape, "pooled input");
  if (s.ok()) s = RequireShape(call.inputs[2], pooled, "pooled values");
  return s;
}

// Calls fn(first, last) over ranges of output lines (an image's output rows, every plane's),
// spread over the workers; line i is row i % lines of image i / lines.
template <typename Fn>
void ForOutputLines(const PoolGeometry& g, Fn fn) {
  const uint64_t lines = g.out_planes * g.out_rows;
  const double cost = static_cast<double>(g.out_cols * g.depth * g.Window());
  ParallelFor(g.batch * lines, cost, [&](uint64_t first, uint64_t last) { fn(first, last); });
}

// Calls fn(n, pix) for every output pixel of lines [first, last).
template <typename Fn>
void ForLinePixels(const PoolGeometry& g, uint64_t first, uint64_t last, Fn fn) {
  const uint64_t lines = g.out_planes * g.out_rows;
  for (uint64_t i = first; i < last; ++i) {
    const uint64_t n = i / lines, pix0 = i % lines * g.out_cols;
    for (uint64_t pix = pix0; pix < pix0 + g.out_cols; ++pix) fn(n, pix);
  }
}

// Calls fn(n) for every image on the workers (gradients: images never share dx elements).
template <typename Fn>
void ForImages(const PoolGeometry& g, Fn fn) {
  const double cost = static_cast<double>(g.Pixels() * g.depth * g.Window());
  ParallelFor(g.batch, cost, [&](uint64_t first, uint64_t last) {
    for (uint64_t n = first; n < last; ++n) fn(n);
  });
}

Status InferForward(NodeCall& call, bool three_d) {
  PoolGeometry g;
  Status s = Geometry(call, three_d, call.inputs[0].shape, &g);
  if (s.ok()) {
    for (TensorArg& out : call.outputs) out.shape = g.OutputShape();
  }
  return s;
}

// dx's shape is the one SHAPE(dx) holds (the 3-D max gradient without it: x's), so a recipe
// built for a range of shapes writes the call's dx rather than the one it was compiled with. It
// counts only if dy fits it; otherwise dx keeps its shape and the check reports the mismatch.
Status InferBackward(NodeCall& call, Pool kind, bool three_d) {
  const uint32_t shape_index = kind == Pool::kAverage ? 1 : three_d ? 3 : 2;
  const uint32_t rank = three_d ? 5 : 4;
  Shape dx = call.outputs[0].shape;
  if (shape_index < call.inputs.size() && call.inputs[shape_index].present) {
    const Shape& sizes = call.inputs[shape_index].shape;
    for (uint32_t d = rank; d < kMaxDims; ++d) {
      if (sizes.dim(d) != 1) return Status::Ok();
    }
    dx.rank = rank;
    for (uint32_t d = 0; d < rank; ++d) dx.dims[d] = sizes.dim(d);
  } else if (kind == Pool::kMax && three_d) {
    dx = call.inputs[1].shape;
  } else {
    return Status::Ok();
  }
  PoolGeometry g;
  if (Geometry(call, three_d, dx, &g).ok() && call.inputs[0].shape.SameDims(g.OutputShape())) {
    call.outputs[0].shape = dx;
  }
  return Status::Ok();
}

// ---- max pooling -------------------------------------------------------------------------------
// The maximum and its window position over the inside positions of output pixel (n, pix), for
// every channel. The first inside position is taken as it is; a later one replaces it only where
// it is strictly greater, so the first of equal values keeps its index and a NaN never replaces
// an earlier value (a NaN at the first position stays). Selects instead of branches let the
// channel loop vectorise. A window entirely in the padding gives the lowest float and index 0.
template <typename W>
void MaxOverWindow(const PoolGeometry& g, const float* x, uint64_t n, uint64_t pix,
                   float* __restrict best, W* __restrict where) {
  const uint64_t depth = g.depth;
  bool first = true;
  g.ForWindow(n, pix, [&](int64_t index, uint64_t off) {
    const float* __restrict v = x + off;
    const W at = static_cast<W>(index);
    if (first) {
      for (uint64_t c = 0; c < depth; ++c) {
        best[c] = v[c];
        where[c] = at;
      }
      first = false;
      return;
    }
    for (uint64_t c = 0; c < depth; ++c) {
      const bool greater = v[c] > best[c];
      best[c] = greater ? v[c] : best[c];
      where[c] = greater ? at : where[c];
    }
  });
  if (first) {
    std::fill(best, best + depth, std::numeric_limits<float>::lowest());
    std::fill(where, where + depth, W{0});
  }
}

// The maxima alone, as MaxOverWindow takes them.
void MaxValuesOverWindow(const PoolGeometry& g, const float* x, uint64_t n, uint64_t pix,
                         float* __restrict best) {
  const uint64_t depth = g.depth;
  bool first = true;
  g.ForWindow(n, pix, [&](int64_t, uint64_t off) {
    const float* __restrict v = x + off;
    if (first) {
      std::copy(v, v + depth, best);
      first = false;
      return;
    }
    for (uint64_t c = 0; c < depth; ++c) best[c] = v[c] > best[c] ? v[c] : best[c];
  });
  if (first) std::fill(best, best + depth, std::numeric_limits<float>::lowest());
}

// Max pooling with window positions held as W while they are compared (32-bit when the window
// allows, the float lanes' width) and written as the index output's type I.
template <typename W, typename I>
void MaxForward(const PoolGeometry& g, const float* x, float* values, I* indices) {
  ForOutputLines(g, [&](uint64_t first, uint64_t last) {
    std::vector<W> where(std::is_same<W, I>::value ? 0 : g.depth);
    ForLinePixels(g, first, last, [&](uint64_t n, uint64_t pix) {
      const uint64_t at = g.OutputOffset(n, pix);
      if constexpr (std::is_same<W, I>::value) {
        MaxOverWindow(g, x, n, pix, values + at, indices + at);
      } else {
        MaxOverWindow(g, x, n, pix, values + at, where.data());
        for (uint64_t c = 0; c < g.depth; ++c) indices[at + c] = static_cast<I>(where[c]);
      }
    });
  });
}

Status ExecuteMaxForward(NodeCall& call, bool three_d) {
  PoolGeometry g;
  Status s = CheckPoolNode(call, Pool::kMax, three_d, true, &g);
  TypedInput<float> x;
  if (s.ok()) s = x.Init(call.inputs[0]);
  if (!s.ok()) return s;
  FloatOutput values(call.outputs[1]);
  if (!call.outputs[0].present) {  // nothing reads the indices
    ForOutputLines(g, [&](uint64_t first, uint64_t last) {
      ForLinePixels(g, first, last, [&](uint64_t n, uint64_t pix) {
        MaxValuesOverWindow(g, x.data(), n, pix, values.data() + g.OutputOffset(n, pix));
      });
    });
    values.Finish();
    return Status::Ok();
  }
  const bool narrow = g.Window() <= std::numeric_limits<int32_t>::max();
  s = VisitType<kIntTypes>(call.outputs[0].type, [&](auto tag) {
    using I = typename decltype(tag)::type;
    I* indices = call.outputs[0].As<I>();
    if (narrow) {
      MaxForward<int32_t>(g, x.data(), values.data(), indices);
    } else {
      MaxForward<int64_t>(g, x.data(), values.data(), indices);
    }
    return Status::Ok();
  });
  values.Finish();
  return s;
}

// The input offsets of the window positions of output pixel (n, pix): -1 for a position in the
// padding.
void WindowOffsets(const PoolGeometry& g, uint64_t n, uint64_t pix, int64_t* offsets) {
  std::fill(offsets, offsets + g.Window(), int64_t{-1});
  g.ForWindow(n, pix, [&](int64_t index, uint64_t off) {
    offsets[index] = static_cast<int64_t>(off);
  });
}

// dx = 0, then every dy element added at the input position its index names (2-D), or at the
// first window position of x equal to the pooled value (3-D).
Status ExecuteMaxBackward(NodeCall& call, bool three_d) {
  PoolGeometry g;
  Status s = CheckPoolNode(call, Pool::kMax, three_d, false, &g);
  TypedInput<float> dy, x, pooled;
  TypedInput<int64_t> indices;
  if (s.ok()) s = dy.Init(call.inputs[0]);
  if (s.ok()) s = three_d ? x.Init(call.inputs[1]) : indices.Init(call.inputs[1]);
  if (s.ok() && three_d) s = pooled.Init(call.inputs[2]);
  if (!s.ok()) return s;
  FloatOutput out(call.outputs[0]);
  float* dx = out.data();
  const uint64_t image = g.planes * g.rows * g.cols * g.depth;
  const uint64_t window = static_cast<uint64_t>(g.Window());
  std::vector<uint64_t> dropped(g.batch, 0);
  ForImages(g, [&](uint64_t n) {
    std::fill(dx + n * image, dx + (n + 1) * image, 0.f);
    std::vector<int64_t> offsets(window);
    for (uint64_t pix = 0; pix < g.Pixels(); ++pix) {
      const uint64_t at = g.OutputOffset(n, pix);
      const float* d = dy.data() + at;
      if (three_d) {
        // As TensorFlow's 3-D gradient: every position equal to the window's maximum takes the
        // window's whole gradient (ties are common after a ReLU and in bfloat16).
        for (uint64_t c = 0; c < g.depth; ++c) {
          bool found = false;
          g.ForWindow(n, pix, [&](int64_t, uint64_t off) {
            if (x.data()[off + c] == pooled.data()[at + c]) {
              dx[off + c] += d[c];
              found = true;
            }
          });
          if (!found) ++dropped[n];
        }
        continue;
      }
      // 2-D: the window's offsets once per pixel, then one table lookup per channel.
      WindowOffsets(g, n, pix, offsets.data());
      const int64_t* index = indices.data() + at;
      for (uint64_t c = 0; c < g.depth; ++c) {
        const uint64_t i = static_cast<uint64_t>(index[c]);  // a negative index is out of range
        const int64_t off = i < window ? offsets[i] : -1;
        if (off < 0) {
          ++dropped[n];
        } else {
          dx[static_cast<uint64_t>(off) + c] += d[c];
        }
      }
    }
  });
  for (uint64_t d : dropped) call.out_of_range_indices += d;
  out.Finish();
  return Status::Ok();
}

// ---- average pooling ---------------------------------------------------------------------------
// y = the sum of the inside positions (from 0, in window order) divided by their count.
Status ExecuteAvgForward(NodeCall& call, bool three_d) {
  PoolGeometry g;
  Status s = CheckPoolNode(call, Pool::kAverage, three_d, true, &g);
  TypedInput<float> x;
  if (s.ok()) s = x.Init(call.inputs[0]);
  if (!s.ok()) return s;
  FloatOutput y(call.outputs[0]);
  const uint64_t depth = g.depth;
  ForOutputLines(g, [&](uint64_t first, uint64_t last) {
    ForLinePixels(g, first, last, [&](uint64_t n, uint64_t pix) {
      float* __restrict sum = y.data() + g.OutputOffset(n, pix);
      std::fill(sum, sum + depth, 0.f);
      uint64_t count = 0;
      g.ForWindow(n, pix, [&](int64_t, uint64_t off) {
        const float* __restrict v = x.data() + off;
        for (uint64_t c = 0; c < depth; ++c) sum[c] += v[c];
        ++count;
      });
      if (count > 1) {
        const float divisor = static_cast<float>(count);
        for (uint64_t c = 0; c < depth; ++c) sum[c] /= divisor;
      }
    });
  });
  y.Finish();
  return Status::Ok();
}

Status ExecuteAvgBackward(NodeCall& call, bool three_d) {
  PoolGeometry g;
  Status s = CheckPoolNode(call, Pool::kAverage, three_d, false, &g);
  TypedInput<float> dy;
  if (s.ok()) s = dy.Init(call.inputs[0]);
  if (!s.ok()) return s;
  FloatOutput out(call.outputs[0]);
  float* dx = out.data();
  const uint64_t image = g.planes * g.rows * g.cols * g.depth, depth = g.depth;
  ForImages(g, [&](uint64_t n) {
    std::fill(dx + n * image, dx + (n + 1) * image, 0.f);
    std::vector<float> share(depth);
    for (uint64_t pix = 0; pix < g.Pixels(); ++pix) {
      const float* d = dy.data() + g.OutputOffset(n, pix);
      uint64_t count = 0;
      g.ForWindow(n, pix, [&](int64_t, uint64_t) { ++count; });
      if (count == 0) continue;
      for (uint64_t c = 0; c < depth; ++c) share[c] = d[c] / static_cast<float>(count);
      const float* __restrict add = share.data();
      g.ForWindow(n, pix, [&](int64_t, uint64_t off) {
        float* __restrict dst = dx + off;
        for (uint64_t c = 0; c < depth; ++c) dst[c] += add[c];
      });
    }
  });
  out.Finish();
  return Status::Ok();
}

using ExecuteFn = Status (*)(NodeCall&, bool);

KernelDef PoolKernel(Pool kind, bool three_d, bool forward, ExecuteFn execute) {
  KernelDef def;
  def.data_types = kFloatTypes;
  if (forward) {
    def.min_inputs = def.max_inputs = 1;
    def.min_outputs = def.max_outputs = kind == Pool::kMax ? 2 : 1;
    if (kind == Pool::kMax) def.skippable_outputs = 0b1;
    def.infer_shapes = [three_d](NodeCall& call) { return InferForward(call, three_d); };
  } else {
    // max 2-D (dy, indices[, SHAPE]); max 3-D (dy, x, values[, SHAPE]); average (dy[, SHAPE]).
    def.min_inputs = kind == Pool::kAverage ? 1 : three_d ? 3 : 2;
    def.max_inputs = def.min_inputs + 1;
    def.min_outputs = def.max_outputs = 1;
    def.infer_shapes = [kind, three_d](NodeCall& call) {
      return InferBackward(call, kind, three_d);
    };
  }
  if (kind == Pool::kMax) {
    def.record_sizes = {static_cast<uint32_t>(three_d ? sizeof(ns_SpatialReduction3D::Params)
                                                      : sizeof(ns_SpatialReduction::Params))};
  } else {
    def.record_sizes = {static_cast<uint32_t>(three_d ? sizeof(ns_AveragePooling3D::Params)
                                                      : sizeof(ns_AveragePooling::Params))};
  }
  def.check = [kind, three_d, forward](NodeCall& call) {
    PoolGeometry g;
    return CheckPoolNode(call, kind, three_d, forward, &g);
  };
  def.execute = [execute, three_d](NodeCall& call) { return execute(call, three_d); };
  return def;
}

}  // namespace

KernelDef MaxPool2dFwdKernel() { return PoolKernel(Pool::kMax, false, true, ExecuteMaxForward); }
KernelDef MaxPool2dBwdKernel() { return PoolKernel(Pool::kMax, false, false, ExecuteMaxBackward); }
KernelDef AvgPool2dFwdKernel() {
  return WithDivisorOverrideForm(PoolKernel(Pool::kAverage, false, true, ExecuteAvgForward), true);
}
KernelDef AvgPool2dBwdKernel() {
  return WithDivisorOverrideForm(PoolKernel(Pool::kAverage, false, false, ExecuteAvgBackward),
                                 false);
}
KernelDef MaxPool3dFwdKernel() { return PoolKernel(Pool::kMax, true, true, ExecuteMaxForward); }
KernelDef MaxPool3dBwdKernel() { return PoolKernel(Pool::kMax, true, false, ExecuteMaxBackward); }
KernelDef AvgPool3dFwdKernel() { return PoolKernel(Pool::kAverage, true, true, ExecuteAvgForward); }
KernelDef AvgPool3dBwdKernel() {
  return PoolKernel(Pool::kAverage, true, false, ExecuteAvgBackward);
}

}  // namespace kernels
}  // namespace kvusim
