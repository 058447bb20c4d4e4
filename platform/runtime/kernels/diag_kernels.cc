// The diagonal and band kernels of batched matrices (the innermost two dimensions):
//   "matrix_diag_part_fwd_"  x [..., rows, cols] -> the band kMin..kMax, [..., num_diags, len]
//                            (num_diags 1: [..., len]);
//   "matrix_diagonal_fwd_"   the reverse: a band -> [..., rows, cols], `pad` off the band;
//   "matrix_band_part_fwd_"  x -> x with everything outside the band zeroed;
//   "upper_triangular_fwd_"  the band part (0, -1), no record.
// ns_MatrixDiag::Params (corvane/linalg_params.h) describes the band; without one, or with an
// all-zero one, the node works on the main diagonal with the sizes of its tensors. Diagonals
// are stored from kMax down to kMin; a diagonal shorter than the longest (len) sits at the side
// the alignment names. Every shape is checked against the record before anything is read.
#include <algorithm>
#include <cstring>
#include <string>

#include "builtin_kernels.h"
#include "corvane/linalg_params.h"
#include "kernel_util.h"

namespace kvusim {
namespace kernels {
namespace {

// One mask serves the KernelDef, RequireType and the VisitType dispatch, so a type admitted by the
// check is one the execute lambdas are built for.
constexpr uint32_t kDiagTypes = kFloatTypes | crvDataTypeInt32;

// The defaults describe the main diagonal with zero padding. ReadBand relies on that: without a
// usable record it fills in only rows and cols and leaves the rest as it stands here.
struct Band {
  int64_t kmin = 0;
  int64_t kmax = 0;
  int64_t rows = 0;
  int64_t cols = 0;
  float pad = 0.0f;
  int32_t align = LEFT_LEFT;

