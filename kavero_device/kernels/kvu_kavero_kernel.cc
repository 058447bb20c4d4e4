#include "kavero_device/kernels/kvu_kavero_kernel.h"

#include <atomic>
#include <cstring>
#include <typeinfo>

#include "kavero_device/abstract_kavero_device.h"
#include "kavero_device/helpers/graph_builder/checking_supported_rank.h"
#include "kavero_device/helpers/host_tensors_storage.h"
#include "kavero_device/helpers/kavero_cache_cluster_info.h"
#include "kavero_device/helpers/kavero_cache_signature.h"
#include "kavero_device/helpers/kvu_assert.h"
#include "kavero_device/helpers/tensor_builder.h"
#include "kavero_device/helpers/trace_scope.h"
#include "kavero_device/kernels/cluster/cluster_builder_kavero_kernel.h"
#include "kavero_device/kernels/cluster/single_kernel_road.h"
#include "kavero_device/runtime/cluster_launcher.h"
#include "kavero_device/runtime/cluster_vars_holder.h"
#include "kavero_device/util/kavero_device_of.h"
#include "kavero_device/runtime/corvane_status.h"
#include "kavero_device/runtime/op_context_helpers.h"
#include "tensorflow/core/common_runtime/dma_helper.h"
#include "tensorflow/core/framework/resource_mgr.h"
#include "tensorflow/core/framework/types.h"
#include "tensorflow/core/lib/strings/proto_serialization.h"
#include "tensorflow/core/platform/errors.h"
#include "tensorflow/core/platform/logging.h"

