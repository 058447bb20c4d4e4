#include "kavero_device/kernels/cluster/dynamic_cluster_compiler.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

#include "absl/types/variant.h"
#include "corvane_helpers/env_flags.h"
#include "kavero_device/graph_passes/util/graph_utils.h"
#include "kavero_device/helpers/bounded_length.h"
#include "kavero_device/helpers/host_tensors_storage.h"
#include "kavero_device/helpers/kvlo_constant_folding_util.h"
#include "kavero_device/helpers/kvu_assert.h"
#include "kavero_device/helpers/trace_scope.h"
#include "kavero_device/kernels/cluster/dynamic_pass_shapes.h"
#include "kavero_device/kernels/cluster/host_value_nodes.h"
#include "kavero_device/kernels/cluster/range_pass_handoff.h"
#include "kavero_device/runtime/background_context.h"
#include "kavero_device/runtime/op_context_helpers.h"
#include "kavero_device/tf_helpers.h"
#include "kavero_device/util/shape_op_names.h"
#include "tensorflow/core/graph/algorithm.h"
#include "tensorflow/core/platform/errors.h"
#include "tensorflow/core/platform/logging.h"

namespace tensorflow_kvu {
namespace runtime {

using tensorflow::Status;

// The state of one FindOrCompileCluster call that the policy search works on.
struct DynamicClusterCompiler::Call {
  tensorflow::OpKernelContext* ctx;
  corvane_helpers::device& device;
  RecipeCache* cache;
  const ClusterVarsComputeInfoPtr& vars;
  const std::shared_ptr<HostTensorsStorage>& host_tensors;
  DynamicBucketInfo* info = nullptr;
  uint64_t bucket_id = 0;
  InpTensorShapes input_shapes;
  HostMemorySet host_memory;
  PadShapes pad_shapes;
  kavero_cache::ComputeInfo result;
  uint64_t recipe_hash = 0;
};

DynamicClusterCompiler::DynamicClusterCompiler(
    ClusterCompiler& compiler, ClusterGraph* graph,
    const kavero_cache::ClusterDefSignature& def_signature,
    std::shared_ptr<CompilationStatistics> statistics, bool dynamic_enabled,
    bool has_dynamic_pad_nodes, std::unordered_map<std::string, PadNodeInfo>& pad_nodes_info)
    : compiler_(compiler),
      graph_(graph),
      def_signature_(def_signature),
      statistics_(std::move(statistics)),
      has_dynamic_pad_nodes_(has_dynamic_pad_nodes),
      pad_nodes_info_(pad_nodes_info) {
  if (dynamic_enabled) {
    const Status collected = CollectExcludedInputs();
    KVU_ASSERT(collected.ok()) << "CollectExcludedInputs() == TfOkStatus(): " << collected;
  }
  enable_linear_inference_ =
      env_flags::getenv_by_type<bool>("TF_ENABLE_LINEAR_INFERENCE", true).first;
  validate_linear_inference_ =
      env_flags::getenv_by_type<bool>("TF_VALIDATE_LINEAR_INFERENCE", false).first;
}

DynamicClusterCompiler::~DynamicClusterCompiler() { JoinRefinement(); }

void DynamicClusterCompiler::JoinRefinement() {
  if (refine_thread_.joinable()) refine_thread_.join();
}

Status DynamicClusterCompiler::CollectExcludedInputs() {
  if (graph_ == nullptr || graph_->graph_ == nullptr) return Status::OK();
  // A host-memory argument may stand for dimensions only when every node reading it takes it
  // as an output's dimensions, which a bucket recipe follows at launch. Any other reader (a
  // slice begin, a gradient's offsets, an axis) sees the value baked into the recipe, so such
  // an argument keeps its value in the recipe key.
  for (const tensorflow::Node* node : graph_->graph_->op_nodes()) {
    if (!node->IsArg()) continue;
    const tensorflow::AttrValue* index = node->attrs().Find("index");
    const int arg = index != nullptr && index->value_case() == tensorflow::AttrValue::kI
                        ? static_cast<int>(index->i())
                        : 0;
    if (graph_->input_hostmem_.count(arg) == 0) continue;
    if (!OnlyDimensionsRead(*node)) excluded_inputs_.insert(arg);
  }
  return Status::OK();
}

bool DynamicClusterCompiler::OnlyDimensionsRead(const tensorflow::Node& node) const {
  // A value evaluated on the host (a Shape's slice, the Pack of a reshape target) passes the
  // argument on: what matters is who reads what it computes, and a range recipe evaluates it
  // again for each call.
  std::vector<const tensorflow::Node*> work{&node};
  absl::flat_hash_set<const tensorflow::Node*> seen{&node};
  while (!work.empty()) {
    const tensorflow::Node* n = work.back();
    work.pop_back();
    for (const tensorflow::Edge* edge : n->out_edges()) {
      if (edge->IsControlEdge()) continue;
      const tensorflow::Node* dst = edge->dst();
      if (IsHostValueNode(*dst)) {
        if (seen.insert(dst).second) work.push_back(dst);
        continue;
      }
      if (!ReadsDimensions(*dst, edge->dst_input())) return false;
    }
  }
  return true;
}

bool DynamicClusterCompiler::ReadsDimensions(const tensorflow::Node& node, int input) const {
  return ReadsDimensionsAt(node, input);
}

DynamicClusterCompiler::InpTensorShapes DynamicClusterCompiler::GetInputShapes(
    tensorflow::OpKernelContext* ctx, HostMemorySet& host_memory) {
  InpTensorShapes shapes;
  for (int i = 0; i < ctx->num_inputs(); ++i) {
    const tensorflow::Tensor& input = ctx->input(i);
    if (host_memory.count(i) == 0) {
      shapes[i] = input.shape();
      statistics_->LogShape(i, input.shape(), "");
      continue;
    }
    // Vectors carry shapes; matrices the paddings of pads (one row per padded dimension), whose
    // ranges follow the pad's input and output (GetDynamicPadShapes); a scalar one size (a
    // Range limit, a length an earlier cluster computed from a growing past), as a shape of
    // one dimension.
    if (!dynamic_build_helpers::IsConvertibleToShapeTensor(&input) || input.dims() > 2) {
      statistics_->LogShape(i, input.shape(), "Host Memory Input");
      continue;
    }
    tensorflow::TensorShape value_shape;
    Status status;
    const bool non_negative =
        input.dtype() == tensorflow::DT_INT32
            ? ValidateAndMakeShapeFromHostTensor<tensorflow::int32>(input, value_shape, status)
            : ValidateAndMakeShapeFromHostTensor<tensorflow::int64>(input, value_shape, status);
    if (!non_negative) {
      statistics_->LogShape(i, input.shape(), "Negative Host Memory Input");
      continue;
    }
    if (!status.ok()) ctx->CtxFailure(status);
    if (excluded_inputs_.count(i) > 0) {
      statistics_->LogShape(i, value_shape, "Excluded Host Memory Input");
      continue;
    }
    shapes[i] = value_shape;
    host_memory.erase(i);
    statistics_->LogShape(i, value_shape, "Shape Tensor");
  }
  return shapes;
}

BoundedDimsMap DynamicClusterCompiler::BoundedInputDims(tensorflow::OpKernelContext* ctx,
                                                        const HostMemorySet& host_memory) const {
  BoundedDimsMap bounded;
  for (int i = 0; i < ctx->num_inputs(); ++i) {
    if (host_memory.count(i) > 0 || ctx->input_dtype(i) == tensorflow::DT_RESOURCE) continue;
    std::map<int, int32_t> dims = BoundedDims(ctx->input(i));
    if (dims.empty()) continue;
    for (const auto& dim : dims) bounded[i][dim.first] = dim.second;
  }
  return bounded;
}

DynamicBucketInfo* DynamicClusterCompiler::GetDynamicBucketInfo(
    tensorflow::OpKernelContext* ctx, const HostMemorySet& host_memory,
    const ClusterVarsComputeInfo& vars, const InpTensorShapes* input_shapes) {
  TraceScope scope("DynamicClusterCompiler::GetDynamicBucketInfo");
  kavero_cache::ClusterFamilySignature family(
      def_signature_, ctx, host_memory, ReorderableOutputsToIndexes(graph_->reorderable_outputs_),
      &vars, input_shapes);
  const uint64_t hash = kavero_cache::ClusterFamilySignature::HashWithName()(family);
  auto it = bucket_infos_.find(family);
  if (it == bucket_infos_.end()) {
    it = bucket_infos_.emplace(std::piecewise_construct, std::forward_as_tuple(std::move(family)),
                               std::forward_as_tuple())
             .first;
  }
  statistics_->LogDynamicBucketInfo(&it->second, hash);
  return &it->second;
}

kavero_cache::ClusterSignature DynamicClusterCompiler::GenerateDynamicClusterSignature(
    tensorflow::OpKernelContext* ctx, const DynamicBucketInfo::ResultShapes& shapes,
    const HostMemorySet& host_memory, const ClusterVarsComputeInfoPtr& vars,
    const InpTensorShapes& input_shapes) {
  TraceScope scope("DynamicClusterCompiler::GenerateDynamicClusterSignature");
  return kavero_cache::ClusterSignature(
      def_signature_, ctx, shapes.is_dynamic ? host_memory : graph_->input_hostmem_,
      ReorderableOutputsToIndexes(graph_->reorderable_outputs_), vars.get(), &input_shapes,
      &shapes);
}

void DynamicClusterCompiler::LeaveBuckets(tensorflow::OpKernelContext* ctx,
                                          const ClusterVarsComputeInfo& vars) {
  HostMemorySet host_memory = graph_->input_hostmem_;
  const InpTensorShapes shapes = GetInputShapes(ctx, host_memory);
  GetDynamicBucketInfo(ctx, host_memory, vars, &shapes)->MarkOutsideBuckets(shapes);
}

bool DynamicClusterCompiler::HasResourceInputs(tensorflow::OpKernelContext* ctx) {
  for (int i = 0; i < ctx->num_inputs(); ++i) {
    if (ctx->input_dtype(i) == tensorflow::DT_RESOURCE) return true;
  }
  return false;
}

void DynamicClusterCompiler::ProcessExecutionTimeHandlers() {
  while (!execution_time_handlers_.empty()) {
    execution_time_handlers_.front()();
    execution_time_handlers_.pop_front();
  }
}

kavero_cache::ComputeInfo DynamicClusterCompiler::FindOrCompileCluster(
    tensorflow::OpKernelContext* ctx, corvane_helpers::device& device, RecipeCache* cache,
    const ClusterVarsComputeInfoPtr& vars, std::shared_ptr<tensorflow::OpKernel> kernel,
    const std::shared_ptr<HostTensorsStorage>& host_tensors) {
  TraceScope scope("DynamicClusterCompiler::FindOrCompileCluster");
  Call call{ctx, device, cache, vars, host_tensors};
  call.host_memory = graph_->input_hostmem_;
  call.input_shapes = GetInputShapes(ctx, call.host_memory);
  // A kernel builds no node for an empty tensor, so a range build at such sizes asks no kernel
  // whether it follows them, and the range's shape rules would be fitted on two builds that
  // computed nothing (a pooling's output size taken as a ratio of its input's). A call with an
  // empty input is compiled for its own shapes, where each kernel sizes its outputs, or refuses
  // its inputs, as TensorFlow's does; the buckets neither see it nor serve it. Host-memory
  // inputs are values (sizes, paddings), whose zeros empty no input.
  for (int i = 0; i < ctx->num_inputs(); ++i) {
    if (graph_->input_hostmem_.count(i) == 0 && ctx->input(i).NumElements() == 0) {
      return call.result;
    }
  }
  call.info = GetDynamicBucketInfo(ctx, call.host_memory, *vars, &call.input_shapes);
  // A family whose range build a kernel refused compiles every shape on its own.
  if (per_shape_families_.contains(call.info)) return call.result;
  DynamicBucketInfo& info = *call.info;
  if (info.IsOutsideBuckets(call.input_shapes)) {
    VLOG(3) << def_signature_.name << ": shapes outside the buckets, compiled alone";
    return call.result;
  }
  info.CollectDynamicDims(call.input_shapes, BoundedInputDims(ctx, call.host_memory));
  ProcessExecutionTimeHandlers();
  absl::optional<uint64_t> id = info.GetBucketId(call.input_shapes);
  DynamicBucketInfo::ResultShapes shapes;

  bool found = false;
  if (id.has_value()) {
    if (*id == 0) return call.result;
    call.bucket_id = *id;
    shapes = info.CalculateShapes(*id);
    kavero_cache::ClusterSignature signature = GenerateDynamicClusterSignature(
        ctx, shapes, call.host_memory, vars, call.input_shapes);
    if (cache != nullptr) {
      kavero_cache::CacheFindResult hit = cache->Find(signature);
      if (auto* cached = absl::get_if<std::shared_ptr<kavero_cache::ClusterInfo>>(&hit)) {
        call.result.cluster_info_ = *cached;
      }
    }
    if (call.result.cluster_info_ != nullptr) {
      found = true;
      call.recipe_hash = kavero_cache::ClusterSignature::Hash()(signature);
      statistics_->LogUsedBucket(static_cast<int>(*id), shapes, info.NeedTimeSlot(*id));
      if (!HasResourceInputs(ctx)) {
        CheckForNewBucket(ctx, call.info, call.host_memory, vars, call.input_shapes,
                          std::move(kernel));
      }
    }
  }

  if (!found) {
    const Status padded = GetDynamicPadShapes(ctx, info, call.pad_shapes);
    if (!padded.ok()) {
      KVU_FAIL_OP_REQUIRES_OK(ctx, padded);
      return kavero_cache::ComputeInfo();
    }
    if (!id.has_value()) id = info.CreateBucketId(call.input_shapes, call.pad_shapes);
    call.bucket_id = *id;
    shapes = info.CalculateShapes(*id);
    if (!shapes.is_dynamic) return kavero_cache::ComputeInfo();
    const Status searched = PolicySearch(call);
    if (IsRangeRefusal(searched)) {
      per_shape_families_.insert(call.info);
      VLOG(1) << "Cluster " << def_signature_.name << " is compiled for each shape: "
              << searched.error_message();
      return kavero_cache::ComputeInfo();
    }
    if (!searched.ok() || call.result.cluster_info_ == nullptr) {
      LOG(WARNING) << "Unable to compile dynamic cluster: " << def_signature_.name;
      return kavero_cache::ComputeInfo();
    }
    shapes = info.CalculateShapes(*id);
    statistics_->LogUsedBucket(static_cast<int>(*id), shapes, info.NeedTimeSlot(*id));
    VLOG(3) << "Compiled dynamic cluster: " << def_signature_.name;
    VLOG(10) << call.result.cluster_info_->DebugString();
  }

  statistics_->LogSelectedRecipe(call.recipe_hash);
  if (shapes.is_dynamic && info.NeedTimeSlot(call.bucket_id)) {
    const auto& events = device.get_event_handle_cache();
    auto first = events->get_free_handle();
    auto second = events->get_free_handle();
    auto slot = std::make_shared<corvane_helpers::TimeSlot>(
        device.get_compute_stream_handle(), corvane_helpers::TimeSlot::Event{true, events, second},
        corvane_helpers::TimeSlot::Event{true, events, first});
    call.result.time_slot_ = slot;
    execution_time_handlers_.push_back(
        info.GetExecutionTimeHandler(statistics_, static_cast<int32_t>(call.bucket_id), slot));
  }
  return call.result;
}

Status DynamicClusterCompiler::PolicySearch(Call& call) {
  const std::vector<DynamicDimsPolicy> min_order =
      GetDynamicPolicyOrder(CompilationPass::dynamic_min);
  const std::vector<DynamicDimsPolicy> max_order =
      GetDynamicPolicyOrder(CompilationPass::dynamic_max);
  Status last = tensorflow::errors::Internal("");
  CompilationPass last_pass = CompilationPass::dynamic_min;
  size_t min_pos = 0;
  size_t max_pos = 0;
  while (!last.ok() && last_pass == CompilationPass::dynamic_min) {
    if (min_pos >= min_order.size() || max_pos >= max_order.size()) return last;
    last = RecompileWithPolicy(call, min_order[min_pos], max_order[max_pos], last_pass);
    if (last.ok()) return last;
    if (IsRangeRefusal(last)) {
      // No other range makes a kernel follow what its record holds; but a tensor empty at this
      // range's minimum only (a VALID window wider than the smallest size) may not be empty at
      // the next policy's minimum.
      if (!IsEmptyAtMinimumRefusal(last)) return last;
      last_pass = CompilationPass::dynamic_min;
    }
    if (last_pass == CompilationPass::dynamic_min) {
      ++min_pos;
    } else {
      ++max_pos;
    }
  }
  while (!last.ok()) {
    if (max_pos >= max_order.size() || last_pass != CompilationPass::dynamic_max) return last;
    last = RecompileWithPolicy(call, min_order[min_pos], max_order[max_pos], last_pass);
    if (IsRangeRefusal(last)) return last;
    if (!last.ok()) ++max_pos;
  }
  return last;
}

namespace {

// OUT_OF_RANGE when a dimension of a call's input lies outside its range in `shapes` (ranges
// may hold min > max: membership is unordered). `bound` becomes the pass whose policy drew the
// bound the call is beyond: the minimum's below, the maximum's above.
Status CheckRangeHoldsTheCall(const DynamicBucketInfo::ResultShapes& shapes,
                              const DynamicClusterCompiler::InpTensorShapes& call,
                              CompilationPass& bound) {
  for (const auto& entry : shapes.min_shapes) {
    auto max = shapes.max_shapes.find(entry.first);
    auto got = call.find(entry.first);
    if (max == shapes.max_shapes.end() || got == call.end()) continue;
    const tensorflow::TensorShape& lo = entry.second;
    const tensorflow::TensorShape& hi = max->second;
    const tensorflow::TensorShape& value = got->second;
    if (lo.dims() != value.dims() || hi.dims() != value.dims()) continue;
    for (int d = 0; d < value.dims(); ++d) {
      const int64_t a = std::min(lo.dim_size(d), hi.dim_size(d));
      const int64_t b = std::max(lo.dim_size(d), hi.dim_size(d));
      if (value.dim_size(d) >= a && value.dim_size(d) <= b) continue;
      bound = value.dim_size(d) < a ? CompilationPass::dynamic_min : CompilationPass::dynamic_max;
      return tensorflow::errors::OutOfRange("the range ", lo.DebugString(), "..",
                                            hi.DebugString(), " of input ", entry.first,
                                            " leaves out the call's ", value.DebugString());
    }
  }
  return Status::OK();
}

}  // namespace

Status DynamicClusterCompiler::RecompileWithPolicy(Call& call, DynamicDimsPolicy min_policy,
                                                   DynamicDimsPolicy max_policy,
                                                   CompilationPass& last_pass) {
  VLOG(3) << "RecompileWithPolicy: " << def_signature_.name << " min policy "
          << stringify(min_policy) << " max policy " << stringify(max_policy);
  // A search that arrives at the pair the bucket already has compiles nothing and ends.
  if (!call.info->UpdateBucketingPolicy(call.bucket_id, call.input_shapes, call.pad_shapes,
                                        min_policy, max_policy)) {
    return Status::OK();
  }
  const DynamicBucketInfo::ResultShapes shapes = call.info->CalculateShapes(call.bucket_id);
  // A range that leaves out the call it is made for would hand the launcher a recipe the device
  // refuses for that very call: the policy that drew the bound is passed over.
  const Status leaves_out = CheckRangeHoldsTheCall(shapes, call.input_shapes, last_pass);
  if (!leaves_out.ok()) {
    VLOG(3) << "Policies " << stringify(min_policy) << "/" << stringify(max_policy) << " of "
            << def_signature_.name << ": " << leaves_out.error_message();
    return leaves_out;
  }
  kavero_cache::ClusterSignature signature = GenerateDynamicClusterSignature(
      call.ctx, shapes, call.host_memory, call.vars, call.input_shapes);
  std::shared_ptr<kavero_cache::ClusterInfo> compiled;
  const Status status = Compile(call.ctx, call.device, call.cache, signature, shapes, compiled,
                                last_pass, *call.vars, call.host_tensors);
  const std::string pass_name = corvane_helpers::graph_builder::stringify(last_pass);
  const uint64_t hash = kavero_cache::ClusterSignature::Hash()(signature);
  if (!status.ok()) {
    VLOG(3) << "Compilation failed for " << def_signature_.name << " min policy "
            << stringify(min_policy) << " max policy " << stringify(max_policy)
            << ", last compilation pass " << pass_name << " with message: " << status;
  } else {
    VLOG(3) << "Successful compilation for " << def_signature_.name << " min policy "
            << stringify(min_policy) << " max policy " << stringify(max_policy)
            << ", last compilation pass " << pass_name;
    call.result.cluster_info_ = std::move(compiled);
    call.recipe_hash = hash;
  }
  statistics_->LogCompilation(min_policy, max_policy, shapes, hash,
                              status.ok() ? "OK" : status.ToString(), last_pass);
  return status;
}

Status DynamicClusterCompiler::Compile(
    tensorflow::OpKernelContext* ctx, corvane_helpers::device& device, RecipeCache* cache,
    kavero_cache::ClusterSignature& signature,
    const absl::optional<DynamicBucketInfo::ResultShapes>& shapes,
    std::shared_ptr<kavero_cache::ClusterInfo>& cluster_info, CompilationPass& last_pass,
    const ClusterVarsComputeInfo& vars, const std::shared_ptr<HostTensorsStorage>& host_tensors,
    bool side_by_side) {
  if (shapes.has_value() && shapes->is_dynamic) {
    VLOG(4) << "KaveroLaunchOp Compiling dynamic " << def_signature_.name;
    if (side_by_side) {
      const absl::optional<Status> built = CompileSideBySide(ctx, device, cache, signature, *shapes,
                                                             cluster_info, last_pass, vars,
                                                             host_tensors);
      if (built.has_value()) return *built;
    }
    ShapeLists min_shapes;
    last_pass = CompilationPass::dynamic_min;
    {
      CompilationContext context = GetCompilationContext(
          ctx, CompilationPass::dynamic_min, cluster_info, &*shapes, nullptr, &min_shapes,
          host_tensors);
      TF_RETURN_IF_ERROR(compiler_.PerformCompilationPass(context, ctx, device, nullptr, nullptr,
                                                          cluster_info, vars, nullptr));
    }
    last_pass = CompilationPass::dynamic_max;
    CompilationContext context = GetCompilationContext(
        ctx, CompilationPass::dynamic_max, cluster_info, &*shapes, &min_shapes, nullptr,
        host_tensors);
    TF_RETURN_IF_ERROR(compiler_.PerformCompilationPass(context, ctx, device, cache, &signature,
                                                        cluster_info, vars, nullptr));
    KVU_ASSERT(cluster_info != nullptr);
    cluster_info->is_dynamic_shapes_contained_ = true;
    return Status::OK();
  }
  VLOG(4) << "KaveroLaunchOp Compiling static " << def_signature_.name;
  cluster_info.reset();
  std::shared_ptr<corvane_helpers::CompilationToken> token;
  if (cache != nullptr) {
    kavero_cache::CacheFindResult hit = cache->Find(signature);
    if (auto* cached = absl::get_if<std::shared_ptr<kavero_cache::ClusterInfo>>(&hit)) {
      cluster_info = *cached;
    } else {
      auto* found_token = absl::get_if<std::shared_ptr<corvane_helpers::CompilationToken>>(&hit);
      KVU_ASSERT(found_token != nullptr) << "compilation_token_v";
      token = *found_token;
    }
  }
  if (cluster_info != nullptr) {
    VLOG(10) << "Found cached cluster" << cluster_info->DebugString();
    return Status::OK();
  }
  last_pass = CompilationPass::static_pass;
  CompilationContext context = GetCompilationContext(ctx, CompilationPass::static_pass,
                                                     cluster_info, nullptr, nullptr, nullptr,
                                                     host_tensors);
  return compiler_.PerformCompilationPass(context, ctx, device, cache, &signature, cluster_info,
                                          vars, token);
}

absl::optional<Status> DynamicClusterCompiler::CompileSideBySide(
    tensorflow::OpKernelContext* ctx, corvane_helpers::device& device, RecipeCache* cache,
    kavero_cache::ClusterSignature& signature, const DynamicBucketInfo::ResultShapes& shapes,
    std::shared_ptr<kavero_cache::ClusterInfo>& cluster_info, CompilationPass& last_pass,
    const ClusterVarsComputeInfo& vars, const std::shared_ptr<HostTensorsStorage>& host_tensors) {
  TraceScope scope("DynamicClusterCompiler::CompileSideBySide");
  // The minimum pass runs on a helper thread, the maximum pass here, each node of it once the
  // minimum pass built that node: the two builds overlap on the cores a call has, where one
  // after the other they cost their sum. Each pass has its own host buffers and build state;
  // the minimum pass's shapes and buffers of a node reach the maximum pass through the handoff.
  RangePassHandoff handoff;
  ShapeLists min_shapes;
  auto min_storage = std::make_shared<HostTensorsStorage>();
  std::shared_ptr<kavero_cache::ClusterInfo> min_info;  // a minimum pass sets nothing in it
  Status min_status;
  Status min_call_failure;
  auto minimum_pass = [&] {
    DeferredCallFailure kept;
    CompilationContext context = GetCompilationContext(
        ctx, CompilationPass::dynamic_min, min_info, &shapes, nullptr, &min_shapes, min_storage);
    context.handoff = &handoff;
    min_status = compiler_.PerformCompilationPass(context, ctx, device, nullptr, nullptr,
                                                  min_info, vars, nullptr);
    handoff.Ended(min_status);
    min_call_failure = kept.status();
  };
  JoinedThread helper;
  try {
    helper.thread = std::thread(minimum_pass);
  } catch (const std::system_error&) {
    return absl::nullopt;  // no thread to spare: one pass after the other
  }
  Status max_status;
  Status max_call_failure;
  {
    DeferredCallFailure kept;
    CompilationContext context =
        GetCompilationContext(ctx, CompilationPass::dynamic_max, cluster_info, &shapes,
                              &min_shapes, nullptr, host_tensors);
    host_tensors->prepare_max_compilation_storage_for_handoff();
    context.handoff = &handoff;
    max_status = compiler_.PerformCompilationPass(context, ctx, device, cache, &signature,
                                                  cluster_info, vars, nullptr);
    max_call_failure = kept.status();
  }
  helper.Join();
  // Reported as one pass after the other would: a failed minimum pass first (the maximum pass
  // then stopped where the minimum pass did, and cached nothing).
  if (!min_status.ok()) {
    last_pass = CompilationPass::dynamic_min;
    cluster_info.reset();
    DeferredCallFailure::FailCall(ctx, min_call_failure);
    return min_status;
  }
  last_pass = CompilationPass::dynamic_max;
  if (!max_status.ok()) {
    DeferredCallFailure::FailCall(ctx, max_call_failure);
    return max_status;
  }
  KVU_ASSERT(cluster_info != nullptr);
  cluster_info->is_dynamic_shapes_contained_ = true;
  return Status::OK();
}

namespace {

// The shape of `name`'s output `index` when inference knew all of it.
bool InferredShape(const TensorShapeMap& shapes, const std::string& name, int index,
                   tensorflow::TensorShape* out) {
  auto node = shapes.find(name);
  if (node == shapes.end()) return false;
  auto output = node->second.find(index);
  return output != node->second.end() && output->second.IsKnown() &&
         output->second.shape.AsTensorShape(out);
}

}  // namespace

Status DynamicClusterCompiler::GetDynamicPadShapes(tensorflow::OpKernelContext* ctx,
                                                   const DynamicBucketInfo& info,
                                                   PadShapes& result) {
  if (!has_dynamic_pad_nodes_) return Status::OK();
  const std::unordered_set<int32_t> dynamic_inputs = info.GetDynamicInputs();
  std::unordered_set<std::string> pads;
  for (const auto& entry : pad_nodes_info_) {
    if (dynamic_inputs.count(static_cast<int32_t>(entry.second.arg_index)) > 0) {
      pads.insert(entry.first);
    }
  }
  if (pads.empty()) return Status::OK();

  // Shape inference on a private copy of the cluster with this call's host-memory values.
  std::unique_ptr<tensorflow::Graph> clone = graph_->CloneTensorflowGraph();
  std::vector<tensorflow::Node*> order;
  tensorflow::GetReversePostOrder(*clone, &order, TF_NaturalOrder());
  TensorShapeMap shape_map;
  TF_RETURN_IF_ERROR(KvloConstantFoldingUtils::GenericFoldConstants(
      ctx, clone.get(), order, graph_->input_hostmem_, {}, /*dynamic_graph_mode=*/false,
      def_signature_.name, "dynamic_current_prestep", skip_folding_, shape_map));
  order.clear();
  tensorflow::GetReversePostOrder(*clone, &order, TF_NaturalOrder());

  for (const tensorflow::Node* node : order) {
    if (pads.count(node->name()) == 0) continue;
    const tensorflow::Edge* input = nullptr;
    TF_RETURN_IF_ERROR(node->input_edge(0, &input));
    InputOutputShapes shapes;
    if (!InferredShape(shape_map, node->name(), 0, &shapes.output) ||
        !InferredShape(shape_map, input->src()->name(), input->src_output(), &shapes.input)) {
      // Without both shapes the paddings input keeps the ordinary ranges of its values.
      VLOG(1) << "No inferred shapes for pad node " << node->name() << " of "
              << def_signature_.name;
      continue;
    }
    const PadNodeInfo& recorded = pad_nodes_info_.at(node->name());
    // Only a pad that keeps the output it had when recorded (paddings that fill a fixed size)
    // ties its paddings to its input.
    if (!shapes.output.IsSameSize(recorded.output_shape)) continue;
    result.emplace(static_cast<int>(recorded.arg_index), std::move(shapes));
  }
  return Status::OK();
}

// Ends a granted split when released, whoever holds it last. A member of RefinementJob, which
// the header declares, so it cannot live in an anonymous namespace.
class RefinementSplitGuard {
 public:
  explicit RefinementSplitGuard(DynamicBucketInfo* info) : info_(info) {}
  RefinementSplitGuard(RefinementSplitGuard&& other) : info_(other.info_) {
    other.info_ = nullptr;
  }
  RefinementSplitGuard(const RefinementSplitGuard&) = delete;
  ~RefinementSplitGuard() {
    if (info_ != nullptr) info_->EndFrequentBucketSplit();
  }

