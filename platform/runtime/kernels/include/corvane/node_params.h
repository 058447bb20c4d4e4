// Parameter records of the runtime's node kernels.
//
// A node receives its record as raw bytes (address and size, copied when the node is created),
// so the byte layout of every record here is part of the interface: little-endian, natural
// alignment, no field ever reordered. A kernel tells its record versions apart by size.
// Unless a comment says otherwise, axes and dimension arrays are in runtime order: slot 0 is the
// innermost (fastest-varying) dimension, i.e. runtime dimension = rank - 1 - TensorFlow axis.
#ifndef PLATFORM_RUNTIME_KERNELS_INCLUDE_CORVANE_NODE_PARAMS_H_
#define PLATFORM_RUNTIME_KERNELS_INCLUDE_CORVANE_NODE_PARAMS_H_

#include <stdint.h>

// ---- layout -------------------------------------------------------------------------------------

// "slice": y[i] = x[starts[d] + i_d * steps[d]] for every runtime dimension d. Slot d describes
// runtime dimension d (axes[d] = d); slots at and beyond the rank are 0. `ends` is exclusive.
struct crvSliceParamsNDims {
  uint32_t axes[25];
  uint32_t starts[25];
  uint32_t ends[25];
  uint32_t steps[25];
};

// "transpose" (runtime order): output runtime dimension i takes input runtime dimension
// permutation[i]; entries at and beyond tensorDim are 0.
// "transpose_fwd_"+sfx reads the same record in TensorFlow order: output TF dimension i takes
// input TF dimension permutation[i].
struct crvTransposeParams {
  uint32_t permutation[5];
  uint32_t tensorDim;
};

// "transpose" for ranks up to 25, same reading as crvTransposeParams.
struct crvTransposeParamsNDims {
  int32_t tensorDim;
  int32_t permutation[25];
};

// "concat", "split": the runtime axis (a bare uint32 or int32 of 4 bytes is read the same way).
struct crvAxisParams {
  int32_t axis;
};

// "batch_gemm": whether each operand enters the product transposed (adjoint for real types).
struct crvGEMMParams {
  bool transpose_a;
  bool transpose_b;
};
static_assert(sizeof(crvGEMMParams) == 2, "batched-product record layout");

namespace ns_TransposeKernel {
// "transpose_fwd_"+sfx: TensorFlow-order permutation of a rank-4 tensor.
struct Params {
  int32_t axes[4];
};
}  // namespace ns_TransposeKernel

// ---- reductions and scans -----------------------------------------------------------------------

namespace ns_Reduction {
// "reduce_sum_fwd_"+sfx: the runtime dimension that is reduced (kept in the output with extent 1).
struct Params {
  int32_t reductionDimension;
};
}  // namespace ns_Reduction

namespace ns_CumProdKernel {
// "cumprod_fwd_"+sfx: scan along runtime dimension `axis`; `exclusive` starts each scan at 1,
// `reverse` runs it from the last index down.
struct Params {
  int32_t axis;
  int32_t exclusive;
  int32_t reverse;
};
}  // namespace ns_CumProdKernel

// ---- casts --------------------------------------------------------------------------------------

// Rounding of float sources (to integers and to bfloat16).
enum _CastF32RoundMode_t : int32_t {
  CAST_ROUND_HALF_NE = 0,  // half to even
  CAST_ROUND_DOWN = 1,     // toward -inf
  CAST_ROUND_UP = 2,       // toward +inf
  CAST_ROUND_SR = 3,       // stochastic, seeded by the node id
  CAST_ROUND_ZERO = 4,     // toward zero
  CAST_ROUND_DEFAULT = 5,  // float->int toward zero, float->bf16 half to even
  CAST_ROUND_HALF_AZ = 6,  // half away from zero
};

namespace ns_CastKernel {
// "cast_<s>_to_<d>"; without a record the mode is CAST_ROUND_DEFAULT.
struct Params {
  int32_t round_mode;
};
}  // namespace ns_CastKernel

// "const_fill": every element of the output = value converted to the output's type.
struct crvConstFillParams {
  uint32_t kind;  // 0: `value` holds a float32, 1: an int32
  union {
    float f;
    int32_t i;
  } value;
};

// ---- unary and activations ----------------------------------------------------------------------

namespace ns_IsInfKernel {
struct Params {
  int32_t detect_positive;
  int32_t detect_negative;
};
}  // namespace ns_IsInfKernel

namespace ns_RoundKernel {
// 1: half to even (also the behaviour without a record); 0: half away from zero.
struct Params {
  int32_t roundMode;
};
}  // namespace ns_RoundKernel