  int64_t num_diags() const { return kmax - kmin + 1; }
  // A diagonal below the main one loses -d rows, one above loses d columns, and the smaller side
  // decides. For 3x4, d = -1 gives min(2, 4) = 2 and d = 2 gives min(3, 2) = 2.
  int64_t Length(int64_t d) const {
    return std::min(rows + std::min<int64_t>(d, 0), cols - std::max<int64_t>(d, 0));
  }
  // Equals Length of the band's diagonal nearest the main one, without a loop. A 3x4 band -1..2
  // contains d = 0 and gives min(3, 4) = 3; a 2x5 band 1..3 gives min(2, 4) = 2.
  int64_t MaxLength() const {
    return std::min(rows + std::min<int64_t>(kmax, 0), cols - std::max<int64_t>(kmin, 0));
  }
  // Where diagonal d starts inside its row of the band.
  int64_t Offset(int64_t d) const {
    // The first word of the alignment's name governs d >= 0, the second d < 0. The main diagonal
    // may fall in either group, because whenever it is in the band it has the full length and its
    // offset is 0.
    const bool right = d >= 0 ? (align == RIGHT_RIGHT || align == RIGHT_LEFT)
                              : (align == RIGHT_RIGHT || align == LEFT_RIGHT);
    return right ? MaxLength() - Length(d) : 0;
  }
};

Status ShapeError(const NodeCall& call, const std::string& what) {
  return MakeError(crvStatusInvalidShape, call.Describe() + ": " + what);
}

// The band of a node whose matrices are `rows` x `cols`.
Status ReadBand(const NodeCall& call, int64_t rows, int64_t cols, Band* band) {
  // Set before the early returns below, since a node without a record still needs the sizes for
  // Length and MaxLength.
  band->rows = rows;
  band->cols = cols;
  const auto* p = call.RecordAs<ns_MatrixDiag::Params>();
  if (p == nullptr) return Status::Ok();
  const ns_MatrixDiag::Params zero{};
  // The comparison covers the whole record, so a single nonzero field, even just the padding,
  // makes it binding and its rows and cols must then match the tensors.
  if (std::memcmp(p, &zero, sizeof(zero)) == 0) return Status::Ok();
  if (p->rows != rows || p->cols != cols) {
    return ShapeError(call, "matrices are " + std::to_string(rows) + "x" + std::to_string(cols) +
                                ", the record says " + std::to_string(p->rows) + "x" +
                                std::to_string(p->cols));
  }
  // A range test, which holds only while RIGHT_RIGHT and LEFT_LEFT are the lowest and highest
  // enumerators.
  if (p->alignment < RIGHT_RIGHT || p->alignment > LEFT_LEFT) {
    return MakeError(crvStatusInvalidArgument,
                     call.Describe() + ": alignment " + std::to_string(p->alignment));
  }
  band->kmin = p->kMin;
  band->kmax = p->kMax;
  band->pad = p->pad;
  band->align = p->alignment;
  // For 3x4 matrices k may run from -2 to 3, so every diagonal between two accepted ends has at
  // least one element. k == 0 is admitted separately because an empty matrix, with rows or cols 0,
  // fails the strict comparison.
  auto inside = [&](int64_t k) { return k == 0 || (-rows < k && k < cols); };
  if (band->kmin > band->kmax || !inside(band->kmin) || !inside(band->kmax)) {
    return MakeError(crvStatusInvalidArgument,
                     call.Describe() + ": diagonals " + std::to_string(band->kmin) + ".." +
                         std::to_string(band->kmax) + " outside " + std::to_string(rows) + "x" +
                         std::to_string(cols) + " matrices");
  }
  return Status::Ok();
}

// The band tensor's shape in runtime order for matrices of `matrices` (runtime order).
Shape BandShape(const Band& band, const Shape& matrices) {
  Shape s;
  // A single diagonal has no num_diags dimension. Matrices [4, 3, 2] give [3, 4, 2] for the band
  // -1..2 but [3, 2] for 0..0.
  const bool several = band.num_diags() > 1;
  s.rank = matrices.rank - (several ? 0 : 1);
  s.dims[0] = static_cast<uint64_t>(std::max<int64_t>(band.MaxLength(), 0));
  uint32_t next = 1;
  if (several) s.dims[next++] = static_cast<uint64_t>(band.num_diags());
  for (uint32_t d = 2; d < matrices.rank; ++d) s.dims[next++] = matrices.dims[d];
  return s;
}

// The band of the node and the shapes of its matrix side and band side.
Status PlanDiag(const NodeCall& call, bool to_band, Band* band, Shape* band_shape) {
  // The matrix side is the source of truth in both directions: the input when a band is taken out,
  // the output when it is put back. The output's shape must therefore already be set in the second
  // case.
  const Shape& m = to_band ? call.inputs[0].shape : call.outputs[0].shape;
  if (m.rank < 2) return ShapeError(call, "matrices of rank " + std::to_string(m.rank));
  // Runtime order puts the innermost dimension first, so dims[1] holds the rows and dims[0] the
  // columns.
  Status s = ReadBand(call, static_cast<int64_t>(m.dims[1]), static_cast<int64_t>(m.dims[0]), band);
  if (s.ok()) *band_shape = BandShape(*band, m);
  return s;
}

Status CheckSameTypes(const NodeCall& call) {
  Status s = RequireType(call.inputs[0], kDiagTypes, "input", 0);
  if (s.ok() && call.outputs[0].type != call.inputs[0].type) {
    s = MakeError(crvStatusInvalidArgument, call.Describe() + ": output type " +
                                                TypeName(call.outputs[0].type) + " differs from " +
                                                TypeName(call.inputs[0].type));
  }
  return s;
}

template <bool kToBand>
Status CheckDiag(NodeCall& call) {
  Status s = CheckSameTypes(call);
  Band band;
  Shape expected;
  if (s.ok()) s = PlanDiag(call, kToBand, &band, &expected);
  if (!s.ok()) return s;
  // PlanDiag derived the expected shape from the matrix side, so the tensor compared here is the
  // opposite one, the band.
  const Shape& got = kToBand ? call.outputs[0].shape : call.inputs[0].shape;
  if (!expected.SameDims(got)) {
    return ShapeError(call, std::string(kToBand ? "output " : "input ") + got.DebugString() +
                                ", expected " + expected.DebugString());
  }
  return Status::Ok();
}

// Only the shape is wanted here, and PlanDiag writes it straight into the output. On an error the
// output's shape stays untouched.
Status InferDiagPart(NodeCall& call) {
  Band band;
  return PlanDiag(call, true, &band, &call.outputs[0].shape);
}

// The output's shape is the node's own (rows and cols of the record, batch of the input).
Status InferDiagonal(NodeCall& call) {
  const auto* p = call.RecordAs<ns_MatrixDiag::Params>();
  const Shape& in = call.inputs[0].shape;
  Shape& out = call.outputs[0].shape;
  // Without sizes the matrices are taken as square with the input's innermost length as their
  // side: [2] becomes [2, 2] and [3, 5] becomes [3, 3, 5].
  if (p == nullptr || (p->rows == 0 && p->cols == 0)) {
    out = Shape();
    out.rank = in.rank + 1;
    out.dims[0] = out.dims[1] = in.dims[0];
    for (uint32_t d = 1; d < in.rank; ++d) out.dims[d + 1] = in.dims[d];
    return Status::Ok();
  }
  const bool several = p->kMax > p->kMin;
  out = Shape();
  out.rank = in.rank + (several ? 0 : 1);
  out.dims[0] = static_cast<uint64_t>(std::max(p->cols, 0));
  out.dims[1] = static_cast<uint64_t>(std::max(p->rows, 0));
  // Batch dimensions follow len and num_diags in a band of several diagonals, and len alone
  // otherwise; both land from dims[2] on. With a 3x4 record, [3, 4, 2] and [3, 2] both become [4,
  // 3, 2].
  for (uint32_t d = several ? 2 : 1; d < in.rank; ++d) out.dims[d + (several ? 0 : 1)] = in.dims[d];
  return Status::Ok();
}

template <bool kToBand>
Status ExecuteDiag(NodeCall& call) {
  Status s = CheckDiag<kToBand>(call);
  if (!s.ok()) return s;
  Band band;
  Shape band_shape;
  // The status can be dropped because CheckDiag has just run the same plan on the same call and
  // succeeded.
  PlanDiag(call, kToBand, &band, &band_shape);
  const TensorArg& in = call.inputs[0];
  TensorArg& out = call.outputs[0];
  const uint64_t matrix = static_cast<uint64_t>(band.rows * band.cols);
  const uint64_t len = band_shape.dims[0];
  const uint64_t per_band = len * static_cast<uint64_t>(band.num_diags());
  // Empty matrices would divide by zero here. With no batches nothing is copied, and the band has
  // length 0 then, so no padding is missed either.
  const uint64_t batches = matrix == 0 ? 0 : (kToBand ? in : out).NumElements() / matrix;
  return VisitType<kDiagTypes>(in.type, [&](auto tag) {
    using T = typename decltype(tag)::type;
    const T pad = Store<T>(static_cast<ComputeT<T>>(band.pad));
    const T* x = in.As<const T>();
    T* y = out.As<T>();
    // The loops below write only positions on the band, so the rest of each matrix must hold the
    // padding beforehand.
    if (!kToBand) std::fill(y, y + out.NumElements(), pad);
    for (uint64_t b = 0; b < batches; ++b) {
      const uint64_t mbase = b * matrix, bbase = b * per_band;
      for (int64_t d = band.kmax; d >= band.kmin; --d) {
        const uint64_t row = bbase + static_cast<uint64_t>(band.kmax - d) * len;
        const int64_t n = band.Length(d), off = band.Offset(d);
        // First element of diagonal d: (1, 0) for d = -1, (0, 2) for d = 2. Each further step
        // moves one row down and one column right.
        const int64_t r0 = std::max<int64_t>(-d, 0), c0 = std::max<int64_t>(d, 0);
        if (kToBand) {
          // The whole row is padded first; the copy then overwrites n slots from off on, leaving
          // padding on whichever side the alignment leaves free.
          for (uint64_t i = 0; i < len; ++i) y[row + i] = pad;
        }
        for (int64_t i = 0; i < n; ++i) {
          // In a 3x4 matrix with band -1..2, d = -1 and i = 1 give at = 2 * 4 + 1 = 9. The band
          // row starts at 3 * 3 = 9, so with offset 0 the slot is 10.
          const uint64_t at = mbase + static_cast<uint64_t>((r0 + i) * band.cols + c0 + i);
          const uint64_t slot = row + static_cast<uint64_t>(i + off);
          if (kToBand) {
            y[slot] = x[at];
          } else {
            y[at] = x[slot];
          }
        }
      }
    }
    return Status::Ok();
  });
}

// ---- band part ----------------------------------------------------------------------------------

Status CheckBandPart(NodeCall& call) {
  Status s = CheckSameTypes(call);
  if (!s.ok()) return s;
  const Shape& x = call.inputs[0].shape;
  if (x.rank < 2) return ShapeError(call, "matrices of rank " + std::to_string(x.rank));
  if (!x.SameDims(call.outputs[0].shape)) {
    return ShapeError(call, "output " + call.outputs[0].shape.DebugString() + ", expected " +
                                x.DebugString());
  }
  return Status::Ok();
}

Status InferSameShape(NodeCall& call) {
  call.outputs[0].shape = call.inputs[0].shape;
  return Status::Ok();
}

template <bool kUpper>
Status ExecuteBandPart(NodeCall& call) {
  Status s = CheckBandPart(call);
  if (!s.ok()) return s;
  // These limits are the upper triangle: nothing below the main diagonal, no limit above it. The
  // kUpper instance keeps them and never looks for a record.
  int64_t lower = 0, upper = -1;
  if (!kUpper) {
    const auto* p = call.RecordAs<ns_MatrixBandPartKernel::Params>();
    if (p == nullptr) return MakeError(crvStatusInvalidArgument, "no band-part record");
    lower = p->numLower;
    upper = p->numUpper;
  }
  const TensorArg& in = call.inputs[0];
  const int64_t rows = static_cast<int64_t>(in.shape.dims[1]);
  const int64_t cols = static_cast<int64_t>(in.shape.dims[0]);
  const uint64_t total = in.NumElements();
  return VisitType<kDiagTypes>(in.type, [&](auto tag) {
    using T = typename decltype(tag)::type;
    const T zero = Store<T>(ComputeT<T>(0));
    const T* x = in.As<const T>();
    T* y = call.outputs[0].template As<T>();
    // The step is 0 for empty matrices, but total is 0 as well then, so the loop ends before it
    // starts.
    for (uint64_t base = 0; base < total; base += static_cast<uint64_t>(rows * cols)) {
      for (int64_t r = 0; r < rows; ++r) {
        for (int64_t c = 0; c < cols; ++c) {
          const uint64_t at = base + static_cast<uint64_t>(r * cols + c);
          // A negative limit leaves its side open. With lower 1 and upper 0, (2, 1) stays as 2 - 1
          // <= 1, while (2, 0) is zeroed for lying two below and (0, 1) for lying one above.
          const bool keep = (lower < 0 || r - c <= lower) && (upper < 0 || c - r <= upper);
          y[at] = keep ? x[at] : zero;
        }
      }
    }
    return Status::Ok();
  });
}

KernelDef OneInOneOut(std::vector<uint32_t> records) {
  KernelDef def;
  def.data_types = kDiagTypes;
  def.min_inputs = def.max_inputs = 1;
  def.record_sizes = std::move(records);
  return def;
}

}  // namespace

KernelDef MatrixDiagPartKernel() {
  KernelDef def = OneInOneOut({0, sizeof(ns_MatrixDiag::Params)});
  def.check = CheckDiag<true>;
  def.infer_shapes = InferDiagPart;
  def.execute = ExecuteDiag<true>;
  return def;
}

KernelDef MatrixDiagonalKernel() {
  KernelDef def = OneInOneOut({0, sizeof(ns_MatrixDiag::Params)});
  def.check = CheckDiag<false>;
  def.infer_shapes = InferDiagonal;
  def.execute = ExecuteDiag<false>;
  return def;
}

// Unlike the diagonal kernels, the record sizes do not include 0, because ExecuteBandPart<false>
// cannot choose its limits without a record.
KernelDef MatrixBandPartKernel() {
  KernelDef def = OneInOneOut({sizeof(ns_MatrixBandPartKernel::Params)});
  def.check = CheckBandPart;
  def.infer_shapes = InferSameShape;
  def.execute = ExecuteBandPart<false>;
  return def;
}

KernelDef UpperTriangularKernel() {
  KernelDef def = OneInOneOut({0});
  def.check = CheckBandPart;
  def.infer_shapes = InferSameShape;
  def.execute = ExecuteBandPart<true>;
  return def;
}

}  // namespace kernels
}  // namespace kvusim
