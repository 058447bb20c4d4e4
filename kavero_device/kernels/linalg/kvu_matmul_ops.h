// Matrix products on the device: "MatMul" and "SparseMatMul" as one "gemm" node, "BatchMatMul"
// V1-V3 as one "batch_gemm" node, "KaveroMaskedBatchMatMulV2" as one "masked_batch_gemm" node.
// Transposes and adjoints travel in the node's record (crvGEMMParams), never as nodes of their
// own. An empty result adds no node; an empty contraction fills the result with zeros.
#ifndef KAVERO_DEVICE_KERNELS_LINALG_KVU_MATMUL_OPS_H_
#define KAVERO_DEVICE_KERNELS_LINALG_KVU_MATMUL_OPS_H_

#include <cstdint>
#include <vector>

#include "kavero_device/kernels/kvu_followed_dims.h"
#include "kavero_device/kernels/kvu_kavero_kernel.h"
#include "tensorflow/core/framework/op_kernel.h"
#include "tensorflow/core/framework/tensor_shape.h"

namespace tensorflow_kvu {

class MatMulBase : public KaveroKernel {
 public:
  // The record holds the transposes; the runtime sizes the product at every launch.
  KVU_FOLLOWS_EVERY_CHANGING_DIM()
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;

  // Fails ctx unless `mask` fits `operand` (rank 3 or more): same rank, the same batch
  // dimensions but the one before the matrix, which must be 1, and the same free matrix
  // dimension (rank - 1 - free_offset). `name` is the operand's letter in the messages.
  static void CheckMaskShape(tensorflow::OpKernelContext* ctx,
                             const tensorflow::TensorShape& operand,
                             const tensorflow::TensorShape& mask, int free_offset, char name);

 protected:
  // Reads the two transpose attributes by name; one that is missing or not a bool stays false.
  MatMulBase(tensorflow::OpKernelConstruction* c, bool batched, int8_t mask_x, int8_t mask_y,
             const char* adj_a_attr, const char* adj_b_attr);

 private:
  // The output shape, or ctx failed.
  bool OutputShape(tensorflow::OpKernelContext* ctx, tensorflow::TensorShape* out) const;

  int8_t in_a_ = 0;
  int8_t in_b_ = 1;
  int8_t in_mask_x_ = -1;
  int8_t in_mask_y_ = -1;
  bool batched_ = false;
  bool adjoint_a_ = false;
  bool adjoint_b_ = false;
};

class MatMulOp : public MatMulBase {
 public:
  explicit MatMulOp(tensorflow::OpKernelConstruction* c)
      : MatMulBase(c, false, -1, -1, "transpose_a", "transpose_b") {}
};

class BatchMatMulOp : public MatMulBase {
 public:
  explicit BatchMatMulOp(tensorflow::OpKernelConstruction* c)
      : MatMulBase(c, true, -1, -1, "adj_x", "adj_y") {}
};

// The masked product's own base: the product with two more inputs.
class MaskedMatMulBase : public MatMulBase {
 protected:
  explicit MaskedMatMulBase(tensorflow::OpKernelConstruction* c)
      : MatMulBase(c, true, 2, 3, "adj_x", "adj_y") {}
};

class MaskedBatchMatMulOp : public MaskedMatMulBase {
 public:
  explicit MaskedBatchMatMulOp(tensorflow::OpKernelConstruction* c) : MaskedMatMulBase(c) {}
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_LINALG_KVU_MATMUL_OPS_H_
