// 2-D pooling over NHWC data: "maxpool_2d_fwd_" x -> (indices, values), "maxpool_2d_bwd_"
// (dy, indices, SHAPE(dx)) -> dx with ns_SpatialReduction::Params; "avg_pool_2d_fwd_" x -> y and
// "avg_pool_2d_bwd_" (dy[, SHAPE(dx)]) -> dx with ns_AveragePooling::Params.
//
// Padding positions never take part: a maximum is taken over the window's positions inside the
// input (the first one wins a tie) and a mean divides by their count. A max-pool index is
// row * kernel_w + column within the window; the gradient sends each dy element to the position
// its index names (an index that names no position inside the input is counted and dropped).
// Images are pooled side by side on the workers. float32 and bfloat16 values; indices of any
// integer type wide enough for the window.
#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "conv_kernels.h"
#include "corvane/conv_params.h"
#include "gemm_core.h"
#include "kernel_util.h"

namespace kvusim {
namespace kernels {
namespace {

struct PoolGeometry {
  uint64_t batch = 0, rows = 0, cols = 0, depth = 0, out_rows = 0, out_cols = 0;
  int64_t k_rows = 1, k_cols = 1, stride_rows = 1, stride_cols = 1, dil_rows = 1, dil_cols = 1;
  int64_t pad_top = 0, pad_left = 0;

