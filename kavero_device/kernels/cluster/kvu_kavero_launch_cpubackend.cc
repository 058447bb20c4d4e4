// KaveroLaunchCpuBackend: the kernel of a "KaveroLaunchCpuBackend" node, a launch node whose
// cluster body runs wholly on the host. Construction instantiates the function as a cluster
// graph; the first call builds a CPU runner for it (see cpu_runner_factory.h), and every call
// hands the node's inputs to that runner and its results back to the node. Nothing is compiled
// for the device; the runner locks the variables it shadows.
//
// No pass creates such nodes; the kernel serves graphs that already hold them.
//
// Thread-safety: calls may overlap; the runner is made once, under the kernel's mutex, and runs
// without it.
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "kavero_device/cpu_runtime_fallback/cgraph.h"
#include "kavero_device/cpu_runtime_fallback/cpu_runner_factory.h"
#include "kavero_device/helpers/trace_scope.h"
#include "kavero_device/kernels/cluster/kvu_kavero_launch_op.h"
#include "kavero_device/kernels/kvu_registration.h"
#include "kavero_device/kernels/multigen/op_registrar.h"
#include "kavero_device/runtime/cluster_graph_factory.h"
#include "kavero_device/runtime/op_context_helpers.h"
#include "tensorflow/core/framework/attr_value.pb.h"
#include "tensorflow/core/framework/common_shape_fns.h"
#include "tensorflow/core/framework/op.h"
#include "tensorflow/core/framework/op_kernel.h"
#include "tensorflow/core/platform/logging.h"

namespace tensorflow_kvu {
namespace {

using tensorflow::Status;

class KaveroLaunchCpuBackend : public tensorflow::OpKernel {
 public:
  explicit KaveroLaunchCpuBackend(tensorflow::OpKernelConstruction* construction)
      : OpKernel(construction) {
    VLOG(4) << "KaveroLaunchCpuBackend ctor";
    VLOG(10) << "NodeDef:\n" << def().DebugString();
    tensorflow::NameAttrList function;
    OP_REQUIRES_OK(construction, construction->GetAttr("function", &function));
    function_name_ = function.name();
    OP_REQUIRES_OK(construction,
                   InstantiateClusterNodeGraph(construction, function_name_, cluster_graph_));
  }

  void Compute(tensorflow::OpKernelContext* ctx) override {
    TraceScope scope("KaveroLaunchCpuBackend::Compute");
    VLOG(4) << "Executing KaveroLaunchCpuBackend::Compute for function: " << function_name_;
    fallback::RuntimeContext runtime{ctx, nullptr, nullptr, nullptr};
    fallback::CpuRunner* runner = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (cpu_runner_ == nullptr) {
        VLOG(4) << "Initializing cpu runner";
        Status created =
            fallback::CreateCpuRunner(*cluster_graph_, &runtime, name(), {0, 0}, cpu_runner_);
        if (!created.ok()) {
          KVU_FAIL_OP_REQUIRES_OK(ctx, created);
          return;
        }
      }
      runner = cpu_runner_.get();
    }
    fallback::Runner::Frame frame;
    Status status = frame.CopyInputsFromContext(ctx);
    if (status.ok()) status = runner->Run(&runtime, &frame);
    if (status.ok()) status = frame.CopyOutputsToContext(ctx);
    if (!status.ok()) KVU_FAIL_OP_REQUIRES_OK(ctx, status);
  }

 private:
  std::string function_name_;
  std::unique_ptr<runtime::ClusterGraph> cluster_graph_;
  std::mutex mutex_;  // guards the making of cpu_runner_
  std::unique_ptr<fallback::CpuRunner> cpu_runner_;
};

void RegisterLaunchCpuBackend(KaveroOpRegistrar& r) {
  registration::Untyped<KaveroLaunchCpuBackend>(r);
  r.register_in_marker = false;
}

KaveroOpRegistrar launch_cpu_backend_registrar("KaveroLaunchCpuBackend", NoBf16Conversion{},
                                               &RegisterLaunchCpuBackend);

}  // namespace
}  // namespace tensorflow_kvu

REGISTER_OP("KaveroLaunchCpuBackend")
    .Input("args: argsN")
    .Attr("argsN: list(type) >= 0")
    .Output("results: resN")
    .Attr("resN: list(type) >= 0")
    .Attr("function: func")
    .Attr("kavero_dynamic_inputs: list(int)")
    .Attr("kavero_dynamic_outputs: list(int)")
    .SetIsStateful()
    .SetShapeFn(tensorflow::shape_inference::UnknownShape);
