#include "kavero_device/kernels/cluster/cluster_compiler.h"

#include "kavero_device/kernels/cluster/dynamic_pass_shapes.h"
#include "kavero_device/kernels/cluster/linear_inference_utils.h"

#include <algorithm>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "corvane_helpers/env_flags.h"
#include "kavero_device/abstract_kavero_device.h"
#include "kavero_device/graph_passes/util/graph_utils.h"
#include "kavero_device/helpers/host_tensors_storage.h"
#include "kavero_device/helpers/kvu_assert.h"
#include "kavero_device/helpers/tensor_builder.h"
#include "kavero_device/helpers/trace_scope.h"
#include "kavero_device/kernels/cluster/external_tensor_mapping.h"
#include "kavero_device/kernels/cluster/host_value_nodes.h"
#include "kavero_device/kernels/cluster/range_pass_handoff.h"
#include "kavero_device/runtime/cluster_builder_base.h"
#include "kavero_device/runtime/corvane_status.h"
#include "kavero_device/runtime/natural_order.h"
#include "tensorflow/core/common_runtime/dma_helper.h"
#include "tensorflow/core/common_runtime/executor.h"
#include "tensorflow/core/common_runtime/function.h"
#include "tensorflow/core/common_runtime/node_file_writer.h"
#include "tensorflow/core/framework/node_def_util.h"
#include "tensorflow/core/graph/algorithm.h"
#include "tensorflow/core/graph/graph_node_util.h"
#include "tensorflow/core/platform/errors.h"
#include "tensorflow/core/platform/logging.h"

