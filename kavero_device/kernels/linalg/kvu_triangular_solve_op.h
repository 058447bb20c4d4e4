// "MatrixTriangularSolve" as an expression-engine formula: the used triangle is brought into
// upper form ("upper_triangular_fwd_" between transposes) and solved by substitution unrolled
// row by row (slices, a division, the remainder update, concatenation); nothing loops on the
// device. bfloat16 is solved in float32.
#ifndef KAVERO_DEVICE_KERNELS_LINALG_KVU_TRIANGULAR_SOLVE_OP_H_
#define KAVERO_DEVICE_KERNELS_LINALG_KVU_TRIANGULAR_SOLVE_OP_H_

#include "kavero_device/kernels/kvu_arithm_engine.h"
#include "kavero_device/kernels/kvu_followed_dims.h"

namespace tensorflow_kvu {

class MatrixTriangularSolveOp : public ArithmEngine {
 public:
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const {
    return FollowOnly(dims, {}, "the solve's nodes are shaped for the build's sizes");
  }
  explicit MatrixTriangularSolveOp(tensorflow::OpKernelConstruction* c);
  void BuildFormula() override;

 private:
  // TensorFlow's checks of the two shapes; false when ctx failed.
  bool ValidateInputShapes(const tensorflow::TensorShape& a, const tensorflow::TensorShape& b);
  // X with a·X = b for the upper (`lower` false) or lower triangular a of order n.
  TensorHandle SolveTriangular(TensorHandle a, TensorHandle b, bool lower, int n);

  bool lower_ = true;
  bool adjoint_ = false;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_LINALG_KVU_TRIANGULAR_SOLVE_OP_H_
