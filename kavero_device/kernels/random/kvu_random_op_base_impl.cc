/*
 * Runs a random op on the device as a compiled recipe that also updates the op's own seed tensor.
 * The constructor turns the seed attributes into host generators, and the first compute call draws
 * one value from each and copies them to the device. Under the kernel's mutex, a call then makes
 * sure the seed is there, takes a recipe from the cache or builds one, and launches it. The recipe
 * reads and writes the seed at one address, so launches of the same kernel are chained through
 * that buffer. Compile and launch have to number inputs and outputs alike, because the patching
 * entries connect the two.
 */
#include "kavero_device/kernels/random/kvu_random_op_base_impl.h"

#include <utility>

#include "corvane_helpers/device.h"
#include "corvane_helpers/graph.h"
#include "kavero_device/abstract_kavero_device.h"
#include "kavero_device/helpers/graph_builder/graph_builder_utils.h"
#include "kavero_device/helpers/kavero_cache.h"
#include "kavero_device/helpers/kvu_assert.h"
#include "kavero_device/kernels/kvu_device_kernel_util.h"
#include "kavero_device/kernels/random/kvu_random_helpers.h"
#include "kavero_device/runtime/cluster_launcher_records.h"
#include "kavero_device/runtime/corvane_status.h"
#include "kavero_device/runtime/deferred_launches.h"
#include "kavero_device/runtime/op_context_helpers.h"
#include "tensorflow/core/platform/errors.h"
#include "tensorflow/core/platform/path.h"
#include "tensorflow/core/util/determinism.h"

namespace tensorflow_kvu {
namespace {

using kavero_cache::ClusterInfo;
using kavero_cache::PatchingEntry;
using runtime::launcher_records::BufferAddress;
using runtime::launcher_records::LaunchSizes;
using runtime::launcher_records::MakeRecord;

// With all bits set, this is the starting value of the consumer id in CompileGraph, and it reaches
// SeedResourceUpdate unchanged if the node builder does not report a node.
constexpr uint64_t kNoNode = ~uint64_t{0};

// A construction failure in the OP_REQUIRES_OK form (code kept, source location appended).
void FailConstruction(tensorflow::OpKernelConstruction* c, const tensorflow::Status& s, int line) {
  // CtxFailure only records the status, so a caller has to return by itself after this helper.
  c->CtxFailure(tensorflow::Status(
      s.code(), tensorflow::strings::StrCat(s.error_message(), " from OP_REQUIRES failed at ",
                                            tensorflow::io::Basename(__FILE__), ":", line)));
}

// Message-and-code form of a helper-library error.
std::string ErrorText(const corvane_helpers::corvane_error& e) {
  return runtime::CorvaneErrorText(e);
}

// Destroys the kernel's build context when a compilation ends: it refers to the graph and the
// maps of that compilation.
class BuildContextGuard {
 public:
  // Has to be declared after the graph and the maps it protects: locals are destroyed in reverse
  // order, so the context goes first, on early error returns too.
  explicit BuildContextGuard(KaveroKernel* kernel) : kernel_(kernel) {}
  ~BuildContextGuard() { kernel_->DestroyCrvContext(); }