namespace tensorflow_kvu {
namespace runtime {
namespace {

using corvane_helpers::tensor;
using corvane_helpers::graph_builder::graph_build_context;
using tensorflow::Status;

constexpr char kSignalingEnv[] = "TF_USE_SIGNALING_FROM_ENCAP_OP";
constexpr char kScopedAllocatorAttr[] = "_scoped_allocator";

bool SignalingEnabled() {
  static const bool enabled = env_flags::getenv_by_type<bool>(kSignalingEnv, false).first;
  return enabled;
}

void DeleteKernel(tensorflow::OpKernel* kernel) { tensorflow::DeleteNonCachedKernel(kernel); }

// An integer attribute read as 0 when it is missing or of another type.
int IntAttr(const tensorflow::Node* node, const char* name) {
  int value = 0;
  if (!tensorflow::TryGetNodeAttr(node->attrs(), name, &value)) return 0;
  return value;
}

// The scoped-allocator scope ids the node's kScopedAllocatorAttr pairs (output, scope id) give
// its outputs. Looked up for every node of every pass, and few nodes have it: a hashed lookup.
void SetScopeIds(const tensorflow::Node& node,
                 absl::InlinedVector<tensorflow::AllocatorAttributes, 4>& out_attrs) {
  static const std::string* const key = new std::string(kScopedAllocatorAttr);
  const tensorflow::AttrValue* value = FindNodeAttr(node, *key);
  if (value == nullptr || value->value_case() != tensorflow::AttrValue::kList) return;
  std::vector<int> scoped;
  for (const int64_t v : value->list().i()) {
    // An entry beyond int is a list TensorFlow's reader refuses whole.
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return;
    scoped.push_back(static_cast<int>(v));
  }
  for (size_t k = 0; k + 1 < scoped.size(); k += 2) {
    if (scoped[k] >= 0 && scoped[k] < static_cast<int>(out_attrs.size())) {
      out_attrs[scoped[k]].scope_id = scoped[k + 1];
    }
  }
}

thread_local DeferredCallFailure* deferred_call_failure = nullptr;

// Sets `status` on the call's context as an asynchronous op would (or keeps it for the thread
// that joins the passes), and returns it.
Status FailCall(tensorflow::OpKernelContext* ctx, Status status) {
  DeferredCallFailure::FailCall(ctx, status);
  return status;
}

template <typename T>
void FillTensorWithShape(tensorflow::Tensor& t, const tensorflow::TensorShape& shape) {
  auto flat = t.flat<T>();
  for (int d = 0; d < shape.dims(); ++d) flat(d) = static_cast<T>(shape.dim_size(d));
}

}  // namespace

// ---- failures of passes beside another ------------------------------------------------------

DeferredCallFailure::DeferredCallFailure() : outer_(deferred_call_failure) {
  deferred_call_failure = this;
}

DeferredCallFailure::~DeferredCallFailure() { deferred_call_failure = outer_; }

void DeferredCallFailure::FailCall(tensorflow::OpKernelContext* ctx,
                                   const tensorflow::Status& status) {
  if (status.ok()) return;
  if (deferred_call_failure != nullptr) {
    deferred_call_failure->status_.Update(status);
  } else {
    ctx->CtxFailure(__FILE__, __LINE__, status);
  }
}

// ---- compilation context ----------------------------------------------------------------------

const tensorflow::Tensor& CompilationContext::InputTensor(tensorflow::OpKernelContext* ctx,
                                                          int index) const {
  if (index < static_cast<int>(input_tensors.size()) && input_tensors[index].IsInitialized()) {
    return input_tensors[index];
  }
  return ctx->input(index);
}

bool CompilationContext::IsNonDynamicNode(size_t position) const {
  if (dynamic_nodes_bitmap == nullptr || dynamic_nodes_bitmap->empty()) return false;
  return position >= dynamic_nodes_bitmap->size() || !(*dynamic_nodes_bitmap)[position];
}

CompilationContext GetCompilationContext(
    tensorflow::OpKernelContext* ctx, CompilationPass pass,
    std::shared_ptr<kavero_cache::ClusterInfo>& cluster_info,
    const DynamicBucketInfo::ResultShapes* dynamic_bucket_shapes, ShapeLists* ref_shapes,
    ShapeLists* out_shapes, const std::shared_ptr<HostTensorsStorage>& host_tensors_storage) {
  KVU_ASSERT(host_tensors_storage);
  CompilationContext context;
  context.pass = pass;
  context.pass_name = corvane_helpers::graph_builder::stringify(pass);
  context.host_tensors_storage = host_tensors_storage.get();
  switch (pass) {
    case CompilationPass::dynamic_min:
      KVU_ASSERT(out_shapes);
      KVU_ASSERT(dynamic_bucket_shapes);
      context.input_tf_shapes = &dynamic_bucket_shapes->min_shapes;
      context.out_shapes = out_shapes;
      host_tensors_storage->prepare_min_compilation_storage(ctx);
      break;
    case CompilationPass::dynamic_max:
      KVU_ASSERT(ref_shapes);
      KVU_ASSERT(dynamic_bucket_shapes);
      context.compile_recipe = true;
      context.ref_shapes = ref_shapes;
      context.input_tf_shapes = &dynamic_bucket_shapes->max_shapes;
      context.input_dynamic_shapes = &dynamic_bucket_shapes->dynamic_shapes;
      host_tensors_storage->prepare_max_compilation_storage();
      break;
    case CompilationPass::dynamic_current:
      KVU_ASSERT(out_shapes);
      context.set_outputs = true;
      if (cluster_info != nullptr)
        context.dynamic_nodes_bitmap = &cluster_info->dynamic_nodes_bitmap;
      context.out_shapes = out_shapes;
      host_tensors_storage->prepare_launch_storage(ctx);
      break;
    case CompilationPass::static_pass:
      context.compile_recipe = true;
      context.set_outputs = true;
      host_tensors_storage->prepare_static_compilation_storage();
      break;
  }
  return context;
}

// The maximum pass keeps its shapes in the context itself: out_shapes is pointed at them here,
// where the context has reached its final address.
static void BindOwnShapes(CompilationContext& context) {
  if (context.pass == CompilationPass::dynamic_max) context.out_shapes = &context.max_out_shapes;
}

namespace {

// The node-file writer the device keeps for itself (set when it is made).
class NodeFileWriterOfDevice : public tensorflow::AbstractKaveroDevice {
 public:
  static tensorflow::NodeFileWriter* Of(tensorflow::AbstractKaveroDevice& device) {
    return device.*(&NodeFileWriterOfDevice::node_file_writer_);
  }
};

// Hands a compiled node to TensorFlow's node-file writer (TF_NODE_FILE_WRITER_DIRECTORY) when
// the device has one; a failure is logged and left on `node_ctx`.
void RecordNodeExecution(tensorflow::OpKernelContext& node_ctx, tensorflow::OpKernel* kernel) {
  tensorflow::DeviceBase* base = node_ctx.device();
  if (base != nullptr && base->UnderlyingDevice() != nullptr) base = base->UnderlyingDevice();
  // Compilations outside a KVU device (tests with a bare device base) have no writer to ask.
  auto* device = dynamic_cast<tensorflow::AbstractKaveroDevice*>(base);
  if (device == nullptr || !node_ctx.status().ok()) return;
  tensorflow::NodeFileWriter* writer = NodeFileWriterOfDevice::Of(*device);
  if (writer == nullptr) return;
  const Status recorded = writer->RecordNodeExecution(kernel, &node_ctx);
  if (!recorded.ok()) {
    LOG(ERROR) << recorded;
    node_ctx.SetStatus(recorded);
  }
}

}  // namespace

Status PrepareInputTensors(CompilationContext& context, const ClusterGraph& graph,
                           tensorflow::OpKernelContext* ctx) {
  if (context.input_tf_shapes == nullptr || context.input_tf_shapes->empty()) return Status::OK();
  // A default tensor is a 0-element one and counts as initialized: the free slots must be
  // tensors without a buffer, so that the call's own inputs are used there.
  context.input_tensors.resize(
      ctx->num_inputs(),
      tensorflow::Tensor(tensorflow::DT_INVALID, tensorflow::TensorShape({1}), nullptr));
  for (const auto& entry : *context.input_tf_shapes) {
    const int i = entry.first;
    if (i < 0 || i >= ctx->num_inputs()) continue;
    const tensorflow::TensorShape& shape = entry.second;
    const tensorflow::Tensor& input = ctx->input(i);
    tensorflow::Tensor& substitute = context.input_tensors[i];
    if (graph.input_hostmem_.contains(i)) {
      // A host input that carries a shape follows the bucket's shape.
      tensorflow::AllocatorAttributes on_host;
      on_host.set_on_host(true);
      TF_RETURN_IF_ERROR(ctx->allocate_temp(input.dtype(), input.shape(), &substitute, on_host));
      const int64_t dims_size = input.NumElements();
      KVU_ASSERT(context.input_tf_shapes->at(i).dims() == dims_size);
      KVU_ASSERT(!ctx->input_is_ref(i) &&
                 (input.dtype() == tensorflow::DT_INT32 || input.dtype() == tensorflow::DT_INT64));
      if (input.dtype() == tensorflow::DT_INT32) {
        FillTensorWithShape<tensorflow::int32>(substitute, shape);
      } else {
        FillTensorWithShape<tensorflow::int64>(substitute, shape);
      }
      continue;
    }
    // Graph building reads only the shape: one element of memory claims the bucket's shape.
    tensorflow::Tensor one;
    TF_RETURN_IF_ERROR(ctx->allocate_temp(input.dtype(), tensorflow::TensorShape({1}), &one));
    substitute = tensorflow::Tensor(input.dtype(), shape, tensorflow::DMAHelper::buffer(&one));
  }
  return Status::OK();
}

Status ClusterCompiler::CollectOutputShapes(
    CompilationContext& context, tensorflow::OpKernelContext& node_ctx, tensorflow::Node* node,
    KaveroKernel* kernel, absl::InlinedVector<tensorflow::TensorValue, 4>& inputs,
    NodeOutputs& outputs, std::vector<tensor::shape_t>* ref_shapes,
    std::vector<int>* node_tensor_indices, size_t position, NodeInputShapes& node_input_shapes,
    bool host_value) {
  if (context.out_shapes == nullptr) return Status::OK();
  KVU_ASSERT(kernel->HasCrvContext());
  KVU_ASSERT(position < context.out_shapes->size());
  std::vector<tensor::shape_t>& shapes = (*context.out_shapes)[position];
  graph_build_context& crv = kernel->CrvContext();
  shapes.reserve(shapes.size() + crv.TensorCount());
  for (size_t p = 0; p < crv.TensorCount(); ++p) shapes.push_back(crv.TensorAt(p).shape().max);
  if (node_tensor_indices != nullptr && node->id() < static_cast<int>(outputs.size())) {
    dynamic_build_helpers::UpdatePlaceholderShapes(&shapes, node, kernel, inputs,
                                                   outputs[node->id()], *node_tensor_indices,
                                                   host_value);
  }
  dynamic_build_helpers::UpdateHostToDeviceTensorShapes(&shapes, kernel);
  if (ref_shapes != nullptr) {
    const bool host_data_changed = context.host_tensors_storage != nullptr &&
                                   !context.host_tensors_storage->is_static(position);
    TF_RETURN_IF_ERROR(dynamic_build_helpers::MarkDynamicNode(context, node, kernel, ref_shapes,
                                                              &shapes, host_data_changed));
  }
  // Only a range recipe keeps its nodes' input shapes (for the nodes it builds alone later):
  // those of the node's own data inputs. An argument's context holds every input of the call,
  // none of them the argument node's, and one entry each per argument grows with its square.
  if (context.pass != CompilationPass::dynamic_max) return Status::OK();
  const int own_inputs = std::min(node_ctx.num_inputs(), node->num_inputs());
  for (int i = 0; i < own_inputs; ++i) {
    node_input_shapes.emplace(kavero_cache::AsNodePort(static_cast<int>(position), i),
                              node_ctx.input(i).shape());
  }
  return Status::OK();
}

// ---- the compiler -----------------------------------------------------------------------------

namespace pass_arena_internal {

// Arenas for the build contexts of compilation passes, kept between passes (of any cluster) so
// that a pass draws on blocks the heap already has: a few, each with the few MB a large pass
// takes.
class PassArenas {
 public:
  static PassArenas& Get() {
    static PassArenas* arenas = new PassArenas;  // never destroyed: passes may run during exit
    return *arenas;
  }
  std::unique_ptr<corvane_helpers::graph_builder::build_arena> Take() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!free_.empty()) {
        auto arena = std::move(free_.back());
        free_.pop_back();
        return arena;
      }
    }
    return absl::make_unique<corvane_helpers::graph_builder::build_arena>();
  }
  void Return(std::unique_ptr<corvane_helpers::graph_builder::build_arena> arena) {
    arena->reset();
    std::lock_guard<std::mutex> lock(mu_);
    if (free_.size() < kKept) free_.push_back(std::move(arena));
  }

 private:
  static constexpr size_t kKept = 2;
  std::mutex mu_;
  std::vector<std::unique_ptr<corvane_helpers::graph_builder::build_arena>> free_;
};

// A pass's arena, given back when the pass's build contexts are gone.
struct PassArena {
  PassArena() : arena(PassArenas::Get().Take()) {}
  ~PassArena() { PassArenas::Get().Return(std::move(arena)); }
  std::unique_ptr<corvane_helpers::graph_builder::build_arena> arena;
};

}  // namespace pass_arena_internal