namespace ns_EluKernel {
struct Params {
  float alpha;
};
struct ParamsV2 {
  float alpha;
  uint8_t isInputFeaturesLegacy;  // always 0 here: the gradient reads the forward outputs
  uint8_t pad[3];
};
}  // namespace ns_EluKernel

namespace ns_SeluKernel {
struct Params {
  float scale;
  float alpha;
};
struct ParamsV2 {
  float scale;
  float alpha;
  uint8_t isInputFeaturesLegacy;
  uint8_t pad[3];
};
}  // namespace ns_SeluKernel

namespace ns_LeakyReluKernel {
struct Params {
  double alpha;
};
}  // namespace ns_LeakyReluKernel

namespace ns_GeluKernel {
struct Params {
  uint8_t approximation;  // 1: tanh form, 0: exact (erf)
};
}  // namespace ns_GeluKernel

namespace ns_erfinv {
struct Params {
  uint8_t useNewtonRefinement;
};
}  // namespace ns_erfinv

#ifdef __cplusplus
static_assert(sizeof(crvSliceParamsNDims) == 400, "slice record layout");
static_assert(sizeof(crvTransposeParams) == 24, "transpose record layout");
static_assert(sizeof(crvTransposeParamsNDims) == 104, "transpose record layout");
static_assert(sizeof(ns_TransposeKernel::Params) == 16, "transpose record layout");
static_assert(sizeof(crvAxisParams) == 4, "axis record layout");
static_assert(sizeof(ns_CastKernel::Params) == 4, "cast record layout");
static_assert(sizeof(ns_Reduction::Params) == 4, "reduction record layout");
static_assert(sizeof(ns_CumProdKernel::Params) == 12, "cumulative-product record layout");
static_assert(sizeof(crvConstFillParams) == 8, "const fill record layout");
static_assert(sizeof(ns_IsInfKernel::Params) == 8, "isinf record layout");
static_assert(sizeof(ns_RoundKernel::Params) == 4, "round record layout");
static_assert(sizeof(ns_EluKernel::Params) == 4, "elu record layout");
static_assert(sizeof(ns_EluKernel::ParamsV2) == 8, "elu gradient record layout");
static_assert(sizeof(ns_SeluKernel::Params) == 8, "selu record layout");
static_assert(sizeof(ns_SeluKernel::ParamsV2) == 12, "selu gradient record layout");
static_assert(sizeof(ns_LeakyReluKernel::Params) == 8, "leaky relu record layout");
static_assert(sizeof(ns_GeluKernel::Params) == 1, "gelu record layout");
static_assert(sizeof(ns_erfinv::Params) == 1, "erfinv record layout");
#endif

// ---- slices resolved at every launch ------------------------------------------------------------

// "slice" and "strided_slice_grad" with the slice as TensorFlow writes it (the dense form: one
// slot per dimension of the sliced tensor, runtime order, slots below `rank`): begin, end and a
// nonzero signed stride that count from the end when negative and are clamped to the size, as
// TensorFlow resolves them. They are resolved against the sliced shape of each launch (x for
// "slice", dx for "strided_slice_grad"), so a recipe built for a range of shapes slices every
// call as its own shape asks. A shrunk slot selects index `begin` alone.
enum {
  crvStridedSliceBeginMasked = 1,
  crvStridedSliceEndMasked = 2,
  crvStridedSliceShrink = 4,
};
struct crvStridedSliceParams {
  int64_t begin[25];
  int64_t end[25];
  int64_t strides[25];
  uint32_t flags[25];  // crvStridedSlice* bits
  uint32_t rank;
};

// "split" with the sizes of its parts along the axis told apart: `sizing` is
// crvSplitAsCompiled (every part keeps its compiled size, as under the 4-byte axis record),
// crvSplitEqualParts (the axis divides into equal parts at every launch) or the index of the one
// part that takes what the others leave.
enum { crvSplitAsCompiled = -1, crvSplitEqualParts = -2 };
struct crvSplitParams {
  uint32_t axis;
  int32_t sizing;
};

// "roll": y[(i_d + shifts[d]) mod size_d] = x[i] along every runtime dimension d, the sizes of
// each launch (a negative shift rolls towards the front; slots at and beyond the rank are 0).
struct crvRollParams {
  int64_t shifts[25];
};
#ifdef __cplusplus
static_assert(sizeof(crvStridedSliceParams) == 704, "strided slice record layout");
static_assert(sizeof(crvRollParams) == 200, "roll record layout");
static_assert(sizeof(crvSplitParams) == 8, "split record layout");
#endif

#endif  // PLATFORM_RUNTIME_KERNELS_INCLUDE_CORVANE_NODE_PARAMS_H_
