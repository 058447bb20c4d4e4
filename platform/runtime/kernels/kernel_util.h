// Building blocks shared by the node kernel families: element types (bfloat16 included), value
// conversion with the runtime's numeric rules, dispatch from a crvDataType to a C++ type, the
// broadcast walk, and small helpers for kernel descriptions.
//
// Everything here is internal to the kernels library.
#ifndef PLATFORM_RUNTIME_KERNELS_KERNEL_UTIL_H_
#define PLATFORM_RUNTIME_KERNELS_KERNEL_UTIL_H_

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "gemm_core.h"
#include "node_kernel.h"

namespace kvusim {
namespace kernels {

// ------------------------------------------------------------------------------------------------
// bfloat16
// ------------------------------------------------------------------------------------------------
// Storage type of bfloat16 elements: the upper half of a float32. Arithmetic happens in float32;
// every kernel output is rounded to nearest-even once.
struct bf16 {
  uint16_t bits;
};
static_assert(sizeof(bf16) == 2, "bfloat16 storage");

inline float Bf16ToFloat(bf16 v) {
  uint32_t u = static_cast<uint32_t>(v.bits) << 16;
  float f;
  std::memcpy(&f, &u, sizeof(f));
  return f;
}

// Round to nearest, ties to even. NaN stays NaN (quiet, sign kept).
inline bf16 FloatToBf16(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof(u));
  if ((u & 0x7FFFFFFFu) > 0x7F800000u) return bf16{static_cast<uint16_t>((u >> 16) | 0x0040u)};
  u += 0x7FFFu + ((u >> 16) & 1u);
  return bf16{static_cast<uint16_t>(u >> 16)};
}

// The two conversions over rows, for kernels that compute bfloat16 through float copies and
// float staging, and for casts (bf16_rows.cc): every element gets the bits of the functions
// above, whatever the length, alignment or path (sixteen elements at a time where the host has
// AVX2). `out` may start where `in` does: a conversion in place.
void Bf16RowToFloat(const bf16* in, float* out, uint64_t n);
void FloatRowToBf16(const float* in, bf16* out, uint64_t n);

// ------------------------------------------------------------------------------------------------
// Element types
// ------------------------------------------------------------------------------------------------
template <typename T>
struct TypeTag {
  using type = T;
};

template <typename T>
struct TypeCodeOf;
template <>
struct TypeCodeOf<int8_t> {
  static constexpr crvDataType value = crvDataTypeInt8;
};
template <>
struct TypeCodeOf<bf16> {
  static constexpr crvDataType value = crvDataTypeBf16;
};
template <>
struct TypeCodeOf<float> {
  static constexpr crvDataType value = crvDataTypeFloat32;
};
template <>
struct TypeCodeOf<int16_t> {
  static constexpr crvDataType value = crvDataTypeInt16;
};
template <>
struct TypeCodeOf<int32_t> {
  static constexpr crvDataType value = crvDataTypeInt32;
};
template <>
struct TypeCodeOf<uint8_t> {
  static constexpr crvDataType value = crvDataTypeUint8;
};
template <>
struct TypeCodeOf<uint16_t> {
  static constexpr crvDataType value = crvDataTypeUint16;
};
template <>
struct TypeCodeOf<uint32_t> {
  static constexpr crvDataType value = crvDataTypeUint32;
};
template <>
struct TypeCodeOf<int64_t> {
  static constexpr crvDataType value = crvDataTypeInt64;
};
template <>
struct TypeCodeOf<uint64_t> {
  static constexpr crvDataType value = crvDataTypeUint64;
};

// The type arithmetic happens in: the storage type, except float32 for bfloat16.
template <typename T>
struct ComputeOf {
  using type = T;
};
template <>
struct ComputeOf<bf16> {
  using type = float;
};
template <typename T>
using ComputeT = typename ComputeOf<T>::type;

template <typename T>
inline ComputeT<T> Load(T v) {
  return v;
}
inline float Load(bf16 v) { return Bf16ToFloat(v); }

template <typename T>
inline T Store(ComputeT<T> v) {
  return v;
}
template <>
inline bf16 Store<bf16>(float v) {
  return FloatToBf16(v);
}

template <typename T>
constexpr bool kIsFloat = std::is_same<T, float>::value || std::is_same<T, bf16>::value;

// Type sets (bit sets of crvDataType).
constexpr uint32_t kFloatTypes = crvDataTypeFloat32 | crvDataTypeBf16;
constexpr uint32_t kSignedIntTypes =
    crvDataTypeInt8 | crvDataTypeInt16 | crvDataTypeInt32 | crvDataTypeInt64;
constexpr uint32_t kUnsignedIntTypes =
    crvDataTypeUint8 | crvDataTypeUint16 | crvDataTypeUint32 | crvDataTypeUint64;
constexpr uint32_t kIntTypes = kSignedIntTypes | kUnsignedIntTypes;
constexpr uint32_t kSignedTypes = kFloatTypes | kSignedIntTypes;
constexpr uint32_t kNumericTypes = kFloatTypes | kIntTypes;
// Types whose elements are only moved, never computed on (copies, layout kernels).
constexpr uint32_t kStorageOnlyTypes = crvDataTypeFp8_152 | crvDataTypeFp8_143 |
                                       crvDataTypeFloat16 | crvDataTypeFloat32AltA |
                                       crvDataTypeFloat32AltB;
constexpr uint32_t kAllByteTypes = kNumericTypes | kStorageOnlyTypes;
// Boolean tensors: 0/1 bytes.
constexpr uint32_t kBoolTypes = crvDataTypeInt8 | crvDataTypeUint8;

// Calls f(TypeTag<T>{}) for the C++ type of `type` when `type` is in `Mask`; otherwise returns
// an unsupported-type error. Only the types of the mask are instantiated.
template <uint32_t Mask, typename F>
Status VisitType(crvDataType type, F&& f) {
#define KVUSIM_VISIT_CASE(code, T)              \
  if constexpr ((Mask & (code)) != 0) {         \
    if (type == (code)) return f(TypeTag<T>{}); \
  }
  KVUSIM_VISIT_CASE(crvDataTypeFloat32, float)
  KVUSIM_VISIT_CASE(crvDataTypeBf16, bf16)
  KVUSIM_VISIT_CASE(crvDataTypeInt32, int32_t)
  KVUSIM_VISIT_CASE(crvDataTypeInt8, int8_t)
  KVUSIM_VISIT_CASE(crvDataTypeInt16, int16_t)
  KVUSIM_VISIT_CASE(crvDataTypeInt64, int64_t)
  KVUSIM_VISIT_CASE(crvDataTypeUint8, uint8_t)
  KVUSIM_VISIT_CASE(crvDataTypeUint16, uint16_t)
  KVUSIM_VISIT_CASE(crvDataTypeUint32, uint32_t)
  KVUSIM_VISIT_CASE(crvDataTypeUint64, uint64_t)
#undef KVUSIM_VISIT_CASE
  return MakeError(crvStatusUnsupportedShapeOrType,
                   "data type " + TypeName(type) + " not supported");
}

// ------------------------------------------------------------------------------------------------
// Value conversion
// ------------------------------------------------------------------------------------------------
// Float to integer: toward zero; NaN and values outside the target's range give the target's
// minimum (what x86-64 conversions produce, kept for every width).
template <typename D>
inline D FloatToInt(double v) {
  static_assert(std::is_integral<D>::value, "integer target");
  if (std::isnan(v)) return std::numeric_limits<D>::min();
  double t = std::trunc(v);
  // Compare against the exclusive upper bound 2^bits (exact in double) and the minimum.
  constexpr double upper = std::is_signed<D>::value
                               ? -static_cast<double>(std::numeric_limits<D>::min())
                               : 2.0 * (static_cast<double>(std::numeric_limits<D>::max() / 2) + 1);
  if (t >= upper || t < static_cast<double>(std::numeric_limits<D>::min())) {
    return std::numeric_limits<D>::min();
  }
  return static_cast<D>(t);
}

// Converts one value of storage type S to storage type D with the default rules: integer to
// integer wraps (two's complement), integer to float rounds to nearest, float to integer as
// FloatToInt, float32 to bfloat16 rounds half to even.
template <typename D, typename S>
inline D ConvertValue(S s) {
  if constexpr (std::is_same<D, S>::value) {
    return s;
  } else if constexpr (kIsFloat<S>) {
    auto v = Load(s);  // float
    if constexpr (kIsFloat<D>) {
      return Store<D>(v);
    } else {
      return FloatToInt<D>(v);
    }
  } else {
    if constexpr (kIsFloat<D>) {
      return Store<D>(static_cast<float>(s));
    } else {
      return static_cast<D>(s);
    }
  }
}

// dst[i] = ConvertValue<D>(s[i]) for i < n; bfloat16 to and from float32 by the row loops.
template <typename D, typename S>
inline void ConvertRow(const S* s, D* dst, uint64_t n) {
  if constexpr (std::is_same<S, bf16>::value && std::is_same<D, float>::value) {
    Bf16RowToFloat(s, dst, n);
  } else if constexpr (std::is_same<S, float>::value && std::is_same<D, bf16>::value) {
    FloatRowToBf16(s, dst, n);
  } else {
    for (uint64_t i = 0; i < n; ++i) dst[i] = ConvertValue<D>(s[i]);
  }
}

// Copies `n` elements of type `from` at `src` into `dst` as type D (default conversion rules).
template <typename D>
Status ConvertBuffer(crvDataType from, const void* src, uint64_t n, D* dst) {
  return VisitType<kNumericTypes>(from, [&](auto tag) {
    using S = typename decltype(tag)::type;
    ConvertRow<D>(static_cast<const S*>(src), dst, n);
    return Status::Ok();
  });
}

// ConvertBuffer split across the workers once the buffer is large enough to pay for waking
// them. For a node's own thread, not for the body of a ParallelFor.
template <typename D>
Status ConvertBufferOnWorkers(crvDataType from, const void* src, uint64_t n, D* dst) {
  constexpr uint64_t kPiece = uint64_t{1} << 13;
  if (n < 4 * kPiece) return ConvertBuffer<D>(from, src, n, dst);
  return VisitType<kNumericTypes>(from, [&](auto tag) {
    using S = typename decltype(tag)::type;
    const S* s = static_cast<const S*>(src);
    ParallelFor((n + kPiece - 1) / kPiece, 4.0 * kPiece, [&](uint64_t first, uint64_t last) {
      const uint64_t end = std::min(n, last * kPiece);
      ConvertRow<D>(s + first * kPiece, dst + first * kPiece, end - first * kPiece);
    });
    return Status::Ok();
  });
}

// An uncleared float buffer of at least `floats` floats, taken from a process-wide pool of
// freed ones and given back to it when the object goes. A bfloat16 node's float copies are as
// large as its tensors, and memory fresh from the system costs a page fault per 4 KiB at first
// touch, more than the conversion itself: kept buffers make a step's staging cost its
// conversions only (float_scratch.cc). The pool keeps at most kPooledBytes; a buffer that does
// not fit is freed.
class PooledFloats {
 public:
  static constexpr uint64_t kPooledBytes = uint64_t{256} << 20;
  PooledFloats() = default;
  explicit PooledFloats(uint64_t floats);
  ~PooledFloats();
  PooledFloats(const PooledFloats&) = delete;
  PooledFloats& operator=(const PooledFloats&) = delete;
  float* data() { return data_.get(); }

