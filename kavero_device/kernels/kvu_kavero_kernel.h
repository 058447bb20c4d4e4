// KaveroKernel: the base class of every device kernel.
//
// A kernel writer implements AddNodeToCorvaneGraph: the kernel's input tensors are already at
// positions 0..n-1 of the build context (CrvContext()); the kernel adds its nodes to the graph,
// creating further tensors in the context, and appends one runtime tensor per TensorFlow
// output, in output order, to `outputs`. Failures fail the op context; callers test it.
//
//   class NegKernel : public KaveroKernel {
//     void AddNodeToCorvaneGraph(OpKernelContext* ctx, corvane_helpers::graph& g,
//                                KvuTensorRefs& outputs, const std::vector<int>& out_idx) {
//       tensor& x = CrvContext().TensorAt(0);
//       ... AllocateOutput(ctx, out_idx, 0, shape, &y) ... add the node ... outputs.push_back(t);
//     }
//   };
//
// Compute road: Compute() sends the call to the host when CheckSupported refuses it or an
// input rank is beyond the device; otherwise ComputeImpl() runs the kernel as a one-node
// cluster on the device.
//
// The order of the virtual operations is part of the plug-in's exported interface (kernel
// libraries built separately call through the virtual table): never reorder them, and add new
// ones only in subclasses.
//
// Host road: the call runs on the host through a HostNodeExecutor, made on the first call that
// needs it by the factory that the fallback runtime installs when the plug-in loads. Without a
// factory (a build of the kernels alone) such calls fail with UNIMPLEMENTED.
//
// Thread-safety: ComputeImpl holds the kernel's mutex for its whole run; the host road does not
// take it. Concurrent first host calls make the host executor once.
#ifndef KAVERO_DEVICE_KERNELS_KVU_KAVERO_KERNEL_H_
#define KAVERO_DEVICE_KERNELS_KVU_KAVERO_KERNEL_H_

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/container/inlined_vector.h"
#include "absl/types/optional.h"
#include "corvane_helpers/device.h"
#include "corvane_helpers/graph.h"
#include "corvane_helpers/graph_builder/graph_build_context.h"
#include "corvane_helpers/tensor.h"
#include "kavero_device/helpers/graph_builder/checking_supported_rank.h"
#include "kavero_device/runtime/op_context_helpers.h"
#include "tensorflow/core/framework/op_kernel.h"
#include "tensorflow/core/framework/resource_var.h"
#include "tensorflow/core/framework/tensor.h"
#include "tensorflow/core/framework/tensor_shape.h"
#include "tensorflow/core/platform/refcount.h"
#include "tensorflow/core/platform/status.h"

namespace kavero_cache {
class ClusterDefSignature;
}  // namespace kavero_cache

namespace tensorflow_kvu {
namespace runtime {
class ClusterBuilderKK;
class ClusterVarsInfo;
}  // namespace runtime

class SingleKernelRoad;

// Runs the node of one device kernel on the host, one call at a time per invocation; failures
// are reported through the context. The fallback runtime provides the implementation.
class HostNodeExecutor {
 public:
  // Builds the executor for the kernel of `ctx`; `executor` keeps what it held on failure.
  using Factory = tensorflow::Status (*)(tensorflow::OpKernelContext* ctx,
                                         std::unique_ptr<HostNodeExecutor>& executor);

  virtual ~HostNodeExecutor() = default;
  virtual void Compute(tensorflow::OpKernelContext* ctx) = 0;

  // Installed once, while the plug-in loads; null until then.
  static void SetFactory(Factory factory);
  static Factory GetFactory();
};

// The runtime tensors a kernel hands back, one per TensorFlow output.
using KvuTensorRefs = absl::InlinedVector<std::reference_wrapper<corvane_helpers::tensor>, 4>;

class KaveroKernel : public tensorflow::OpKernel {
 public:
  explicit KaveroKernel(tensorflow::OpKernelConstruction* construction);
  ~KaveroKernel() override;

  void Compute(tensorflow::OpKernelContext* ctx) override;