namespace tensorflow_kvu {
namespace {

using corvane_helpers::tensor;
using tensorflow::Status;

// "<op>_<n><type>..." over runs of equal types.
std::string NameFromTypes(const std::string& op, tensorflow::DataTypeSlice types) {
  std::string name = op;
  for (size_t i = 0; i < types.size();) {
    size_t j = i;
    while (j < types.size() && types[j] == types[i]) ++j;
    name += "_" + std::to_string(j - i) + tensorflow::DataTypeString(types[i]);
    i = j;
  }
  return name;
}

Status FailedPrecondition(const corvane_helpers::corvane_error& e) {
  return runtime::FailedPreconditionFromCorvane(e);
}

// Called for every input of every node build: no copy of the name.
const char* TypeName(const void* self_type_name) {
  const char* name = static_cast<const char*>(self_type_name);
  return name[0] == '*' ? name + 1 : name;
}

}  // namespace

KaveroKernel::KaveroKernel(tensorflow::OpKernelConstruction* construction)
    : OpKernel(construction) {
  const tensorflow::MemoryTypeSlice& types = construction->input_memory_types();
  for (size_t i = 0; i < types.size(); ++i) {
    if (types[i] == tensorflow::HOST_MEMORY) host_memory_inputs_.insert(static_cast<int>(i));
  }
  rank_rules_ = &CheckingSupportedRank::RulesOf(type_string());
}

KaveroKernel::~KaveroKernel() = default;

void KaveroKernel::Compute(tensorflow::OpKernelContext* ctx) {
  Status reason = CheckSupported(ctx);
  if (reason.ok() && !CheckingSupportedRank::AreRanksSupported(ctx, *rank_rules_)) {
    reason = tensorflow::errors::Unimplemented("of unsupported rank of inputs/outputs");
  }
  if (reason.ok()) {
    ComputeImpl(ctx);
    return;
  }
  Status host = RunOnHostExecutor(ctx, reason);
  if (!host.ok()) KVU_FAIL_OP_REQUIRES_OK(ctx, host);
}

void KaveroKernel::ComputeImpl(tensorflow::OpKernelContext* ctx) {
  std::lock_guard<std::mutex> lock(mutex_);
  VLOG(3) << "Performing " << type_string() << " on KVU: " << name();
  tensorflow::AbstractKaveroDevice* device = UnderlyingKaveroDeviceOf(ctx->device());
  KVU_ASSERT(device != nullptr);
  std::shared_ptr<corvane_helpers::device> accel = device->corvane_device();
  if (accel == nullptr) {
    ctx->CtxFailure(tensorflow::errors::Aborted("Corvane device not initialized"));
    return;
  }
  std::call_once(once_, [&] { FirstCallSetUp(ctx); });
  BuildAndLaunchSingleKernelCluster(ctx, *accel);
}

void KaveroKernel::FirstCallSetUp(tensorflow::OpKernelContext* ctx) {
  TraceScope scope("KaveroKernel::ComputeImpl::call_once");
  // Deterministic: the attributes are a map, whose plain serialization follows an order that
  // changes from process to process, and these bytes key recipes on disk for other processes.
  if (!tensorflow::SerializeToStringDeterministic(def(), &serialized_node_def_)) {
    def().SerializePartialToString(&serialized_node_def_);
  }
  definition_input_count_ = ctx->num_inputs();
  definition_graph_name_ = GraphName(ctx);
  definition_signature_.reset(new kavero_cache::ClusterDefSignature(
      definition_input_count_, definition_graph_name_, serialized_node_def_));
  builder_.reset(new runtime::ClusterBuilderKK(this, *definition_signature_));
  vars_info_.reset(new runtime::ClusterVarsInfo(ctx));
  if (SingleKernelRoad::KernelFits(ctx)) road_.reset(new SingleKernelRoad);
}

void KaveroKernel::BuildAndLaunchSingleKernelCluster(tensorflow::OpKernelContext* ctx,
                                                     corvane_helpers::device& device) {
  // A value computed in device memory that reaches an input read on the host (the recipe key
  // hashes it; the kernel may read it while the graph is built): in a function body that
  // TensorFlow runs node by node it arrives uncopied, and reading it would end the process.
  for (int i : host_memory_inputs_) {
    const tensorflow::Status refused = RefuseDeviceValueReadOnHost(ctx, i);
    if (!refused.ok()) {
      ctx->CtxFailure(refused);
      return;
    }
  }
  if (road_ != nullptr && road_->TryRun(ctx, device)) return;
  auto locked = vars_info_->LockVariables(ctx);
  runtime::ClusterVarsComputeInfoPtr vars = std::move(locked.first);
  runtime::ClusterVarsLockHolderPtr locks = std::move(locked.second);
  if (!ctx->status().ok()) return;  // no lock is held after a failed LockVariables
  kavero_cache::ClusterSignature signature(*definition_signature_, ctx, host_memory_inputs_, {},
                                           vars.get(), nullptr, nullptr);
  // A single kernel is compiled for the static shapes of its call: it has no host-to-device
  // values to keep for the launch, so no host tensor storage is made for it.
  kavero_cache::ComputeInfo info = builder_->Build(ctx, signature, device, vars, nullptr, nullptr);
  if (!ctx->status().ok()) {
    if (road_ != nullptr) road_->Forget();
    return;  // `locks` releases the variables
  }
  runtime::ClusterLauncher launcher(*builder_);
  launcher.Launch(ctx, device, info, vars, std::move(locks), nullptr);
  if (road_ != nullptr && ctx->status().ok()) {
    road_->Remember(ctx, signature, info.cluster_info_,
                    UnderlyingKaveroDeviceOf(ctx->device())->kernel_cache());
  }
}

namespace {

std::atomic<HostNodeExecutor::Factory> host_node_executor_factory{nullptr};

}  // namespace

void HostNodeExecutor::SetFactory(Factory factory) { host_node_executor_factory.store(factory); }

HostNodeExecutor::Factory HostNodeExecutor::GetFactory() {
  return host_node_executor_factory.load();
}

Status KaveroKernel::RunOnHostExecutor(tensorflow::OpKernelContext* ctx, const Status& reason) {
  HostNodeExecutor* executor = nullptr;
  {
    std::lock_guard<std::mutex> lock(host_mutex_);
    if (host_executor_ == nullptr) {
      HostNodeExecutor::Factory factory = HostNodeExecutor::GetFactory();
      if (factory == nullptr) {
        return tensorflow::errors::Unimplemented(
            "single-node CPU executor is not available: ", type_string(), " (", name(),
            ") cannot run on the host because ", reason.error_message());
      }
      TF_RETURN_IF_ERROR(factory(ctx, host_executor_));
    }
    executor = host_executor_.get();
  }
  VLOG(10) << " Kernel " << name() << " of type " << type_string()
           << " is executing on CPU because " << reason.error_message();
  executor->Compute(ctx);
  return Status::OK();
}

Status KaveroKernel::CheckSupported(tensorflow::OpKernelContext*) { return Status::OK(); }

std::string KaveroKernel::GraphName(tensorflow::OpKernelContext* ctx) const {
  tensorflow::DataTypeVector types;
  for (int i = 0; i < ctx->num_inputs(); ++i) {
    types.push_back(ctx->input_is_ref(i) ? tensorflow::MakeRefType(ctx->input_dtype(i))
                                         : ctx->input_dtype(i));
  }
  return NameFromTypes(type_string(), types);
}

std::string KaveroKernel::GraphName(tensorflow::OpKernelConstruction* construction) const {
  return NameFromTypes(type_string(), construction->input_types());
}

corvane_helpers::graph_builder::graph_build_context& KaveroKernel::CrvContext() {
  if (!crv_context_.has_value()) LOG(FATAL) << "CrvContext accessed before initialization";
  return *crv_context_;
}

corvane_helpers::graph_builder::graph_build_context& KaveroKernel::ResetCrvContext(
    corvane_helpers::graph& graph,
    corvane_helpers::graph_builder::graph_build_context::InplaceGroupMap& groups,
    corvane_helpers::graph_builder::CompilationPass pass, std::vector<tensor::shape_t>* min_shapes,
    corvane_helpers::graph_builder::graph_build_context::TensorsNameMap& names,
    corvane_helpers::graph_builder::host_tensors_provider* provider,
    corvane_helpers::graph_builder::build_arena* arena) {
  crv_context_.reset();
  crv_context_.emplace(graph, groups, pass, min_shapes, names, provider, arena);
  return *crv_context_;
}

// Inputs are prepared in order, each once: `index` must name an input of the op and be the
// next tensor of the build context. Fails the op and returns false otherwise.
static bool CheckNextInput(tensorflow::OpKernelContext* ctx, uint64_t index, uint64_t tensor_count,
                           const char* type_name) {
  if (index >= static_cast<uint64_t>(ctx->num_inputs())) {
    KVU_FAIL_OP_REQUIRES_OK(ctx, tensorflow::errors::InvalidArgument(
                                     "Trying to prepare ", index, "-th argument for ", type_name,
                                     " (it has ", ctx->num_inputs(), " inputs)"));
    return false;
  }
  if (tensor_count != index) {
    KVU_FAIL_OP_REQUIRES_OK(ctx, tensorflow::errors::AlreadyExists(
                                     "Trying to prepare ", index, "-th argument for ", type_name,
                                     ", but ", tensor_count, " tensors are already set"));
    return false;
  }
  return true;
}

void KaveroKernel::AllocateCorvaneInput(tensorflow::OpKernelContext* ctx, uint64_t index,
                                        tensor*& out, bool persistent) {
  auto& crv = CrvContext();
  if (!CheckNextInput(ctx, index, crv.TensorCount(), TypeName(typeid(*this).name()))) return;
  const tensorflow::Tensor& input = ctx->input(static_cast<int>(index));
  if (input.TotalBytes() == 0) {
    out = crv.AddTensor(tensor::create_placeholder(crv.get_graph().get_id()));
    return;
  }
  corvane_helpers::tensor_builder_base desc =
      CheckedTensorBuilderFromTf(input.shape(), input.dtype());
  desc.persistent_ = persistent;
  if (static_cast<int>(index) < def().input_size()) desc.name_suffix_ = def().input(index);
  auto created = crv.create_tensor(desc);
  if (!created.ok()) {
    ctx->CtxFailure(FailedPrecondition(created.error()));
    return;
  }
  out = &created->get();
}

void KaveroKernel::SetCorvaneInput(tensorflow::OpKernelContext* ctx, uint64_t index, tensor& t) {
  auto& crv = CrvContext();
  if (!CheckNextInput(ctx, index, crv.TensorCount(), TypeName(typeid(*this).name()))) return;
  crv.AddTensor(t);
}

Status KaveroKernel::AllocateOutput(tensorflow::OpKernelContext* ctx,
                                    const std::vector<int>& output_indices, int index,
                                    const tensorflow::TensorShape& shape,
                                    tensorflow::Tensor** out) {
  for (int i : output_indices) {
    if (i == index) return ctx->allocate_output(index, shape, out);
  }
  Status s = ctx->allocate_output(index, tensorflow::TensorShape({1}), out);
  if (s.ok()) {
    // The data never leaves the device graph: one element of storage, the real shape.
    **out = tensorflow::Tensor((*out)->dtype(), shape, tensorflow::DMAHelper::buffer(*out));
  }
  return s;
}

const tensorflow::Tensor& KaveroKernel::GetScalarInput(tensorflow::OpKernelContext* ctx, int index,
                                                       const char* name) {
  const tensorflow::Tensor& t = ctx->input(index);
  if (t.dims() != 0) {
    ctx->CtxFailure(
        tensorflow::errors::InvalidArgument(name, " is not a scalar: ", t.shape().DebugString()));
  }
  return t;
}

void KaveroKernel::AssertSameSize(tensorflow::OpKernelContext* ctx,
                                  const tensorflow::TensorShape& a,
                                  const tensorflow::TensorShape& b, const char* name_a,
                                  const char* name_b) {
  if (!a.IsSameSize(b)) {
    ctx->CtxFailure(tensorflow::errors::InvalidArgument(name_a, " and ", name_b,
                                                        " do not have the same shape",
                                                        a.DebugString(), " ", b.DebugString()));
  }
}

void KaveroKernel::AssertSameType(tensorflow::OpKernelContext* ctx, tensorflow::DataType a,
                                  tensorflow::DataType b, const char* name_a, const char* name_b) {
  if (a != b) {
    ctx->CtxFailure(tensorflow::errors::InvalidArgument(
        name_a, " and ", name_b, " do not have the same type: ", tensorflow::DataTypeString(a),
        " and ", tensorflow::DataTypeString(b)));
  }
}

tensorflow::Tensor* KaveroKernel::GetInputVariable(
    tensorflow::OpKernelContext* ctx, int index, const char* name,
    absl::optional<tensorflow::core::ScopedUnref>& holder) {
  tensorflow::Var* var = nullptr;
  Status s = tensorflow::LookupResource(ctx, tensorflow::HandleFromInput(ctx, index), &var);
  if (!s.ok()) {
    KVU_FAIL_OP_REQUIRES_OK(ctx, s);
    return nullptr;
  }
  if (var == nullptr) {
    ctx->CtxFailure(
        tensorflow::errors::Internal(name, " returned from LookupResource() is empty!"));
    return nullptr;
  }
  holder.reset();
  holder.emplace(var);
  return var->tensor();
}

Status KaveroKernel::GetSingleEmptyOutputFromInputs(tensorflow::OpKernelContext* ctx,
                                                    size_t& position,
                                                    const tensorflow::TensorShape& shape,
                                                    const std::vector<int>& input_indices,
                                                    int output_index) {
  VLOG(4) << "Output is empty. Not adding any Corvane nodes.";
  // TensorFlow writes the forwarded tensor through the last argument: it must not be null.
  tensorflow::Tensor* forwarded_to = nullptr;
  bool forwarded = false;
  for (int i : input_indices) {
    if (ctx->forward_input_to_output_with_shape(i, output_index, shape, &forwarded_to)) {
      forwarded = true;
      break;
    }
  }
  auto& crv = CrvContext();
  crv.AddTensor(tensor::create_placeholder(crv.get_graph().get_id()));
  position = crv.TensorCount() - 1;
  if (!forwarded) {
    tensorflow::Tensor* out = nullptr;
    return ctx->allocate_output(output_index, shape, &out);
  }
  return Status::OK();
}

Status KaveroKernel::SetEmptyOutputFromInputsInternal(tensorflow::OpKernelContext* ctx,
                                                      KvuTensorRefs& outputs,
                                                      const tensorflow::TensorShape& shape,
                                                      const std::vector<int>& input_indices,
                                                      int output_index) {
  size_t position = 0;
  Status s = GetSingleEmptyOutputFromInputs(ctx, position, shape, input_indices, output_index);
  if (s.ok()) outputs.push_back(CrvContext().TensorAt(position));
  return s;
}

Status KaveroKernel::SetEmptyOutputFromInputs(tensorflow::OpKernelContext* ctx,
                                              KvuTensorRefs& outputs,
                                              const tensorflow::TensorShape& shape,
                                              const std::vector<int>& input_indices) {
  outputs.clear();
  return SetEmptyOutputFromInputsInternal(ctx, outputs, shape, input_indices, 0);
}

Status KaveroKernel::SetEmptyOutputsFromInputs(tensorflow::OpKernelContext* ctx,
                                               KvuTensorRefs& outputs,
                                               const tensorflow::TensorShape& shape,
                                               const std::vector<int>& input_indices, int count) {
  outputs.clear();
  for (int i = 0; i < count; ++i) {
    Status s = SetEmptyOutputFromInputsInternal(ctx, outputs, shape, input_indices, i);
    if (!s.ok()) return s;
  }
  return Status::OK();
}

void KaveroKernel::ForwardInputToOutputWithShape(tensorflow::OpKernelContext* ctx,
                                                 corvane_helpers::graph& graph,
                                                 KvuTensorRefs& outputs,
                                                 const tensorflow::TensorShape& shape,
                                                 const std::vector<int>& output_indices,
                                                 int input_index, int output_index) {
  auto& crv = CrvContext();
  tensor& in = crv.TensorAt(static_cast<size_t>(input_index));
  tensorflow::Tensor* forwarded_to = nullptr;
  if (output_indices.empty() != in.is_persistent() &&
      ctx->forward_input_to_output_with_shape(input_index, output_index, shape, &forwarded_to)) {
    outputs.clear();
    outputs.push_back(in);
    return;
  }
  tensorflow::Tensor* out = nullptr;
  Status s = AllocateOutput(ctx, output_indices, output_index, shape, &out);
  if (!s.ok()) {
    KVU_FAIL_OP_REQUIRES_OK(ctx, s);
    return;
  }
  corvane_helpers::tensor_builder_base desc =
      CheckedTensorBuilderFromTf(out->shape(), out->dtype());
  desc.persistent_ = !output_indices.empty();
  desc.is_output_ = true;
  desc.output_index_ = static_cast<uint32_t>(output_index);
  auto created = crv.create_tensor(desc);
  if (!created.ok()) {
    ctx->CtxFailure(FailedPrecondition(created.error()));
    return;
  }
  outputs.clear();
  outputs.push_back(created->get());
  auto error = graph.add_node({in.get_handle()}, {created->get().get_handle()}, nullptr, 0,
                              std::string("identity"), nullptr);
  if (error) ctx->CtxFailure(FailedPrecondition(*error));
}

}  // namespace tensorflow_kvu

namespace tensorflow {

VariableMutexLock LockVariableMutex(OpKernelContext*, bool exclusive, Var* var) {
  VariableMutexLock lock;
  lock.vars.push_back(var);
  if (exclusive) {
    lock.exclusive.emplace_back(*var->mu());
  } else {
    lock.shared.emplace_back(*var->mu());
  }
  return lock;
}

}  // namespace tensorflow