 private:
  std::unique_ptr<float[]> data_;
  uint64_t size_ = 0;
};

// An input viewed as elements of type T: the tensor's own buffer when its type is T, else a
// copy converted on the workers into uncleared memory (a float copy from the pool).
template <typename T>
class TypedInput {
 public:
  Status Init(const TensorArg& t) {
    if (t.type == TypeCodeOf<T>::value) {
      data_ = static_cast<const T*>(t.data);
      return Status::Ok();
    }
    const uint64_t n = t.NumElements();
    T* copy;
    if constexpr (std::is_same<T, float>::value) {
      pooled_.reset(new PooledFloats(n));
      copy = pooled_->data();
    } else {
      copy_.reset(new T[n]);
      copy = copy_.get();
    }
    data_ = copy;
    return ConvertBufferOnWorkers<T>(t.type, t.data, n, copy);
  }
  const T* data() const { return data_; }

 private:
  const T* data_ = nullptr;
  std::unique_ptr<T[]> copy_;
  std::unique_ptr<PooledFloats> pooled_;
};

// ------------------------------------------------------------------------------------------------
// Broadcasting
// ------------------------------------------------------------------------------------------------
// The iteration space of an elementwise node: the output's dimensions with runs of dimensions
// that every operand walks contiguously merged into one, innermost first. Operand 0 is the
// output; strides are in elements, 0 where an input is broadcast.
template <int N>
struct BroadcastPlan {
  int rank = 0;
  uint64_t size[kMaxDims];
  uint64_t stride[N][kMaxDims];
};

// Builds the plan of `out` over the inputs `ins[0..N-2]` (NumPy broadcasting aligned at the
// innermost dimension: each input dimension is 1 or the output's). With `allow_flat`, an input
// whose element count equals the output's but whose shape does not broadcast is walked flat
// (same elements in order; one-input kernels whose output was given another view).
template <int N>
Status MakeBroadcastPlan(const Shape& out, const Shape* const* ins, BroadcastPlan<N>* plan,
                         bool allow_flat = false) {
  // Inputs of the output's very shape (the common case) make one flat row of every element,
  // which is what the general walk below would merge their dimensions into.
  bool same_dims = true;
  for (int k = 1; k < N && same_dims; ++k) same_dims = ins[k - 1]->SameDims(out);
  if (same_dims) {
    plan->rank = 1;
    plan->size[0] = out.NumElements();
    for (int k = 0; k < N; ++k) plan->stride[k][0] = 1;
    return Status::Ok();
  }
  uint64_t acc[N];
  bool flat[N] = {false};
  for (int k = 0; k < N; ++k) acc[k] = 1;
  const uint64_t out_n = out.NumElements();
  for (int k = 1; k < N; ++k) {
    for (uint32_t d = 0; d < kMaxDims; ++d) {
      uint64_t in = ins[k - 1]->dims[d];
      if (in != 1 && in != out.dims[d]) {
        if (!allow_flat || ins[k - 1]->NumElements() != out_n) {
          return MakeError(crvStatusInvalidShape, "input " + std::to_string(k - 1) + " shape " +
                                                      ins[k - 1]->DebugString() +
                                                      " does not broadcast to " +
                                                      out.DebugString());
        }
        flat[k] = true;
        break;
      }
    }
  }
  plan->rank = 0;
  for (uint32_t d = 0; d < kMaxDims; ++d) {
    const uint64_t n = out.dims[d];
    uint64_t s[N];
    for (int k = 0; k < N; ++k) {
      uint64_t in = (k == 0 || flat[k]) ? n : ins[k - 1]->dims[d];
      s[k] = (in == 1 && n != 1) ? 0 : acc[k];
      acc[k] *= in;
    }
    if (n == 1) continue;
    int r = plan->rank;
    bool merge = r > 0;
    for (int k = 0; k < N && merge; ++k) {
      merge = s[k] == plan->stride[k][r - 1] * plan->size[r - 1];
    }
    if (merge) {
      plan->size[r - 1] *= n;
    } else {
      plan->size[r] = n;
      for (int k = 0; k < N; ++k) plan->stride[k][r] = s[k];
      plan->rank = r + 1;
    }
  }
  if (plan->rank == 0) {  // a single element
    plan->rank = 1;
    plan->size[0] = 1;
    for (int k = 0; k < N; ++k) plan->stride[k][0] = 1;
  }
  return Status::Ok();
}

// Calls row(offsets, n) for every innermost row of the plan; offsets[k] is the element offset
// of operand k at the row's start, and the row's strides are plan.stride[k][0].
template <int N, typename Row>
void WalkPlan(const BroadcastPlan<N>& p, Row&& row) {
  uint64_t idx[kMaxDims] = {0};
  uint64_t off[N] = {0};
  const uint64_t n0 = p.size[0];
  for (;;) {
    row(off, n0);
    int d = 1;
    for (; d < p.rank; ++d) {
      ++idx[d];
      for (int k = 0; k < N; ++k) off[k] += p.stride[k][d];
      if (idx[d] < p.size[d]) break;
      for (int k = 0; k < N; ++k) off[k] -= p.stride[k][d] * p.size[d];
      idx[d] = 0;
    }
    if (d >= p.rank) return;
  }
}

// ------------------------------------------------------------------------------------------------
// Kernel description helpers
// ------------------------------------------------------------------------------------------------
// Check / shape-rule helpers over a node whose every output takes the broadcast of its inputs.
Status BroadcastShapes(const Shape* const* shapes, uint32_t n, Shape* out);
// infer_shapes of an elementwise node: every output = broadcast of all present data inputs.
Status InferBroadcastShapes(NodeCall& call);
// check of an elementwise node: each present data input broadcasts to (or has the element count
// of) output 0; every output has output 0's shape.
Status CheckBroadcastCompatible(const NodeCall& call);
// The type set `mask` rendered for messages, e.g. "{f32,bf16}".
std::string TypeSetName(uint32_t mask);
// Error unless `t`'s type is in `mask`.
Status RequireType(const TensorArg& t, uint32_t mask, const char* what, uint32_t index);

// Reads a 4-byte axis record (uint32, int32 or crvAxisParams); none: `fallback`.
int64_t ReadAxisRecord(const NodeCall& call, int64_t fallback);

}  // namespace kernels
}  // namespace kvusim

#endif  // PLATFORM_RUNTIME_KERNELS_KERNEL_UTIL_H_