  // The device road: the kernel as a one-node cluster, compiled (or found in the recipe
  // cache) and launched.
  virtual void ComputeImpl(tensorflow::OpKernelContext* ctx);
  // Creates the runtime tensor of TensorFlow input `index`, stores it in the build context
  // and sets `out` to it. Inputs must be prepared in order (0, 1, ...).
  virtual void AllocateCorvaneInput(tensorflow::OpKernelContext* ctx, uint64_t index,
                                    corvane_helpers::tensor*& out, bool persistent);
  // Makes the existing runtime tensor `t` input `index` of this kernel (stored by reference).
  virtual void SetCorvaneInput(tensorflow::OpKernelContext* ctx, uint64_t index,
                               corvane_helpers::tensor& t);
  // Adds the kernel's nodes to `graph` (see the file comment). `output_indices` names the
  // outputs that the graph must produce as real device outputs.
  virtual void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx,
                                     corvane_helpers::graph& graph, KvuTensorRefs& outputs,
                                     const std::vector<int>& output_indices) = 0;
  // Non-OK sends this call to the host; the message is the logged reason.
  virtual tensorflow::Status CheckSupported(tensorflow::OpKernelContext* ctx);
  // The op type followed by "_<count><type>" per run of equal input types of the call.
  virtual std::string GraphName(tensorflow::OpKernelContext* ctx) const;
  // The same from the node's declared input types.
  virtual std::string GraphName(tensorflow::OpKernelConstruction* construction) const;

  // The build context of the graph being built now. Fatal when none was made yet.
  corvane_helpers::graph_builder::graph_build_context& CrvContext();
  // Replaces the build context by a new one bound to `graph` (the runtime does this before
  // each compilation pass of the kernel's node). `arena`, when given, holds the context's
  // stores: the context must be gone before it is reset.
  corvane_helpers::graph_builder::graph_build_context& ResetCrvContext(
      corvane_helpers::graph& graph,
      corvane_helpers::graph_builder::graph_build_context::InplaceGroupMap& groups,
      corvane_helpers::graph_builder::CompilationPass pass,
      std::vector<corvane_helpers::tensor::shape_t>* min_shapes,
      corvane_helpers::graph_builder::graph_build_context::TensorsNameMap& names,
      corvane_helpers::graph_builder::host_tensors_provider* provider,
      corvane_helpers::graph_builder::build_arena* arena = nullptr);
  bool HasCrvContext() const { return crv_context_.has_value(); }
  // Drops the build context (a compilation pass ends: the graph and maps it refers to go).
  void DestroyCrvContext() { crv_context_.reset(); }

  const absl::flat_hash_set<int>& host_memory_inputs() const { return host_memory_inputs_; }

  // Allocates TensorFlow output `index` of `shape`. An output not in `output_indices` never
  // leaves the device graph: it gets one element of storage but carries `shape`.
  static tensorflow::Status AllocateOutput(tensorflow::OpKernelContext* ctx,
                                           const std::vector<int>& output_indices, int index,
                                           const tensorflow::TensorShape& shape,
                                           tensorflow::Tensor** out);
  // Input `index`; fails the op with INVALID_ARGUMENT unless it is a scalar.
  static const tensorflow::Tensor& GetScalarInput(tensorflow::OpKernelContext* ctx, int index,
                                                  const char* name);
  static void AssertSameSize(tensorflow::OpKernelContext* ctx, const tensorflow::TensorShape& a,
                             const tensorflow::TensorShape& b, const char* name_a,
                             const char* name_b);
  static void AssertSameType(tensorflow::OpKernelContext* ctx, tensorflow::DataType a,
                             tensorflow::DataType b, const char* name_a, const char* name_b);
  // The tensor of the resource variable behind input `index`, its reference kept in `holder`;
  // null (op failed) when there is none.
  static tensorflow::Tensor* GetInputVariable(
      tensorflow::OpKernelContext* ctx, int index, const char* name,
      absl::optional<tensorflow::core::ScopedUnref>& holder);

