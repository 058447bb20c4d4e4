// From the inputs and attributes of TensorFlow's matrix-diagonal ops to the record of the
// "matrix_diagonal_fwd_" / "matrix_diag_part_fwd_" nodes and the ops' output shapes.
//
//   DiagAlign_t align = LEFT_LEFT;               // the V1/V2 ops have no "align" attribute
//   if (!DiagAlignFromString(text, &align)) ...  // "Invalid align format"
//   TF_RETURN_IF_ERROR(ReadDiagIndex(k, &lower, &upper));
//   auto params = CreateMatrixDiagParameters(k, rows, cols, padding, max_diag_len);
//
// Thread-safety: pure functions.
#ifndef KAVERO_DEVICE_HELPERS_GRAPH_BUILDER_MATRIX_DIAG_PARAMS_H_
#define KAVERO_DEVICE_HELPERS_GRAPH_BUILDER_MATRIX_DIAG_PARAMS_H_

#include <cstdint>
#include <ostream>
#include <string>

#include "corvane/linalg_params.h"
#include "tensorflow/core/framework/tensor.h"
#include "tensorflow/core/framework/tensor_shape.h"
#include "tensorflow/core/platform/status.h"
#include "tensorflow/core/platform/statusor.h"

namespace tensorflow_kvu {

// The value of one of the four "align" texts ("RIGHT_RIGHT" ... "LEFT_LEFT", exact case);
// false and `align` untouched for any other text.
bool DiagAlignFromString(const std::string& text, DiagAlign_t* align);

// The diagonal indices of a "k" input with TensorFlow's checks: an int32 scalar, or a vector of
// one or two elements (one element: lower = upper).
tensorflow::Status ReadDiagIndex(const tensorflow::Tensor& k, int32_t* lower, int32_t* upper);

// The record of a band k of diagonals `max_diag_len` long: a size of -1 becomes the smallest
// that holds the band (both -1: a square), given sizes stay; `padding_value` (one float or
// bfloat16 element) as float. Alignment 0; callers set their own. A bad k or padding tensor
// gives INVALID_ARGUMENT.
tensorflow::StatusOr<ns_MatrixDiag::Params> CreateMatrixDiagParameters(
    const tensorflow::Tensor& k, int num_rows, int num_cols,
    const tensorflow::Tensor& padding_value, int64_t max_diag_len);

// The matrices a band `input` fills: its shape without the diagonal dimension (kMin = kMax) or
// the two band dimensions, then rows and cols.
tensorflow::TensorShape ForwardOutputShape(const tensorflow::TensorShape& input,
                                           const ns_MatrixDiag::Params& params);

}  // namespace tensorflow_kvu

// One line for logs: "MatrixDiagParameters kMin=..., alignment=N.".
std::ostream& operator<<(std::ostream& os, const ns_MatrixDiag::Params& params);

#endif  // KAVERO_DEVICE_HELPERS_GRAPH_BUILDER_MATRIX_DIAG_PARAMS_H_