struct ClusterCompiler::Pass {
  std::unique_ptr<tensorflow::Graph> graph;
  std::vector<tensorflow::Node*> nodes;
  TensorShapeMap shape_map;
  // Declared before everything that refers to it: destroyed last.
  std::unique_ptr<corvane_helpers::graph> crv_graph;
  graph_build_context::InplaceGroupMap groups;
  std::unique_ptr<graph_build_context> arg_context;
  CallFrameWithTypes frame;
  EdgeMap edges;
  ScopeMap scopes;
  RetvalMap retvals;
  NodeOutputs outputs;
  std::vector<std::vector<int>> node_tensor_indices;
  NodeInputShapes node_input_shapes;
  ReorderableOutputs reorderable;
  // Holds the kernels' build contexts' stores: destroyed after the kernels below.
  pass_arena_internal::PassArena arena;
  // Their build contexts refer to the graph and groups above: destroyed first.
  std::vector<OpKernelPtr> kernels;
  // The same kernels as the plug-in's kind, found once per node: the cast compares type names
  // across libraries.
  std::vector<KaveroKernel*> kavero_kernels;
  // The properties each of `kernels` was made for, and the library that made them.
  std::vector<const tensorflow::NodeProperties*> kernel_props;
  tensorflow::FunctionLibraryRuntime* flib = nullptr;
  // Set when the pass succeeded: its kernels go back to the pool. A failed build may leave a
  // kernel in the middle of its work, so those kernels go.
  NodeKernelPool* keep_kernels_in = nullptr;

  ~Pass() {
    if (keep_kernels_in != nullptr) {
      for (size_t k = 0; k < kernels.size(); ++k) {
        KaveroKernel* kernel =
            k < kavero_kernels.size() ? kavero_kernels[k] : AsKaveroKernel(kernels[k].get());
        if (kernel == nullptr) continue;
        kernel->DestroyCrvContext();
        keep_kernels_in->Return(kernel_props[k], flib, std::move(kernels[k]));
      }
    }
    for (auto& values : outputs) {
      for (tensorflow::TensorValue& value : values) delete value.tensor;
    }
  }
};

ClusterCompiler::ClusterCompiler(ClusterGraph* graph,
                                 const kavero_cache::ClusterDefSignature& signature,
                                 std::shared_ptr<CompilationStatistics> statistics,
                                 std::string cluster_name, bool has_dynamic_pad_nodes,
                                 const std::unordered_set<std::string>& pad_op_types,
                                 std::unordered_map<std::string, PadNodeInfo>& pad_nodes)
    : signature_(signature),
      cluster_graph_(graph),
      cluster_name_(std::move(cluster_name)),
      has_dynamic_pad_nodes_(has_dynamic_pad_nodes),
      pad_op_types_(pad_op_types),
      pad_nodes_(pad_nodes),
      statistics_(std::move(statistics)) {}

Status ClusterCompiler::SetClusterVarsInfo(std::unique_ptr<ClusterVarsInfo>& vars_info) {
  cluster_vars_info_ = vars_info.get();
  return Status::OK();
}

NodeKernelPool& ClusterCompiler::KernelPool() {
  std::call_once(kernel_pool_once_, [this] {
    kernel_pool_ = absl::make_unique<NodeKernelPool>(*cluster_graph_->graph_);
  });
  return *kernel_pool_;
}

const NodeFactsTable& ClusterCompiler::Facts() {
  std::call_once(facts_once_, [this] {
    facts_ = absl::make_unique<NodeFactsTable>(*cluster_graph_->graph_);
  });
  return *facts_;
}

ConsumerMemoryTypes& ClusterCompiler::MemoryTypes() {
  std::call_once(memory_types_once_, [this] {
    memory_types_ = absl::make_unique<ConsumerMemoryTypes>(*cluster_graph_->graph_);
  });
  return *memory_types_;
}

Status ClusterCompiler::CreateKernel(const tensorflow::Graph& graph,
                                     tensorflow::OpKernelContext* ctx,
                                     const std::shared_ptr<const tensorflow::NodeProperties>& props,
                                     tensorflow::OpKernel** kernel) {
  tensorflow::FunctionLibraryRuntime* flib = ctx->function_library();
  if (flib == nullptr) {
    return tensorflow::errors::Internal("No function library to instantiate ", props->node_def.op(),
                                        " (", props->node_def.name(), ")");
  }
  Status s = tensorflow::CreateNonCachedKernel(flib->device(), flib, props,
                                               graph.versions().producer(), kernel);
  if (!s.ok()) {
    return Status(s.code(), absl::StrCat(s.error_message(), " Cannot instantiate KaveroKernel op=",
                                         props->node_def.op(), " name=", props->node_def.name()));
  }
  return Status::OK();
}

Status ClusterCompiler::BuildCallFrame(CompilationContext& context,
                                       tensorflow::OpKernelContext* ctx,
                                       CallFrameWithTypes& frame) {
  frame.args.resize(ctx->num_inputs());
  for (int i = 0; i < ctx->num_inputs(); ++i) {
    frame.arg_types.push_back(ctx->input_is_ref(i) ? tensorflow::MakeRefType(ctx->input_dtype(i))
                                                   : ctx->input_dtype(i));
    frame.args[i] = context.InputTensor(ctx, i);
  }
  for (tensorflow::DataType type : ctx->op_kernel().output_types()) frame.ret_types.push_back(type);
  frame.frame = absl::make_unique<tensorflow::FunctionCallFrame>(
      tensorflow::DataTypeSlice(frame.arg_types.data(), frame.arg_types.size()),
      tensorflow::DataTypeSlice(frame.ret_types.data(), frame.ret_types.size()));
  return frame.frame->SetArgs(
      tensorflow::gtl::ArraySlice<tensorflow::Tensor>(frame.args.data(), frame.args.size()));
}

Status ClusterCompiler::PerformCompilationPass(
    CompilationContext& context, tensorflow::OpKernelContext* ctx, corvane_helpers::device& device,
    RecipeCache* cache, kavero_cache::ClusterSignature* signature,
    std::shared_ptr<kavero_cache::ClusterInfo>& cluster_info, const ClusterVarsComputeInfo& vars,
    const std::shared_ptr<corvane_helpers::CompilationToken>& token) {
  TraceScope scope("ClusterCompiler::PerformCompilationPass");
  SignalingEnabled();
  BindOwnShapes(context);
  TF_RETURN_IF_ERROR(PrepareInputTensors(context, *cluster_graph_, ctx));

  Pass pass;
  pass.graph = cluster_graph_->CloneTensorflowGraph();
  tensorflow::GetReversePostOrder(*pass.graph, &pass.nodes, TF_NaturalOrder());
  TF_RETURN_IF_ERROR(
      PerformRuntimeConstantFolding(context, ctx, pass.graph.get(), pass.nodes, pass.shape_map));

  if (context.out_shapes != nullptr) {
    context.out_shapes->resize(pass.nodes.size());
    pass.node_tensor_indices.resize(pass.nodes.size());
    if (context.pass == CompilationPass::dynamic_max) {
      // One entry per data input of every node: sized once, never grown while nodes are built.
      size_t inputs = 0;
      for (const tensorflow::Node* node : pass.nodes) inputs += node->num_inputs();
      pass.node_input_shapes.reserve(inputs);
    }
  }
  pass.kernels.reserve(pass.nodes.size());
  pass.kavero_kernels.reserve(pass.nodes.size());
  pass.kernel_props.reserve(pass.nodes.size());
  pass.flib = ctx->function_library();
  pass.outputs.resize(pass.graph->num_node_ids());

  auto created = corvane_helpers::graph::create(
      device, signature_.name, corvane_helpers::EagerModeT(false), !context.compile_recipe);
  if (!created.ok()) return FailedPreconditionFromCorvane(created.error());
  pass.crv_graph = std::move(created).value();

  TF_RETURN_IF_ERROR(BuildCallFrame(context, ctx, pass.frame));
  pass.arg_context = absl::make_unique<graph_build_context>(*pass.crv_graph, pass.groups);
  TF_RETURN_IF_ERROR(ProcessClusterArgs(context, ctx, pass.nodes, pass.groups, pass.edges,
                                        *pass.arg_context, vars));
  pass.reorderable = GetReorderableOutputsMap(cluster_graph_->reorderable_outputs_);

  TF_RETURN_IF_ERROR(AddNodes(context, ctx, pass));
  TF_RETURN_IF_ERROR(FinishPass(context, ctx, cache, signature, cluster_info, vars, token, pass));
  pass.keep_kernels_in = &KernelPool();
  return Status::OK();
}