  // The empty-output case: forwards one of `input_indices` to output `output_index` when
  // TensorFlow can, else allocates it; stores a placeholder runtime tensor and sets `position`
  // to its place in the build context.
  tensorflow::Status GetSingleEmptyOutputFromInputs(tensorflow::OpKernelContext* ctx,
                                                    size_t& position,
                                                    const tensorflow::TensorShape& shape,
                                                    const std::vector<int>& input_indices,
                                                    int output_index);
  tensorflow::Status SetEmptyOutputFromInputsInternal(tensorflow::OpKernelContext* ctx,
                                                      KvuTensorRefs& outputs,
                                                      const tensorflow::TensorShape& shape,
                                                      const std::vector<int>& input_indices,
                                                      int output_index);
  tensorflow::Status SetEmptyOutputFromInputs(tensorflow::OpKernelContext* ctx,
                                              KvuTensorRefs& outputs,
                                              const tensorflow::TensorShape& shape,
                                              const std::vector<int>& input_indices);
  tensorflow::Status SetEmptyOutputsFromInputs(tensorflow::OpKernelContext* ctx,
                                               KvuTensorRefs& outputs,
                                               const tensorflow::TensorShape& shape,
                                               const std::vector<int>& input_indices, int count);
  // The output is the input with another shape: forwarded when possible, else an "identity"
  // node copies it.
  void ForwardInputToOutputWithShape(tensorflow::OpKernelContext* ctx,
                                     corvane_helpers::graph& graph, KvuTensorRefs& outputs,
                                     const tensorflow::TensorShape& shape,
                                     const std::vector<int>& output_indices, int input_index,
                                     int output_index);

 protected:
  // The one-node compilation (or recipe-cache lookup) and launch of this call on `device`:
  // lock the variables, build the call's signature, find or compile the recipe, launch it. A
  // call that repeats the last one of a kernel without resource inputs, with its recipe still
  // cached, takes the short road instead (single_kernel_road.h). Failures are set on ctx. Not
  // virtual: the virtual table is an exported interface.
  void BuildAndLaunchSingleKernelCluster(tensorflow::OpKernelContext* ctx,
                                         corvane_helpers::device& device);
  // Runs this call on the host through the kernel's host executor, made on first need (and
  // made again on a later call when making it failed). Returns the failure to make it; the
  // host run reports its own failures through ctx.
  tensorflow::Status RunOnHostExecutor(tensorflow::OpKernelContext* ctx,
                                       const tensorflow::Status& reason);

  // Set by the first-call set-up (under the once flag): the identity of this kernel as a
  // one-node cluster.
  const std::string& definition_graph_name() const { return definition_graph_name_; }
  const std::string& serialized_node_def() const { return serialized_node_def_; }
  int definition_input_count() const { return definition_input_count_; }

 private:
  void FirstCallSetUp(tensorflow::OpKernelContext* ctx);

  absl::optional<corvane_helpers::graph_builder::graph_build_context> crv_context_;
  std::string definition_graph_name_;
  std::string serialized_node_def_;
  int definition_input_count_ = 0;
  // Made by the first-call set-up and never remade: the kernel as a one-node cluster.
  std::unique_ptr<kavero_cache::ClusterDefSignature> definition_signature_;
  std::unique_ptr<runtime::ClusterBuilderKK> builder_;
  std::unique_ptr<runtime::ClusterVarsInfo> vars_info_;
  // Made by the first-call set-up for kernels whose calls can repeat on the short road (no
  // resource inputs); null otherwise.
  std::unique_ptr<SingleKernelRoad> road_;
  absl::flat_hash_set<int> host_memory_inputs_;
  // The rank rules of the op type, looked up at construction.
  const CheckingSupportedRank::OpRules* rank_rules_ = nullptr;
  std::once_flag once_;
  std::mutex mutex_;
  // Guards only the making of host_executor_, which is never replaced once made.
  std::mutex host_mutex_;
  std::unique_ptr<HostNodeExecutor> host_executor_;
};

}  // namespace tensorflow_kvu

namespace tensorflow {

// The lock of one resource variable: held exclusively or shared, released with the holder.
struct VariableMutexLock {
  std::vector<Var*> vars;
  std::vector<mutex_lock> exclusive;
  std::vector<tf_shared_lock> shared;
};
VariableMutexLock LockVariableMutex(OpKernelContext* ctx, bool exclusive, Var* var);

}  // namespace tensorflow

#endif  // KAVERO_DEVICE_KERNELS_KVU_KAVERO_KERNEL_H_