 private:
  DynamicBucketInfo* info_;
};

// What the refinement thread owns. Members are released in reverse order: the split ends after
// the compilation's objects are gone and before the background context goes.
struct RefinementJob {
  std::unique_ptr<BackgroundCompilationContext> context;
  RefinementSplitGuard split;
  DynamicBucketInfo::ResultShapes shapes;
  uint64_t bucket_id;
  kavero_cache::ClusterSignature signature;
  ClusterVarsComputeInfoPtr vars;
  uint64_t step;
  std::shared_ptr<tensorflow::OpKernel> kernel;
};

void DynamicClusterCompiler::CheckForNewBucket(
    tensorflow::OpKernelContext* ctx, DynamicBucketInfo* info, const HostMemorySet& host_memory,
    const ClusterVarsComputeInfoPtr& vars, const InpTensorShapes& input_shapes,
    std::shared_ptr<tensorflow::OpKernel> kernel) {
  absl::optional<uint64_t> id = info->BeginFrequentBucketSplit();
  if (!id.has_value()) return;
  RefinementSplitGuard split(info);
  JoinRefinement();
  std::unique_ptr<BackgroundCompilationContext> context =
      BackgroundCompilationContext::Create(ctx);
  if (context == nullptr) return;  // the failure is on ctx; the guard ends the split
  DynamicBucketInfo::ResultShapes shapes = info->CalculateShapes(*id);
  kavero_cache::ClusterSignature signature(
      def_signature_, ctx, host_memory, ReorderableOutputsToIndexes(graph_->reorderable_outputs_),
      vars.get(), &input_shapes, &shapes);
  const uint64_t step = statistics_->GetCurrentStep();
  statistics_->LogRefineCompilation(shapes, kavero_cache::ClusterSignature::Hash()(signature),
                                    *id);
  auto job = std::make_shared<RefinementJob>(RefinementJob{
      std::move(context), std::move(split), std::move(shapes), *id, std::move(signature), vars,
      step, std::move(kernel)});
  refine_thread_ = std::thread([this, job]() mutable { Refine(std::move(job)); });
}

void DynamicClusterCompiler::Refine(std::shared_ptr<RefinementJob> job) {
  VLOG(4) << "Begin refine bucket compilation for " << def_signature_.name
          << ", bucket: " << job->bucket_id;
  tensorflow::OpKernelContext* ctx = job->context->GetContext();
  tensorflow::DeviceBase* base = ctx->device();
  if (base->UnderlyingDevice() != nullptr) base = base->UnderlyingDevice();
  auto* kvu = dynamic_cast<tensorflow::AbstractKaveroDevice*>(base);
  KVU_ASSERT(kvu != nullptr);
  std::shared_ptr<corvane_helpers::device> device = kvu->corvane_device();
  Status status = tensorflow::errors::Internal("No accelerator device");
  if (device != nullptr) {
    std::shared_ptr<kavero_cache::ClusterInfo> compiled;
    CompilationPass last_pass = CompilationPass::dynamic_min;
    // Beside the calls that go on, the refinement keeps to one thread.
    status = Compile(ctx, *device, kvu->kernel_cache(), job->signature, job->shapes, compiled,
                     last_pass, *job->vars, std::make_shared<HostTensorsStorage>(),
                     /*side_by_side=*/false);
  }
  statistics_->LogRefineResult(status.ok() ? "OK" : status.ToString(), job->step);
  VLOG(4) << "End refine bucket compilation for " << def_signature_.name
          << ", bucket: " << job->bucket_id;
}

}  // namespace runtime
}  // namespace tensorflow_kvu
