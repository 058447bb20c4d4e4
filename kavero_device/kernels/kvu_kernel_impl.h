// The public custom-kernel API: how a kernel library built apart from the plug-in adds its own
// op to the KVU device as exactly one accelerator node.
//
//   class MyDefiner : public kavero::v1::NodeDefiner {
//     void Define(kavero::v1::KvuKernelContext* ctx) override {
//       kavero::v1::TensorInfo in;
//       if (!ctx->InputInfo(0, in).ok()) return;
//       kavero::v1::NodeDesc desc{"my_kernel_f32", &params, sizeof(params), "my_node"};
//       ctx->DefineNode(desc, {0}, std::vector<kavero::v1::TensorInfo>{in});
//     }
//   };
//   class MyKernel : public kavero::v1::KvuBaseKernel {
//     using KvuBaseKernel::KvuBaseKernel;
//     kavero::v1::NodeDefiner& GetNodeDefiner() override { return definer_; }
//     MyDefiner definer_;
//   };
//   OpKernel* CreateMyKernel(OpKernelConstruction* c) { return new MyKernel(c); }
//
// In a recipe built for a range of shapes the node's tensors are patched with each call's
// sizes. A kernel whose node gives the call's result at every size of a changing dimension
// says so in its constructor, e.g. an elementwise node over its two inputs:
//
//     DeclareFollowedDims({{0, {kavero::v1::kEveryAxis}}, {1, {kavero::v1::kEveryAxis}}});
//
// A kernel that declares nothing follows nothing: a cluster holding it whose shapes change is
// compiled for each shape.
//   static tensorflow::kernel_factory::OpKernelRegistrar registrar(
//       tensorflow::register_kernel::v1::ForKvuWithName("MyOp").TypeConstraint<float>("T")
//           .Build(),
//       "MyKernel", CreateMyKernel);
//
// The classes, their virtual slot orders and the `v1` namespace are an exported interface that
// separately built libraries link against: never reorder or rename them.
#ifndef KAVERO_DEVICE_KERNELS_KVU_KERNEL_IMPL_H_
#define KAVERO_DEVICE_KERNELS_KVU_KERNEL_IMPL_H_

#include <memory>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/types/optional.h"
#include "kavero_device/kernels/kvu_followed_dims.h"
#include "kavero_device/kernels/kvu_kavero_kernel.h"
#include "tensorflow/core/framework/kernel_def_builder.h"
#include "tensorflow/core/framework/node_def.pb.h"
#include "tensorflow/core/framework/op_kernel.h"
#include "tensorflow/core/framework/tensor_shape.h"
#include "tensorflow/core/framework/types.pb.h"
#include "tensorflow/core/platform/macros.h"
#include "tensorflow/core/platform/status.h"

namespace kavero {
namespace v1 {

struct TF_EXPORT TensorInfo {
  tensorflow::DataType dtype;
  tensorflow::TensorShape shape;
};

struct TF_EXPORT NodeDesc {
  std::string guid;                   // the accelerator kernel the node runs
  const void* user_params = nullptr;  // parameter bytes, not owned, read once
  uint32_t params_size = 0;
  std::string name;
};

// What a definition object sees of the op while it defines the node.
class TF_EXPORT KvuKernelContext {
 public:
  virtual ~KvuKernelContext() = default;
  virtual tensorflow::Status InputInfo(int index, TensorInfo& info) const = 0;
  virtual tensorflow::Status OutputInfo(int index, TensorInfo& info) const = 0;
  virtual int NumInputs() const = 0;
  virtual int NumOutputs() const = 0;
  // Input `index` when the kernel declares it in host memory (readable now), else null.
  virtual const tensorflow::Tensor* HostMemoryInput(int index) const = 0;
  virtual const tensorflow::NodeDef& NodeDef() const = 0;
  virtual tensorflow::Status DefineOutputInfo(int index, const TensorInfo& info) = 0;
  // The node reads op inputs `inputs` and writes op outputs `outputs`, in those orders.
  virtual tensorflow::Status DefineNode(const NodeDesc& desc, const std::vector<int>& inputs,
                                        const std::vector<int>& outputs) = 0;
  // Defines outputs 0..n-1 from `outputs` and a node writing all of them.
  virtual tensorflow::Status DefineNode(const NodeDesc& desc, const std::vector<int>& inputs,
                                        const std::vector<TensorInfo>& outputs) = 0;
  virtual void SetStatus(const tensorflow::Status& status) = 0;
  virtual const tensorflow::Status& Status() const = 0;
  virtual void CtxFailure(const tensorflow::Status& status) = 0;
  virtual void CtxFailureWithWarning(const tensorflow::Status& status) = 0;
  virtual void CtxFailure(const char* file, int line, const tensorflow::Status& status) = 0;
  virtual void CtxFailureWithWarning(const char* file, int line,
                                     const tensorflow::Status& status) = 0;
  virtual tensorflow::OpKernelContext* OpKernelContext() const = 0;
};

class TF_EXPORT KvuKernelContextImpl : public KvuKernelContext {
 public:
  struct NodeInfo {
    std::string guid;
    std::vector<uint8_t> params;
    std::string name;
    std::vector<int> inputs;
    std::vector<int> outputs;
  };

