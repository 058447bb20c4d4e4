// "Bincount" and "DenseBincount": one "bincount_" node per input row counting int32 values into
// `size` bins (or summing their weights), the node's form chosen by the compilation pass and
// by whether weights take part (ns_BinCountKernel::Params). A rank-2 "DenseBincount" input of
// several rows is split into rows whose counts are concatenated again; "binary_output" turns
// the counts into 0/1 through a "greater_fwd_" node and a cast back to the counts' type. The
// size is read on the host at every graph build. No state beyond "binary_output".
#ifndef KAVERO_DEVICE_KERNELS_SPARSE_KVU_BINCOUNT_OP_H_
#define KAVERO_DEVICE_KERNELS_SPARSE_KVU_BINCOUNT_OP_H_

#include <vector>

#include "kavero_device/kernels/kvu_construction_failure.h"
#include "kavero_device/kernels/kvu_followed_dims.h"
#include "kavero_device/kernels/kvu_kavero_kernel.h"

namespace tensorflow_kvu {

void AddBincountNodes(KaveroKernel& kernel, tensorflow::OpKernelContext* ctx,
                      corvane_helpers::graph& graph, KvuTensorRefs& outputs,
                      const std::vector<int>& output_indices, bool dense, bool binary_output);

template <typename T>
class BincountOp : public KaveroKernel {
 public:
  // The dynamic count node takes the bins from a shape tensor and the values from the call;
  // empty values build a fill instead.
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const {
    return FollowEveryDimUnlessEmptyAtMinimum(dims);
  }
  explicit BincountOp(tensorflow::OpKernelConstruction* c) : KaveroKernel(c) {}
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override {
    AddBincountNodes(*this, ctx, graph, outputs, output_indices, false, false);
  }
};

template <typename T>
class DenseBincountOp : public KaveroKernel {
 public:
  // A batch builds one split piece and one count node per row: only the row length follows.
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const {
    const tensorflow::Status rows =
        FollowOnly(dims, {{0, {-1}}, {2, {-1}}}, "a batch builds one count node per row");
    return rows.ok() ? FollowEveryDimUnlessEmptyAtMinimum(dims) : rows;
  }
  explicit DenseBincountOp(tensorflow::OpKernelConstruction* c) : KaveroKernel(c) {
    const tensorflow::Status s = c->GetAttr("binary_output", &binary_output_);
    if (!s.ok()) KVU_FAIL_CONSTRUCTION(c, s);
  }
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override {
    AddBincountNodes(*this, ctx, graph, outputs, output_indices, true, binary_output_);
  }

 private:
  bool binary_output_ = false;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_SPARSE_KVU_BINCOUNT_OP_H_