Status ClusterCompiler::AddNodes(CompilationContext& context, tensorflow::OpKernelContext* ctx,
                                 Pass& pass) {
  TraceScope scope("ClusterCompiler::PerformCompilationPass::AddNodeToCorvaneGraph_loop");
  NodeKernelPool& pool = KernelPool();
  for (size_t i = 0; i < pass.nodes.size(); ++i) {
    tensorflow::Node* node = pass.nodes[i];
    context.host_tensors_storage->set_node_id(i);
    if (context.handoff != nullptr && context.pass == CompilationPass::dynamic_max) {
      // Node i reads the minimum pass's shapes and buffers of node i.
      std::vector<tensorflow::Tensor> min_buffers;
      TF_RETURN_IF_ERROR(context.handoff->AwaitNode(i, &min_buffers));
      context.host_tensors_storage->adopt_min_tensors(std::move(min_buffers));
    }
    VLOG(3) << "Clustering " << node->type_string() << " " << node->name();
    if (context.IsNonDynamicNode(i)) {
      VLOG(3) << "Skipping non-dynamic node " << node->type_string() << " " << node->name();
      continue;
    }

    const NodeFacts facts = Facts().Get(*node);
    graph_build_context::TensorsNameMap names(node->name());
    if (facts.renamed) CheckForPreRewriteNodeName(node, names, false);
    const tensorflow::NodeProperties* props = node->properties().get();
    OpKernelPtr kept = pool.Take(props, pass.flib);
    tensorflow::OpKernel* raw = kept.get();
    if (kept != nullptr) {
      pass.kernels.push_back(std::move(kept));
    } else {
      TF_RETURN_IF_ERROR(CreateKernel(*pass.graph, ctx, node->properties(), &raw));
      pass.kernels.emplace_back(raw, &DeleteKernel);
    }
    pass.kernel_props.push_back(props);

    absl::InlinedVector<tensorflow::AllocatorAttributes, 4> out_attrs(node->num_outputs());
    if (facts.scoped) SetScopeIds(*node, out_attrs);

    KaveroKernel* kernel = AsKaveroKernel(raw);
    if (kernel == nullptr) {
      return tensorflow::errors::Internal("Unable to launch a non-Kavero kernel (", node->name(),
                                          ") in a KaveroLaunchOp");
    }
    pass.kavero_kernels.push_back(kernel);

    std::vector<tensor::shape_t>* ref_shapes = nullptr;
    if (context.ref_shapes != nullptr && i < context.ref_shapes->size()) {
      ref_shapes = &(*context.ref_shapes)[i];
    }
    kernel->DestroyCrvContext();
    kernel->ResetCrvContext(*pass.crv_graph, pass.groups, context.pass, ref_shapes, names,
                            context.host_tensors_storage, pass.arena.arena.get());

    absl::InlinedVector<tensorflow::TensorValue, 4> inputs;
    TF_RETURN_IF_ERROR(InitSubnodeInputs(context, inputs, ctx, node, pass.outputs));

    tensorflow::OpKernelContext::Params params;
    params.step_id = ctx->step_id();
    params.device = ctx->device();
    params.resource_manager = ctx->resource_manager();
    params.step_container = ctx->step_container();
    params.function_library = ctx->function_library();
    params.runner = ctx->runner();
    params.op_device_context = ctx->op_device_context();
    if (params.op_device_context == nullptr) {
      const tensorflow::DeviceBase::GpuDeviceInfo* info =
          ctx->device()->tensorflow_gpu_device_info();
      if (info != nullptr) params.op_device_context = info->default_context;
    }
    params.op_kernel = raw;
    params.inputs = tensorflow_ver::ProcessParamsInputsType(&inputs);
    params.output_attr_array = out_attrs.data();
    params.call_frame = pass.frame.frame.get();
    tensorflow::OpKernelContext node_ctx(&params, node->num_outputs());

    EdgeMap& edges = pass.edges;
    if (!node->IsArg()) {
      TF_RETURN_IF_ERROR(
          MapDeviceConstantInputs(node_ctx, *kernel, node, *pass.arg_context, edges));
      TF_RETURN_IF_ERROR(GetCorvaneInputs(ctx, node_ctx, kernel, node, edges));
      if (node->IsRetval()) {
        TF_RETURN_IF_ERROR(StoreRetval(ctx, node_ctx, node, edges, pass.retvals));
      }
    }
    // A range build takes only kernels whose records follow the dimensions that change.
    if (context.pass == CompilationPass::dynamic_max && !node->IsArg()) {
      TF_RETURN_IF_ERROR(CheckFollowsChangingDims(
          *kernel, dynamic_build_helpers::InputRanges(*node, node_ctx, kernel)));
    }
    std::vector<int>* tensor_indices =
        pass.node_tensor_indices.empty() ? nullptr : &pass.node_tensor_indices[i];
    // Without a kept host kernel the evaluation makes its own, and reports its failure.
    std::shared_ptr<tensorflow::OpKernel> host_kernel;
    if (facts.host_value && !pool.HostKernel(node->properties(), &host_kernel).ok()) {
      host_kernel = nullptr;
    }
    // Looked up, not inserted: a node inference left out would grow (and rehash) the map.
    static const auto* const no_shapes = new absl::flat_hash_map<int, TensorShapeKnown>();
    auto inferred = pass.shape_map.find(node->name());
    TF_RETURN_IF_ERROR(AddSubnodeToCorvaneGraph(
        node_ctx, *pass.crv_graph, kernel, node, pass.outputs, edges, pass.scopes,
        inferred != pass.shape_map.end() ? inferred->second : *no_shapes, pass.reorderable,
        tensor_indices, host_kernel.get()));
    TF_RETURN_IF_ERROR(CollectOutputShapes(context, node_ctx, node, kernel, inputs, pass.outputs,
                                           ref_shapes, tensor_indices, i, pass.node_input_shapes,
                                           facts.host_value));
    if (context.handoff != nullptr && context.pass == CompilationPass::dynamic_min) {
      context.handoff->NodeBuilt(context.host_tensors_storage->take_new_compilation_tensors());
    }
  }
  if (context.handoff != nullptr && context.pass == CompilationPass::dynamic_min) {
    context.handoff->AllBuilt();
  }
  if (context.handoff != nullptr && context.pass == CompilationPass::dynamic_max) {
    // A recipe is made only from a whole minimum pass, whose buffers it holds all of.
    std::vector<tensorflow::Tensor> rest;
    TF_RETURN_IF_ERROR(context.handoff->AwaitAllBuilt(pass.nodes.size(), &rest));
    context.host_tensors_storage->adopt_min_tensors(std::move(rest));
  }
  return Status::OK();
}

// ---- node input and return-value mapping ------------------------------------------------------

std::string GetEdgeOutputName(const tensorflow::Edge* edge) {
  const tensorflow::Node* src = edge->src();
  const int k = edge->src_output();
  const tensorflow::OpDef& op_def = src->op_def();
  if (k >= op_def.output_arg_size()) return absl::StrCat(src->name(), ":", k);
  if (k > 0) return absl::StrCat(src->name(), "/", op_def.output_arg(k).name());
  return src->name();
}

std::string DeviceConstantName(const std::string& output_name) {
  return absl::StrCat(output_name, "#device");
}

