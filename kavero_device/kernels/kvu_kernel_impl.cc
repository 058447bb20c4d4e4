/*
 * Turns what a custom kernel declares into one node of the accelerator graph.
 * KvuBaseKernel::Compute passes the call to its KvuKernelImpl, whose AddNodeToCorvaneGraph lets
 * the kernel's NodeDefiner fill a KvuKernelContextImpl with output shapes and a node. Nothing
 * touches the graph while the definer runs: the record is checked afterwards, then the outputs are
 * allocated and the node is added. Errors end up in the op context's status, and the build stops
 * at the first one. ForKvuWithName is the registration side of the same interface.
 */
#include "kavero_device/kernels/kvu_kernel_impl.h"

#include <cstring>
#include <utility>

#include "absl/types/any.h"
#include "kavero_device/abstract_kavero_device.h"
#include "kavero_device/graph_passes/rava/marker.h"
#include "kavero_device/kernels/kvu_device_kernel_util.h"
#include "kavero_device/kernels/kvu_kernel_family.h"
#include "tensorflow/core/platform/errors.h"

namespace kavero {
namespace v1 {

using tensorflow::Status;

// Keeps the op context by pointer, so this object must not outlive the op call; the node
// definition is its own copy.
KvuKernelContextImpl::KvuKernelContextImpl(tensorflow::OpKernelContext* context,
                                           tensorflow::NodeDef node_def)
    : context_(context), node_def_(std::move(node_def)) {}

// On a bad index `info` is left as it was, so a caller has to look at the status before using it.
Status KvuKernelContextImpl::InputInfo(int index, TensorInfo& info) const {
  if (index < 0 || index >= NumInputs()) {
    return tensorflow::errors::OutOfRange(node_def_.name(), ": Input index ", index,
                                          " out of range");
  }
  info.dtype = context_->input_dtype(index);
  info.shape = context_->input(index).shape();
  return Status::OK();
}

// Answers from what DefineOutputInfo recorded, not from the op's output count. An output that
// exists but has not been defined yet is therefore OUT_OF_RANGE too.
Status KvuKernelContextImpl::OutputInfo(int index, TensorInfo& info) const {
  auto it = output_infos_.find(index);
  if (it == output_infos_.end()) {
    return tensorflow::errors::OutOfRange(node_def_.name(), ": Output index ", index,
                                          " out of range");
  }
  info = it->second;
  return Status::OK();
}

int KvuKernelContextImpl::NumInputs() const { return context_->num_inputs(); }
int KvuKernelContextImpl::NumOutputs() const { return context_->num_outputs(); }

const tensorflow::Tensor* KvuKernelContextImpl::HostMemoryInput(int index) const {
  // An index outside the inputs has no tensor: null rather than a read past the inputs.
  if (index < 0 || index >= NumInputs()) return nullptr;
  if (context_->input_memory_type(index) != tensorflow::HOST_MEMORY) return nullptr;
  // The pointer refers to the op context's own tensor and ends with that context; the caller does
  // not own it.
  return &context_->input(index);
}

const tensorflow::NodeDef& KvuKernelContextImpl::NodeDef() const { return node_def_; }

// The first definition of an index stands; a second one is refused and changes nothing.
Status KvuKernelContextImpl::DefineOutputInfo(int index, const TensorInfo& info) {
  if (output_infos_.contains(index)) {
    return tensorflow::errors::AlreadyExists(node_def_.name(), ": Output info for index ", index,
                                             " defined twice");
  }
  output_infos_.emplace(index, info);
  return Status::OK();
}

// Records the node without checking its indices against the op; AddNodeToCorvaneGraph does that
// later. One context holds one node, and a second call leaves the first in place.
Status KvuKernelContextImpl::DefineNode(const NodeDesc& desc, const std::vector<int>& inputs,
                                        const std::vector<int>& outputs) {
  if (node_.has_value()) {
    return tensorflow::errors::AlreadyExists(node_def_.name(), ": DefineNode called twice");
  }
  NodeInfo node;
  node.guid = desc.guid;
  // The bytes are copied here, so the definer's record, often a local variable, only has to live
  // until this call returns. With size 0 or a null pointer the node gets no parameters.
  if (desc.params_size > 0 && desc.user_params != nullptr) {
    const uint8_t* bytes = static_cast<const uint8_t*>(desc.user_params);
    node.params.assign(bytes, bytes + desc.params_size);
  }
  node.name = desc.name;
  node.inputs = inputs;
  node.outputs = outputs;
  node_ = std::move(node);
  return Status::OK();
}

// Two infos define outputs 0 and 1 and a node writing {0, 1}. If one of these indices already has
// an info, the call stops there with ALREADY_EXISTS and no node is recorded, while infos added
// before it stay.
Status KvuKernelContextImpl::DefineNode(const NodeDesc& desc, const std::vector<int>& inputs,
                                        const std::vector<TensorInfo>& outputs) {
  std::vector<int> indices;
  for (size_t i = 0; i < outputs.size(); ++i) {
    tensorflow::Status s = DefineOutputInfo(static_cast<int>(i), outputs[i]);
    if (!s.ok()) return s;
    indices.push_back(static_cast<int>(i));
  }
  return DefineNode(desc, inputs, indices);
}

void KvuKernelContextImpl::SetStatus(const tensorflow::Status& status) {
  context_->SetStatus(status);
}
const tensorflow::Status& KvuKernelContextImpl::Status() const { return context_->status(); }
void KvuKernelContextImpl::CtxFailure(const tensorflow::Status& status) {
  context_->CtxFailure(status);
}
void KvuKernelContextImpl::CtxFailureWithWarning(const tensorflow::Status& status) {
  context_->CtxFailureWithWarning(status);
}
// Passing the file and line on makes the report point at the place in the custom kernel rather
// than at this wrapper.
void KvuKernelContextImpl::CtxFailure(const char* file, int line,
                                      const tensorflow::Status& status) {
  context_->CtxFailure(file, line, status);
}
void KvuKernelContextImpl::CtxFailureWithWarning(const char* file, int line,
                                                 const tensorflow::Status& status) {
  context_->CtxFailureWithWarning(file, line, status);
}
tensorflow::OpKernelContext* KvuKernelContextImpl::OpKernelContext() const { return context_; }

// Hands out a copy, so the caller may move parts out of it without changing the record.
Status KvuKernelContextImpl::GetNodeInfo(NodeInfo& info) const {
  if (!node_.has_value()) {
    return tensorflow::errors::FailedPrecondition(node_def_.name(),
                                                  ": DefineNode has not been called");
  }
  info = *node_;
  return Status::OK();
}

// The implementation gets `this` while the derived kernel is still being constructed. It may only
// store the pointer at this point: GetNodeDefiner is pure virtual until the derived class takes
// over.
KvuBaseKernel::KvuBaseKernel(tensorflow::OpKernelConstruction* construction)
    : OpKernel(construction), impl_(new KvuKernelImpl(construction, this)) {}

KvuBaseKernel::~KvuBaseKernel() = default;

void KvuBaseKernel::Compute(tensorflow::OpKernelContext* ctx) {
  // The qualified name calls KaveroKernel's Compute directly, without virtual dispatch.
  impl_->tensorflow_kvu::KaveroKernel::Compute(ctx);
}

tensorflow_kvu::KaveroKernel* KvuBaseKernel::GetKaveroKernel() { return impl_.get(); }

// FollowsChangingDims passes declared axes on unchanged, so the public constant and the internal
// one have to be equal.
static_assert(kEveryAxis == tensorflow_kvu::kEveryAxis, "one value stands for every axis");

void KvuBaseKernel::DeclareFollowedDims(std::vector<FollowedInputDims> followed) {
  impl_->SetFollowedDims(std::move(followed));
}

KvuKernelImpl::KvuKernelImpl(tensorflow::OpKernelConstruction* construction,
                             KvuBaseKernel* base_kernel)
    : KaveroKernel(construction), node_def_(construction->def()), base_kernel_(base_kernel) {
  tensorflow_kvu::RecordFollowedDims<KvuKernelImpl>();
}

// Host input values are tested before the declaration is consulted, so declaring kEveryAxis for an
// input does not make its host values followable.
tensorflow::Status KvuKernelImpl::FollowsChangingDims(
    const tensorflow_kvu::ChangingDims& dims) const {
  // The node definition reads a host input's values once, when the node is built.
  for (int i = 0; i < dims.num_inputs(); ++i) {
    for (int k = 0; k < dims.size_count(i); ++k) {
      if (dims.SizeChanges(i, k)) {
        return tensorflow_kvu::RefuseChangingSize(dims, i, k,
                                                  "a custom node reads its host inputs once");
      }
    }
  }
  std::vector<tensorflow_kvu::FollowedAxes> followed;
  // Converts the public struct into the internal one, which keeps internal types out of the
  // exported interface.
  for (const FollowedInputDims& f : followed_) followed.push_back({f.input, f.axes});
  return tensorflow_kvu::FollowOnly(dims, followed,
                                    followed_.empty()
                                        ? "the custom kernel declares no dimension it follows"
                                        : "the custom kernel does not declare this dimension");
}

void KvuKernelImpl::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx,
                                          corvane_helpers::graph& graph,
                                          tensorflow_kvu::KvuTensorRefs& outputs,
                                          const std::vector<int>& output_indices) {
  // The context lives for this call only, so Define runs afresh for each node that is built and
  // sees the current input shapes.
  KvuKernelContextImpl context(ctx, node_def_);
  base_kernel_->GetNodeDefiner().Define(&context);
  if (!ctx->status().ok()) {
    Status s = ctx->status();
    KVU_FAIL_OP_REQUIRES_OK(ctx, s);
    return;
  }
  auto& crv = CrvContext();
  KvuKernelContextImpl::NodeInfo node;
  // Catches a definer that returned early without failing the op, for example after an InputInfo
  // error it only tested with ok(): no node was recorded, and that becomes the failure.
  Status s = context.GetNodeInfo(node);
  if (!s.ok()) {
    KVU_FAIL_OP_REQUIRES_OK(ctx, s);
    return;
  }
  std::vector<internalTensor*> input_handles;
  TensorInfo info;
  for (int k : node.inputs) {
    // Called for its range check alone, which must come before TensorAt; the info is not used. An
    // input listed twice, as in {0, 0}, gives two equal handles.
    s = context.InputInfo(k, info);
    if (!s.ok()) {
      KVU_FAIL_OP_REQUIRES_OK(ctx, s);
      return;
    }
    input_handles.push_back(crv.TensorAt(static_cast<size_t>(k)).get_handle());
  }
  // An outside kernel may name any number: only the op's outputs have tensors to write.
  for (int r : node.outputs) {
    // These numbers index created_outputs below. For an op with two outputs, 0 and 1 pass while -1
    // and 2 are refused.
    if (r < 0 || r >= ctx->num_outputs()) {
      KVU_FAIL_OP_REQUIRES_OK(ctx, tensorflow::errors::OutOfRange(
                                       node_def_.name(), ": Output index ", r, " out of range"));
      return;
    }
  }
  std::vector<tensorflow::TensorShape> shapes;
  // Each output of the op needs an info, even one the node does not write: with two outputs and a
  // node writing {1}, a missing info for output 0 fails the op.
  for (int i = 0; i < ctx->num_outputs(); ++i) {
    s = context.OutputInfo(i, info);
    if (!s.ok()) {
      KVU_FAIL_OP_REQUIRES_OK(ctx, s);
      return;
    }
    shapes.push_back(info.shape);
  }
  std::vector<corvane_helpers::tensor*> created_outputs;
  if (!tensorflow_kvu::BeginOutputs(*this, ctx, output_indices, shapes, &created_outputs)) return;
  // `outputs` follows the op's output order, while output_handles follows the node's. A node that
  // writes {1, 0} gets the handles of tensors 1, 0, and `outputs` still lists 0, 1.
  for (corvane_helpers::tensor* t : created_outputs) outputs.push_back(*t);
  std::vector<internalTensor*> output_handles;
  for (int r : node.outputs) output_handles.push_back(created_outputs[r]->get_handle());
  const void* params = nullptr;
  // Taken before the vector is moved into the store, after which its size can no longer be relied
  // on.
  const uint32_t params_size = static_cast<uint32_t>(node.params.size());
  // The record moves into the build context's store because `node` ends with this function, while
  // the graph's node still refers to the bytes.
  if (params_size > 0) params = crv.StoreParams(std::move(node.params))->data();
  tensorflow_kvu::FailOnGraphError(
      ctx, graph.add_node(std::move(input_handles), std::move(output_handles), params, params_size,
                          node.guid, nullptr));
}

}  // namespace v1
}  // namespace kavero

namespace tensorflow {
namespace register_kernel {
namespace v1 {

// The op type is marked as soon as the builder is constructed, so a static registrar does it while
// its library loads. The device is set here too, leaving the caller to add only constraints such
// as TypeConstraint.
ForKvuWithName::ForKvuWithName(const char* op_name) : KernelDefBuilder(op_name) {
  Device(DEVICE_KVU);
  tensorflow_kvu::RegisterOpTypeInKvLOMarker(op_name);
}

}  // namespace v1
}  // namespace register_kernel
}  // namespace tensorflow
