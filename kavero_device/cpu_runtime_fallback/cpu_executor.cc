/*
 * Runs a host graph in place of a cluster op: it moves the inputs to the host, runs a TensorFlow
 * local executor over the graph, and brings outputs and variable values back. Initialize must
 * succeed before Run or VariablesToLock, which both read the state it builds. A run has its own
 * rendezvous and a map from device variable name to the pair of device variable and host shadow.
 * The map is built and the shadows filled before inputs are sent; after the executor ends, tensors
 * are received first and variables are copied back last. Executors in the process share one thread
 * pool.
 */
#include "kavero_device/cpu_runtime_fallback/cpu_executor.h"

#include <utility>

#include "kavero_device/helpers/trace_scope.h"
#include "tensorflow/core/common_runtime/device_mgr.h"
#include "tensorflow/core/common_runtime/local_executor_params.h"
#include "tensorflow/core/common_runtime/rendezvous_mgr.h"
#include "tensorflow/core/framework/cancellation.h"
#include "tensorflow/core/framework/function.h"
#include "tensorflow/core/framework/resource_handle.h"
#include "tensorflow/core/framework/resource_mgr.h"
#include "tensorflow/core/framework/type_index.h"
#include "tensorflow/core/platform/errors.h"
#include "tensorflow/core/platform/logging.h"