 private:
  KaveroKernel* kernel_;
};

// What a launch's completion keeps alive until the device has finished with it.
struct ResourceHolder {
  // The members are owning handles or tensor copies that share their buffers, so the memory
  // outlives the compute call even if TensorFlow drops its own references.
  std::shared_ptr<corvane_helpers::graph::recipe_handle> recipe;
  std::vector<tensorflow::Tensor> inputs;
  tensorflow::Tensor seed;
  std::unique_ptr<corvane_helpers::device_ptr_lock> lock;
};

}  // namespace

// Reads one seed pair or two lists, depending on the variant, and makes a generator for each pair.
// Any failure leaves seeds_ empty and the construction context in error. Seeds [3, 5] with second
// seeds [1, 1] give two generators and a seed shape of [2].
RandomOpBase::RandomOpBase(tensorflow::OpKernelConstruction* construction,
                           RandomSeedVariant variant, SeedAttrNames&& names)
    : KaveroKernel(construction) {
  const SeedAttrNames attrs = std::move(names);
  std::vector<tensorflow::int64> first(1, 0);
  std::vector<tensorflow::int64> second(1, 0);
  tensorflow::Status s;
  switch (variant) {
    case Scalar:
      s = construction->GetAttr(attrs.first, &first[0]);
      if (!s.ok()) {
        FailConstruction(construction, s, __LINE__);
        return;
      }
      s = construction->GetAttr(attrs.second, &second[0]);
      if (!s.ok()) {
        FailConstruction(construction, s, __LINE__);
        return;
      }
      // In the scalar form, 0 and 0 together mean that no seed was chosen, which TensorFlow's
      // determinism mode does not accept. One nonzero value is enough to pass.
      if (tensorflow::OpDeterminismRequired() && first[0] == 0 && second[0] == 0) {
        construction->CtxFailure(tensorflow::errors::InvalidArgument(
            "When determinism is enabled, random ops must have a seed specified"));
        return;
      }
      break;
    case List:
      // List reads append to what the vector holds.
      first.clear();
      second.clear();
      s = construction->GetAttr(attrs.first, &first);
      if (!s.ok()) {
        FailConstruction(construction, s, __LINE__);
        return;
      }
      s = construction->GetAttr(attrs.second, &second);
      if (!s.ok()) {
        FailConstruction(construction, s, __LINE__);
        return;
      }
      break;
    default:
      LOG(FATAL) << "Unrecognized parameter";
  }
  if (first.size() != second.size()) {
    construction->CtxFailure(
        tensorflow::errors::InvalidArgument("Seeds have to have same number of elements"));
    return;
  }
  if (first.empty()) {
    construction->CtxFailure(
        tensorflow::errors::InvalidArgument("There need to be at least one seed"));
    return;
  }
  // The device seed tensor has one int32 per generator; its size is fixed here for the life of the
  // kernel.
  seed_shape_ = tensorflow::TensorShape({static_cast<int64_t>(first.size())});
  seeds_.reserve(first.size());
  for (size_t i = 0; i < first.size(); ++i) {
    seeds_.emplace_back();
    seeds_.back().InitRandomSeed(first[i], second[i]);
  }
}

RandomOpBase::~RandomOpBase() = default;

void RandomOpBase::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx,
                                         corvane_helpers::graph& graph, KvuTensorRefs& outputs,
                                         const std::vector<int>& output_indices) {
  // Builds the node without a seed tensor, and drops the consumer id because no seed update
  // follows in this path.
  uint64_t unused = 0;
  AddNodeToCorvaneGraphWithSeed(ctx, graph, outputs, output_indices, nullptr, &unused);
}

// Each step reports failure through the context, so the status is checked before the next one
// starts. Launch may use the seed tensor only after PrepareDeviceSeedTensor has filled it.
void RandomOpBase::ComputeImpl(tensorflow::OpKernelContext* ctx) {
  tensorflow::AbstractKaveroDevice* device = GetKaveroDevice(ctx);
  std::shared_ptr<corvane_helpers::device> accel = device->corvane_device();
  if (accel == nullptr) {
    ctx->CtxFailure(tensorflow::errors::Aborted("Corvane device not initialized"));
    return;
  }
  // Held until the launch is queued: concurrent calls share the seed tensor and the kernel's build
  // context, and their launches must enter the seed's wait and producer chain one at a time.
  std::lock_guard<std::mutex> lock(mu_);
  PrepareDeviceSeedTensor(ctx, device, *accel);
  if (!ctx->status().ok()) return;
  auto compiled = CompileGraph(ctx, device, accel);
  // The context comes before the returned error: when building the node fails, CompileGraph also
  // returns a general error, and this check keeps the more precise status already recorded.
  if (!ctx->status().ok()) return;
  if (!compiled.ok()) {
    ctx->CtxFailure(tensorflow::errors::FailedPrecondition(ErrorText(compiled.error())));
    return;
  }
  Launch(ctx, *accel, *compiled);
}

