// Parameter records of the diagonal, band and einsum kernels, with the layout rules of node_params.h
// (little-endian, natural alignment, fields never reordered). Kept apart from node_params.h,
// which nearly every kernel and builder includes.
#ifndef PLATFORM_RUNTIME_KERNELS_INCLUDE_CORVANE_LINALG_PARAMS_H_
#define PLATFORM_RUNTIME_KERNELS_INCLUDE_CORVANE_LINALG_PARAMS_H_

#include <stdint.h>

// Where diagonals shorter than the longest one sit in a band: the first word names the
// superdiagonals' side, the second the subdiagonals'.
enum DiagAlign_t : int32_t {
  RIGHT_RIGHT = 0,
  RIGHT_LEFT = 1,
  LEFT_RIGHT = 2,
  LEFT_LEFT = 3,
};

namespace ns_MatrixDiag {
// "matrix_diag_part_fwd_"+sfx and "matrix_diagonal_fwd_"+sfx: the band of diagonals kMin..kMax
// (0 the main one, positive above it) of rows x cols matrices; band places outside a matrix
// hold `pad`. Without a record, or with an all-zero one, the node works on the main diagonal
// and takes the sizes from its tensors.
struct Params {
  int32_t kMin;
  int32_t kMax;
  int32_t rows;
  int32_t cols;
  float pad;
  DiagAlign_t alignment;
};
}  // namespace ns_MatrixDiag

namespace ns_MatrixBandPartKernel {
// "matrix_band_part_fwd_"+sfx: keeps numLower subdiagonals and numUpper superdiagonals
// (negative: the whole triangle) and zeroes the rest.
struct Params {
  int32_t numLower;
  int32_t numUpper;
};
}  // namespace ns_MatrixBandPartKernel

// "Einsum": the equation ("ij,jk->ik", "...ij,...jk->...ik"), NUL-terminated; "invalid" when
// it does not fit, which fails the compile.
struct crvEinsumParams {
  char equation[51];
};

#ifdef __cplusplus
static_assert(sizeof(crvEinsumParams) == 51, "einsum record layout");
static_assert(sizeof(ns_MatrixDiag::Params) == 24, "matrix-diagonal record layout");
static_assert(sizeof(ns_MatrixBandPartKernel::Params) == 8, "band-part record layout");
#endif

#endif  // PLATFORM_RUNTIME_KERNELS_INCLUDE_CORVANE_LINALG_PARAMS_H_
