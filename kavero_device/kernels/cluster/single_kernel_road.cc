#include "kavero_device/kernels/cluster/single_kernel_road.h"

#include <limits>
#include <utility>
#include <vector>

#include "absl/types/span.h"
#include "corvane_helpers/data_dump_category.h"
#include "corvane_helpers/graph.h"
#include "kavero_device/abstract_kavero_device.h"
#include "kavero_device/helpers/trace_backend.h"
#include "kavero_device/runtime/cluster_launcher_records.h"
#include "kavero_device/runtime/corvane_status.h"
#include "kavero_device/runtime/deferred_launches.h"
#include "kavero_device/runtime/op_context_helpers.h"
#include "kavero_device/util/kavero_device_of.h"

namespace tensorflow_kvu {
namespace {

using kavero_cache::ClusterInfo;
using kavero_cache::PatchingEntry;
using runtime::launcher_records::BufferAddress;
using runtime::launcher_records::MakeRecord;

// The single-kernel builder's position of a host-memory output (no patching entry).
constexpr int kHostMemoryOutputPosition = -2;
// More inputs than this take the general road: buffer sharing is checked pairwise here.
constexpr int kMaxRoadInputs = 16;

// Drops whatever tensor output `i` holds, as the launcher does before it sets an output.
void ClearOutput(tensorflow::OpKernelContext* ctx, int i) {
  if (ctx->mutable_output(i) == nullptr) return;
  tensorflow::TensorValue held = ctx->release_output(i);
  if (!held.is_ref()) delete held.tensor;
}

// What a launch that has not run yet keeps until the device has passed it.
struct PendingResources {
  std::shared_ptr<ClusterInfo> info;  // the records' names, the recipe
  absl::InlinedVector<tensorflow::Tensor, 4> inputs;
  absl::InlinedVector<tensorflow::Tensor, 4> outputs;
  std::unique_ptr<corvane_helpers::device_ptr_lock> address_lock;
  std::function<void()> passed;  // ends the launch's part in its call
};

}  // namespace

bool SingleKernelRoad::KernelFits(tensorflow::OpKernelContext* ctx) {
  if (ctx->num_inputs() > kMaxRoadInputs) return false;
  for (int i = 0; i < ctx->num_inputs(); ++i) {
    if (!ctx->has_input(i) || ctx->input_is_ref(i)) return false;
    if (ctx->input_dtype(i) == tensorflow::DT_RESOURCE) return false;
  }
  return true;
}

void SingleKernelRoad::Forget() {
  info_.reset();
  cache_ = nullptr;
  entry_ = RecipeCache::EntryRef();
}

bool SingleKernelRoad::Plan(const ClusterInfo& info) {
  if (info.recipe_handle_ == nullptr || info.is_dynamic_shapes_contained_ ||
      !info.device_shape_tensor_indices_.empty() || !info.external_tensor_ids_.empty() ||
      !info.variable_patching_indices_.empty() || !info.shape_tensor_patching_indices_.empty() ||
      !info.host_to_device_patching_indices_.empty()) {
    return false;
  }
  input_records_.clear();
  outputs_.clear();
  const int entries = static_cast<int>(info.patching_entries_.size());
  for (int p : info.input_patching_indices_) {
    if (p < 0 || p >= entries) return false;
    const PatchingEntry& entry = info.patching_entries_[p];
    if (entry.dtype == tensorflow::DT_RESOURCE || entry.index < 0 || entry.index >= num_inputs_) {
      return false;
    }
    input_records_.push_back({p, entry.index});
  }
  bool launches = false;
  const int outputs = static_cast<int>(info.output_patching_indices_.size());
  for (int i = 0; i < outputs; ++i) {
    const int p = info.output_patching_indices_[i];
    OutputStep step;
    step.index = i;
    if (p == kHostMemoryOutputPosition) {
      if (info.host_tensors_.find(i) == info.host_tensors_.end()) return false;
      step.kind = OutputStep::kHostTensor;
      outputs_.push_back(step);
      continue;
    }
    if (p < 0 || p >= entries) return false;
    const PatchingEntry& entry = info.patching_entries_[p];
    switch (entry.source) {
      case PatchingEntry::Output:
        // Scoped allocations belong to graphs; their outputs keep the general road.
        if (entry.scope_id != 0) return false;
        for (int d = 0; d < entry.shape.dims(); ++d) {
          if (entry.shape.dim_size(d) > std::numeric_limits<int32_t>::max()) return false;
        }
        step.kind = OutputStep::kAllocate;
        step.from = p;
        launches = launches || !entry.is_placeholder;
        break;
      case PatchingEntry::Input:
        if (entry.index < 0 || entry.index >= num_inputs_) return false;
        step.kind = OutputStep::kForwardInput;
        step.from = entry.index;
        break;
      case PatchingEntry::ForkedOutput:
        if (entry.index < 0 || entry.index >= i) return false;
        step.kind = OutputStep::kForkedOutput;
        step.from = entry.index;
        break;
      case PatchingEntry::HostMemory:
        if (info.host_tensors_.find(i) == info.host_tensors_.end()) return false;
        step.kind = OutputStep::kHostTensor;
        break;
      default:
        return false;
    }
    outputs_.push_back(step);
  }
  // A recipe that writes no output is not launched at all: the general road says so.
  return launches;
}

void SingleKernelRoad::Remember(tensorflow::OpKernelContext* ctx,
                                const kavero_cache::ClusterSignature& signature,
                                const std::shared_ptr<ClusterInfo>& info, RecipeCache* cache) {
  Forget();
  if (info == nullptr || cache == nullptr || !KernelFits(ctx)) return;
  const kavero_cache::ClusterFamilySignature& family = signature.family;
  if (!family.variable_shapes.empty() || !family.reorderable_outputs.empty() ||
      !family.input_ranks.empty() || signature.result_shapes_hash != 0) {
    return;
  }
  num_inputs_ = ctx->num_inputs();
  if (!Plan(*info)) return;
  device_inputs_.clear();
  for (const kavero_cache::ShapeInfo& shape : signature.input_shapes) {
    device_inputs_.push_back({shape.input_number, shape.dtype, shape.shape});
  }
  host_input_hashes_.clear();
  size_t hashed = 0;
  for (int index : family.host_memory_inputs) {
    if (index >= num_inputs_ || hashed >= family.host_memory_input_hashes.size()) return;
    host_input_hashes_.emplace_back(index, family.host_memory_input_hashes[hashed++]);
  }
  if (hashed != family.host_memory_input_hashes.size()) return;
  aliases_ = family.tensor_alias_info;
  if (!cache->Locate(signature, *info, &entry_)) return;
  cache_ = cache;
  info_ = info;
}

bool SingleKernelRoad::SameCall(tensorflow::OpKernelContext* ctx,
                                const tensorflow::Tensor** inputs) const {
  if (ctx->num_inputs() != num_inputs_) return false;
  for (int i = 0; i < num_inputs_; ++i) inputs[i] = &ctx->input(i);
  const size_t count = device_inputs_.size();
  const void* addresses[kMaxRoadInputs];
  for (size_t i = 0; i < count; ++i) {
    const InputKey& key = device_inputs_[i];
    const tensorflow::Tensor& t = *inputs[key.index];
    if (t.dtype() != key.dtype || !t.shape().IsSameSize(key.shape)) return false;
    addresses[i] = t.data();
  }
  for (const auto& hashed : host_input_hashes_) {
    if (kavero_cache::HostMemoryInputHash(*inputs[hashed.first]) != hashed.second) {
      return false;
    }
  }
  // The same buffer sharing among the device inputs as the remembered call: each input that
  // shares the buffer of an earlier one names the first of them, in input order, and the
  // number of distinct buffers is the same (the variables code describes a call so).
  size_t pair = 0;
  size_t distinct = 0;
  for (size_t i = 0; i < count; ++i) {
    size_t first = 0;
    while (first < i && addresses[first] != addresses[i]) ++first;
    if (first == i) {
      ++distinct;
      continue;
    }
    if (pair >= aliases_.second.size()) return false;
    const kavero_cache::AliasPair& want = aliases_.second[pair++];
    if (want.first_is_var || want.second_is_var || want.first_index != device_inputs_[i].index ||
        want.second_index != device_inputs_[first].index) {
      return false;
    }
  }
  return pair == aliases_.second.size() && distinct == aliases_.first;
}

bool SingleKernelRoad::TryRun(tensorflow::OpKernelContext* ctx, corvane_helpers::device& device) {
  if (info_ == nullptr) return false;
  // The trace records of a call are the general road's scopes.
  if (TraceBackend::is_provider_enabled(corvane_logger::data_dump_category::RUNTIME_TRACE)) {
    return false;
  }
  if (!kavero_cache::IsCachingEnabled()) {
    Forget();
    return false;
  }
  tensorflow::AbstractKaveroDevice* kavero = UnderlyingKaveroDeviceOf(ctx->device());
  const tensorflow::Tensor* inputs[kMaxRoadInputs];
  if (kavero == nullptr || kavero->kernel_cache() != cache_ || !SameCall(ctx, inputs)) {
    return false;
  }
  if (!cache_->FindAgain(entry_)) {
    Forget();
    return false;
  }
  // TensorFlow inserts no copies between host and device memory on this device, so a function
  // body that TensorFlow runs node by node (a functional loop's condition or body) hands its
  // int32 arguments and constants to a device-memory input in their host buffers. The launch
  // reads device copies of them, as the general road's does.
  absl::InlinedVector<tensorflow::Tensor, 2> staged;
  staged.reserve(num_inputs_);  // the pointers below must stay valid
  for (int i = 0; i < num_inputs_; ++i) {
    if (!DeviceInputInHostBuffer(ctx, i)) continue;
    staged.emplace_back();
    const tensorflow::Status copied = CopyHostTensorToDevice(ctx, *inputs[i], &staged.back());
    if (!copied.ok()) {
      KVU_FAIL_OP_REQUIRES_OK(ctx, copied);
      return true;
    }
    inputs[i] = &staged.back();
  }
  Launch(ctx, device, inputs);
  return true;
}

void SingleKernelRoad::Launch(tensorflow::OpKernelContext* ctx, corvane_helpers::device& device,
                              const tensorflow::Tensor* const* inputs) {
  const ClusterInfo& info = *info_;
  absl::InlinedVector<crvLaunchTensorInfoExt, 4> records;
  for (const InputRecord& r : input_records_) {
    const PatchingEntry& entry = info.patching_entries_[r.entry];
    const tensorflow::Tensor& input = *inputs[r.input];
    records.push_back(
        MakeRecord(entry.name, BufferAddress(input), entry.tensor_type, input.shape(),
                   entry.tensor_id));
  }
  absl::InlinedVector<uint64_t, 4> reads;
  for (int i = 0; i < num_inputs_; ++i) reads.push_back(BufferAddress(*inputs[i]));

  absl::InlinedVector<uint64_t, 4> produced;
  for (const OutputStep& step : outputs_) {
    ClearOutput(ctx, step.index);
    switch (step.kind) {
      case OutputStep::kAllocate: {
        const PatchingEntry& entry = info.patching_entries_[step.from];
        tensorflow::Tensor* t = nullptr;
        const tensorflow::Status s =
            ctx->allocate_output(step.index, entry.shape, &t, ctx->output_alloc_attr(step.index));
        if (!s.ok()) {
          KVU_FAIL_OP_REQUIRES_OK(ctx, s);
          return;  // a half-prepared call must not run
        }
        if (entry.is_placeholder) break;
        const uint64_t address = BufferAddress(*t);
        records.push_back(
            MakeRecord(entry.name, address, entry.tensor_type, entry.shape, entry.tensor_id));
        produced.push_back(address);
        break;
      }
      case OutputStep::kForwardInput:
        ctx->set_output(step.index, *inputs[step.from]);
        break;
      case OutputStep::kForkedOutput:
        ctx->set_output(step.index, *ctx->mutable_output(step.from));
        break;
      case OutputStep::kHostTensor:
        ctx->set_output(step.index, info.host_tensors_.find(step.index)->second);
        break;
    }
  }

  corvane_helpers::stream& stream = device.get_launch_stream();
  // An input whose last writer failed on the device holds no result.
  const corvane_helpers::corvane_error waited =
      device.add_wait_events_for(reads, stream);
  if (!waited.ok()) {
    KVU_FAIL_OP_REQUIRES_OK(ctx, runtime::InternalFromCorvane(waited));
    return;
  }
  std::unique_ptr<corvane_helpers::device_ptr_lock> address_lock;
  const absl::optional<corvane_helpers::corvane_error> error = corvane_helpers::graph::launch(
      device, *info.recipe_handle_, info.workspace_size_, absl::MakeSpan(records), address_lock,
      {reads});
  if (error) {
    KVU_FAIL_OP_REQUIRES_OK(ctx, runtime::InternalFromCorvane(*error));
    return;
  }
  if (device.finish_launch_here(absl::MakeConstSpan(produced), stream)) return;

  // Not run yet, or failed: the launch's completion keeps what the device still uses, and the
  // registration files the launch's mark, failure included, as producer of the outputs.
  auto pending = std::make_shared<PendingResources>();
  pending->info = info_;
  for (int i = 0; i < num_inputs_; ++i) pending->inputs.push_back(*inputs[i]);
  for (int i = 0; i < ctx->num_outputs(); ++i) {
    const tensorflow::Tensor* output = ctx->mutable_output(i);
    pending->outputs.push_back(output != nullptr ? *output : tensorflow::Tensor());
  }
  pending->address_lock = std::move(address_lock);
  // Still the call's: it ends once the device has passed the launch, failing with it.
  pending->passed = runtime::DeferLaunchOutcome(ctx, device.pending_launch_mark(),
                                                info.cluster_name_);
  device.register_producer_on_stream(std::vector<uint64_t>(produced.begin(), produced.end()),
                                     stream, [pending] {
                                       if (pending->passed) pending->passed();
                                     });
}

}  // namespace tensorflow_kvu