namespace {

// Whether the input `edge` feeds is a "Const" output that the consumer's kernel reads in device
// memory. The "Const" kernel hands its value out in host memory and stands for it in the graph
// by a placeholder. Constant specialization moves such consumers to a "KaveroDevConst", but with
// TF_CONST_HANDLING_MODE=2 nothing specializes, and the consumer then needs the value as a
// device tensor here. A return value hands the host value on as a host-memory output.
bool ReadsConstantOnDevice(const KaveroKernel& kernel, const tensorflow::Edge& edge, int input) {
  return edge.src()->type_string() == "Const" && !edge.dst()->IsRetval() &&
         kernel.input_memory_types()[input] != tensorflow::HOST_MEMORY;
}

// Whether a kernel would read, on the host while the graph is built, an index or shape value
// that a node of the cluster computes on the device, where it has no host data yet (reading
// it crashed the process). Constants keep their host data, resource handles stand for their
// variables, and an input of the whole cluster may be one its kernel never reads (a seed); an
// input a cut of the fallback runtime made is a device value like any other.
bool ReadsDeviceValueOnHost(const KaveroKernel& kernel, const tensorflow::OpKernelContext& node_ctx,
                            int input, const tensorflow::Edge& edge, const tensor& mapped) {
  if (kernel.input_memory_types()[input] != tensorflow::HOST_MEMORY || mapped.is_placeholder()) {
    return false;
  }
  const tensorflow::DataType type = node_ctx.input_dtype(input);
  if (type != tensorflow::DT_INT32 && type != tensorflow::DT_INT64) return false;
  // A return value hands its input on as it is.
  if (edge.dst()->IsRetval()) return false;
  const tensorflow::Node* src = edge.src();
  if (src->IsConstant()) return false;
  if (src->IsArg()) return absl::StartsWith(src->name(), "_internal_arg_");
  return true;
}

bool FindEdgeOutput(const tensorflow::Edge* edge, const EdgeMap& edges, std::string& name,
                    EdgeAtrributes& found) {
  name = GetEdgeOutputName(edge);
  auto it = edges.find(name);
  if (it == edges.end()) return false;
  found = it->second;
  return true;
}

}  // namespace

std::string TensorDebugString(const tensor& t) {
  return absl::StrFormat("Tensor %s at %p, internal=%p%s%s%s, size=0x%x", t.name(),
                         static_cast<const void*>(&t), static_cast<const void*>(t.get_handle()),
                         t.is_persistent() ? ", persistent" : ", non-persistent",
                         t.is_external() ? ", external" : "",
                         t.is_placeholder() ? ", placeholder" : "", t.size_bytes());
}

std::string ShapeDebugString(const tensor::shape_t& shape) {
  std::string text = "[";
  const uint32_t rank = shape.rank().value;
  for (uint32_t d = rank; d > 0; --d) {
    absl::StrAppend(&text, shape[d - 1], d > 1 ? "," : "");
  }
  return text + "]";
}

Status ClusterCompiler::InitSubnodeInputs(CompilationContext& context,
                                          absl::InlinedVector<tensorflow::TensorValue, 4>& inputs,
                                          tensorflow::OpKernelContext* ctx,
                                          const tensorflow::Node* node,
                                          const NodeOutputs& outputs) {
  if (node->IsArg()) {
    inputs.resize(ctx->num_inputs());
    for (int i = 0; i < ctx->num_inputs(); ++i) {
      inputs[i] =
          tensorflow::TensorValue(const_cast<tensorflow::Tensor*>(&context.InputTensor(ctx, i)));
    }
    return Status::OK();
  }
  inputs.resize(node->num_inputs());
  for (const tensorflow::Edge* edge : node->in_edges()) {
    if (edge->IsControlEdge()) continue;
    const int s = edge->src()->id();
    const int k = edge->src_output();
    const int d = edge->dst_input();
    if (s >= static_cast<int>(outputs.size())) {
      return tensorflow::errors::InvalidArgument("Invalid source node ID ", s,
                                                 " for function: ", cluster_name_);
    }
    if (outputs[s].empty()) {
      // The producer was skipped in this pass: the call's input of the same index stands in.
      if (d >= ctx->num_inputs()) {
        return tensorflow::errors::Internal("Input ", d, " of node ", node->name(),
                                            " comes from a skipped node and has no call input");
      }
      inputs[d] = tensorflow::TensorValue(const_cast<tensorflow::Tensor*>(&ctx->input(d)));
    } else {
      KVU_ASSERT(k < static_cast<int>(outputs[s].size()));
      inputs[d] = outputs[s][k];
    }
    if (VLOG_IS_ON(10) && inputs[d].tensor != nullptr) {
      VLOG(10) << "init input " << d << " of node " << node->name() << " to "
               << inputs[d].tensor->DeviceSafeDebugString() << " at "
               << static_cast<const void*>(inputs[d].tensor->tensor_data().data())
               << ", edge source id: " << s;
    }
  }
  for (int d = 0; d < static_cast<int>(inputs.size()); ++d) {
    if (inputs[d].tensor == nullptr) {
      return tensorflow::errors::InvalidArgument("Input ", d, " of node ", node->name(),
                                                 " in cluster ", cluster_name_,
                                                 " is not connected");
    }
  }
  return Status::OK();
}

Status ClusterCompiler::MapDeviceConstantInputs(tensorflow::OpKernelContext& node_ctx,
                                                const KaveroKernel& kernel,
                                                const tensorflow::Node* node,
                                                graph_build_context& build, EdgeMap& edges) {
  for (int i = 0; i < node_ctx.num_inputs(); ++i) {
    const tensorflow::Edge* edge = nullptr;
    TF_RETURN_IF_ERROR(node->input_edge(i, &edge));
    if (!ReadsConstantOnDevice(kernel, *edge, i)) continue;
    const std::string output = GetEdgeOutputName(edge);
    auto mapped = edges.find(output);
    // Only a constant built in this pass hands its value to the node's input (a skipped one
    // has no entry), and only its placeholder needs a device copy.
    if (mapped == edges.end() || !mapped->second.tensor->is_placeholder()) continue;
    const std::string name = DeviceConstantName(output);
    if (edges.count(name) > 0) continue;
    const tensorflow::Tensor& value = node_ctx.input(i);
    // An empty value has no data to place: its placeholder stands for it, as for any empty
    // device input.
    if (value.NumElements() == 0) continue;
    corvane_helpers::tensor_builder_base desc =
        CheckedTensorBuilderFromTf(value.shape(), value.dtype());
    desc.persistent_ = false;
    desc.data_tensor_host_data() = value.tensor_data().data();  // copied when the tensor is created
    build.tensors_name_map() = graph_build_context::TensorsNameMap(edge->src()->name());
    CheckForPreRewriteNodeName(edge->src(), build.tensors_name_map(), false);
    auto created = build.create_tensor(desc);
    build.tensors_name_map() = graph_build_context::TensorsNameMap();
    if (!created.ok()) return FailedPreconditionFromCorvane(created.error());
    VLOG(10) << "Constant " << output << " read on the device by " << node->name() << " as "
             << TensorDebugString(created->get());
    edges.emplace(name, EdgeAtrributes{&created->get(), nullptr});
  }
  return Status::OK();
}

