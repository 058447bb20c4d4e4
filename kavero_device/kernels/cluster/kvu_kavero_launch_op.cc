#include "kavero_device/kernels/cluster/kvu_kavero_launch_op.h"

#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/strings/match.h"
#include "corvane_helpers/env_flags.h"
#include "kavero_device/abstract_kavero_device.h"
#include "kavero_device/helpers/host_tensors_storage.h"
#include "kavero_device/helpers/trace_scope.h"
#include "kavero_device/kernels/kvu_device_kernel_util.h"
#include "kavero_device/kernels/kvu_registration.h"
#include "kavero_device/kernels/multigen/op_registrar.h"
#include "kavero_device/runtime/cluster_launcher.h"
#include "kavero_device/runtime/op_context_helpers.h"
#include "kavero_device/tf_helpers.h"
#include "tensorflow/core/framework/attr_value.pb.h"
#include "tensorflow/core/framework/common_shape_fns.h"
#include "tensorflow/core/framework/function.h"
#include "tensorflow/core/framework/op.h"
#include "tensorflow/core/platform/errors.h"
#include "tensorflow/core/platform/logging.h"

namespace tensorflow_kvu {

using tensorflow::Status;

namespace {

template <typename T>
std::vector<T> ListAttrOrEmpty(tensorflow::OpKernelConstruction* construction, const char* name) {
  std::vector<T> values;
  if (!construction->GetAttr(name, &values).ok()) values.clear();
  return values;
}

}  // namespace

Status InstantiateClusterNodeGraph(tensorflow::OpKernelConstruction* construction,
                                   const std::string& function_name,
                                   std::unique_ptr<runtime::ClusterGraph>& out) {
  std::vector<int32_t> input_hostmem = ListAttrOrEmpty<int32_t>(construction, "_input_hostmem");
  std::vector<int32_t> output_hostmem = ListAttrOrEmpty<int32_t>(construction, "_output_hostmem");
  std::vector<tensorflow::int64> reorderable =
      ListAttrOrEmpty<tensorflow::int64>(construction, "_reorderable_outputs");
  const tensorflow::FunctionLibraryDefinition* library =
      construction->function_library()->GetFunctionLibraryDefinition();
  return runtime::InstantiateClusterGraph(
      construction->def(), *library, function_name,
      absl::flat_hash_set<int>(input_hostmem.begin(), input_hostmem.end()),
      absl::flat_hash_set<int>(output_hostmem.begin(), output_hostmem.end()),
      std::move(reorderable), out);
}

Status CheckClusterNodeArity(const tensorflow::OpKernel& kernel, const char* node_kind,
                             const std::string& function_name, const runtime::ClusterGraph& graph) {
  if (graph.arg_types_.size() == static_cast<size_t>(kernel.num_inputs()) &&
      graph.retval_types_.size() == static_cast<size_t>(kernel.num_outputs())) {
    return Status::OK();
  }
  return tensorflow::errors::InvalidArgument(
      node_kind, " node ", kernel.name(), " has ", kernel.num_inputs(), " inputs and ",
      kernel.num_outputs(), " outputs but its function ", function_name, " takes ",
      graph.arg_types_.size(), " arguments and returns ", graph.retval_types_.size(), " values");
}

KaveroLaunchOp::KaveroLaunchOp(tensorflow::OpKernelConstruction* construction)
    : OpKernel(construction) {
  VLOG(3) << "KaveroLaunchOp ctor";
  VLOG(10) << "NodeDef:\n" << def().DebugString();
  // The op definition requires the attribute; a hand-made node without it is refused rather
  // than ended on.
  tensorflow::NameAttrList function;
  OP_REQUIRES_OK(construction, construction->GetAttr("function", &function));
  function_name_ = function.name();
  VLOG(10) << "Function name: " << function_name_;
  const std::string restricted =
      env_flags::getenv_by_type<std::string>("TF_RESTRICT_DYNAMIC_CLUSTERS", std::string()).first;
  dynamic_allowed_ = restricted.empty() || !absl::StrContains(restricted, function_name_);
  Status instantiated = InstantiateClusterNodeGraph(construction, function_name_, cluster_graph_);
  if (!instantiated.ok()) {
    // The instantiation's own message goes to the log; the node's failure names the function.
    LOG(ERROR) << instantiated.ToString();
    cluster_graph_.reset();
    construction->CtxFailure(tensorflow::errors::Internal(
        "Cannot instantiate cluster graph from function definition: ", function_name_));
    return;
  }
  // A body whose arguments or return values do not match the node would be read past later.
  OP_REQUIRES_OK(construction,
                 CheckClusterNodeArity(*this, "Launch", function_name_, *cluster_graph_));
  VLOG(10) << "KaveroLaunchOp construction finished";
}

KaveroLaunchOp::~KaveroLaunchOp() = default;

void KaveroLaunchOp::InitializeOnce(tensorflow::OpKernelContext* ctx) {
  std::string fingerprint;
  Status s = cluster_graph_->CreateNamelessFingerprint(fingerprint);
  if (!s.ok()) {
    KVU_FAIL_OP_REQUIRES_OK(ctx, s);
    return;
  }
  def_signature_ = std::make_unique<kavero_cache::ClusterDefSignature>(ctx->num_inputs(),
                                                                       function_name_, fingerprint);
  const bool dynamic =
      dynamic_allowed_ && env_flags::getenv_by_type<bool>("TF_ENABLE_DYNAMIC_SHAPES", true).first;
  builder_ = std::make_unique<runtime::ClusterBuilder>(std::move(cluster_graph_), *def_signature_,
                                                       name(), dynamic);
  vars_info_ = std::make_unique<runtime::ClusterVarsInfo>(ctx, *builder_->GetClusterGraph());
  s = builder_->SetClusterVarsInfo(vars_info_);
  if (!s.ok()) KVU_FAIL_OP_REQUIRES_OK(ctx, s);
}

void KaveroLaunchOp::Compute(tensorflow::OpKernelContext* ctx) {
  TraceScope scope("KaveroLaunchOp::Compute");
  std::lock_guard<std::mutex> lock(mutex_);
  VLOG(1) << "Executing KaveroLaunchOp::Compute for function: " << function_name_;
  std::shared_ptr<corvane_helpers::device> device = GetKaveroDevice(ctx)->corvane_device();
  if (device == nullptr) {
    ctx->CtxFailure(tensorflow::errors::Aborted("Corvane device not initialized"));
    return;
  }
  std::call_once(once_, [&] { InitializeOnce(ctx); });
  if (!ctx->status().ok()) return;
  if (builder_ == nullptr || vars_info_ == nullptr) {
    ctx->CtxFailure(tensorflow::errors::FailedPrecondition(
        "Launch node ", name(), " cannot run: its first call failed to set it up"));
    return;
  }
  auto locked = vars_info_->LockVariables(ctx);
  runtime::ClusterVarsComputeInfoPtr vars = std::move(locked.first);
  runtime::ClusterVarsLockHolderPtr locks = std::move(locked.second);
  if (!ctx->status().ok()) return;  // no lock is held after a failed LockVariables
  auto host_tensors = std::make_shared<HostTensorsStorage>();
  const runtime::ClusterGraph& graph = *builder_->GetClusterGraph();
  kavero_cache::ClusterSignature signature(*def_signature_, ctx, graph.input_hostmem_,
                                           ReorderableOutputsToIndexes(graph.reorderable_outputs_),
                                           vars.get(), nullptr, nullptr);
  kavero_cache::ComputeInfo info =
      builder_->Build(ctx, signature, *device, vars, nullptr, host_tensors);
  if (!ctx->status().ok()) return;  // `locks` releases the variables
  if (info.cluster_info_ == nullptr) {
    ctx->CtxFailure(tensorflow::errors::Internal("Cluster build failed"));
    return;
  }
  runtime::ClusterLauncher launcher(*builder_);
  launcher.Launch(ctx, *device, info, vars, std::move(locks), host_tensors);
}

namespace {

void RegisterLaunchOp(KaveroOpRegistrar& r) {
  registration::Untyped<KaveroLaunchOp>(r);
  r.register_in_marker = false;
}

KaveroOpRegistrar launch_op_registrar("KaveroLaunch", NoBf16Conversion{}, &RegisterLaunchOp);

}  // namespace

tensorflow::register_op::OpDefBuilderWrapper ClusterNodeOpDef(const char* op_name) {
  return std::move(tensorflow::register_op::OpDefBuilderWrapper(op_name)
                       .Input("args: argsN")
                       .Attr("argsN: list(type) >= 0")
                       .Output("results: resN")
                       .Attr("resN: list(type) >= 0")
                       .Attr("function: func")
                       .Attr("kavero_dynamic_inputs: list(int)")
                       .Attr("kavero_dynamic_outputs: list(int)")
                       .Attr("graph_time_id: int")
                       .SetIsStateful()
                       .SetShapeFn([](tensorflow::shape_inference::InferenceContext* c) {
                         tensorflow::NameAttrList function;
                         TF_RETURN_IF_ERROR(c->GetAttr("function", &function));
                         return tensorflow::shape_inference::UnknownShape(c);
                       }));
}

}  // namespace tensorflow_kvu

namespace {
// Registers the op when the library is loaded, as REGISTER_OP does.
const tensorflow::InitOnStartupMarker launch_op_def =
    tensorflow_kvu::ClusterNodeOpDef("KaveroLaunch")();
}  // namespace
