// SingleNodeCPUExecutor: runs the node of one device kernel on the host, for calls the device
// cannot take (the kernel's support check or the rank check refused them).
//
// The node is wrapped in a small host graph (one "_DeviceArg" per flat input, the node, one
// "_DeviceRetval" per flat output) that a CpuRunner prepares once and then runs for every such
// call, so a single kernel takes the same host road as a cluster: shadow variables, bfloat16
// computed in float, results handed back on the accelerator (host-memory outputs on the host).
//
// The kernel base makes one on first need through HostNodeExecutor's factory, which this file
// installs when the plug-in loads.
//
// Thread-safety: Compute may run on several threads at once; see CpuRunner.
#ifndef KAVERO_DEVICE_CPU_RUNTIME_FALLBACK_SINGLE_NODE_CPU_EXECUTOR_H_
#define KAVERO_DEVICE_CPU_RUNTIME_FALLBACK_SINGLE_NODE_CPU_EXECUTOR_H_

#include <memory>

#include "kavero_device/cpu_runtime_fallback/cpu_runner.h"
#include "kavero_device/kernels/kvu_kavero_kernel.h"
#include "tensorflow/core/framework/op_kernel.h"

namespace tensorflow_kvu {

class SingleNodeCPUExecutor : public HostNodeExecutor {
 public:
  // From the kernel of `ctx` (its node definition and memory types, and the input and output
  // counts of this call); no tensor is read. `executor` keeps what it held on failure.
  static tensorflow::Status Create(tensorflow::OpKernelContext* ctx,
                                   std::unique_ptr<SingleNodeCPUExecutor>& executor);

  // One call on the host; failures go to ctx.
  void Compute(tensorflow::OpKernelContext* ctx) override;

 private:
  explicit SingleNodeCPUExecutor(std::unique_ptr<fallback::CpuRunner>&& runner)
      : runner_(std::move(runner)) {}

  std::unique_ptr<fallback::CpuRunner> runner_;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_CPU_RUNTIME_FALLBACK_SINGLE_NODE_CPU_EXECUTOR_H_