void RandomOpBase::PrepareDeviceSeedTensor(tensorflow::OpKernelContext* ctx,
                                           tensorflow::AbstractKaveroDevice* device,
                                           corvane_helpers::device& accel) {
  // The host generators are used until one copy succeeds; afterwards the recipe itself changes the
  // seed on the device. Refilling the tensor on later calls would undo those updates. The flag is
  // set last, so a call that fails midway leaves the next one to allocate and draw again.
  if (device_seed_ready_) return;
  tensorflow::AllocatorAttributes on_host;
  on_host.set_on_host(true);
  tensorflow::AllocationAttributes retry;
  retry.retry_on_failure = true;
  tensorflow::Tensor host;
  tensorflow::Status s =
      ctx->allocate_temp(tensorflow::DT_INT32, seed_shape_, &host, on_host, retry);
  if (!s.ok()) return KVU_FAIL_OP_REQUIRES_OK(ctx, s);
  s = ctx->allocate_temp(tensorflow::DT_INT32, seed_shape_, &device_seed_tensor_,
                         tensorflow::AllocatorAttributes(), retry);
  if (!s.ok()) return KVU_FAIL_OP_REQUIRES_OK(ctx, s);
  auto values = host.flat<int32_t>();
  for (size_t i = 0; i < seeds_.size(); ++i) values(i) = static_cast<int32_t>(seeds_[i].next());
  const void* src = host.tensor_data().data();
  const uint64_t dst = BufferAddress(device_seed_tensor_);
  const corvane_helpers::corvane_error copied = accel.copy_data_to_device(
      src, dst, host.TotalBytes(), [] {},
      device->GetMapperStateIfNotIsAllocatedAndMappedByCustomAllocator(src));
  if (!copied.ok()) {
    ctx->CtxFailure(tensorflow::errors::FailedPrecondition(ErrorText(copied)));
    return;
  }
  // The host tensor is released when this method returns, so the copy has to be finished by then.
  accel.wait_until_address_ready(dst);
  device_seed_ready_ = true;
}

const std::string& RandomOpBase::FinalGraphName(tensorflow::OpKernelContext* ctx) {
  // The name is built from the first context that arrives and kept. With BaseGraphName giving "X"
  // and two seeds it is "XWithSeedUpdateCluster_2"; the count keeps recipes with different seed
  // sizes apart.
  std::call_once(final_graph_name_once_, [&] {
    final_graph_name_ =
        tensorflow::strings::StrCat(BaseGraphName(ctx), "WithSeedUpdateCluster_", seeds_.size());
  });
  return final_graph_name_;
}

kavero_cache::ClusterSignature RandomOpBase::GetClusterSignature(tensorflow::OpKernelContext* ctx) {
  // Uses a different once flag from FinalGraphName, which matters because that method is called
  // inside this block, and re-entering the same flag would deadlock. The definition part is built
  // once, while the signature returned below is made anew from each call's context.
  std::call_once(cluster_def_signature_once_, [&] {
    const std::string& name = FinalGraphName(ctx);
    cluster_def_signature_ = std::make_unique<kavero_cache::ClusterDefSignature>(
        0, name,
        tensorflow::strings::StrCat(BaseGraphName(ctx), "WithSeedUpdateClusterConstPlusInplaceMul_",
                                    seeds_.size()));
  });
  return kavero_cache::ClusterSignature(*cluster_def_signature_, ctx, SignatureHostMemoryInputs(),
                                        {}, nullptr, nullptr, nullptr);
}

// Creates the graph tensors for the op's inputs and returns how many distinct device buffers there
// are. Two inputs with the same data address share one tensor and one index. For a host shape
// followed by device inputs A, A and B, A gets index 0, B gets index 1, and the result is 2.
int RandomOpBase::GatherInputsForCompilation(tensorflow::OpKernelContext* ctx,
                                             std::shared_ptr<corvane_helpers::device>& accel,
                                             ClusterInfoPtr& info) {
  const tensorflow::MemoryTypeSlice memory = input_memory_types();
  std::vector<std::pair<const void*, corvane_helpers::tensor*>> seen;
  int count = 0;
  for (int i = 0; i < ctx->num_inputs(); ++i) {
    if (memory[i] == tensorflow::HOST_MEMORY) {
      // The placeholder fills the host input's slot in the build context, but count does not move,
      // so patching indexes cover device inputs only.
      CrvContext().AddTensor(corvane_helpers::tensor::create_placeholder(accel->get_id()));
      continue;
    }
    const tensorflow::Tensor& input = ctx->input(i);
    const void* address = input.tensor_data().data();
    corvane_helpers::tensor* same = nullptr;
    for (const auto& s : seen) {
      if (s.first == address) same = s.second;
    }
    if (same != nullptr) {
      SetCorvaneInput(ctx, i, *same);
      continue;
    }
    corvane_helpers::tensor* made = nullptr;
    AllocateCorvaneInput(ctx, i, made, true);
    KVU_ASSERT(ctx->status().ok() && made != nullptr) << "Error allocating inputs";
    seen.emplace_back(address, made);
    // An empty input is a placeholder that no recipe holds: there is nothing to patch.
    if (!made->is_placeholder()) {
      info->patching_entries_.emplace_back(*made, count, PatchingEntry::Input, input.shape(),
                                           input.dtype(), 0, -1, -1, tensorflow::Tensor());
    }
    // Counts an empty input too, although it has no entry. Launch sees the gap as a failed lookup
    // and skips it, and the inputs after it keep their positions.
    ++count;
  }
  return count;
}