  Shape OutputShape() const { return Shape::Of({depth, out_cols, out_rows, batch}); }
  uint64_t InputOffset(uint64_t n, int64_t ih, int64_t iw) const {
    return ((n * rows + static_cast<uint64_t>(ih)) * cols + static_cast<uint64_t>(iw)) * depth;
  }
  bool Inside(int64_t ih, int64_t iw) const {
    return ih >= 0 && iw >= 0 && ih < static_cast<int64_t>(rows) && iw < static_cast<int64_t>(cols);
  }
  // Calls fn(window index, input offset) for every window position of output pixel (n, oh, ow)
  // that lies inside the input.
  template <typename Fn>
  void ForWindow(uint64_t n, uint64_t oh, uint64_t ow, Fn fn) const {
    for (int64_t ki = 0; ki < k_rows; ++ki) {
      const int64_t ih = static_cast<int64_t>(oh) * stride_rows - pad_top + ki * dil_rows;
      for (int64_t kj = 0; kj < k_cols; ++kj) {
        const int64_t iw = static_cast<int64_t>(ow) * stride_cols - pad_left + kj * dil_cols;
        if (Inside(ih, iw)) fn(ki * k_cols + kj, InputOffset(n, ih, iw));
      }
    }
  }
};

int64_t OutSize(uint64_t in, int64_t before, int64_t after, int64_t k, int64_t dil,
                int64_t stride) {
  const int64_t span = static_cast<int64_t>(in) + before + after;
  const int64_t window = (k - 1) * dil + 1;
  return span < window ? 0 : (span - window) / stride + 1;
}

Status Geometry(const NodeCall& call, const Shape& x, PoolGeometry* g) {
  if (call.record == nullptr || call.record_size < sizeof(ns_SpatialReduction::Params)) {
    return MakeError(crvStatusInvalidArgument, "no pooling record");
  }
  ns_SpatialReduction::Params p;
  std::memcpy(&p, call.record, sizeof(p));
  if (x.rank != 4) {
    return MakeError(crvStatusInvalidShape, "pooled tensor " + x.DebugString() + " must be 4-D");
  }
  if (p.kernel_w < 1 || p.kernel_h < 1 || p.stride_w < 1 || p.stride_h < 1 || p.dilation_w < 1 ||
      p.dilation_h < 1) {
    return MakeError(crvStatusInvalidArgument, "window, strides and dilations must be positive");
  }
  if (p.pad_w_begin < 0 || p.pad_w_end < 0 || p.pad_h_begin < 0 || p.pad_h_end < 0) {
    return MakeError(crvStatusInvalidArgument, "negative pooling padding");
  }
  g->depth = x.dims[0];
  g->cols = x.dims[1];
  g->rows = x.dims[2];
  g->batch = x.dims[3];
  g->k_cols = p.kernel_w;
  g->k_rows = p.kernel_h;
  g->stride_cols = p.stride_w;
  g->stride_rows = p.stride_h;
  g->dil_cols = p.dilation_w;
  g->dil_rows = p.dilation_h;
  g->pad_left = p.pad_w_begin;
  g->pad_top = p.pad_h_begin;
  g->out_cols = static_cast<uint64_t>(
      OutSize(g->cols, p.pad_w_begin, p.pad_w_end, g->k_cols, g->dil_cols, g->stride_cols));
  g->out_rows = static_cast<uint64_t>(
      OutSize(g->rows, p.pad_h_begin, p.pad_h_end, g->k_rows, g->dil_rows, g->stride_rows));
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
  if (static_cast<uint64_t>(g.k_rows * g.k_cols) > limit) {
    return MakeError(crvStatusInvalidArgument,
                     "a window of " + std::to_string(g.k_rows * g.k_cols) +
                         " positions does not fit indices of type " + TypeName(t.type));
  }
  return Status::Ok();
}

// Calls fn(n, oh) for every output row, the images' rows spread over the workers.
template <typename Fn>
void ForOutputRows(const PoolGeometry& g, Fn fn) {
  const double cost = static_cast<double>(g.out_cols * g.depth * g.k_rows * g.k_cols);
  ParallelFor(g.batch * g.out_rows, cost, [&](uint64_t first, uint64_t last) {
    for (uint64_t i = first; i < last; ++i) fn(i / g.out_rows, i % g.out_rows);
  });
}

// Calls fn(n) for every image on the workers (gradients: images never share dx elements).
template <typename Fn>
void ForImages(const PoolGeometry& g, Fn fn) {
  const double cost = static_cast<double>(g.out_rows * g.out_cols * g.depth * g.k_rows * g.k_cols);
  ParallelFor(g.batch, cost, [&](uint64_t first, uint64_t last) {
    for (uint64_t n = first; n < last; ++n) fn(n);
  });
}

// ---- max pooling
// ---------------------------------------------------------------------------------
Status CheckMaxForward(NodeCall& call) {
  PoolGeometry g;
  Status s = RequireType(call.inputs[0], kFloatTypes, "input", 0);
  if (s.ok()) s = RequireType(call.outputs[1], kFloatTypes, "output", 1);
  if (s.ok()) s = Geometry(call, call.inputs[0].shape, &g);
  if (s.ok()) s = RequireIndexType(call.outputs[0], g);
  if (s.ok()) s = RequireShape(call.outputs[0], g.OutputShape(), "indices");
  if (s.ok()) s = RequireShape(call.outputs[1], g.OutputShape(), "output");
  return s;
}

Status InferMaxForward(NodeCall& call) {
  PoolGeometry g;
  Status s = Geometry(call, call.inputs[0].shape, &g);
  if (s.ok()) call.outputs[0].shape = call.outputs[1].shape = g.OutputShape();
  return s;
}

template <typename I>
void StoreIndices(const std::vector<int64_t>& idx, TensorArg& out) {
  I* dst = out.As<I>();
  for (size_t i = 0; i < idx.size(); ++i) dst[i] = static_cast<I>(idx[i]);
}

Status ExecuteMaxForward(NodeCall& call) {
  Status s = CheckMaxForward(call);
  if (!s.ok()) return s;
  PoolGeometry g;
  Geometry(call, call.inputs[0].shape, &g);
  TypedInput<float> x;
  s = x.Init(call.inputs[0]);
  if (!s.ok()) return s;
  const uint64_t out_size = call.outputs[1].NumElements();
  std::vector<float> values(out_size);
  std::vector<int64_t> indices(out_size);
  ForOutputRows(g, [&](uint64_t n, uint64_t oh) {
    for (uint64_t ow = 0; ow < g.out_cols; ++ow) {
      const uint64_t at = ((n * g.out_rows + oh) * g.out_cols + ow) * g.depth;
      float* best = values.data() + at;
      int64_t* where = indices.data() + at;
      bool first = true;
      g.ForWindow(n, oh, ow, [&](int64_t index, uint64_t off) {
        const float* v = x.data() + off;
        for (uint64_t c = 0; c < g.depth; ++c) {
          if (first || v[c] > best[c]) {
            best[c] = v[c];
            where[c] = index;
          }
        }
        first = false;
      });
      if (first) {  // a window entirely in the padding
        std::fill(best, best + g.depth, std::numeric_limits<float>::lowest());
        std::fill(where, where + g.depth, 0);
      }
    }
  });
  s = VisitType<kIntTypes>(call.outputs[0].type, [&](auto tag) {
    StoreIndices<typename decltype(tag)::type>(indices, call.outputs[0]);
    return Status::Ok();
  });
  if (!s.ok()) return s;
  return VisitType<kFloatTypes>(call.outputs[1].type, [&](auto tag) {
    using T = typename decltype(tag)::type;
    T* out = call.outputs[1].As<T>();
    for (uint64_t i = 0; i < out_size; ++i) out[i] = Store<T>(values[i]);
    return Status::Ok();
  });
}

Status CheckMaxBackward(NodeCall& call) {
  PoolGeometry g;
  Status s = RequireType(call.inputs[0], kFloatTypes, "input", 0);
  if (s.ok()) s = RequireType(call.outputs[0], kFloatTypes, "output", 0);
  if (s.ok()) s = Geometry(call, call.outputs[0].shape, &g);
  if (s.ok()) s = RequireIndexType(call.inputs[1], g);
  if (s.ok()) s = RequireShape(call.inputs[0], g.OutputShape(), "output gradient");
  if (s.ok()) s = RequireShape(call.inputs[1], g.OutputShape(), "indices");
  return s;
}

// dx = 0, then every dy element added at the input position its index names.
Status ExecuteMaxBackward(NodeCall& call) {
  Status s = CheckMaxBackward(call);
  if (!s.ok()) return s;
  PoolGeometry g;
  Geometry(call, call.outputs[0].shape, &g);
  TypedInput<float> dy;
  TypedInput<int64_t> indices;
  s = dy.Init(call.inputs[0]);
  if (s.ok()) s = indices.Init(call.inputs[1]);
  if (!s.ok()) return s;
  std::vector<float> dx(call.outputs[0].NumElements(), 0.f);
  std::vector<uint64_t> dropped(g.batch, 0);
  ForImages(g, [&](uint64_t n) {
    for (uint64_t oh = 0; oh < g.out_rows; ++oh) {
      for (uint64_t ow = 0; ow < g.out_cols; ++ow) {
        const uint64_t at = ((n * g.out_rows + oh) * g.out_cols + ow) * g.depth;
        for (uint64_t c = 0; c < g.depth; ++c) {
          const int64_t index = indices.data()[at + c];
          const int64_t ki = index / g.k_cols, kj = index % g.k_cols;
          const int64_t ih = static_cast<int64_t>(oh) * g.stride_rows - g.pad_top + ki * g.dil_rows;
          const int64_t iw =
              static_cast<int64_t>(ow) * g.stride_cols - g.pad_left + kj * g.dil_cols;
          if (index < 0 || ki >= g.k_rows || !g.Inside(ih, iw)) {
            ++dropped[n];
            continue;
          }
          dx[g.InputOffset(n, ih, iw) + c] += dy.data()[at + c];
        }
      }
    }
  });
  for (uint64_t d : dropped) call.out_of_range_indices += d;
  return VisitType<kFloatTypes>(call.outputs[0].type, [&](auto tag) {
    using T = typename decltype(tag)::type;
    T* out = call.outputs[0].As<T>();
    for (size_t i = 0; i < dx.size(); ++i) out[i] = Store<T>(dx[i]);
    return Status::Ok();
  });
}

// ---- average pooling
// -----------------------------------------------------------------------------
Status RequireAverageRecord(const NodeCall& call) {
  const auto* p = call.RecordAs<ns_AveragePooling::Params>();
  if (p == nullptr || p->include_pad != 0) {
    return MakeError(crvStatusInvalidArgument,
                     "average pooling needs its record with padding "
                     "left out of the divisor");
  }
  return Status::Ok();
}

Status CheckAvgForward(NodeCall& call) {
  PoolGeometry g;
  Status s = RequireType(call.inputs[0], kFloatTypes, "input", 0);
  if (s.ok()) s = RequireType(call.outputs[0], kFloatTypes, "output", 0);
  if (s.ok()) s = RequireAverageRecord(call);
  if (s.ok()) s = Geometry(call, call.inputs[0].shape, &g);
  if (s.ok()) s = RequireShape(call.outputs[0], g.OutputShape(), "output");
  return s;
}

Status InferAvgForward(NodeCall& call) {
  PoolGeometry g;
  Status s = Geometry(call, call.inputs[0].shape, &g);
  if (s.ok()) call.outputs[0].shape = g.OutputShape();
  return s;
}

Status ExecuteAvgForward(NodeCall& call) {
  Status s = CheckAvgForward(call);
  if (!s.ok()) return s;
  PoolGeometry g;
  Geometry(call, call.inputs[0].shape, &g);
  TypedInput<float> x;
  s = x.Init(call.inputs[0]);
  if (!s.ok()) return s;
  std::vector<float> y(call.outputs[0].NumElements(), 0.f);
  ForOutputRows(g, [&](uint64_t n, uint64_t oh) {
    for (uint64_t ow = 0; ow < g.out_cols; ++ow) {
      float* sum = y.data() + ((n * g.out_rows + oh) * g.out_cols + ow) * g.depth;
      uint64_t count = 0;
      g.ForWindow(n, oh, ow, [&](int64_t, uint64_t off) {
        const float* v = x.data() + off;
        for (uint64_t c = 0; c < g.depth; ++c) sum[c] += v[c];
        ++count;
      });
      if (count > 1) {
        for (uint64_t c = 0; c < g.depth; ++c) sum[c] /= static_cast<float>(count);
      }
    }
  });
  return VisitType<kFloatTypes>(call.outputs[0].type, [&](auto tag) {
    using T = typename decltype(tag)::type;
    T* out = call.outputs[0].As<T>();
    for (size_t i = 0; i < y.size(); ++i) out[i] = Store<T>(y[i]);
    return Status::Ok();
  });
}

Status CheckAvgBackward(NodeCall& call) {
  PoolGeometry g;
  Status s = RequireType(call.inputs[0], kFloatTypes, "input", 0);
  if (s.ok()) s = RequireType(call.outputs[0], kFloatTypes, "output", 0);
  if (s.ok()) s = RequireAverageRecord(call);
  if (s.ok()) s = Geometry(call, call.outputs[0].shape, &g);
  if (s.ok()) s = RequireShape(call.inputs[0], g.OutputShape(), "output gradient");
  return s;
}

Status ExecuteAvgBackward(NodeCall& call) {
  Status s = CheckAvgBackward(call);
  if (!s.ok()) return s;
  PoolGeometry g;
  Geometry(call, call.outputs[0].shape, &g);
  TypedInput<float> dy;
  s = dy.Init(call.inputs[0]);
  if (!s.ok()) return s;
  std::vector<float> dx(call.outputs[0].NumElements(), 0.f);
  ForImages(g, [&](uint64_t n) {
    std::vector<float> share(g.depth);
    for (uint64_t oh = 0; oh < g.out_rows; ++oh) {
      for (uint64_t ow = 0; ow < g.out_cols; ++ow) {
        const float* d = dy.data() + ((n * g.out_rows + oh) * g.out_cols + ow) * g.depth;
        uint64_t count = 0;
        g.ForWindow(n, oh, ow, [&](int64_t, uint64_t) { ++count; });
        if (count == 0) continue;
        for (uint64_t c = 0; c < g.depth; ++c) share[c] = d[c] / static_cast<float>(count);
        g.ForWindow(n, oh, ow, [&](int64_t, uint64_t off) {
          float* dst = dx.data() + off;
          for (uint64_t c = 0; c < g.depth; ++c) dst[c] += share[c];
        });
      }
    }
  });
  return VisitType<kFloatTypes>(call.outputs[0].type, [&](auto tag) {
    using T = typename decltype(tag)::type;
    T* out = call.outputs[0].As<T>();
    for (size_t i = 0; i < dx.size(); ++i) out[i] = Store<T>(dx[i]);
    return Status::Ok();
  });
}

Status KeepShapes(NodeCall&) { return Status::Ok(); }

KernelDef PoolKernel(uint32_t min_inputs, uint32_t max_inputs, uint32_t outputs,
                     uint32_t record_size, KernelFn check, KernelFn infer, KernelFn execute) {
  KernelDef def;
  def.data_types = kFloatTypes;
  def.min_inputs = min_inputs;
  def.max_inputs = max_inputs;
  def.min_outputs = def.max_outputs = outputs;
  def.record_sizes = {record_size};
  def.check = std::move(check);
  def.infer_shapes = std::move(infer);
  def.execute = std::move(execute);
  return def;
}

}  // namespace

KernelDef MaxPool2dFwdKernel() {
  return PoolKernel(1, 1, 2, sizeof(ns_SpatialReduction::Params), CheckMaxForward, InferMaxForward,
                    ExecuteMaxForward);
}
KernelDef MaxPool2dBwdKernel() {
  return PoolKernel(2, 3, 1, sizeof(ns_SpatialReduction::Params), CheckMaxBackward, KeepShapes,
                    ExecuteMaxBackward);
}
KernelDef AvgPool2dFwdKernel() {
  return PoolKernel(1, 1, 1, sizeof(ns_AveragePooling::Params), CheckAvgForward, InferAvgForward,
                    ExecuteAvgForward);
}
KernelDef AvgPool2dBwdKernel() {
  return PoolKernel(1, 2, 1, sizeof(ns_AveragePooling::Params), CheckAvgBackward, KeepShapes,
                    ExecuteAvgBackward);
}

}  // namespace kernels
}  // namespace kvusim