Status ClusterCompiler::GetCorvaneInputs(tensorflow::OpKernelContext* ctx,
                                         tensorflow::OpKernelContext& node_ctx,
                                         KaveroKernel* kernel, const tensorflow::Node* node,
                                         EdgeMap& edges) {
  for (int i = 0; i < node_ctx.num_inputs(); ++i) {
    const tensorflow::Edge* edge = nullptr;
    TF_RETURN_IF_ERROR(node->input_edge(i, &edge));
    std::string name;
    EdgeAtrributes found;
    if (FindEdgeOutput(edge, edges, name, found)) {
      if (found.tensor->is_placeholder() && ReadsConstantOnDevice(*kernel, *edge, i)) {
        auto constant = edges.find(DeviceConstantName(name));
        if (constant != edges.end()) found = constant->second;
      }
      if (ReadsDeviceValueOnHost(*kernel, node_ctx, i, *edge, *found.tensor)) {
        return FailCall(ctx, tensorflow::errors::Unimplemented(
                                 "Input ", i, " of ", node->name(), " (", node->type_string(),
                                 ") is read in host memory, but ", edge->src()->name(),
                                 " computes it on the device in cluster ", cluster_name_));
      }
      kernel->SetCorvaneInput(&node_ctx, i, *found.tensor);
      if (!node_ctx.status().ok()) return node_ctx.status();
      VLOG(10) << "GetCorvaneInputs " << i << "  SetCorvaneInput to "
               << TensorDebugString(*found.tensor) << " " << name;
    } else {
      KVU_ASSERT(kernel->input_memory_types()[i] == tensorflow::HOST_MEMORY)
          << "not mapped " << name;
      graph_build_context& crv = kernel->CrvContext();
      tensor* placeholder = crv.AddTensor(tensor::create_placeholder(crv.get_graph_id()));
      VLOG(3) << "GetCorvaneInputs " << i << " created host memory palceholder "
              << TensorDebugString(*placeholder);
      VLOG(10) << "GetCorvaneInputs " << i << " input " << name
               << " mapped to allocated crv_tensor " << TensorDebugString(*placeholder);
      // The kernel reads a host-memory input's value from its context, not from the graph.
      auto inserted = edges.emplace(name, EdgeAtrributes{placeholder, nullptr});
      if (!inserted.second) {
        return FailCall(
            ctx, tensorflow::errors::Internal("tensor name ", name, " already mapped to ",
                                              TensorDebugString(*inserted.first->second.tensor)));
      }
    }
    if (!node_ctx.status().ok()) return node_ctx.status();
  }
  return Status::OK();
}

Status ClusterCompiler::StoreRetval(tensorflow::OpKernelContext* ctx,
                                    tensorflow::OpKernelContext& node_ctx,
                                    const tensorflow::Node* node, EdgeMap& edges,
                                    RetvalMap& retvals) {
  if (node_ctx.num_inputs() != 1) {
    return FailCall(
        ctx, tensorflow::errors::Internal("Expecting retval to have one input, while ",
                                          node->DebugString(), " has ", node_ctx.num_inputs()));
  }
  const tensorflow::Edge* edge = nullptr;
  TF_RETURN_IF_ERROR(node->input_edge(0, &edge));
  std::string name;
  EdgeAtrributes found;
  if (!FindEdgeOutput(edge, edges, name, found)) {
    return FailCall(ctx, tensorflow::errors::Internal("input of retval ", node->DebugString(),
                                                      " named ", name, " is not yet mapped"));
  }
  const int r = IntAttr(node, "index");
  if (cluster_graph_->output_hostmem_.contains(r)) {
    bool variable_handle = false;
    if (cluster_vars_info_ != nullptr) {
      for (const ClusterVarsInfo::VarInfo& var : cluster_vars_info_->var_infos()) {
        if (var.retval_idx == r) variable_handle = true;
      }
    }
    if (!variable_handle) retvals[r] = &node_ctx.input(0);
  }
  VLOG(10) << "GetCorvaneInputs " << 0 << " retval input " << node->name()
           << " mapped to crv_tensor " << TensorDebugString(*found.tensor);
  auto inserted = edges.emplace(node->name(), found);
  if (!inserted.second) {
    return FailCall(
        ctx, tensorflow::errors::Internal("tensor name ", node->name(), " already mapped to ",
                                          TensorDebugString(*inserted.first->second.tensor)));
  }
  return Status::OK();
}

Status ClusterCompiler::AddSubnodeToCorvaneGraph(
    tensorflow::OpKernelContext& node_ctx, corvane_helpers::graph& graph, KaveroKernel* kernel,
    const tensorflow::Node* node, NodeOutputs& outputs, EdgeMap& edges, ScopeMap& scopes,
    const absl::flat_hash_map<int, TensorShapeKnown>& inferred_shapes,
    const ReorderableOutputs& reorderable, std::vector<int>* node_tensor_indices,
    tensorflow::OpKernel* host_kernel) {
  VLOG(10) << "Adding " << node->type_string() << " to Corvane Graph";
  std::vector<int> retval_outputs;
  std::map<int, graph_build_context::KernelOutputProperties> properties;
  // The node's rows of the dependency tables, looked up once: every out edge adds to them. A
  // graph that is never compiled (a range's minimum pass) never applies them.
  std::set<std::string>* data_row = nullptr;
  std::set<std::string>* control_row = nullptr;
  const bool orders_nodes = !graph.skip_dependencies();
  for (const tensorflow::Edge* edge : node->out_edges()) {
    const tensorflow::Node* dst = edge->dst();
    if (dst->IsRetval()) {
      const int k = edge->src_output();
      VLOG(10) << "RETVAL index " << k << " " << node->DebugString();
      retval_outputs.push_back(k);
      bool external = false;
      TF_RETURN_IF_ERROR(IsExternalTensorEvent(dst, reorderable, external));
      graph_build_context::KernelOutputProperties& p = properties[k];
      p.is_graph_output = true;
      p.needs_external_event = p.needs_external_event || external;
    }
    if (orders_nodes && !dst->IsSink() && !node->IsSource()) {
      std::set<std::string>*& row = edge->IsControlEdge() ? control_row : data_row;
      if (row == nullptr) {
        auto& table =
            edge->IsControlEdge() ? graph.control_dependencies() : graph.data_dependencies();
        row = &table[node->name()];
      }
      row->insert(dst->name());
    }
  }
  graph_build_context& crv = kernel->CrvContext();
  crv.kernel_output_properties() = std::move(properties);

  graph.set_current_node_name(node->name());
  KvuTensorRefs crv_outputs;
  const bool host_value = Facts().Get(*node).host_value;
  AddNodeOrEvaluateOnHost(host_value, *node, kernel, node_ctx, graph, crv_outputs, retval_outputs,
                          host_kernel);
  graph.clear_current_node_name();
  if (!node_ctx.status().ok()) {
    // The payloads go along: a kernel's refusal of a range build stays one.
    return tensorflow::errors::CreateWithUpdatedMessage(
        node_ctx.status(),
        absl::StrCat("Failed to add node ", node->name(),
                     " to Corvane graph. Nested error is: ", node_ctx.status().error_message()));
  }
  TF_RETURN_IF_ERROR(CheckSubnodeOutputs(
      node_ctx, node, crv_outputs, [&] { return kernel->GraphName(&node_ctx); },
      inferred_shapes, host_value));

  KVU_ASSERT(node->id() < static_cast<int>(outputs.size()));
  absl::InlinedVector<tensorflow::TensorValue, 4>& node_outputs = outputs[node->id()];
  node_outputs.resize(node->num_outputs());
  size_t m = 0;  // device shape tensors passed
  for (int o = 0; o < node->num_outputs(); ++o) {
    tensorflow::TensorValue value = node_ctx.release_output(o);
    KVU_ASSERT(!value.is_ref());
    node_outputs[o] = value;
    if (value.tensor == nullptr) {
      return tensorflow::errors::Internal("KaveroKernel: ", tensorflow::FormatNodeForError(*node),
                                          " missing output ", o);
    }
    VLOG(10) << node->name() << " output:" << o << " of " << node->name() << " at "
             << static_cast<const void*>(value.tensor->tensor_data().data());
    const int scope_id = node_ctx.output_alloc_attr(o).scope_id;
    if (scope_id > 0) scopes.emplace(RecognizableTFTensor(*value.tensor), scope_id);
    if (node->IsArg()) continue;

    KVU_ASSERT(m + o < crv_outputs.size());
    tensor& t = crv_outputs[m + o].get();
    if (node_tensor_indices != nullptr) {
      // The output is found as the context's own tensor: placeholders all share one name, so
      // a name would give every host-computed output of a node (ShapeN's shapes) the first one.
      int crv_tensor_id = -1;
      for (size_t p = 0; p < crv.TensorCount() && crv_tensor_id < 0; ++p) {
        if (&crv.TensorAt(p) == &t) crv_tensor_id = static_cast<int>(p);
      }
      for (size_t p = 0; p < crv.TensorCount() && crv_tensor_id < 0; ++p) {
        if (crv.TensorAt(p).name() == t.name()) crv_tensor_id = static_cast<int>(p);
      }
      // An output the kernel did not create (a variable's tensor that an in-place read hands
      // on) has no place among its tensors, where a range recipe's launch would look for it.
      if (crv_tensor_id < 0) {
        return RefuseRangeBuild(absl::StrCat(node->name(), " (", node->type_string(),
                                             ") hands on a tensor it did not create as output ", o));
      }
      node_tensor_indices->push_back(crv_tensor_id);
    }
    tensor* shape_tensor = nullptr;
    if (m + o + 1 < crv_outputs.size() && crv_outputs[m + o + 1].get().is_device_shape_tensor()) {
      shape_tensor = &crv_outputs[m + o + 1].get();
    }
    const tensorflow::Edge* first = nullptr;
    for (const tensorflow::Edge* edge : node->out_edges()) {
      if (edge->src_output() == o) {
        first = edge;
        break;
      }
    }
    if (first == nullptr) {
      VLOG(3) << "unconnected output " << o << " of node " << node->DebugString();
      if (shape_tensor != nullptr) ++m;
      continue;
    }
    const std::string name = GetEdgeOutputName(first);
    VLOG(10) << "AddSubnodeToCorvaneGraph " << node->name() << " output:" << o << ", named:" << name
             << ", mapped to crv_tensor " << t.name();
    if (shape_tensor != nullptr) ++m;
    auto inserted = edges.emplace(name, EdgeAtrributes{&t, shape_tensor});
    if (!inserted.second) {
      return tensorflow::errors::Internal("tensor name ", name, " already mapped to ",
                                          TensorDebugString(*inserted.first->second.tensor));
    }
  }
  if (!node->IsArg() && !node->IsRetval()) RecordNodeExecution(node_ctx, kernel);
  return Status::OK();
}

