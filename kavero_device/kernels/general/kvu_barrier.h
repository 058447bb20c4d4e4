// "KaveroBarrier": orders device work across streams without blocking the host. The barrier
// records a named event on each record stream (behind the work enqueued there so far) and
// makes each other wait stream wait for it. Inserted by the barrier placement pass in place of
// a control edge; never taken into a cluster.
#ifndef KAVERO_DEVICE_KERNELS_GENERAL_KVU_BARRIER_H_
#define KAVERO_DEVICE_KERNELS_GENERAL_KVU_BARRIER_H_

#include <vector>

#include "kavero_device/kernels/kvu_followed_dims.h"
#include "kavero_device/kernels/kvu_kavero_kernel.h"

namespace tensorflow_kvu {

class Barrier : public KaveroKernel {
 public:
  // No node.
  KVU_FOLLOWS_EVERY_CHANGING_DIM()
  explicit Barrier(tensorflow::OpKernelConstruction* construction);
  bool IsExpensive() override { return false; }
  void ComputeImpl(tensorflow::OpKernelContext* ctx) override;
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext*, corvane_helpers::graph&, KvuTensorRefs&,
                             const std::vector<int>&) override {}

 private:
  std::vector<int32_t> record_streams_;
  std::vector<int32_t> wait_streams_;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_GENERAL_KVU_BARRIER_H_
