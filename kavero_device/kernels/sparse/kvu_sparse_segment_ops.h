// The sparse segment reductions and their gradients.
//
// Forward ("SparseSegmentSum/Mean/SqrtN", with and without num_segments): one
// "sparse_segment_sum_fwd_" node over (data, indices, a constant of the host-memory segment
// ids, SHAPE(out)); mean and sqrt_n divide the sums by a constant of per-segment divisors (one
// "div_fwd_" node, the divisors broadcast along each row).
// Gradients: "sparse_segment_sum_bwd_" scatters gradient rows to the rows their indices name;
// the mean and sqrt_n gradients divide the gradient by the same divisors first.
//
// Host-memory ids, counts and indices are checked on the host with TensorFlow's messages before
// any tensor is made; indices in device memory are range-checked by the node (entries out of
// range add nothing). Ids and counts are built into the graph: new values compile anew.
// No state; immutable objects.
#ifndef KAVERO_DEVICE_KERNELS_SPARSE_KVU_SPARSE_SEGMENT_OPS_H_
#define KAVERO_DEVICE_KERNELS_SPARSE_KVU_SPARSE_SEGMENT_OPS_H_

#include <vector>

#include "kavero_device/kernels/kvu_followed_dims.h"
#include "kavero_device/kernels/kvu_kavero_kernel.h"
#include "kavero_device/kernels/multigen/op_registrar.h"
#include "tensorflow/core/framework/op_kernel.h"

namespace tensorflow_kvu {

enum class SegmentReduction { kSum, kMean, kSqrtN };

// What the graph of each kernel reads.
struct SparseSegmentGraph {
  SegmentReduction reduction = SegmentReduction::kSum;
  bool with_num_segments = false;  // forward: input 3 is num_segments
};

void AddSparseSegmentForward(KaveroKernel& kernel, tensorflow::OpKernelContext* ctx,
                             corvane_helpers::graph& graph, KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices, SparseSegmentGraph what);

// "SparseSegmentSumGrad" (indices in device memory), "SparseSegmentMeanGrad" and
// "SparseSegmentSqrtNGrad" (indices in host memory).
void AddSparseSegmentGradient(KaveroKernel& kernel, tensorflow::OpKernelContext* ctx,
                              corvane_helpers::graph& graph, KvuTensorRefs& outputs,
                              const std::vector<int>& output_indices, SegmentReduction reduction);

// "KaveroSparseSegmentSumBwd": indices and segment ids in device memory.
void AddSparseSegmentSumBwd(KaveroKernel& kernel, tensorflow::OpKernelContext* ctx,
                            corvane_helpers::graph& graph, KvuTensorRefs& outputs,
                            const std::vector<int>& output_indices);

// Adds the 18 "SparseToDense" variants; queued after the sparse segment ops.
void RegisterSparseToDense(KaveroOpRegistrar& r);

// The family's shared construction: the element type "T".
class SparseSegmentKernelBase : public KaveroKernel {
 public:
  // Ids and counts are host values built into the graph; the data's and indices' sizes come
  // from the call and the output's shape tensor. An empty result builds a fill or nothing.
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const {
    return FollowEveryDimUnlessEmptyAtMinimum(dims);
  }
  explicit SparseSegmentKernelBase(tensorflow::OpKernelConstruction* c) : KaveroKernel(c) {
    OP_REQUIRES_OK(c, c->GetAttr("T", &dtype_));
  }

 protected:
  tensorflow::DataType dtype_ = tensorflow::DT_INVALID;
};

#define KVU_SPARSE_SEGMENT_BODY(Class, ...)                                                      \
 public:                                                                                        \
  explicit Class(tensorflow::OpKernelConstruction* c) : SparseSegmentKernelBase(c) {}           \
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,  \
                             KvuTensorRefs& outputs,                                            \
                             const std::vector<int>& output_indices) override {                 \
    __VA_ARGS__;                                                                                \
  }

template <typename T, typename Tidx, bool with_num_segments>
class SparseSegmentSumOp : public SparseSegmentKernelBase {
  KVU_SPARSE_SEGMENT_BODY(SparseSegmentSumOp,
                          AddSparseSegmentForward(*this, ctx, graph, outputs, output_indices,
                                                  {SegmentReduction::kSum, with_num_segments}))
};

template <typename T>
class SparseSegmentMeanOp : public SparseSegmentKernelBase {
  KVU_SPARSE_SEGMENT_BODY(SparseSegmentMeanOp,
                          AddSparseSegmentForward(*this, ctx, graph, outputs, output_indices,
                                                  {SegmentReduction::kMean, false}))
};

template <typename T>
class SparseSegmentMeanWithNumSegmentsOp : public SparseSegmentKernelBase {
  KVU_SPARSE_SEGMENT_BODY(SparseSegmentMeanWithNumSegmentsOp,
                          AddSparseSegmentForward(*this, ctx, graph, outputs, output_indices,
                                                  {SegmentReduction::kMean, true}))
};

template <typename T, typename Tidx, typename Tsegmentids>
class SparseSegmentSqrtNOp : public SparseSegmentKernelBase {
  KVU_SPARSE_SEGMENT_BODY(SparseSegmentSqrtNOp,
                          AddSparseSegmentForward(*this, ctx, graph, outputs, output_indices,
                                                  {SegmentReduction::kSqrtN, false}))
};

template <typename T>
class SparseSegmentSqrtNWithNumSegmentsOp : public SparseSegmentKernelBase {
  KVU_SPARSE_SEGMENT_BODY(SparseSegmentSqrtNWithNumSegmentsOp,
                          AddSparseSegmentForward(*this, ctx, graph, outputs, output_indices,
                                                  {SegmentReduction::kSqrtN, true}))
};

template <typename T, typename Tidx, typename Tsegmentids>
class SparseSegmentSumGradOp : public SparseSegmentKernelBase {
  KVU_SPARSE_SEGMENT_BODY(SparseSegmentSumGradOp,
                          AddSparseSegmentGradient(*this, ctx, graph, outputs, output_indices,
                                                   SegmentReduction::kSum))
};

enum SSGVariant { kSSGMean = 0, kSSGSqrtN = 1 };

template <typename T, typename Tidx, typename Tsegmentids, SSGVariant variant>
class SparseSegmentGradOp : public SparseSegmentKernelBase {
  KVU_SPARSE_SEGMENT_BODY(SparseSegmentGradOp,
                          AddSparseSegmentGradient(*this, ctx, graph, outputs, output_indices,
                                                   variant == kSSGMean ? SegmentReduction::kMean
                                                                       : SegmentReduction::kSqrtN))
};

template <typename T, typename Tnumsegments>
class KaveroSparseSegmentSumBwdOp : public SparseSegmentKernelBase {
  KVU_SPARSE_SEGMENT_BODY(KaveroSparseSegmentSumBwdOp,
                          AddSparseSegmentSumBwd(*this, ctx, graph, outputs, output_indices))
};

#undef KVU_SPARSE_SEGMENT_BODY

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_SPARSE_KVU_SPARSE_SEGMENT_OPS_H_