Status ClusterCompiler::SetContextOutputs(tensorflow::OpKernelContext* ctx,
                                          CallFrameWithTypes& frame, const EdgeMap& edges,
                                          const std::set<int>& dynamic_retval_indices) {
  std::vector<tensorflow::Tensor> retvals;
  TF_RETURN_IF_ERROR(frame.frame->ConsumeRetvals(&retvals, /*allow_dead_tensors=*/true));
  for (size_t r = 0; r < retvals.size(); ++r) {
    if (r >= cluster_graph_->retval_names_.size()) break;
    const std::string& name = cluster_graph_->retval_names_[r];
    if (edges.count(name) == 0 || dynamic_retval_indices.count(static_cast<int>(r)) > 0) continue;
    VLOG(10) << "output_index " << r << " name " << name;
    if (r >= static_cast<size_t>(ctx->num_outputs())) continue;
    if (retvals[r].IsInitialized() && ctx->mutable_output(static_cast<int>(r)) == nullptr) {
      ctx->set_output(static_cast<int>(r), retvals[r]);
    }
  }
  return Status::OK();
}

// ---- finishing a pass -------------------------------------------------------------------------

Status ClusterCompiler::FinishPass(CompilationContext& context, tensorflow::OpKernelContext* ctx,
                                   RecipeCache* cache, kavero_cache::ClusterSignature* signature,
                                   std::shared_ptr<kavero_cache::ClusterInfo>& cluster_info,
                                   const ClusterVarsComputeInfo& vars,
                                   const std::shared_ptr<corvane_helpers::CompilationToken>& token,
                                   Pass& pass) {
  if (context.pass == CompilationPass::dynamic_min) return Status::OK();
  if (!context.compile_recipe && !context.set_outputs) return Status::OK();
  if (cluster_info == nullptr) cluster_info = std::make_shared<kavero_cache::ClusterInfo>();
  for (const auto& retval : pass.retvals) {
    cluster_info->host_tensors_[retval.first] = *retval.second;
  }

  std::vector<tensor*> shape_tensors;
  std::vector<tensor*> host_to_device_tensors;
  std::unordered_map<std::string, TensorLocation> tensor_location_map;
  if (context.compile_recipe) {
    tensor_location_map.reserve(2 * pass.nodes.size());
    cluster_info->cluster_name_ = signature_.name;
    // The stand-in compiles the graph on a thread of its own while this one collects the nodes'
    // records, on a core a compilation leaves idle otherwise. Neither reads what the other
    // writes: the compilation reads the runtime graph and sets the recipe handle, the records
    // come from the kernels' build contexts and go to the other fields of `cluster_info` (a
    // fresh one, dropped when the compilation fails). Its failure is reported once both end.
    Status compiled;
    auto compile = [&] {
      TraceScope compile_scope("ClusterCompiler::PerformCompilationPass::compile_crv_graph");
      compiled = CompileCorvaneGraph(ctx, signature_, pass.nodes.size(), cluster_info,
                                     *pass.crv_graph);
    };
    JoinedThread compiler;
    try {
      compiler.thread = std::thread(compile);
    } catch (const std::system_error&) {
      compile();  // no thread to spare: compiled here first, as before
    }
    if (context.pass == CompilationPass::dynamic_max) {
      dynamic_build_helpers::SetDynamicNodesBitmap(context, pass.nodes, cluster_info);
    } else {
      cluster_info->dynamic_nodes_bitmap.assign(pass.nodes.size(), false);
    }
    KVU_ASSERT(pass.nodes.size() == pass.kernels.size());
    const bool dynamic = context.pass != CompilationPass::static_pass;
    if (dynamic) {
      KVU_ASSERT(context.ref_shapes) << "compilation_context.ref_shapes";
      KVU_ASSERT(context.out_shapes) << "compilation_context.out_shapes";
      cluster_info->node_shape_configs.resize(pass.nodes.size());
    }
    for (size_t n = 0; n < pass.kernels.size(); ++n) {
      KaveroKernel* kernel = pass.kavero_kernels[n];
      KVU_ASSERT(kernel != nullptr && kernel->HasCrvContext());
      graph_build_context& crv = kernel->CrvContext();
      if (dynamic) {
        kavero_cache::NodeShapeConfig& config = cluster_info->node_shape_configs[n];
        dynamic_build_helpers::CollectLinearShapeFunctions(
            pass.nodes[n], kernel, config, context.out_shapes->at(n), context.ref_shapes->at(n));
        config.exact_record = nullptr;
        if (Facts().Get(*pass.nodes[n]).host_value) {
          std::vector<tensorflow::TensorShape> input_shapes;
          for (int i = 0; i < pass.nodes[n]->num_inputs(); ++i) {
            auto found = pass.node_input_shapes.find(
                kavero_cache::AsNodePort(static_cast<int>(n), i));
            if (found != pass.node_input_shapes.end()) input_shapes.push_back(found->second);
          }
          std::shared_ptr<tensorflow::OpKernel> host_kernel;
          if (!KernelPool().HostKernel(pass.nodes[n]->properties(), &host_kernel).ok()) {
            host_kernel = nullptr;
          }
          config.exact_record = MakeHostValueRecord(*pass.nodes[n], input_shapes,
                                                    context.out_shapes->at(n), host_kernel);
        } else if (pass.nodes[n]->type_string() == "ResourceGather") {
          config.exact_record = MakeVariableGatherRecord(
              *pass.nodes[n], context.ref_shapes->at(n), context.out_shapes->at(n));
        }
      }
      for (size_t j = 0; j < crv.TensorCount(); ++j) {
        tensor& t = crv.TensorAt(j);
        if (t.tensor_type() == HOST_TO_DEVICE_TENSOR) host_to_device_tensors.push_back(&t);
        if (t.tensor_type() == SHAPE_TENSOR || t.tensor_type() == INPUT_DESCRIBING_SHAPE_TENSOR) {
          shape_tensors.push_back(&t);
        }
        tensor_location_map.emplace(
            t.name(), TensorLocation{static_cast<int32_t>(n), static_cast<int32_t>(j)});
      }
    }
    // The inputs' sources too: built from the graph's edges alone, they fill the wait for the
    // stand-in's compilation, which a large cluster's records do not cover.
    if (context.pass == CompilationPass::dynamic_max) {
      BuildNodeInputsAndRetvalsMap(ctx, pass.nodes, pass.node_tensor_indices,
                                   pass.node_input_shapes, *cluster_info);
    }
    compiler.Join();
    if (!compiled.ok()) {
      return tensorflow::errors::Internal("Unable to compile recipe for function_def ",
                                          signature_.name, compiled.error_message());
    }
  }

  TF_RETURN_IF_ERROR(
      SetContextOutputs(ctx, pass.frame, pass.edges, context.dynamic_retval_indices));
  if (!context.compile_recipe) return Status::OK();

  TF_RETURN_IF_ERROR(
      GatherPatchingTable(ctx, pass.edges, pass.scopes, tensor_location_map, *cluster_info));
  TF_RETURN_IF_ERROR(ctx->status());
  TF_RETURN_IF_ERROR(
      UpdatePatchingTableWithShapeTensors(shape_tensors, tensor_location_map, *cluster_info));
  TF_RETURN_IF_ERROR(UpdatePatchingTableWithVariables(pass.groups, *cluster_info, vars, pass.crv_graph.get()));
  TF_RETURN_IF_ERROR(UpdatePatchingTableWithHostToDeviceTensors(
      host_to_device_tensors, context.host_tensors_storage->gather_compilation_tensors(),
      tensor_location_map, *cluster_info));

  // A cluster that adds no runtime node compiles to no recipe: nothing to ask it.
  if (!pass.crv_graph->is_eager() && cluster_info->recipe_handle_ != nullptr) {
    auto workspace = corvane_helpers::graph::query_workspace_size(cluster_info->recipe_handle_);
    if (!workspace.ok()) return FailedPreconditionFromCorvane(workspace.error());
    cluster_info->workspace_size_ = *workspace;
    VLOG(10) << "Retrieving tensorIds for recipe: " << cluster_info->recipe_handle_->name;
    auto names_and_positions = cluster_info->GetPatchingTensorInfo();
    auto ids = corvane_helpers::graph::retrieve_tensor_ids(cluster_info->recipe_handle_,
                                                           names_and_positions.first);
    if (!ids.ok()) return FailedPreconditionFromCorvane(ids.error());
    cluster_info->UpdatePatchingTensorIds(names_and_positions.second, *ids);
    if (SignalingEnabled()) {
      TF_RETURN_IF_ERROR(
          RecordExternalTensorOrder(pass, names_and_positions.first, *ids, *cluster_info));
    }
  }
  if (cache != nullptr && signature != nullptr) cache->Add(cluster_info, *signature, token);
  return Status::OK();
}