// Repeats the order of GatherInputsForCompilation: host inputs skipped, equal addresses taken
// once. Position j in this list is therefore the index stored in the patching entry, and a change
// to either loop has to be made in both.
std::vector<const tensorflow::Tensor*> RandomOpBase::GatherInputsForPatching(
    tensorflow::OpKernelContext* ctx) {
  const tensorflow::MemoryTypeSlice memory = input_memory_types();
  std::vector<const tensorflow::Tensor*> inputs;
  for (int i = 0; i < ctx->num_inputs(); ++i) {
    if (memory[i] == tensorflow::HOST_MEMORY) continue;
    const tensorflow::Tensor& input = ctx->input(i);
    bool taken = false;
    for (const tensorflow::Tensor* t : inputs) {
      taken = taken || t->tensor_data().data() == input.tensor_data().data();
    }
    if (!taken) inputs.push_back(&input);
  }
  return inputs;
}

// Returns a cached recipe when one can be reused, otherwise builds, compiles and caches a new one.
// Errors come back either in the result or in the context, so a caller has to check both.
corvane_helpers::corvane_error_v<RandomOpBase::ClusterInfoPtr> RandomOpBase::CompileGraph(
    tensorflow::OpKernelContext* ctx, tensorflow::AbstractKaveroDevice* device,
    std::shared_ptr<corvane_helpers::device>& accel) {
  kavero_cache::ClusterSignature key = GetClusterSignature(ctx);
  tensorflow::AbstractKaveroDevice::RecipeCache* cache = device->kernel_cache();
  std::shared_ptr<corvane_helpers::CompilationToken> token;
  if (cache != nullptr) {
    kavero_cache::CacheFindResult found = cache->Find(key);
    if (auto* hit = absl::get_if<ClusterInfoPtr>(&found)) {
      // A small output on the Philox road draws a new seed constant at every build. An empty
      // answer is a miss without a token. Only a host-memory input 0 is a shape to look at:
      // the multinomial's logits and the shuffle's value live on the device.
      const bool philox = ctx->num_inputs() > 0 &&
                          ctx->input_memory_type(0) == tensorflow::HOST_MEMORY &&
                          RandomHelpers::CanUsePhilox(ctx->input(0), tensorflow::DT_FLOAT);
      if (*hit != nullptr && (*hit)->recipe_handle_ != nullptr && !philox) return *hit;
    } else {
      auto* miss = absl::get_if<std::shared_ptr<corvane_helpers::CompilationToken>>(&found);
      KVU_ASSERT(miss != nullptr);
      token = *miss;
    }
  }
  const std::string& name = FinalGraphName(ctx);
  auto info = std::make_shared<ClusterInfo>();
  info->cluster_name_ = name;
  auto created =
      corvane_helpers::graph::create(*accel, name, corvane_helpers::EagerModeT(true), false);
  if (!created.ok()) return created.error();
  std::unique_ptr<corvane_helpers::graph> graph = std::move(created).value();
  using corvane_helpers::graph_builder::graph_build_context;
  graph_build_context::InplaceGroupMap groups;
  graph_build_context::TensorsNameMap names;
  BuildContextGuard guard(this);
  graph_build_context& crv =
      ResetCrvContext(*graph, groups, corvane_helpers::graph_builder::CompilationPass::static_pass,
                      nullptr, names, nullptr);
  graph->set_current_node_name(this->name());
  std::vector<int> output_indices;
  for (int q = 0; q < ctx->num_outputs(); ++q) output_indices.push_back(q);
  const int input_entries = GatherInputsForCompilation(ctx, accel, info);
  // Makes two graph tensors over the one device seed buffer: first is what the op reads, second is
  // what the update writes.
  auto seed = corvane_helpers::graph_builder::MakeCoupledInOutTensors(crv, device_seed_tensor_,
                                                                      this->name() + "_seed");
  if (!seed.ok()) return seed.error();
  uint64_t consumer = kNoNode;
  KvuTensorRefs outputs;
  // Also allocates the op's outputs, whose shapes are read from the context further down, and
  // reports through consumer the node that uses the seed.
  AddNodeToCorvaneGraphWithSeed(ctx, *graph, outputs, output_indices, seed->first, &consumer);
  if (!ctx->status().ok()) {
    return corvane_helpers::corvane_error{"Error adding node to graph.",
                                          static_cast<crvStatus>(26)};
  }
  // Added after the op's node because it needs the consumer id, through which the update can be
  // ordered against the read of the same buffer.
  auto updated =
      RandomHelpers::SeedResourceUpdate(*seed->first, *seed->second, *graph, crv, consumer);
  // An empty result lets the build go on; only a held error stops it.
  if (updated.has_value() && !updated->ok()) return *updated;
  auto compiled = graph->compile();
  if (!compiled.ok()) return compiled.error();
  info->recipe_handle_ = std::move(compiled).value();
  auto workspace = corvane_helpers::graph::query_workspace_size(info->recipe_handle_);
  if (!workspace.ok()) return workspace.error();
  info->workspace_size_ = *workspace;
  for (size_t q = 0; q < outputs.size(); ++q) {
    const corvane_helpers::tensor& t = outputs[q].get();
    if (t.is_placeholder()) continue;
    // The shape is stored with the entry because a later cache hit does not build the node, and
    // the output may then have to be allocated from this record.
    info->patching_entries_.emplace_back(
        t, static_cast<int>(q), PatchingEntry::Output, ctx->mutable_output(q)->shape(),
        ctx->expected_output_dtype(q), 0, -1, -1, tensorflow::Tensor());
  }
  // The two seed entries have to stay last, since Launch finds them by position. Their indexes are
  // one past the real inputs and outputs: with one device input and one output, the entries are
  // input 0, output 0, seed input 1 and seed output 1, so a lookup for a real tensor never lands
  // on a seed.
  info->patching_entries_.emplace_back(*seed->first, input_entries, PatchingEntry::Input,
                                       seed_shape_, tensorflow::DT_INT32, 0, -1, -1,
                                       tensorflow::Tensor());
  info->patching_entries_.emplace_back(*seed->second, static_cast<int>(outputs.size()),
                                       PatchingEntry::Output, seed_shape_, tensorflow::DT_INT32, 0,
                                       -1, -1, tensorflow::Tensor());
  // The ids are written once, before the entry is shared through the cache: a hit is then
  // read, never rewritten, by concurrent launches.
  auto names_and_positions = info->GetPatchingTensorInfo();
  auto ids =
      corvane_helpers::graph::retrieve_tensor_ids(info->recipe_handle_, names_and_positions.first);
  if (!ids.ok()) return ids.error();
  info->UpdatePatchingTensorIds(names_and_positions.second, *ids);
  // Added only once the recipe, workspace size, entries and ids are all in place; an error above
  // returns before a partial entry can be shared.
  if (cache != nullptr) cache->Add(info, key, token);
  return info;
}