  KvuKernelContextImpl(tensorflow::OpKernelContext* context, tensorflow::NodeDef node_def);

  tensorflow::Status InputInfo(int index, TensorInfo& info) const override;
  tensorflow::Status OutputInfo(int index, TensorInfo& info) const override;
  int NumInputs() const override;
  int NumOutputs() const override;
  const tensorflow::Tensor* HostMemoryInput(int index) const override;
  const tensorflow::NodeDef& NodeDef() const override;
  tensorflow::Status DefineOutputInfo(int index, const TensorInfo& info) override;
  tensorflow::Status DefineNode(const NodeDesc& desc, const std::vector<int>& inputs,
                                const std::vector<int>& outputs) override;
  tensorflow::Status DefineNode(const NodeDesc& desc, const std::vector<int>& inputs,
                                const std::vector<TensorInfo>& outputs) override;
  void SetStatus(const tensorflow::Status& status) override;
  const tensorflow::Status& Status() const override;
  void CtxFailure(const tensorflow::Status& status) override;
  void CtxFailureWithWarning(const tensorflow::Status& status) override;
  void CtxFailure(const char* file, int line, const tensorflow::Status& status) override;
  void CtxFailureWithWarning(const char* file, int line, const tensorflow::Status& status) override;
  tensorflow::OpKernelContext* OpKernelContext() const override;

  // The defined node; FAILED_PRECONDITION when DefineNode was never called.
  tensorflow::Status GetNodeInfo(NodeInfo& info) const;

 private:
  absl::optional<NodeInfo> node_;
  absl::flat_hash_map<int, TensorInfo> output_infos_;
  tensorflow::OpKernelContext* context_;  // not owned
  tensorflow::NodeDef node_def_;
};

// An axis list that stands for every axis of an input.
constexpr int kEveryAxis = 1 << 30;

// The changing dimensions of one input that a custom kernel's node follows (negative axes
// count from the end).
struct TF_EXPORT FollowedInputDims {
  int input;
  std::vector<int> axes;
};

// The definition object of a custom kernel.
class TF_EXPORT NodeDefiner {
 public:
  virtual void Define(KvuKernelContext* ctx) = 0;
  virtual ~NodeDefiner() = default;
};

class KvuBaseKernel;

// The device-kernel side of a custom kernel: the compute road of every device kernel, with a
// node built from what the kernel's definition object declares.
class TF_EXPORT KvuKernelImpl : public tensorflow_kvu::KaveroKernel {
 public:
  KvuKernelImpl(tensorflow::OpKernelConstruction* construction, KvuBaseKernel* base_kernel);
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             tensorflow_kvu::KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;

  // What the base kernel declared (DeclareFollowedDims): its listed device dimensions, never a
  // host input's values, and nothing when it declared nothing.
  tensorflow::Status FollowsChangingDims(const tensorflow_kvu::ChangingDims& dims) const;
  void SetFollowedDims(std::vector<FollowedInputDims> followed) { followed_ = std::move(followed); }

 private:
  tensorflow::NodeDef node_def_;
  KvuBaseKernel* base_kernel_;  // not owned; owns this
  std::vector<FollowedInputDims> followed_;
};

// The base of every custom kernel.
class TF_EXPORT KvuBaseKernel : public tensorflow::OpKernel {
 public:
  explicit KvuBaseKernel(tensorflow::OpKernelConstruction* construction);
  ~KvuBaseKernel() override;
  void Compute(tensorflow::OpKernelContext* ctx) override;
  // The kernel's definition object, owned by the kernel and alive as long as it.
  virtual NodeDefiner& GetNodeDefiner() = 0;
  virtual tensorflow_kvu::KaveroKernel* GetKaveroKernel();

  // Declares the changing input dimensions the kernel's node follows in a recipe built for a
  // range of shapes (see the top of this file); replaces an earlier declaration. Without one
  // the kernel follows nothing.
  void DeclareFollowedDims(std::vector<FollowedInputDims> followed);

 private:
  std::unique_ptr<KvuKernelImpl> impl_;
};

}  // namespace v1
}  // namespace kavero

namespace tensorflow {
namespace register_kernel {
namespace v1 {

// A kernel definition builder for `op_name` on the KVU device; also makes the op type
// eligible for device clusters. Registers nothing by itself.
class TF_EXPORT ForKvuWithName : public KernelDefBuilder {
 public:
  explicit ForKvuWithName(const char* op_name);
};

}  // namespace v1
}  // namespace register_kernel
}  // namespace tensorflow

#endif  // KAVERO_DEVICE_KERNELS_KVU_KERNEL_IMPL_H_