Status ClusterCompiler::RecordExternalTensorOrder(Pass& pass, const std::vector<const char*>& names,
                                                  const std::vector<uint64_t>& ids,
                                                  kavero_cache::ClusterInfo& cluster_info) {
  TensorIdToOutputIndexMap to_output;
  TF_RETURN_IF_ERROR(GetTensorToOuputIndexMapping(pass.nodes, pass.kernels, names, ids,
                                                  pass.reorderable, to_output));
  if (to_output.empty()) return Status::OK();
  VLOG(10) << "Updating execution order: " << cluster_info.recipe_handle_->name;
  // An output returned twice (a forked entry) repeats its tensor's id in the patching table;
  // each recipe tensor is ordered once, or its consumers would be given two slots.
  std::vector<uint64_t> distinct;
  std::unordered_set<uint64_t> seen;
  for (uint64_t id : ids) {
    if (seen.insert(id).second) distinct.push_back(id);
  }
  std::vector<uint64_t> external;
  TF_RETURN_IF_ERROR(GetExternalTensorIDs(distinct, to_output, external));
  TensorIdToOrderIdsMap to_orders;
  TF_RETURN_IF_ERROR(GetTensorIDToOrderIDMapping(external, to_output, pass.reorderable, to_orders));
  TF_RETURN_IF_ERROR(SortExternalTensorIDs(to_orders, external));
  auto ordered = corvane_helpers::graph::retrieve_execution_order(cluster_info.recipe_handle_,
                                                                  std::move(external));
  if (!ordered.ok()) return FailedPreconditionFromCorvane(ordered.error());
  for (uint64_t id : *ordered) cluster_info.external_tensor_ids_.insert(id);
  cluster_info.external_output_indexes_ = GetOutputIndexes(*ordered, to_output);
  return Status::OK();
}

void ClusterCompiler::BuildNodeInputsAndRetvalsMap(
    tensorflow::OpKernelContext* ctx, std::vector<tensorflow::Node*>& nodes,
    std::vector<std::vector<int>>& node_tensor_indices, NodeInputShapes& node_input_shapes,
    kavero_cache::ClusterInfo& cluster_info) {
  static const std::string* const kHostArgIndex = new std::string("_host_arg_index");
  cluster_info.node_input_sources_.assign(nodes.size(), {});
  cluster_info.output_node_indices_.assign(ctx->num_outputs(), 0);
  std::unordered_map<const tensorflow::Node*, int> positions;
  for (size_t b = 0; b < nodes.size(); ++b) positions[nodes[b]] = static_cast<int>(b);
  for (size_t b = 0; b < nodes.size(); ++b) {
    tensorflow::Node* node = nodes[b];
    for (int i = 0; i < node->num_inputs(); ++i) {
      const tensorflow::Edge* in_edge = nullptr;
      KVU_ASSERT(node->input_edge(i, &in_edge).ok());
      const tensorflow::Node* src = in_edge->src();
      if (src->IsArg()) {
        cluster_info.node_input_sources_[b].emplace_back(-1, IntAttr(src, "index"));
      } else if (src->IsConstant() && FindNodeAttr(*src, *kHostArgIndex) != nullptr) {
        cluster_info.node_input_sources_[b].emplace_back(-1, IntAttr(src, "_host_arg_index"));
      } else {
        auto iter = positions.find(src);
        KVU_ASSERT(iter != positions.end());
        const int p = iter->second;
        KVU_ASSERT(p < static_cast<int>(node_tensor_indices.size()) &&
                   in_edge->src_output() < static_cast<int>(node_tensor_indices[p].size()));
        cluster_info.node_input_sources_[b].emplace_back(
            p, node_tensor_indices[p][in_edge->src_output()]);
      }
    }
    if (node->IsRetval()) {
      const int r = IntAttr(node, "index");
      if (r >= 0 && r < static_cast<int>(cluster_info.output_node_indices_.size())) {
        cluster_info.output_node_indices_[r] = static_cast<int>(b);
      }
    }
  }
  // The pass that collected them ends with this recipe: the shapes move to it.
  cluster_info.node_input_shapes_ = std::move(node_input_shapes);
}

}  // namespace runtime
}  // namespace tensorflow_kvu