// A null result means the context already holds the allocation error.
tensorflow::Tensor* RandomOpBase::AllocateOutputTensor(uint64_t index,
                                                       tensorflow::OpKernelContext* ctx,
                                                       const tensorflow::TensorShape& shape) {
  tensorflow::Tensor* out = nullptr;
  const tensorflow::Status s = ctx->allocate_output(static_cast<int>(index), shape, &out);
  if (!s.ok()) {
    KVU_FAIL_OP_REQUIRES_OK(ctx, s);
    return nullptr;
  }
  return out;
}

tensorflow::Tensor* RandomOpBase::RetrieveOrAllocateOutput(uint64_t index,
                                                           tensorflow::OpKernelContext* ctx,
                                                           ClusterInfoPtr& info, bool allow_shape,
                                                           const tensorflow::TensorShape& shape) {
  // Right after a compilation the output usually exists already, made while the node was built. On
  // a cache hit it is allocated with the shape kept in the entry. An output without an entry, such
  // as a placeholder skipped in CompileGraph, needs allow_shape and the caller's shape; without
  // them the process aborts.
  if (tensorflow::Tensor* existing = ctx->mutable_output(static_cast<int>(index))) return existing;
  for (const PatchingEntry& e : info->patching_entries_) {
    if (e.index == static_cast<int32_t>(index) && e.source == PatchingEntry::Output) {
      return AllocateOutputTensor(index, ctx, e.shape);
    }
  }
  if (allow_shape) return AllocateOutputTensor(index, ctx, shape);
  LOG(FATAL) << "Failed to find output " << index << " information";
  return nullptr;
}

