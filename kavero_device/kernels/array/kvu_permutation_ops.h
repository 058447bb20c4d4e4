// "Transpose" as one "transpose" node, and the two host-side helpers of permutations: "Rank"
// (written on the host while the graph is built, no node) and "InvertPermutation" (a plain
// TensorFlow kernel over host memory).
#ifndef KAVERO_DEVICE_KERNELS_ARRAY_KVU_PERMUTATION_OPS_H_
#define KAVERO_DEVICE_KERNELS_ARRAY_KVU_PERMUTATION_OPS_H_

#include <vector>

#include "kavero_device/kernels/kvu_followed_dims.h"
#include "kavero_device/kernels/kvu_kavero_kernel.h"
#include "tensorflow/core/framework/op_kernel.h"

namespace tensorflow_kvu {

// Tperm is int (int32) or long (int64); "perm" is read on the host.
template <typename Tperm>
class TransposeOp : public KaveroKernel {
 public:
  // The record holds the permutation, not a size.
  KVU_FOLLOWS_EVERY_CHANGING_DIM()
  explicit TransposeOp(tensorflow::OpKernelConstruction* c) : KaveroKernel(c) {}
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;
};

class RankOp : public KaveroKernel {
 public:
  // The rank does not change within a range.
  KVU_FOLLOWS_EVERY_CHANGING_DIM()
  explicit RankOp(tensorflow::OpKernelConstruction* c) : KaveroKernel(c) {}
  bool IsExpensive() override { return false; }
  // A single call needs no device at all.
  void ComputeImpl(tensorflow::OpKernelContext* ctx) override;
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;

 private:
  void WriteRank(tensorflow::OpKernelContext* ctx);
};

// T is int (int32) or long (int64).
template <typename T>
class InvertPermutationOp : public tensorflow::OpKernel {
 public:
  explicit InvertPermutationOp(tensorflow::OpKernelConstruction* c) : tensorflow::OpKernel(c) {}
  void Compute(tensorflow::OpKernelContext* ctx) override;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_ARRAY_KVU_PERMUTATION_OPS_H_
