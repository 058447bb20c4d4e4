// Output preparation of the cluster launcher: every op output gets a tensor before the launch.

#include <string>
#include <vector>

#include "corvane_helpers/env_flags.h"
#include "kavero_device/helpers/kavero_cache_cluster_info.h"
#include "kavero_device/helpers/kvu_assert.h"
#include "kavero_device/helpers/trace_scope.h"
#include "kavero_device/runtime/cluster_launcher.h"
#include "kavero_device/runtime/cluster_launcher_records.h"
#include "kavero_device/runtime/cluster_vars_holder.h"
#include "kavero_device/runtime/op_context_helpers.h"
#include "tensorflow/core/framework/resource_handle.h"
#include "tensorflow/core/platform/logging.h"

namespace tensorflow_kvu {
namespace runtime {

using kavero_cache::ClusterInfo;
using kavero_cache::PatchingEntry;
using launcher_records::BufferAddress;
using launcher_records::LaunchSizes;
using launcher_records::MakeRecord;

namespace {

// The single-kernel builder marks a host-memory output with this position: it has no patching
// entry, its value is the host tensor kept for that output index.
constexpr int kHostMemoryOutputPosition = -2;

// Drops whatever tensor output `i` holds (the compilation of this call may have set it).
void ClearOutput(tensorflow::OpKernelContext* ctx, int i) {
  // release_output empties the slot and hands its tensor to the caller, so an owned one must be
  // deleted here or it leaks. A reference output points at a tensor owned elsewhere and is left
  // alone. An empty slot gives a null pointer, which delete ignores, so clearing twice does no
  // harm.
  tensorflow::TensorValue held = ctx->release_output(i);
  if (!held.is_ref()) delete held.tensor;
}

// A reference input has to stay a reference on the output side, hence the separate call. For an
// ordinary input, set_output stores a Tensor that shares the input's buffer, so no data is copied.
void ForwardInputToOutput(tensorflow::OpKernelContext* ctx, int input, int output) {
  VLOG(10) << "Forwarding input " << input << " as output " << output;
  if (ctx->input_is_ref(input)) {
    ctx->forward_ref_input_to_ref_output(input, output);
  } else {
    ctx->set_output(output, ctx->input(input));
  }
}

// Used for log text only, so an index out of range or a null handle gives a placeholder name
// instead of failing the call.
std::string HandleName(const ClusterVarsComputeInfo& vars, int index) {
  if (index < 0 || index >= static_cast<int>(vars.handles_.size()) ||
      vars.handles_[index] == nullptr) {
    return "<unknown>";
  }
  return vars.handles_[index]->name();
}

// Sets output `i` from the host tensor kept for it in the cluster information.
void SetHostMemoryOutput(tensorflow::OpKernelContext* ctx, const ClusterInfo& info, int i) {
  VLOG(7) << "Handling host memory output at index " << i;
  auto kept = info.host_tensors_.find(i);
  // The lookup is by output index, not by tensor id. It is checked before the slot is cleared,
  // because the iterator is dereferenced below.
  KVU_ASSERT(kept != info.host_tensors_.end())
      << "stored_output_tensors_ " << i << " doesn't exist";
  VLOG(10) << "setting " << BufferAddress(kept->second) << " as " << i;
  ClearOutput(ctx, i);
  ctx->set_output(i, kept->second);
}

}  // namespace

// Leaves every output slot empty, so that a later pass over the same context finds no tensor or
// shape from an earlier attempt.
void ClusterLauncher::DropOutputs(tensorflow::OpKernelContext* ctx) {
  for (int i = 0; i < ctx->num_outputs(); ++i) ClearOutput(ctx, i);
}

// Walks the op outputs in index order, gives each its tensor and appends launch records for those
// the device writes. The result is the caller's own `produced` vector, also on failure: an
// allocation error is reported only through the context status, and records appended for earlier
// outputs stay in place, so check the status before using them.
std::vector<uint64_t>& ClusterLauncher::PrepareOutputs(
    tensorflow::OpKernelContext* ctx, const ClusterInfo& info,
    std::vector<crvLaunchTensorInfoExt>& records, std::vector<uint64_t>& produced,
    bool use_signaling, std::vector<crvLaunchTensorInfoExt>& ext_records,
    ClusterVarsComputeInfo& vars, const ClusterTensorShapes& current_shapes) {
  TraceScope trace("ClusterLauncher::PrepareOutputs");
  ext_records.reserve(info.external_tensor_ids_.size());
  VLOG(10) << "PrepareOutputs"
           << " recipe " << info.cluster_name_ << " number of external tensors "
           << info.external_tensor_ids_.size();

  // Appends the record and produced address of a device-written output.
  auto patch = [&](const tensorflow::Tensor& t, const PatchingEntry& e) {
    // A placeholder still has its output tensor allocated by the caller of this lambda, but the
    // launch gets neither a record nor an address for it.
    if (e.is_placeholder) return;
    // A dimension a signed reader would take for an unknown one cannot be launched.
    for (int d = 0; d < e.shape.dims(); ++d) {
      // For example, 2147483647 passes, while 2147483648 would read as -2147483648 in 32 signed
      // bits.
      KVU_ASSERT(e.shape.dim_size(d) <= std::numeric_limits<int32_t>::max());
    }
    const uint64_t address = BufferAddress(t);
    const crvLaunchTensorInfoExt record =
        MakeRecord(e.name, address, e.tensor_type, e.shape, e.tensor_id);
    records.push_back(record);
    const bool external = info.external_tensor_ids_.contains(e.tensor_id);
    // The record is in `records` either way. With signaling on, an external tensor is listed in
    // `ext_records` instead of `produced`, never in both; with signaling off it counts as an
    // ordinary produced address.
    if (external && use_signaling) {
      ext_records.push_back(record);
    } else {
      produced.push_back(address);
    }
    VLOG(10) << "push crvLaunchTensorInfoExt for non-placeholder " << e.name << ":" << address
             << ", is external=" << (external ? 1 : 0) << (use_signaling ? "" : " (disabled)");
  };

  const int output_count = static_cast<int>(info.output_patching_indices_.size());
  produced.reserve(produced.size() + output_count);
  for (int i = 0; i < output_count; ++i) {
    // Position i in this list is the op output index, and the value is an index into
    // `patching_entries_`. The negative host-memory marker has to be handled before the range
    // check below.
    const int p = info.output_patching_indices_[i];
    if (p == kHostMemoryOutputPosition) {
      SetHostMemoryOutput(ctx, info, i);
      continue;
    }
    if (p == -3) KVU_ASSERT(0);
    KVU_ASSERT(p >= 0) << "Invalid patching index";
    const PatchingEntry& entry = info.patching_entries_[p];

    // The tensor must already have been set before this method runs; it is only checked here, and
    // clearing the slot would lose its value.
    if (entry.source == PatchingEntry::DynamicHostMemory) {
      const tensorflow::Tensor* output = ctx->mutable_output(i);
      KVU_ASSERT(output != nullptr);
      continue;
    }
    if (entry.source == PatchingEntry::DynamicOutput) {
      // The tensor was allocated earlier in the call, at its current shape, so this branch neither
      // clears nor allocates the slot.
      tensorflow::Tensor* t = ctx->mutable_output(i);
      VLOG(10) << "Using retval tensor " << entry.name;
      if (!entry.is_persistent && !entry.is_placeholder) {
        LOG(FATAL) << "Retval has non persistent tensor";
      }
      // Starts from the compiled shape, which remains in use when the node has no current shape
      // for this tensor index.
      corvane_helpers::tensor::shape_t sizes = LaunchSizes(entry.shape);
      if (current_shapes.empty()) {
        LOG(FATAL) << "Current shapes are empty\n"
                   << "Dynamic output tensor " << i << " is not set! \n"
                   << "Patching entry: " << entry.DebugString() << "\n"
                   << "Dynamic shapes contained: " << (info.is_dynamic_shapes_contained_ ? 1 : 0)
                   << "\nDynamic shape configs size: " << info.node_shape_configs.size()
                   << "\nLinear inference enabled: "
                   << env_flags::getenv_by_type<bool>("TF_ENABLE_LINEAR_INFERENCE", true).first;
      }
      const int node = entry.dynamic_shape_node_idx;
      const int tensor_idx = entry.dynamic_shape_tensor_idx;
      // Both indices must be known to be non-negative before the casts to size_t, where -1 would
      // turn into a huge value.
      KVU_ASSERT(entry.dynamic_shape_node_idx >= 0);
      KVU_ASSERT(entry.dynamic_shape_tensor_idx >= 0);
      KVU_ASSERT(current_shapes.size() > static_cast<size_t>(node));
      const bool has_current = current_shapes[node].size() > static_cast<size_t>(tensor_idx);
      if (t == nullptr) {
        LOG(FATAL) << "Calculated current shape is "
                   << (has_current ? current_shapes[node][tensor_idx].debug_string()
                                   : std::string(" not available!"));
      }
      // Example: y is compiled for [4, 8] with node 0 and tensor 1. If current_shapes[0] holds two
      // shapes, 2 > 1 holds and y's record gets the second one, say [2, 3], rather than [4, 8].
      if (has_current) {
        sizes = current_shapes[node][tensor_idx];
        sizes.set_rank(5);
      }
      if (!entry.is_placeholder) {
        const uint64_t address = BufferAddress(*t);
        // Built here rather than through `patch`, which would record the compiled shape of the
        // entry instead of `sizes`.
        records.push_back(
            MakeRecord(entry.name, address, entry.tensor_type, sizes, entry.tensor_id));
        produced.push_back(address);
        VLOG(10) << "push crvLaunchTensorInfoExt for non-placeholder " << entry.name << ":"
                 << address;
      }
      continue;
    }

    // A scoped output may already hold the buffer its scoped allocator placed there; every
    // other output is set anew.
    const bool scoped = entry.scope_id != 0 && entry.source == PatchingEntry::Output;
    if (!scoped) ClearOutput(ctx, i);
    switch (entry.source) {
      case PatchingEntry::Input:
        // `entry.index` is an op input number here. The device writes nothing new for this output,
        // so no record is added.
        ForwardInputToOutput(ctx, entry.index, i);
        break;
      case PatchingEntry::Output: {
        tensorflow::Tensor* t = nullptr;
        if (!scoped) {
          VLOG(10) << "Allocating retval tensor " << entry.name;
          const tensorflow::Status s =
              ctx->allocate_output(i, entry.shape, &t, ctx->output_alloc_attr(i));
          if (!s.ok()) {
            KVU_FAIL_OP_REQUIRES_OK(ctx, s);
            return produced;
          }
        } else if (ctx->mutable_output(i) != nullptr) {
          t = ctx->mutable_output(i);
          VLOG(10) << "Reusing retval tensor " << entry.name
                   << " scope-allocated with scope_id:" << entry.scope_id;
        } else {
          VLOG(10) << "Allocating retval tensor " << entry.name
                   << " using scoped allocator with scope_id:" << entry.scope_id;
          tensorflow::AllocatorAttributes attr = ctx->output_alloc_attr(i);
          // Set on a local copy of the attributes, so the allocation goes to the scoped allocator
          // with this id.
          attr.scope_id = entry.scope_id;
          const tensorflow::Status s = ctx->allocate_output(i, entry.shape, &t, attr);
          if (!s.ok()) {
            KVU_FAIL_OP_REQUIRES_OK(ctx, s);
            return produced;
          }
        }
        patch(*t, entry);
        break;
      }
      case PatchingEntry::ForkedOutput: {
        // `entry.index` names another output, which must be filled by now. Output 2 can fork
        // output 0, since the loop has passed it; both then share one buffer, and only the
        // original has a launch record.
        const tensorflow::Tensor* output = ctx->mutable_output(entry.index);
        KVU_ASSERT(output != nullptr);
        ctx->set_output(i, *output);
        break;
      }
      case PatchingEntry::Variable: {
        KVU_ASSERT(entry.index >= 0 && entry.index < static_cast<int>(vars.var_tensors_.size()))
            << "variable " << entry.index << " of " << vars.var_tensors_.size();
        const tensorflow::Tensor& var = vars.var_tensors_[entry.index];
        VLOG(6) << "Forwarding variable " << HandleName(vars, entry.index) << " addr "
                << BufferAddress(var) << " to output " << i;
        // The output shares the variable's buffer, so no memory is allocated and no record is
        // added.
        ctx->set_output(i, var);
        break;
      }
      case PatchingEntry::VarHandle: {
        // A negative result means the handle is not among the op's arguments, so its resource
        // tensor is used. Otherwise the handle is forwarded from input `g`, which keeps a
        // reference input a reference.
        const int g = vars.GetArgIdx(entry.index);
        VLOG(10) << "Output " << i << " is var handle " << HandleName(vars, entry.index);
        if (g < 0) {
          ctx->set_output(i, *vars.GetResourceTensor(entry.index));
        } else {
          VLOG(10) << "Forwarding Var Handle " << HandleName(vars, entry.index) << " from arg " << g
                   << " to output " << i;
          ForwardInputToOutput(ctx, g, i);
        }
        break;
      }
      case PatchingEntry::ShapeTensor:
        KVU_ASSERT(false);
        break;
      case PatchingEntry::DeviceShapeTensor:
        LOG(ERROR) << "Device shape tensor can't be in outputs_patching_indices";
        break;
      case PatchingEntry::HostMemory:
        // The same treatment as for the negative marker above, but reached through a patching
        // entry; the value is again looked up by output index `i`.
        SetHostMemoryOutput(ctx, info, i);
        break;
      default:
        break;
    }
  }
  return produced;
}

}  // namespace runtime
}  // namespace tensorflow_kvu