// Binds this call's buffer addresses to the recipe's tensors, queues the launch behind the events
// it depends on, and registers the buffers it will write. It returns without waiting for the
// device to finish.
void RandomOpBase::Launch(tensorflow::OpKernelContext* ctx, corvane_helpers::device& accel,
                          const ClusterInfoPtr& info) {
  std::vector<const tensorflow::Tensor*> inputs = GatherInputsForPatching(ctx);
  ClusterInfoPtr info_ref = info;
  std::vector<tensorflow::Tensor*> outputs = GatherOutputs(ctx, info_ref);
  if (!ctx->status().ok()) return;
  const auto& entries = info->patching_entries_;
  // Index alone is ambiguous, since input 0 and output 0 both exist, so the source has to match as
  // well.
  auto find = [&](int index, PatchingEntry::Source source) -> const PatchingEntry* {
    for (const PatchingEntry& e : entries) {
      if (e.index == index && e.source == source) return &e;
    }
    return nullptr;
  };
  std::vector<crvLaunchTensorInfoExt> records;
  // The extra two places are for the seed's input and output records.
  records.reserve(inputs.size() + outputs.size() + 2);
  std::vector<uint64_t> wait, produced;
  auto holder = std::make_shared<ResourceHolder>();
  holder->recipe = info->recipe_handle_;
  holder->seed = device_seed_tensor_;
  for (size_t j = 0; j < inputs.size(); ++j) {
    const PatchingEntry* e = find(static_cast<int>(j), PatchingEntry::Input);
    if (e == nullptr) continue;
    const uint64_t address = BufferAddress(*inputs[j]);
    // Name, type and id come from compilation, while address and sizes come from this call, which
    // is how one recipe serves different buffers.
    records.push_back(MakeRecord(e->name, address, e->tensor_type, LaunchSizes(inputs[j]->shape()),
                                 e->tensor_id));
    // The launch has to wait until earlier work has written this buffer.
    wait.push_back(address);
    holder->inputs.push_back(*inputs[j]);
  }
  for (size_t j = 0; j < outputs.size(); ++j) {
    const PatchingEntry* e = find(static_cast<int>(j), PatchingEntry::Output);
    if (e == nullptr || outputs[j] == nullptr) continue;
    const uint64_t address = BufferAddress(*outputs[j]);
    records.push_back(MakeRecord(e->name, address, e->tensor_type, LaunchSizes(outputs[j]->shape()),
                                 e->tensor_id));
    produced.push_back(address);
  }
  // The seed address goes into both lists: this launch waits for the previous seed update and is
  // then itself the producer the next launch waits for. Both seed records carry this same address,
  // so the update happens in place.
  const uint64_t seed_address = BufferAddress(device_seed_tensor_);
  if (entries.size() >= 2) {
    // The seed records carry the seed tensor's real [n] size.
    for (size_t k = entries.size() - 2; k < entries.size(); ++k) {
      records.push_back(MakeRecord(entries[k].name, seed_address, entries[k].tensor_type,
                                   LaunchSizes(seed_shape_), entries[k].tensor_id));
    }
  }
  wait.push_back(seed_address);
  produced.push_back(seed_address);
  corvane_helpers::stream& stream = accel.get_launch_stream();
  const corvane_helpers::corvane_error waited = accel.add_wait_events_on_stream(wait, stream);
  if (!waited.ok()) {
    ctx->CtxFailure(tensorflow::errors::Internal(ErrorText(waited)));
    return;
  }
  auto launched = corvane_helpers::graph::launch(
      accel, *info->recipe_handle_, info->workspace_size_, std::move(records), holder->lock, {},
      {wait});
  // A value here is the error; an empty optional means the launch was accepted.
  if (launched.has_value()) {
    ctx->CtxFailure(tensorflow::errors::Internal(ErrorText(*launched)));
    return;
  }
  // Still the call's: it ends once the device has passed the launch, failing with it.
  std::function<void()> passed =
      runtime::DeferLaunchOutcome(ctx, accel.pending_launch_mark(), info->cluster_name_);
  // The callback owns the holder, which keeps the recipe, inputs, seed and address lock alive
  // until the stream has passed this launch. The lock is let go before the outcome is reported,
  // and passed may be empty.
  accel.register_producer_on_stream(std::move(produced), stream, [holder, passed] {
    holder->lock.reset();
    if (passed) passed();
  });
  // Appended only after the records are built, so the loop over outputs does not look for an entry
  // for the seed, while SetOutputsAfterLaunch still receives it.
  outputs.push_back(&device_seed_tensor_);
  SetOutputsAfterLaunch(ctx, outputs);
}

}  // namespace tensorflow_kvu
