#include "kavero_device/runtime/cluster_launcher.h"

#include <algorithm>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/strings/str_join.h"
#include "absl/types/optional.h"
#include "corvane_helpers/device.h"
#include "corvane_helpers/env_flags.h"
#include "corvane_helpers/graph.h"
#include "corvane_helpers/mem_handle.h"
#include "corvane_helpers/stream_event.h"
#include "corvane_helpers/time_slot.h"
#include "kavero_device/helpers/host_tensors_storage.h"
#include "kavero_device/helpers/kavero_cache_cluster_info.h"
#include "kavero_device/helpers/kavero_memory_pool.h"
#include "kavero_device/helpers/kvu_assert.h"
#include "kavero_device/helpers/trace_scope.h"
#include "kavero_device/runtime/cluster_builder_base.h"
#include "kavero_device/runtime/cluster_launcher_records.h"
#include "kavero_device/runtime/cluster_vars_holder.h"
#include "kavero_device/runtime/corvane_status.h"
#include "kavero_device/runtime/deferred_launches.h"
#include "kavero_device/runtime/op_context_helpers.h"
#include "kavero_device/runtime/variable_restore_point.h"
#include "tensorflow/core/platform/mutex.h"
#include "tensorflow/core/platform/errors.h"
#include "tensorflow/core/platform/logging.h"

