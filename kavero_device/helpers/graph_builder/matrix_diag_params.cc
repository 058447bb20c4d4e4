#include "kavero_device/helpers/graph_builder/matrix_diag_params.h"

#include <algorithm>

#include "tensorflow/core/framework/bfloat16.h"
#include "tensorflow/core/framework/tensor_shape.h"
#include "tensorflow/core/platform/errors.h"

namespace tensorflow_kvu {

using tensorflow::errors::InvalidArgument;

bool DiagAlignFromString(const std::string& text, DiagAlign_t* align) {
  static const struct {
    const char* text;
    DiagAlign_t value;
  } kAligns[] = {{"RIGHT_RIGHT", RIGHT_RIGHT},
                 {"RIGHT_LEFT", RIGHT_LEFT},
                 {"LEFT_RIGHT", LEFT_RIGHT},
                 {"LEFT_LEFT", LEFT_LEFT}};
  for (const auto& a : kAligns) {
    if (text == a.text) {
      *align = a.value;
      return true;
    }
  }
  return false;
}

tensorflow::Status ReadDiagIndex(const tensorflow::Tensor& k, int32_t* lower, int32_t* upper) {
  if (k.dims() > 1) {
    return InvalidArgument("diag_index must be a scalar or vector, received shape: ",
                           k.shape().DebugString());
  }
  if (k.dims() == 1 && (k.NumElements() < 1 || k.NumElements() > 2)) {
    return InvalidArgument("diag_index must have only one or two elements, received ",
                           k.NumElements(), " elements.");
  }
  if (k.dtype() != tensorflow::DT_INT32) {
    return InvalidArgument("diag_index must be int32, received ",
                           tensorflow::DataTypeString(k.dtype()));
  }
  auto values = k.flat<int32_t>();
  *lower = values(0);
  *upper = values.size() > 1 ? values(1) : *lower;
  return tensorflow::Status::OK();
}

tensorflow::StatusOr<ns_MatrixDiag::Params> CreateMatrixDiagParameters(
    const tensorflow::Tensor& k, int num_rows, int num_cols,
    const tensorflow::Tensor& padding_value, int64_t max_diag_len) {
  int32_t lower = 0, upper = 0;
  TF_RETURN_IF_ERROR(ReadDiagIndex(k, &lower, &upper));
  if (padding_value.NumElements() < 1) return InvalidArgument("Padding must be scalar.");
  float pad = 0.0f;
  if (padding_value.dtype() == tensorflow::DT_FLOAT) {
    pad = padding_value.flat<float>()(0);
  } else if (padding_value.dtype() == tensorflow::DT_BFLOAT16) {
    pad = static_cast<float>(padding_value.flat<tensorflow::bfloat16>()(0));
  } else {
    return InvalidArgument("padding_value must be float or bfloat16, received ",
                           tensorflow::DataTypeString(padding_value.dtype()));
  }
  const int64_t min_rows = max_diag_len - std::min<int64_t>(upper, 0);
  const int64_t min_cols = max_diag_len + std::max<int64_t>(lower, 0);
  int64_t rows = num_rows, cols = num_cols;
  if (rows == -1 && cols == -1) {
    rows = cols = std::max(min_rows, min_cols);
  } else if (rows == -1) {
    rows = min_rows;
  } else if (cols == -1) {
    cols = min_cols;
  }
  ns_MatrixDiag::Params p{};
  p.kMin = lower;
  p.kMax = upper;
  p.rows = static_cast<int32_t>(rows);
  p.cols = static_cast<int32_t>(cols);
  p.pad = pad;
  p.alignment = RIGHT_RIGHT;
  return p;
}

tensorflow::TensorShape ForwardOutputShape(const tensorflow::TensorShape& input,
                                           const ns_MatrixDiag::Params& params) {
  tensorflow::TensorShape out = input;
  out.RemoveLastDims(params.kMin == params.kMax ? 1 : 2);
  out.AddDim(params.rows);
  out.AddDim(params.cols);
  return out;
}

}  // namespace tensorflow_kvu

std::ostream& operator<<(std::ostream& os, const ns_MatrixDiag::Params& p) {
  return os << "MatrixDiagParameters kMin=" << p.kMin << ", kMax=" << p.kMax
            << ", rows=" << p.rows << ", cols=" << p.cols << ", pad=" << p.pad
            << ", alignment=" << static_cast<int>(p.alignment) << ".";
}