namespace tensorflow_kvu {

using tensorflow::Status;
using tensorflow::Tensor;
using tensorflow::Var;
using tensorflow::core::RefCountPtr;
namespace io = fallback::io;

namespace {

// The graph version the host kernels are built for.
constexpr int kHostGraphDefVersion = 987;
// The same step id is passed to every run, so runs are kept apart by their separate rendezvous and
// not by this id.
constexpr int64_t kHostStepId = -6;

// The one host pool of all executors: kept alive by the executors holding it.
struct SharedFallbackPool {
  // Held across both the lookup and the creation of the pool, so that two executors starting
  // together cannot each make one.
  std::mutex mutex;
  // Weak, so the pool ends with the last executor that holds it; a later executor then makes a new
  // one.
  std::weak_ptr<tensorflow::thread::ThreadPool> pool;
};

// The holder is allocated on first use and never deleted, so its mutex stays usable even while
// other static objects are being destroyed at exit.
SharedFallbackPool& FallbackPool() {
  static SharedFallbackPool* holder = new SharedFallbackPool();
  return *holder;
}

// The key combines the source's name and incarnation, the destination's name, the tensor name, and
// frame 0, iteration 0. Sender and receiver must agree on all of them: a tensor sent from the
// accelerator is not found under a host-to-host key, even if the tensor name matches.
std::string RendezvousKey(const CPUExecutor::DeviceInfo& src, const CPUExecutor::DeviceInfo& dst,
                          const std::string& name) {
  return tensorflow::Rendezvous::CreateKey(src.GetName(), src.GetIncarnation(), dst.GetName(), name,
                                           tensorflow::FrameAndIter(0, 0));
}

// Reads element 0 without a check of its own. The caller must already know that the tensor is a
// DT_RESOURCE with at least one element.
const tensorflow::ResourceHandle& HandleOf(const Tensor& tensor) {
  return tensor.flat<tensorflow::ResourceHandle>()(0);
}

// The range is tested before inputs[index] is read, so the order of the conditions matters. With
// three inputs, index 3 or -1 fails on range, while a float tensor at index 1 fails on its type.
Status CheckResourceInput(const std::vector<Tensor>& inputs, int index) {
  if (index < 0 || static_cast<size_t>(index) >= inputs.size() ||
      inputs[index].dtype() != tensorflow::DT_RESOURCE || inputs[index].NumElements() < 1) {
    return tensorflow::errors::Internal("Input ", index, " of the host cluster is not a resource");
  }
  return Status::OK();
}

}  // namespace

// Builds a scalar handle that only names a variable; nothing is looked up or created. The handle
// can therefore be made before the variable exists, and a kernel resolves it later through its
// device's resource manager.
Tensor MakeTensorFromVariable(const std::string& device, const std::string& container,
                              const std::string& name) {
  tensorflow::ResourceHandle handle;
  handle.set_device(device);
  handle.set_container(container);
  handle.set_name(name);
  // TensorFlow compares the type hash when a kernel looks a variable up by handle, so it must be
  // the hash of Var or the lookup is refused.
  const tensorflow::TypeIndex type = tensorflow::TypeIndex::Make<Var>();
  handle.set_hash_code(type.hash_code());
  handle.set_maybe_type_name(type.name());
  Tensor tensor(tensorflow::DT_RESOURCE, tensorflow::TensorShape({}));
  tensor.scalar<tensorflow::ResourceHandle>()() = handle;
  return tensor;
}

// What Initialize builds and later runs reuse. A null state_ means that no Initialize has
// succeeded yet.
struct CPUExecutor::ExecutorState {
  tensorflow::LocalExecutorParams params;
  std::unique_ptr<tensorflow::Executor> executor;
  // One manager serves all runs of this executor, since Run passes its address each time.
  tensorflow::CancellationManager cancellation_manager;
  // A copy, so later edits to the graph's own list do not reach the runs.
  io::InputOutputSpecification io_spec;
  // The strong reference that keeps the shared pool alive; null when runs execute their closures
  // inline.
  std::shared_ptr<tensorflow::thread::ThreadPool> thread_pool;
};

// The context field is written even when the query fails, so callers check the returned status
// before they use args.
Status CPUExecutor::DeviceInfo::GetRendezvousArgs(
    tensorflow::RendezvousInterface::Args* args) const {
  tensorflow::DeviceContext* context = nullptr;
  Status status = device_->TryGetDeviceContext(&context);
  // The device keeps its own reference for its whole life, which outlasts every transfer.
  if (context != nullptr) context->Unref();
  args->device_context = context;
  return status;
}

CPUExecutor::CPUExecutor(tensorflow::Device* cpu_device, tensorflow::Device* kvu_device)
    : cpu_device_(cpu_device), kvu_device_(kvu_device) {}

// Defined here, where ExecutorState is a complete type, as deleting one requires.
CPUExecutor::~CPUExecutor() = default;

// Builds the executor from the graph and I/O list as they stand now, so the host rewrites must be
// finished before this call.
Status CPUExecutor::Initialize(fallback::CpuClusterGraph* graph) {
  if (graph == nullptr) return tensorflow::errors::Internal("Invalid graph pointer.");
  auto state = std::make_unique<ExecutorState>();
  tensorflow::Device* cpu = cpu_device_.GetDevice();
  state->params.device = cpu;
  // The lambda keeps the raw device pointer, so the host device must outlive the executor. The
  // null argument means that kernels are built without a function library.
  state->params.create_kernel = [cpu](
                                    const std::shared_ptr<const tensorflow::NodeProperties>& props,
                                    tensorflow::OpKernel** kernel) {
    return tensorflow::CreateNonCachedKernel(cpu, nullptr, props, kHostGraphDefVersion, kernel);
  };
  // Kernels are created uncached, so each one belongs to the executor and is deleted through this
  // callback.
  state->params.delete_kernel = [](tensorflow::OpKernel* kernel) { delete kernel; };
  state->io_spec = graph->io_spec;
  tensorflow::Executor* executor = nullptr;
  TF_RETURN_IF_ERROR(
      tensorflow::NewLocalExecutor(state->params, *graph->GetTensorflowGraph(), &executor));
  state->executor.reset(executor);
  // Installed only once the executor exists. If NewLocalExecutor fails, the half-built state is
  // freed and state_ keeps whatever it held before.
  state_ = std::move(state);
  return Status::OK();
}

// Runs from the first Run and not from Initialize, because it needs the kernel context for the
// environment and NUMA node. A live pool is reused whatever node it was made for. Otherwise a new
// one copies the thread count of the host device's workers: with 8 workers and locality on node 1,
// it is "numa_fallback_1" with 8 threads. Without a live pool or workers to size one by, the
// pointer stays null.
void CPUExecutor::AttachSharedPool(tensorflow::OpKernelContext* ctx) {
  const tensorflow::DeviceBase::CpuWorkerThreads* workers =
      cpu_device_.GetDevice()->tensorflow_cpu_worker_threads();
  SharedFallbackPool& holder = FallbackPool();
  std::lock_guard<std::mutex> lock(holder.mutex);
  // Gives a strong reference, or null once the last executor holding the pool is gone.
  std::shared_ptr<tensorflow::thread::ThreadPool> pool = holder.pool.lock();
  if (pool == nullptr && workers != nullptr && workers->workers != nullptr) {
    int numa_node = 0;
    const tensorflow::DeviceAttributes& attributes = ctx->device()->attributes();
    if (attributes.has_locality()) numa_node = attributes.locality().numa_node();
    tensorflow::ThreadOptions options;
    options.numa_node = numa_node;
    pool = std::make_shared<tensorflow::thread::ThreadPool>(
        ctx->env(), options, "numa_fallback_" + std::to_string(numa_node),
        workers->workers->NumThreads(), /*low_latency_hint=*/false, /*allocator=*/nullptr);
    // The holder gets only a weak reference; the strong one goes to this executor's state below.
    holder.pool = pool;
  }
  state_->thread_pool = std::move(pool);
}

// Entries of inputs are addressed by op kernel input index, and outputs grows to fit the indices
// it receives. An error ends the run at that step without undoing earlier ones, so outputs and
// device variables may then be partly updated.
Status CPUExecutor::Run(fallback::RuntimeContext* ctx, const std::vector<Tensor>& inputs,
                        std::vector<Tensor>& outputs) {
  if (state_ == nullptr) return tensorflow::errors::Internal("CPU executor was not initalized.");
  // Concurrent first runs wait here until the pool is attached, so none of them reads thread_pool
  // while it is being set.
  std::call_once(pool_once_, [&] { AttachSharedPool(ctx->context); });
  tensorflow::FunctionLibraryRuntime* library = ctx->context->function_library();
  if (library == nullptr || library->device_mgr() == nullptr) {
    return tensorflow::errors::Internal("The host run needs the kernel's device manager");
  }
  // Local to this call, so that runs using the same keys cannot pick up each other's tensors.
  tensorflow::PrivateIntraProcessRendezvous rendezvous(library->device_mgr());

  tensorflow::Executor::Args args;
  args.step_id = kHostStepId;
  args.rendezvous = &rendezvous;
  args.cancellation_manager = &state_->cancellation_manager;
  tensorflow::thread::ThreadPool* pool = state_->thread_pool.get();
  if (pool != nullptr) {
    // The raw pointer is enough because state_ holds the pool for the length of the run.
    args.runner = [pool](std::function<void()> closure) { pool->Schedule(std::move(closure)); };
  } else {
    // Without a pool, a closure runs at once on the thread that hands it over.
    args.runner = [](std::function<void()> closure) { closure(); };
  }

  VLOG(4) << "Input Output Specification stored in the CPU Backend executor:";
  state_->io_spec.VLog(4);
  VariableMap map;
  VLOG(4) << "Creating shadow CPU variables";
  // The map must be complete first: the next step fills the shadows it lists, and SendInputs takes
  // the host names from it.
  TF_RETURN_IF_ERROR(CreateVariables(inputs, map));
  VLOG(4) << "Synchronizing variables before CPU execution";
  TF_RETURN_IF_ERROR(SyncVariablesBeforeCPURun(map, rendezvous));
  VLOG(4) << "Sending inputs from KVU to CPU";
  TF_RETURN_IF_ERROR(SendInputs(inputs, rendezvous, map));
  VLOG(4) << "Running CPU executor";
  {
    TraceScope scope("CPUExecutor::Run::executor");
    // Blocks until the graph has finished, so the tensors it sends are already in the rendezvous
    // when the receives below ask for them.
    Status run = state_->executor->Run(args);
    if (!run.ok()) {
      // Receivers of outputs that were never sent must not wait for them.
      rendezvous.StartAbort(run);
      return run;
    }
  }
  VLOG(4) << "Receiving outputs from CPU";
  TF_RETURN_IF_ERROR(RecvOutputs(outputs, rendezvous));
  VLOG(4) << "Synchronizing variables after CPU execution";
  // Outputs that are handles are received in this step, not in RecvOutputs, because turning them
  // into device handles needs the map.
  return SyncVariablesAfterCPURun(outputs, map, rendezvous);
}

// Collects the device variables that a run may read or write; it takes no lock itself. Elements of
// vars own a reference. The same variable can appear more than once, through two inputs or through
// an input and a named entry, and the list follows the I/O list, not a lock order.
Status CPUExecutor::VariablesToLock(const std::vector<Tensor>& inputs,
                                    std::vector<RefCountPtr<Var>>* vars) {
  if (state_ == nullptr) return tensorflow::errors::Internal("CPU executor was not initalized.");
  tensorflow::ResourceMgr* rm = kvu_device_.GetDevice()->resource_manager();
  for (const io::InputSpecification& spec : state_->io_spec.inputs) {
    const auto* var_spec = absl::get_if<io::InputShadowVariable>(&spec);
    if (var_spec == nullptr) continue;
    TF_RETURN_IF_ERROR(CheckResourceInput(inputs, var_spec->op_kernel_input_index));
    const tensorflow::ResourceHandle& handle = HandleOf(inputs[var_spec->op_kernel_input_index]);
    Var* var = nullptr;
    // An input variable that is not on the device yet is created uninitialised, so it is in the
    // list like the others.
    TF_RETURN_IF_ERROR(
        LookupOrCreateVariable(kvu_device_, handle.container(), handle.name(), &var));
    vars->emplace_back(var);
  }
  for (const io::VariableSpecification& spec : state_->io_spec.variables) {
    const io::ShadowVariable& shadow = absl::get<io::ShadowVariable>(spec);
    Var* var = nullptr;
    // A named variable missing from the device is left out, neither created nor reported as an
    // error.
    if (rm->Lookup<Var>(shadow.kvu_container_name, shadow.kvu_var_name, &var).ok()) {
      vars->emplace_back(var);
    }
  }
  return Status::OK();
}

// The args come from the source device, because the value being sent lives there; Recv takes them
// from the destination. The key must be built from the same devices and name on both sides.
Status CPUExecutor::Send(const std::string& name, const Tensor& tensor, DeviceInfo& src,
                         DeviceInfo& dst, tensorflow::RendezvousInterface& rendezvous) {
  const std::string key = RendezvousKey(src, dst, name);
  VLOG(4) << "Send from " << src.GetName() << " to " << dst.GetName()
          << ": dtype = " << tensorflow::DataType_Name(tensor.dtype()) << " rendezvous = " << key;
  tensorflow::RendezvousInterface::Args args;
  TF_RETURN_IF_ERROR(src.GetRendezvousArgs(&args));
  tensorflow::Rendezvous::ParsedKey parsed;
  TF_RETURN_IF_ERROR(tensorflow::Rendezvous::ParseKey(key, &parsed));
  return rendezvous.Send(parsed, args, tensor, /*is_dead=*/false);
}

// Waits until a tensor arrives under the key or the rendezvous is aborted, so the matching send
// must have been made within the same Run.
Status CPUExecutor::Recv(const std::string& name, Tensor* tensor, DeviceInfo& src, DeviceInfo& dst,
                         tensorflow::RendezvousInterface& rendezvous) {
  const std::string key = RendezvousKey(src, dst, name);
  VLOG(4) << "Recv from " << src.GetName() << " to " << dst.GetName() << ": rendezvous = " << key;
  tensorflow::RendezvousInterface::Args args;
  TF_RETURN_IF_ERROR(dst.GetRendezvousArgs(&args));
  tensorflow::Rendezvous::ParsedKey parsed;
  TF_RETURN_IF_ERROR(tensorflow::Rendezvous::ParseKey(key, &parsed));
  bool is_dead = false;
  return rendezvous.Recv(parsed, args, tensor, &is_dead);
}

// On success *var carries a reference that the caller must release or hand to a RefCountPtr. The
// creation callback runs only when the name is absent from the container.
Status CPUExecutor::LookupOrCreateVariable(DeviceInfo& device, const std::string& container,
                                           const std::string& name, Var** var) {
  // DT_INVALID and uninitialised: the state in which TensorFlow's assign kernels accept a
  // variable of any type.
  return device.GetDevice()->resource_manager()->LookupOrCreate<Var>(
      container, name, var, [](Var** created) {
        *created = new Var(tensorflow::DT_INVALID);
        return Status::OK();
      });
}

// Inputs go first because the first entry for a name is kept. If a variable is both passed in and
// named in the graph, the container found in the actual handle wins.
Status CPUExecutor::CreateVariables(const std::vector<Tensor>& inputs, VariableMap& map) {
  TF_RETURN_IF_ERROR(CreateInputVariables(inputs, map));
  return CreateShadowVariables(map);
}

Status CPUExecutor::CreateInputVariables(const std::vector<Tensor>& inputs, VariableMap& map) {
  // Shadows of input variables go into the host's default container, whichever container the
  // device variable is in.
  const std::string cpu_container =
      cpu_device_.GetDevice()->resource_manager()->default_container();
  for (const io::InputSpecification& spec : state_->io_spec.inputs) {
    const auto* var_spec = absl::get_if<io::InputShadowVariable>(&spec);
    if (var_spec == nullptr) continue;
    TF_RETURN_IF_ERROR(CheckResourceInput(inputs, var_spec->op_kernel_input_index));
    const tensorflow::ResourceHandle& handle = HandleOf(inputs[var_spec->op_kernel_input_index]);
    // Two inputs may carry the same variable; the first entry serves both, so it gets a single
    // shadow.
    if (map.count(handle.name()) != 0) continue;
    VariableRuntimeInfo info;
    info.kvu_var_name = handle.name();
    info.kvu_container_name = handle.container();
    // A handle named "w" is recorded under the key "w" with the shadow name "w/cpu_fallback".
    info.cpu_var_name = io::GetCPUVariableName(handle.name());
    info.cpu_container_name = cpu_container;
    TF_RETURN_IF_ERROR(AttachVariables(info));
    map.emplace(info.kvu_var_name, std::move(info));
  }
  return Status::OK();
}

// Fills kvu_var, creating the device variable if needed, but fills cpu_var only when the device
// variable holds a value. A null cpu_var makes SyncVariablesBeforeCPURun pass the entry over.
Status CPUExecutor::AttachVariables(VariableRuntimeInfo& info) {
  Var* var = nullptr;
  TF_RETURN_IF_ERROR(
      LookupOrCreateVariable(kvu_device_, info.kvu_container_name, info.kvu_var_name, &var));
  info.kvu_var.reset(var);
  if (!info.kvu_var->is_initialized) {
    // The host sees the variable as a host-only run would: not there until an assignment
    // makes it. An uninitialised shadow of no type would reach TensorFlow's update kernels,
    // which stop the process on it instead of refusing the call.
    tensorflow::ResourceMgr* cpu_rm = cpu_device_.GetDevice()->resource_manager();
    Var* stale = nullptr;
    if (cpu_rm->Lookup<Var>(info.cpu_container_name, info.cpu_var_name, &stale).ok()) {
      // Read before Unref, since the pointer may not be used once this reference is given up.
      const bool uninitialized = !stale->is_initialized;
      stale->Unref();
      // Only a shadow without a value is removed; one that is initialised stays.
      if (uninitialized) {
        TF_RETURN_IF_ERROR(cpu_rm->Delete<Var>(info.cpu_container_name, info.cpu_var_name));
      }
    }
    return Status::OK();
  }
  TF_RETURN_IF_ERROR(
      LookupOrCreateVariable(cpu_device_, info.cpu_container_name, info.cpu_var_name, &var));
  info.cpu_var.reset(var);
  return Status::OK();
}

// Adds the variables named in the graph that no input has brought in. One that is missing from the
// device is not created: its entry holds names and null pointers. SyncShadowVariables can still
// use those names to copy back a variable that the host graph creates during the run.
Status CPUExecutor::CreateShadowVariables(VariableMap& map) {
  tensorflow::ResourceMgr* kvu_rm = kvu_device_.GetDevice()->resource_manager();
  for (const io::VariableSpecification& spec : state_->io_spec.variables) {
    const io::ShadowVariable& shadow = absl::get<io::ShadowVariable>(spec);
    if (map.count(shadow.kvu_var_name) != 0) continue;
    VariableRuntimeInfo info;
    info.kvu_var_name = shadow.kvu_var_name;
    info.kvu_container_name = shadow.kvu_container_name;
    info.cpu_var_name = io::GetCPUVariableName(shadow.kvu_var_name);
    info.cpu_container_name = shadow.cpu_container_name_;
    Var* existing = nullptr;
    if (kvu_rm->Lookup<Var>(info.kvu_container_name, info.kvu_var_name, &existing).ok()) {
      // The lookup only tests for existence. Its reference is dropped here, and AttachVariables
      // takes its own.
      existing->Unref();
      TF_RETURN_IF_ERROR(AttachVariables(info));
    }
    map.emplace(info.kvu_var_name, std::move(info));
  }
  return Status::OK();
}

// Copies the source's tensor into the target through the rendezvous, with both ends on the calling
// thread. Callers make sure that the source is initialised.
Status CPUExecutor::SyncVariables(const std::string& name, Var* source, Var* target,
                                  DeviceInfo& source_device, DeviceInfo& target_device,
                                  tensorflow::RendezvousInterface& rendezvous) {
  // The suffix keeps this key apart from the graph's tensor names. The copies before and after a
  // run may share a name, but source and destination are swapped, so their keys differ.
  const std::string key = RendezvousKey(source_device, target_device, name + "/$inline");
  tensorflow::RendezvousInterface::Args send_args;
  TF_RETURN_IF_ERROR(kvu_device_.GetRendezvousArgs(&send_args));
  tensorflow::Rendezvous::ParsedKey parsed;
  TF_RETURN_IF_ERROR(tensorflow::Rendezvous::ParseKey(key, &parsed));
  // The send comes first because it does not wait for a receiver. Receiving first would block this
  // thread with nobody left to send.
  TF_RETURN_IF_ERROR(rendezvous.Send(parsed, send_args, *source->tensor(), /*is_dead=*/false));
  tensorflow::RendezvousInterface::Args recv_args;
  TF_RETURN_IF_ERROR(target_device.GetRendezvousArgs(&recv_args));
  Tensor received;
  bool is_dead = false;
  TF_RETURN_IF_ERROR(rendezvous.Recv(parsed, recv_args, &received, &is_dead));
  *target->tensor() = received;
  // Set only after the tensor has been stored. If a step above fails, the target keeps its old
  // value and flag.
  target->is_initialized = true;
  return Status::OK();
}

Status CPUExecutor::SyncVariablesBeforeCPURun(VariableMap& map,
                                              tensorflow::RendezvousInterface& rendezvous) {
  for (auto& entry : map) {
    VariableRuntimeInfo& info = entry.second;
    // Skips entries that hold only names and device variables without a value. Copying from such a
    // variable would mark the shadow initialised although nothing was ever assigned.
    if (info.kvu_var == nullptr || info.cpu_var == nullptr || !info.kvu_var->is_initialized) {
      continue;
    }
    TF_RETURN_IF_ERROR(SyncVariables(info.cpu_var_name, info.kvu_var.get(), info.cpu_var.get(),
                                     kvu_device_, cpu_device_, rendezvous));
  }
  return Status::OK();
}

// Tensor inputs are sent as they are. For a variable, the caller's handle is replaced by one that
// names the host shadow, so host kernels work on the shadow and not on the device variable.
Status CPUExecutor::SendInputs(const std::vector<Tensor>& inputs,
                               tensorflow::RendezvousInterface& rendezvous, VariableMap& map) {
  for (const io::InputSpecification& spec : state_->io_spec.inputs) {
    VLOG(4) << "Sending " << io::ToDebugString(spec);
    if (const auto* tensor = absl::get_if<io::InputTensor>(&spec)) {
      const int index = tensor->op_kernel_input_index;
      if (index < 0 || static_cast<size_t>(index) >= inputs.size()) {
        return tensorflow::errors::Internal("The host cluster has no input ", index);
      }
      // A host-memory input already lives on the host. The source is also part of the key, so the
      // host graph must receive the tensor from that same device.
      DeviceInfo& src = tensor->host_memory ? cpu_device_ : kvu_device_;
      TF_RETURN_IF_ERROR(Send(tensor->tensor_name, inputs[index], src, cpu_device_, rendezvous));
    } else if (const auto* var = absl::get_if<io::InputShadowVariable>(&spec)) {
      TF_RETURN_IF_ERROR(CheckResourceInput(inputs, var->op_kernel_input_index));
      const std::string& name = HandleOf(inputs[var->op_kernel_input_index]).name();
      // CreateInputVariables made the entries from these same handles, so a missing name means
      // that map and inputs do not belong together.
      auto found = map.find(name);
      if (found == map.end()) {
        return tensorflow::errors::Internal("Cannot find variable information for ", name);
      }
      const Tensor handle = MakeTensorFromVariable(
          cpu_device_.GetName(), found->second.cpu_container_name, found->second.cpu_var_name);
      // The handle itself is host data, so it goes from host to host even though it stands for a
      // device variable.
      TF_RETURN_IF_ERROR(Send(var->tensor_name, handle, cpu_device_, cpu_device_, rendezvous));
    } else {
      return tensorflow::errors::Unimplemented("CPUBackend does not support input: ",
                                               io::ToDebugString(spec));
    }
  }
  return Status::OK();
}

namespace {

// Indices must not be negative. With empty outputs and indices {0, 2}, the vector grows to 1 and
// then to 3, and slot 1 keeps a default tensor until another output fills it. The vector is never
// shrunk, so existing entries survive.
void StoreOutput(std::vector<Tensor>& outputs, const std::vector<int32_t>& indices,
                 const Tensor& tensor) {
  for (int32_t index : indices) {
    if (outputs.size() < static_cast<size_t>(index) + 1) outputs.resize(index + 1);
    outputs[index] = tensor;
  }
}

}  // namespace

// Handles only the tensor outputs. Shadow variable outputs are accepted but left in the rendezvous
// for SyncOutputsVariables.
Status CPUExecutor::RecvOutputs(std::vector<Tensor>& outputs,
                                tensorflow::RendezvousInterface& rendezvous) {
  for (const io::OutputSpecification& spec : state_->io_spec.outputs) {
    VLOG(4) << "Receiving " << io::ToDebugString(spec);
    if (const auto* tensor = absl::get_if<io::OutputTensor>(&spec)) {
      Tensor received;
      // The destination decides where the received value ends up, and as part of the key it must
      // match the one the host graph sends to.
      DeviceInfo& dst = tensor->host_memory ? cpu_device_ : kvu_device_;
      TF_RETURN_IF_ERROR(Recv(tensor->tensor_name, &received, cpu_device_, dst, rendezvous));
      StoreOutput(outputs, tensor->op_kernel_output_indices, received);
    } else if (absl::get_if<io::OutputShadowVariable>(&spec) == nullptr) {
      return tensorflow::errors::Unimplemented("CPUBackend does not support output: ",
                                               io::ToDebugString(spec));
    }
  }
  return Status::OK();
}

Status CPUExecutor::SyncVariablesAfterCPURun(std::vector<Tensor>& outputs, VariableMap& map,
                                             tensorflow::RendezvousInterface& rendezvous) {
  // Holds the device names dealt with by the first step, so that the second does not copy the same
  // variable again.
  absl::flat_hash_set<std::string> synced;
  TF_RETURN_IF_ERROR(SyncOutputsVariables(outputs, map, rendezvous, synced));
  return SyncShadowVariables(map, rendezvous, synced);
}

// Takes the names from the map but looks both variables up again, because the run may have created
// or replaced them. A shadow that was absent when the map was built, since the device had no
// value, can exist by now. Whichever is missing is created uninitialised, so the caller must test
// is_initialized before copying.
Status CPUExecutor::GetInfoForKnownVariables(const std::string& kvu_name, VariableMap& map,
                                             VariableRuntimeInfo& info) {
  auto found = map.find(kvu_name);
  if (found == map.end()) {
    return tensorflow::errors::Internal("Cannot find variable information for ", kvu_name);
  }
  info.kvu_var_name = found->second.kvu_var_name;
  info.cpu_var_name = found->second.cpu_var_name;
  info.kvu_container_name = found->second.kvu_container_name;
  info.cpu_container_name = found->second.cpu_container_name;
  Var* var = nullptr;
  TF_RETURN_IF_ERROR(
      LookupOrCreateVariable(cpu_device_, info.cpu_container_name, info.cpu_var_name, &var));
  info.cpu_var.reset(var);
  TF_RETURN_IF_ERROR(
      LookupOrCreateVariable(kvu_device_, info.kvu_container_name, info.kvu_var_name, &var));
  info.kvu_var.reset(var);
  return Status::OK();
}

// Serves handles whose name matches no shadow in the map, such as a variable that the host graph
// made itself. Its device counterpart gets a derived name in the accelerator's default container:
// "h" becomes "h/kvu".
Status CPUExecutor::GetInfoForAnonymousVariables(const std::string& cpu_name,
                                                 const std::string& cpu_container,
                                                 VariableRuntimeInfo& info) {
  info.cpu_var_name = cpu_name;
  info.cpu_container_name = cpu_container;
  info.kvu_var_name = cpu_name + "/kvu";
  info.kvu_container_name = kvu_device_.GetDevice()->resource_manager()->default_container();
  Var* host = nullptr;
  if (!cpu_device_.GetDevice()
           ->resource_manager()
           ->Lookup<Var>(cpu_container, cpu_name, &host)
           .ok()) {
    // Not an error: the names are set, and the null cpu_var tells the caller that there is nothing
    // to copy.
    return Status::OK();
  }
  info.cpu_var.reset(host);
  Var* var = nullptr;
  TF_RETURN_IF_ERROR(
      LookupOrCreateVariable(kvu_device_, info.kvu_container_name, info.kvu_var_name, &var));
  info.kvu_var.reset(var);
  return Status::OK();
}

// Receives the handles that the host graph returns, copies the values of their variables to the
// device, and stores device handles in outputs. Callers therefore never see a host handle there.
Status CPUExecutor::SyncOutputsVariables(std::vector<Tensor>& outputs, VariableMap& map,
                                         tensorflow::RendezvousInterface& rendezvous,
                                         absl::flat_hash_set<std::string>& synced) {
  for (const io::OutputSpecification& spec : state_->io_spec.outputs) {
    const auto* var = absl::get_if<io::OutputShadowVariable>(&spec);
    if (var == nullptr) continue;
    Tensor handle_tensor;
    TF_RETURN_IF_ERROR(
        Recv(var->tensor_name, &handle_tensor, cpu_device_, cpu_device_, rendezvous));
    if (handle_tensor.dtype() != tensorflow::DT_RESOURCE || handle_tensor.NumElements() < 1) {
      return tensorflow::errors::Internal("Output ", var->tensor_name, " is not a resource");
    }
    const tensorflow::ResourceHandle& handle = HandleOf(handle_tensor);
    VariableRuntimeInfo info;
    auto known = map.end();
    // The map is keyed by device name while the returned handle carries the host name, so the
    // entries are searched one by one.
    for (auto it = map.begin(); it != map.end(); ++it) {
      if (it->second.cpu_var_name == handle.name()) {
        known = it;
        break;
      }
    }
    if (known != map.end()) {
      TF_RETURN_IF_ERROR(GetInfoForKnownVariables(known->first, map, info));
    } else {
      TF_RETURN_IF_ERROR(GetInfoForAnonymousVariables(handle.name(), handle.container(), info));
    }
    if (synced.count(info.kvu_var_name) == 0 && info.cpu_var != nullptr) {
      // A shadow without a value is not copied, but its name is still recorded below, so
      // SyncShadowVariables skips it too.
      if (info.cpu_var->is_initialized) {
        TF_RETURN_IF_ERROR(SyncVariables(info.cpu_var_name, info.cpu_var.get(), info.kvu_var.get(),
                                         cpu_device_, kvu_device_, rendezvous));
      }
      synced.insert(info.kvu_var_name);
    }
    // Done even when the copy was skipped, so two outputs returning the same variable both get a
    // handle after a single copy.
    StoreOutput(
        outputs, var->op_kernel_output_indices,
        MakeTensorFromVariable(kvu_device_.GetName(), info.kvu_container_name, info.kvu_var_name));
  }
  return Status::OK();
}

// Covers the map entries that no output handle dealt with, including input variables, since host
// kernels can update a shadow in place without returning it. Changes are not tracked, so a shadow
// with a value is copied back even if the run only read it.
Status CPUExecutor::SyncShadowVariables(VariableMap& map,
                                        tensorflow::RendezvousInterface& rendezvous,
                                        absl::flat_hash_set<std::string>& synced) {
  for (auto& entry : map) {
    VariableRuntimeInfo& info = entry.second;
    if (synced.count(info.kvu_var_name) != 0) continue;
    tensorflow::ResourceMgr* cpu_rm = cpu_device_.GetDevice()->resource_manager();
    Var* host = nullptr;
    // A shadow that does not exist or holds no value has nothing to give back: copying it would
    // mark the device variable initialised with an empty tensor.
    if (!cpu_rm->Lookup<Var>(info.cpu_container_name, info.cpu_var_name, &host).ok()) continue;
    info.cpu_var.reset(host);
    if (!info.cpu_var->is_initialized) continue;
    Var* device = nullptr;
    // Creates the device variable if it is missing, which is how a variable first assigned by the
    // host graph reaches the device.
    TF_RETURN_IF_ERROR(
        LookupOrCreateVariable(kvu_device_, info.kvu_container_name, info.kvu_var_name, &device));
    info.kvu_var.reset(device);
    TF_RETURN_IF_ERROR(SyncVariables(info.cpu_var_name, info.cpu_var.get(), info.kvu_var.get(),
                                     cpu_device_, kvu_device_, rendezvous));
    synced.insert(info.kvu_var_name);
  }
  return Status::OK();
}

}  // namespace tensorflow_kvu