namespace tensorflow_kvu {
namespace runtime {

using kavero_cache::ClusterInfo;
using kavero_cache::PatchingEntry;
using launcher_records::BufferAddress;
using launcher_records::MakeRecord;
using tensorflow::Status;

namespace {

// Everything the device may still read or write after the enqueue; the completion function of
// the launch owns it, so it goes once the device has passed the launch.
struct ResourceHolder {
  std::shared_ptr<ClusterInfo> cluster_info;     // names of the records, the recipe
  std::shared_ptr<ClusterVarsComputeInfo> vars;  // variable tensors and snapshot buffers
  // Inline for the usual few tensors: one holder is made per launch.
  absl::InlinedVector<tensorflow::Tensor, 4> outputs;
  absl::InlinedVector<tensorflow::Tensor, 4> inputs;
  std::unique_ptr<corvane_helpers::device_ptr_lock> address_lock;
  std::shared_ptr<HostTensorsStorage> host_tensors;  // host data of host-to-device tensors
};

// Inputs taken in device memory that arrived in host buffers (DeviceInputInHostBuffer), by
// input index: their device copies stand in for them in this launch.
using StagedInputs = absl::flat_hash_map<int, tensorflow::Tensor>;

Status StageHostInputs(tensorflow::OpKernelContext* ctx, StagedInputs* staged) {
  for (int i = 0; i < ctx->num_inputs(); ++i) {
    if (ctx->input_dtype(i) == tensorflow::DT_RESOURCE || ctx->input_is_ref(i)) continue;
    // Device buffers are memory-pool handles: only another address can be a host buffer.
    const uint64_t address = BufferAddress(ctx->input(i));
    if (address == 0 || corvane_helpers::mem_handle::is_handle(address)) continue;
    if (!DeviceInputInHostBuffer(ctx, i)) continue;
    VLOG(4) << ctx->op_kernel().name() << ": input " << i
            << " arrived in a host buffer, copied to the device";
    tensorflow::Tensor copy;
    TF_RETURN_IF_ERROR(CopyHostTensorToDevice(ctx, ctx->input(i), &copy));
    (*staged)[i] = std::move(copy);
  }
  return Status::OK();
}

std::vector<crvLaunchTensorInfoExt> PatchInputTensors(tensorflow::OpKernelContext* ctx,
                                                      const ClusterInfo& info,
                                                      const StagedInputs& staged) {
  TraceScope trace("{anonymous}::PatchInputTensors");
  std::vector<crvLaunchTensorInfoExt> records;
  records.reserve(info.patching_entries_.size());
  for (int p : info.input_patching_indices_) {
    const PatchingEntry& entry = info.patching_entries_[p];
    if (entry.dtype == tensorflow::DT_RESOURCE) {
      KVU_FAIL_OP_REQUIRES_OK(
          ctx, tensorflow::errors::Internal("Non-variable resource expected at input index: ", p));
      return records;
    }
    const auto copy = staged.find(entry.index);
    const tensorflow::Tensor& input = copy != staged.end() ? copy->second : ctx->input(entry.index);
    const uint64_t address = BufferAddress(input);
    records.push_back(MakeRecord(entry.name, address, entry.tensor_type, input.shape(),
                                 entry.tensor_id));
    VLOG(10) << "PatchInputTensors push crvLaunchTensorInfoExt " << entry.name << ":" << address
             << ", shape: " << input.shape().DebugString();
  }
  return records;
}

// `fresh`: by variable index, the buffer that the tensors the recipe writes apart from the
// variable's old value are bound to (empty: the variable is written in place).
Status PatchVariables(const ClusterInfo& info, std::vector<crvLaunchTensorInfoExt>& records,
                      const ClusterVarsComputeInfo& vars,
                      const std::vector<tensorflow::Tensor>& fresh) {
  TraceScope trace("{anonymous}::PatchVariables");
  int counter = 0;
  for (int v : info.variable_patching_indices_) {
    if (v == -3) {
      VLOG(10) << "Skipping patching variable index " << v
               << " as it duplicates another patch point.";
      continue;
    }
    const PatchingEntry& entry = info.patching_entries_[v];
    if (entry.dtype != tensorflow::DT_RESOURCE) {
      return tensorflow::errors::Internal("Variable resource expected at index: ", v);
    }
    KVU_ASSERT(entry.index >= 0 && entry.index < static_cast<int>(vars.var_tensors_.size()))
        << "variable " << entry.index << " of " << vars.var_tensors_.size();
    KVU_ASSERT(entry.tensor_type == DATA_TENSOR);
    const bool apart = entry.written_apart && static_cast<size_t>(entry.index) < fresh.size() &&
                       fresh[entry.index].data() != nullptr;
    const tensorflow::Tensor& var = apart ? fresh[entry.index] : vars.var_tensors_[entry.index];
    const uint64_t address = BufferAddress(var);
    records.push_back(
        MakeRecord(entry.name, address, DATA_TENSOR, var.shape(), entry.tensor_id));
    VLOG(6) << "PatchVariable pushed launch tensor info " << entry.name << ":" << address
            << " for idx " << counter;
    ++counter;
  }
  return Status::OK();
}

Status PrepareEventsForExtTensors(corvane_helpers::device& device, const ClusterInfo& info,
                                  const corvane_helpers::graph::recipe_handle& recipe,
                                  std::vector<crvLaunchTensorInfoExt>&& ext_records,
                                  std::vector<std::shared_ptr<corvane_helpers::event>>& events) {
  TraceScope trace("{anonymous}::PrepareEventsForExtTensors");
  VLOG(10) << "recipe " << info.cluster_name_ << " preparing ext events for " << ext_records.size()
           << " outputs";
  if (info.external_tensor_ids_.empty()) return Status::OK();
  auto made =
      device.create_intemediate_events(device.get_launch_stream(), recipe.recipe, ext_records);
  if (!made.ok()) return FailedPreconditionFromCorvane(made.error());
  events = std::move(*made);
  return Status::OK();
}

// The workspace the launch of `info`'s recipe asks for; 0 when unknown.
uint64_t WorkspaceOf(const ClusterInfo& info) {
  if (info.workspace_size_.has_value()) return *info.workspace_size_;
  corvane_helpers::corvane_error_v<uint64_t> size = info.recipe_handle_->workspace_size();
  return size.ok() ? *size : 0;
}

// Places the variables the launch writes, where a buffer of each fits beside the recipe's
// workspace (VariableRestorePoint::BackupsFit): a variable the recipe writes apart from its old
// value gets a fresh buffer to be written out of place (`fresh`, by variable index), the others
// are to be backed up (TakeBackupsFor). Returns whether they fit. Where they do not, the recipe
// runs in place without backups and the log says so once per recipe: a failure of the launch
// then fails the call naming the variables it could not keep.
bool PlaceWrittenVariables(tensorflow::OpKernelContext* ctx, corvane_helpers::device& device,
                           const ClusterInfo& info, ClusterVarsComputeInfo& vars,
                           std::vector<tensorflow::Tensor>* fresh) {
  VariableRestorePoint& point = vars.restore_point();
  const uint64_t bytes = point.backup_bytes();
  if (bytes == 0) return true;
  uint64_t in_use = 0;
  uint64_t limit = 0;
  if (auto* pool = dynamic_cast<corvane_helpers::KaveroMemoryPool*>(device.get_device_allocator())) {
    absl::optional<tensorflow::AllocatorStats> stats = pool->allocator()->GetStats();
    if (stats.has_value()) {
      in_use = static_cast<uint64_t>(stats->bytes_in_use);
      limit = static_cast<uint64_t>(stats->bytes_limit.value_or(0));
    }
  }
  const uint64_t workspace = WorkspaceOf(info);
  VLOG(1) << "Recipe " << info.cluster_name_ << ": copies of " << bytes << " bytes beside a "
          << "workspace of " << workspace << " bytes, " << in_use << " of " << limit
          << " bytes in use, workspace held " << device.get_workspace_size();
  if (limit == 0 || !VariableRestorePoint::BackupsFit(bytes, workspace, in_use,
                                                       device.get_workspace_size(), limit)) {
    static tensorflow::mutex logged_mutex(tensorflow::LINKER_INITIALIZED);
    static auto* logged = new absl::flat_hash_set<std::string>();
    tensorflow::mutex_lock lock(logged_mutex);
    if (logged->insert(info.recipe_handle_->name).second) {
      LOG(WARNING) << "Recipe " << info.recipe_handle_->name << " of " << info.cluster_name_
                   << " runs without copies of the " << bytes
                   << " bytes of variables it writes in place: they do not fit beside its "
                   << "workspace of " << workspace << " bytes (" << in_use << " of " << limit
                   << " bytes of device memory in use). A failure of its launch loses them.";
    }
    return false;
  }
  std::vector<bool> movable(vars.var_tensors_.size(), false);
  bool any = false;
  for (int v : info.variable_patching_indices_) {
    if (v < 0) continue;
    const PatchingEntry& entry = info.patching_entries_[v];
    if (!entry.written_apart || entry.index < 0 ||
        static_cast<size_t>(entry.index) >= movable.size()) {
      continue;
    }
    movable[entry.index] = true;
    any = true;
  }
  if (!any) return true;
  const Status given = point.GiveFreshBuffers(ctx, movable, fresh);
  if (!given.ok()) {
    LOG(WARNING) << "Recipe " << info.cluster_name_ << " writes its variables in place: no "
                 << "fresh buffers for them: " << given;
  }
  return true;
}

// Backs up the variables the launch writes in place (those PlaceWrittenVariables found room for
// and gave no fresh buffer).
void TakeBackupsFor(tensorflow::OpKernelContext* ctx, corvane_helpers::device& device,
                    corvane_helpers::stream& stream, const ClusterInfo& info,
                    VariableRestorePoint& point) {
  if (point.backup_bytes() == 0) return;
  const Status taken = point.TakeBackups(ctx, device, stream);
  if (!taken.ok()) {
    LOG(WARNING) << "Recipe " << info.cluster_name_ << " runs without copies of the variables "
                 << "it writes in place: " << taken;
  }
}

// Blocks until the device has passed the launch just enqueued on `stream`; the launch's
// failure on the device (or its skipping, behind failed work) when it did not run. Waits on an
// event of its own, not on the launch's completion function: completions run in order on the
// device's completion thread, and an earlier one may wait for a lock the caller holds (the
// variables').
// The launch's own mark, recorded behind it while no recovery of the streams could intervene,
// keeps its failure; an event recorded now would pass for success once another thread's
// recovery had ended the stream's error state in between.
Status AwaitLaunchOutcome(corvane_helpers::device& device, corvane_helpers::stream& stream,
                          const ClusterInfo& info,
                          std::shared_ptr<corvane_helpers::event> passed) {
  TraceScope trace("{anonymous}::AwaitLaunchOutcome");
  crvStatus status = crvStatusSuccess;
  if (passed == nullptr) {
    passed = device.create_event();
    status = passed != nullptr ? stream.record(*passed) : crvStatusOutOfMemory;
  }
  if (status == crvStatusSuccess) status = passed->synchronize();
  if (status == crvStatusSuccess) return Status::OK();
  LOG(WARNING) << "Recipe " << info.cluster_name_ << " failed on the device after its launch "
               << "(crvStatus " << status << ")";
  return tensorflow::errors::Internal("Recipe ", info.cluster_name_,
                                      " failed on the device after its launch was accepted "
                                      "(crvStatus ",
                                      status, "); the variables it was to write keep their values");
}

// Enqueues the recipe and hands everything the device still uses to the launch's completion.
// The variable locks are released last, once the launch is registered as the producer of the
// written variables: a call that locks them next then orders its work after this launch. A
// launch the device refuses keeps the locks with the caller; `shape_refused` tells whether the
// refusal was for the shapes of the records (crvStatusInvalidShape: nothing was queued).
//
// A launch the device accepts can still fail when its stream runs it. When `await_outcome` is
// set, or the launch writes variables, the call learns the outcome before it returns, with the
// locks still held: a failed launch then gives back every variable's value from before the
// call (ClusterVarsComputeInfo::RestoreAfterFailure) and fails the call like a refused
// one, so that the CPU fallback can rescue it from those values. This is the one sound point:
// once the call has returned, TensorFlow has handed its outputs on, and the next call may read
// variables that hold no result. A launch that an idle stream ran at once has passed without
// failure (finish_launch_here), so the wait costs nothing then. An awaited launch is not filed
// as the producer of the variables it writes (the first `written_variables` addresses of
// `produced`): it has passed when the locks go, and a failed one must not mark buffers that
// keep, or get back, their values.
Status LaunchPatchedRecipe(tensorflow::OpKernelContext* ctx,
                           kavero_cache::ComputeInfo& compute_info, corvane_helpers::device& device,
                           std::vector<uint64_t>&& produced,
                           std::vector<crvLaunchTensorInfoExt>& records, bool use_signaling,
                           std::vector<crvLaunchTensorInfoExt>&& ext_records, InputsInfo inputs,
                           std::shared_ptr<ClusterVarsComputeInfo> vars,
                           ClusterVarsLockHolderPtr& lock_holder,
                           std::shared_ptr<HostTensorsStorage> host_tensors, bool await_outcome,
                           size_t written_variables, bool copies_fit, bool* shape_refused) {
  TraceScope trace("{anonymous}::LaunchPatchedRecipe");
  const std::shared_ptr<ClusterInfo>& info = compute_info.cluster_info_;
  VLOG(10) << "Launching cached recipe: " << info->cluster_name_
           << " use_signaling_from_encap_op=" << (use_signaling ? 1 : 0);
  corvane_helpers::stream& stream = device.get_launch_stream();
  // An input or variable whose last writer failed on the device holds no result: launching on
  // it would compute from unwritten memory.
  VariableRestorePoint& point = vars->restore_point();
  for (const std::vector<uint64_t>* read : {&inputs.addresses, &vars->consumed_addresses_}) {
    const corvane_helpers::corvane_error waited = device.add_wait_events_on_stream(*read, stream);
    if (!waited.ok()) {
      point.DropFreshBuffers();
      return InternalFromCorvane(waited);
    }
  }

  if (copies_fit) TakeBackupsFor(ctx, device, stream, *info, point);

  std::vector<std::shared_ptr<corvane_helpers::event>> events;
  if (use_signaling) {
    const Status prepared = PrepareEventsForExtTensors(device, *info, *info->recipe_handle_,
                                                       std::move(ext_records), events);
    if (!prepared.ok()) {
      point.DropFreshBuffers();
      return prepared;
    }
  }

  std::unique_ptr<corvane_helpers::device_ptr_lock> address_lock;
  absl::optional<corvane_helpers::corvane_error> error;
  {
    std::shared_ptr<corvane_helpers::TimeSlot> slot = std::move(compute_info.time_slot_);
    compute_info.time_slot_.reset();
    corvane_helpers::TimeScope time_scope(std::move(slot));
    error = corvane_helpers::graph::launch(device, *info->recipe_handle_, info->workspace_size_,
                                           std::move(records), address_lock, events,
                                           {inputs.addresses, vars->consumed_addresses_});
  }
  if (error) {
    point.DropFreshBuffers();
    *shape_refused = error->status == crvStatusInvalidShape;
    if (error->status == crvStatusOutOfMemory) {
      return WithWorkspaceAsked(InternalFromCorvane(*error), WorkspaceOf(*info));
    }
    return InternalFromCorvane(*error);
  }

  // Accepted: the variables written out of place hold their fresh buffers from now on (a
  // failure gives them their old ones back, which the launch only reads).
  point.CommitFreshBuffers();
  if (!events.empty()) device.register_producer_on_stream(stream, std::move(events));
  const bool await = await_outcome || vars->has_restore_points();
  if (await) {
    produced.erase(produced.begin(),
                   produced.begin() + std::min(written_variables, produced.size()));
  }
  if (await && device.finish_launch_here(produced, stream)) {
    lock_holder.reset();  // the launch has run: the device keeps nothing of it
    return Status::OK();
  }
  const std::shared_ptr<ClusterVarsComputeInfo> written = vars;
  auto holder = std::make_shared<ResourceHolder>();
  holder->cluster_info = info;
  holder->vars = std::move(vars);
  holder->outputs.reserve(ctx->num_outputs());
  for (int i = 0; i < ctx->num_outputs(); ++i) {
    const tensorflow::Tensor* output = ctx->mutable_output(i);
    holder->outputs.push_back(output != nullptr ? *output : tensorflow::Tensor());
  }
  holder->inputs = std::move(inputs.tensors);
  holder->address_lock = std::move(address_lock);
  holder->host_tensors = std::move(host_tensors);
  if (!await) {
    // Still the call's: it ends once the device has passed the launch, failing with it.
    std::function<void()> passed =
        DeferLaunchOutcome(ctx, device.pending_launch_mark(), info->cluster_name_);
    device.register_producer_on_stream(std::move(produced), stream, [holder, passed] {
      if (passed) passed();
    });
    lock_holder.reset();
    return Status::OK();
  }
  auto completed = std::make_shared<std::promise<void>>();
  std::future<void> completion = completed->get_future();
  std::shared_ptr<corvane_helpers::event> mark = device.pending_launch_mark();
  device.register_producer_on_stream(std::move(produced), stream, [holder, completed] {
    completed->set_value();
  });
  Status outcome = AwaitLaunchOutcome(device, stream, *info, std::move(mark));
  // The device has passed the launch: the completion need not keep the variables' buffers of
  // the call. Kept until it ran, the buffer a variable holds would still look shared to the
  // next call that writes it, which would copy it on write, and so on at every step.
  holder->vars.reset();
  if (outcome.ok()) {
    lock_holder.reset();
    return Status::OK();
  }
  const std::vector<std::string> lost = written->restore_point().Restore(ctx, /*launched=*/true);
  if (!lost.empty()) {
    // Not to be rescued: the host would start from what the failed launch left.
    outcome = WithVariablesLost(tensorflow::errors::DataLoss(
        "Recipe ", info->cluster_name_, " failed on the device after its launch was accepted; "
        "the variables it writes in place had no room for a copy beside its workspace, and these "
        "lost their values: ", absl::StrJoin(lost, ", ")));
    written->restore_point().RecordLost(outcome);
  }
  lock_holder.reset();
  // The device's completion thread files the failure, and the streams recover from it at the
  // next submission: waiting for that (the locks released, as a completion may need them)
  // keeps the rescue's own work from being skipped on a stream still in its error state.
  completion.wait();
  KVU_FAIL_OP_REQUIRES_OK(ctx, outcome);
  return Status::OK();
}

}  // namespace

void ClusterLauncher::Launch(tensorflow::OpKernelContext* ctx, corvane_helpers::device& device,
                             kavero_cache::ComputeInfo& compute_info,
                             ClusterVarsComputeInfoPtr vars, ClusterVarsLockHolderPtr lock_holder,
                             std::shared_ptr<HostTensorsStorage> host_tensors) {
  TraceScope trace("ClusterLauncher::Launch");
  KVU_ASSERT(compute_info.cluster_info_ != nullptr);
  KVU_ASSERT(vars != nullptr);
  const bool bucket = compute_info.cluster_info_->is_dynamic_shapes_contained_;
  // A refused attempt gives these back: the retry registers the same written variables.
  const std::vector<uint64_t> updated = bucket ? vars->updated_addresses_ : std::vector<uint64_t>();
  Status refused = LaunchOnce(ctx, device, compute_info, vars, lock_holder, host_tensors);
  if (refused.ok()) {
    // A call that failed before its launch ran (or without one) gives its copied variables
    // their old buffers back; after a failed launch this was done already.
    if (!ctx->status().ok()) vars->RestoreAfterFailure(ctx);
    return;
  }
  // A bucket recipe is built for ranges the device cannot always follow: its refusal for the
  // call's shapes, before anything ran, is no failure of the cluster. The call's own shapes are
  // compiled and launched instead; only what the device refuses for them fails the call.
  if (ctx->status().ok()) {
    VLOG(1) << compute_info.cluster_info_->cluster_name_
            << ": the bucket recipe was refused for this call's shapes, compiling them alone: "
            << refused;
    vars->updated_addresses_ = updated;
    // The retry is the call's own compile and launch, as if no bucket had been tried: what the
    // refused attempt set (outputs allocated at the bucket's inferred shapes, whose shapes a
    // compile would otherwise keep and store under the call's key, host values) is dropped.
    DropOutputs(ctx);
    if (host_tensors != nullptr) host_tensors = std::make_shared<HostTensorsStorage>();
    refused = builder_.CompileForCallShapes(ctx, device, vars, host_tensors, refused, compute_info);
    if (refused.ok() && ctx->status().ok()) {
      KVU_ASSERT(!compute_info.cluster_info_->is_dynamic_shapes_contained_);
      refused = LaunchOnce(ctx, device, compute_info, vars, lock_holder, host_tensors);
    }
  }
  if (!refused.ok()) KVU_FAIL_OP_REQUIRES_OK(ctx, refused);
  if (!ctx->status().ok()) vars->RestoreAfterFailure(ctx);
}

Status ClusterLauncher::LaunchOnce(tensorflow::OpKernelContext* ctx,
                                   corvane_helpers::device& device,
                                   kavero_cache::ComputeInfo& compute_info,
                                   const ClusterVarsComputeInfoPtr& vars,
                                   ClusterVarsLockHolderPtr& lock_holder,
                                   const std::shared_ptr<HostTensorsStorage>& host_tensors) {
  static const bool use_signaling =
      env_flags::getenv_by_type<bool>("TF_USE_SIGNALING_FROM_ENCAP_OP", false).first;
  // Keeps the cluster information (and the record names pointing into it) for this call even
  // if the compute information is changed meanwhile.
  const std::shared_ptr<ClusterInfo> info_ref = compute_info.cluster_info_;
  const ClusterInfo& info = *info_ref;

  StagedInputs staged;
  const Status staging = StageHostInputs(ctx, &staged);
  if (!staging.ok()) {
    KVU_FAIL_OP_REQUIRES_OK(ctx, staging);
    return Status::OK();
  }
  std::vector<crvLaunchTensorInfoExt> records = PatchInputTensors(ctx, info, staged);
  const size_t input_record_count = records.size();
  if (!ctx->status().ok()) return Status::OK();

  ClusterTensorShapes current_shapes;
  if (info.is_dynamic_shapes_contained_) {
    // The bucket's shape rules or a stand-alone build refused the call's shapes.
    const Status status =
        builder_.GetCurrentShapes(ctx, device, compute_info, &current_shapes, *vars, host_tensors);
    if (!status.ok()) return status;
    // Without host memory for a current value the recipe would run with the values of its
    // compilation and report success for a wrong result.
    if (host_tensors != nullptr && host_tensors->launch_allocation_failed()) {
      KVU_FAIL_OP_REQUIRES_OK(
          ctx, tensorflow::errors::ResourceExhausted(
                   "No host memory for the host-to-device values of recipe ", info.cluster_name_));
      return Status::OK();
    }
    PatchShapeTensors(info, records, current_shapes);
    PatchHostToDeviceTensors(info, records, host_tensors);
  }

  InputsInfo inputs = GenerateInputsInfo(ctx);
  // The launch waits for the copies and keeps them until the device has passed it.
  for (const auto& copy : staged) {
    inputs.tensors.push_back(copy.second);
    inputs.addresses.push_back(BufferAddress(copy.second));
  }

  // Where the written variables go, before any output is bound to one of them.
  std::vector<tensorflow::Tensor> fresh;
  bool copies_fit = true;
  if (info.recipe_handle_ != nullptr) {
    copies_fit = PlaceWrittenVariables(ctx, device, info, *vars, &fresh);
    // A variable whose buffer is held elsewhere too and that the recipe does not write out of
    // place is copied on write first.
    const Status copied = vars->restore_point().CopySharedOnWrite(
        ctx, device, device.get_launch_stream(), &vars->var_tensors_);
    if (!copied.ok()) {
      LOG(ERROR) << "Recipe " << info.cluster_name_ << ": " << copied;
      vars->restore_point().DropFreshBuffers();
      KVU_FAIL_OP_REQUIRES_OK(ctx, copied);
      return Status::OK();
    }
  }

  std::vector<uint64_t> produced = std::move(vars->updated_addresses_);
  vars->updated_addresses_.clear();
  const size_t written_variables = produced.size();
  std::vector<crvLaunchTensorInfoExt> ext_records;
  PrepareOutputs(ctx, info, records, produced, use_signaling, ext_records, *vars, current_shapes);
  // A half-prepared call must not run: some outputs have no buffer.
  if (!ctx->status().ok()) return Status::OK();

  std::vector<DeviceShapeInfo> device_shapes =
      PatchDeviceShapeTensors(ctx, info, records, produced);
  if (!ctx->status().ok()) return Status::OK();  // no device memory for a device shape tensor

  if (info.recipe_handle_ == nullptr) {
    VLOG(3) << "Skipping empty recipe: " << info.cluster_name_;
    return Status::OK();
  }

  const Status patched = PatchVariables(info, records, *vars, fresh);
  // The restore point holds the fresh buffers: one more reference would make the next call
  // copy the variable on write.
  fresh.clear();
  if (!patched.ok()) {
    vars->restore_point().DropFreshBuffers();
    KVU_FAIL_OP_REQUIRES_OK(ctx, patched);
    return Status::OK();
  }

  if (records.size() > input_record_count) {
    bool shape_refused = false;
    const Status launched = LaunchPatchedRecipe(
        ctx, compute_info, device, std::move(produced), records, use_signaling,
        std::move(ext_records), std::move(inputs), vars, lock_holder, host_tensors,
        await_outcome_, written_variables, copies_fit, &shape_refused);
    if (!launched.ok()) {
      if (shape_refused && info.is_dynamic_shapes_contained_) return launched;
      KVU_FAIL_OP_REQUIRES_OK(ctx, launched);
      return Status::OK();
    }
  } else {
    vars->restore_point().DropFreshBuffers();
    VLOG(3) << info.cluster_name_ << " does not produce result, skipping launch";
  }

  if (!ctx->status().ok()) return Status::OK();  // failed on the device after its launch
  if (!device_shapes.empty()) ApplyDynamicShapesToOutput(ctx, device_shapes);
  return Status::OK();
}

InputsInfo ClusterLauncher::GenerateInputsInfo(tensorflow::OpKernelContext* ctx) {
  VLOG(10) << "GenerateInputsInfo";
  InputsInfo inputs;
  inputs.tensors.reserve(ctx->num_inputs());
  inputs.addresses.reserve(ctx->num_inputs());
  for (int i = 0; i < ctx->num_inputs(); ++i) {
    if (ctx->input_dtype(i) == tensorflow::DT_RESOURCE) continue;
    const tensorflow::Tensor& input =
        ctx->input_is_ref(i) ? ctx->mutable_input(i, false) : ctx->input(i);
    inputs.tensors.push_back(input);
    inputs.addresses.push_back(BufferAddress(input));
  }
  return inputs;
}

}  // namespace runtime
}  // namespace tensorflow_kvu
