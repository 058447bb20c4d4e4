// Test support for the runtime's variable and cluster-graph tests.
//
// The C++ tests link TensorFlow's framework library alone, which registers no standard ops.
// RegisterRuntimeTestOps registers, once and only when nobody did before, the few standard ops
// these tests build graphs and kernels of (with their TensorFlow signatures), a handful of
// test ops, and a host-side VarHandleOp kernel for KVU under the label kVarHandleTestLabel (so
// that it never competes with a real KVU registration).
#ifndef KAVERO_DEVICE_RUNTIME_RUNTIME_TESTING_H_
#define KAVERO_DEVICE_RUNTIME_RUNTIME_TESTING_H_

#include <functional>
#include <string>

#include "tensorflow/core/framework/kernel_def_builder.h"
#include "tensorflow/core/framework/op.h"
#include "tensorflow/core/framework/op_def_builder.h"
#include "tensorflow/core/framework/op_kernel.h"
#include "tensorflow/core/framework/resource_mgr.h"
#include "tensorflow/core/framework/resource_var.h"

namespace tensorflow_kvu {
namespace testing {

constexpr char kVarHandleTestLabel[] = "kvu_runtime_test";

// A VarHandleOp kernel that puts its handle in host memory, as TensorFlow's own does.
class HostVarHandleOp : public tensorflow::OpKernel {
 public:
  explicit HostVarHandleOp(tensorflow::OpKernelConstruction* c) : OpKernel(c) {
    OP_REQUIRES_OK(c, c->GetAttr("container", &container_));
    OP_REQUIRES_OK(c, c->GetAttr("shared_name", &name_));
  }
  void Compute(tensorflow::OpKernelContext* ctx) override {
    tensorflow::AllocatorAttributes host;
    host.set_on_host(true);
    tensorflow::Tensor* out = nullptr;
    OP_REQUIRES_OK(ctx, ctx->allocate_output(0, tensorflow::TensorShape({}), &out, host));
    out->scalar<tensorflow::ResourceHandle>()() =
        tensorflow::MakeResourceHandle<tensorflow::Var>(ctx, container_, name_);
  }

 private:
  std::string container_;
  std::string name_;
};

inline void RegisterOpOnce(const std::string& name,
                           const std::function<tensorflow::OpDefBuilder()>& make) {
  const tensorflow::OpRegistrationData* existing = nullptr;
  if (tensorflow::OpRegistry::Global()->LookUp(name, &existing).ok()) return;
  tensorflow::OpRegistry::Global()->Register(
      [make](tensorflow::OpRegistrationData* data) { return make().Finalize(data); });
}

inline void RegisterRuntimeTestOps() {
  static const bool registered = [] {
    using tensorflow::OpDefBuilder;
    // Every graph's source and sink nodes.
    RegisterOpOnce("NoOp", [] { return OpDefBuilder("NoOp"); });
    RegisterOpOnce("_Arg", [] {
      return OpDefBuilder("_Arg")
          .Output("output: T")
          .Attr("T: type")
          .Attr("index: int >= 0")
          .SetIsStateful();
    });
    RegisterOpOnce("_Retval", [] {
      return OpDefBuilder("_Retval")
          .Input("input: T")
          .Attr("T: type")
          .Attr("index: int >= 0")
          .SetIsStateful();
    });
    RegisterOpOnce("VarHandleOp", [] {
      return OpDefBuilder("VarHandleOp")
          .Attr("container: string = ''")
          .Attr("shared_name: string = ''")
          .Attr("dtype: type")
          .Attr("shape: shape")
          .Attr("allowed_devices: list(string) = []")
          .Output("resource: resource")
          .SetIsStateful();
    });
    RegisterOpOnce("ReadVariableOp", [] {
      return OpDefBuilder("ReadVariableOp")
          .Input("resource: resource")
          .Output("value: dtype")
          .Attr("dtype: type")
          .SetIsStateful();
    });
    for (const char* assign : {"AssignVariableOp", "AssignAddVariableOp"}) {
      RegisterOpOnce(assign, [assign] {
        return OpDefBuilder(assign)
            .Input("resource: resource")
            .Input("value: dtype")
            .Attr("dtype: type")
            .SetIsStateful();
      });
    }
    // Two resources at once: one op that only reads them, one that writes them.
    RegisterOpOnce("KvuRuntimeTestReadPair", [] {
      return OpDefBuilder("KvuRuntimeTestReadPair")
          .Input("a: resource")
          .Input("b: resource")
          .SetIsStateful();
    });
    RegisterOpOnce("AssignKvuRuntimeTestPair", [] {
      return OpDefBuilder("AssignKvuRuntimeTestPair")
          .Input("a: resource")
          .Input("b: resource")
          .SetIsStateful();
    });
    // A resource and a device value, read only.
    RegisterOpOnce("KvuRuntimeTestUse", [] {
      return OpDefBuilder("KvuRuntimeTestUse")
          .Input("v: resource")
          .Input("x: float")
          .SetIsStateful();
    });
    // Any number of inputs: the launch op of a test cluster.
    RegisterOpOnce("KvuRuntimeTestLaunch", [] {
      return OpDefBuilder("KvuRuntimeTestLaunch")
          .Input("args: Targs")
          .Attr("Targs: list(type) >= 0")
          .SetIsStateful();
    });
    RegisterOpOnce("KvuRuntimeTestUnary", [] {
      return OpDefBuilder("KvuRuntimeTestUnary")
          .Input("x: T")
          .Output("y: T")
          .Attr("T: type")
          .Attr("scale: int = 1");
    });
    RegisterOpOnce("KvuRuntimeTestBinary", [] {
      return OpDefBuilder("KvuRuntimeTestBinary")
          .Input("x: T")
          .Input("y: T")
          .Output("z: T")
          .Attr("T: type");
    });
    static tensorflow::kernel_factory::OpKernelRegistrar var_handle_kernel(
        tensorflow::KernelDefBuilder("VarHandleOp")
            .Device("KVU")
            .HostMemory("resource")
            .Label(kVarHandleTestLabel)
            .Build(),
        "HostVarHandleOp", [](tensorflow::OpKernelConstruction* c) -> tensorflow::OpKernel* {
          return new HostVarHandleOp(c);
        });
    return true;
  }();
  (void)registered;
}

}  // namespace testing
}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_RUNTIME_RUNTIME_TESTING_H_
