// The diagonal and band kernels of batched matrices (the innermost two dimensions), each one
// "matrix_diag_part_fwd_" / "matrix_diagonal_fwd_" / "matrix_band_part_fwd_" node with its
// record (corvane/linalg_params.h), except "MatrixSetDiag" (a band built by
// "matrix_diagonal_fwd_", merged into the input by "where_fwd_" under a host-built keep-mask)
// and "DiagPart" (the main diagonal of the input folded into one square matrix).
// Every diagonal index is checked as TensorFlow does before any node is added, so the nodes
// never see a band outside the matrices.
#ifndef KAVERO_DEVICE_KERNELS_LINALG_KVU_MATRIX_DIAG_OPS_H_
#define KAVERO_DEVICE_KERNELS_LINALG_KVU_MATRIX_DIAG_OPS_H_

#include <vector>

#include "corvane/linalg_params.h"
#include "kavero_device/kernels/kvu_followed_dims.h"
#include "kavero_device/kernels/kvu_kavero_kernel.h"
#include "tensorflow/core/framework/op_kernel.h"

namespace tensorflow_kvu {

// The axes of a rank-`rank` operand before its `matrix_dims` trailing matrix dimensions: the
// batch the diagonal kernels follow, while their records hold the matrix's own sizes.
inline std::vector<int> MatrixBatchAxes(int rank, int matrix_dims) {
  std::vector<int> axes;
  for (int a = 0; a + matrix_dims < rank; ++a) axes.push_back(a);
  return axes;
}

// "MatrixDiagPart", "MatrixDiagPartV2", "MatrixDiagPartV3" (told apart by the input count).
class MatrixDiagPartOp : public KaveroKernel {
 public:
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const {
    return FollowOnly(dims, {{0, MatrixBatchAxes(dims.rank(0), 2)}},
                      "the record holds the matrix's rows and columns");
  }
  explicit MatrixDiagPartOp(tensorflow::OpKernelConstruction* c);
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;

 private:
  DiagAlign_t align_ = LEFT_LEFT;
};

// "MatrixDiag", "MatrixDiagV2", "MatrixDiagV3".
class MatrixDiagOp : public KaveroKernel {
 public:
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const {
    return FollowOnly(dims, {{0, MatrixBatchAxes(dims.rank(0), 1)}},
                      "the record holds the matrix's rows and columns");
  }
  explicit MatrixDiagOp(tensorflow::OpKernelConstruction* c);
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;

 private:
  DiagAlign_t align_ = LEFT_LEFT;
};

// "MatrixSetDiag" (no "k": the main diagonal) and its V2/V3 forms.
class MatrixSetDiagBase : public KaveroKernel {
 public:
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const {
    // A diagonal of several bands has a band dimension before its length.
    const int diag_dims = dims.rank(1) == dims.rank(0) ? 2 : 1;
    return FollowOnly(dims, {{0, MatrixBatchAxes(dims.rank(0), 2)},
                             {1, MatrixBatchAxes(dims.rank(1), diag_dims)}},
                      "the record holds the matrix's rows and columns");
  }
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;

 protected:
  MatrixSetDiagBase(tensorflow::OpKernelConstruction* c, int version);

 private:
  int version_;
  DiagAlign_t align_ = LEFT_LEFT;
};

class MatrixSetDiagOp : public MatrixSetDiagBase {
 public:
  explicit MatrixSetDiagOp(tensorflow::OpKernelConstruction* c) : MatrixSetDiagBase(c, 1) {}
};
class MatrixSetDiagV2Op : public MatrixSetDiagBase {
 public:
  explicit MatrixSetDiagV2Op(tensorflow::OpKernelConstruction* c) : MatrixSetDiagBase(c, 2) {}
};
class MatrixSetDiagV3Op : public MatrixSetDiagBase {
 public:
  explicit MatrixSetDiagV3Op(tensorflow::OpKernelConstruction* c) : MatrixSetDiagBase(c, 3) {}
};

// Tindex is int (int32) or long (int64) of "num_lower"/"num_upper", read on the host.
template <typename Tindex>
class MatrixBandPartOp : public KaveroKernel {
 public:
  // The record holds the band widths; the runtime walks the current matrices.
  KVU_FOLLOWS_EVERY_CHANGING_DIM()
  explicit MatrixBandPartOp(tensorflow::OpKernelConstruction* c) : KaveroKernel(c) {}
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;
};

// "DiagPart" of rank 2 ([n, n] -> [n]) and rank 4 ([a, b, a, b] -> [a, b]).
template <typename T>
class DiagPartOp : public KaveroKernel {
 public:
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const {
    return FollowOnly(dims, {}, "the diagonal's length is compiled");
  }
  explicit DiagPartOp(tensorflow::OpKernelConstruction* c) : KaveroKernel(c) {}
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_LINALG_KVU_MATRIX_DIAG_OPS_H_
