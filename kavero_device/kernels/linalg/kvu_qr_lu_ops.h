// "Qr" and "Lu" as expression-engine formulas, unrolled on the host into one group of nodes per
// column step; nothing loops on the device and pivots stay device data.
//
// QR: one Householder reflection per column, applied as a full batched matrix product on the
// trailing rows; the reflector's first element is formed without cancellation and a column that
// is already reduced reflects nothing. The signs are TensorFlow's CPU kernel's: R's diagonal is
// -sign(x1) |x| where a reflection was made (x1 the column's diagonal element, 0 counted as
// positive), so Q and R equal the CPU's, not only up to signs.
//
// LU: partial pivoting per column ("argmax_fwd_" of the magnitudes), row and permutation swaps
// by gather, scatter-update and select, then the rank-1 update of the trailing block; every
// matrix of a batch is factorized on its own and the results are joined again.
#ifndef KAVERO_DEVICE_KERNELS_LINALG_KVU_QR_LU_OPS_H_
#define KAVERO_DEVICE_KERNELS_LINALG_KVU_QR_LU_OPS_H_

#include <utility>
#include <vector>

#include "kavero_device/kernels/kvu_arithm_engine.h"
#include "kavero_device/kernels/kvu_followed_dims.h"

namespace tensorflow_kvu {

class QrOp : public ArithmEngine {
 public:
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const {
    return FollowOnly(dims, {}, "the factorization's steps are unrolled for the build's sizes");
  }
  explicit QrOp(tensorflow::OpKernelConstruction* c);
  // An input without elements still has a Q with elements when M > 0 and Q is square: the
  // identities, copied from a constant; otherwise the formula.
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;
  void BuildFormula() override;

 private:
  // TensorFlow's shapes of Q and R for an input of `shape` (rank >= 2).
  void OutputShapes(const tensorflow::TensorShape& shape, tensorflow::TensorShape* q,
                    tensorflow::TensorShape* r) const;

  bool full_matrices_ = false;
};

class LuOp : public ArithmEngine {
 public:
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const {
    return FollowOnly(dims, {}, "the factorization's steps are unrolled for the build's sizes");
  }
  explicit LuOp(tensorflow::OpKernelConstruction* c);
  void BuildFormula() override;

 private:
  // (packed factors [n, n], permutation [n] of the index type) of one matrix [n, n].
  std::pair<TensorHandle, TensorHandle> FactorizeMatrix(const TensorHandle& matrix, int n);

  tensorflow::DataType index_type_ = tensorflow::DT_INT32;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_LINALG_KVU_QR_LU_OPS_H_
