#include "kavero_device/kernels/cluster/kvu_kavero_cluster_op.h"
#include "kavero_device/kernels/cluster/kvu_kavero_launch_op.h"

#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/strings/match.h"
#include "corvane_helpers/env_flags.h"
#include "kavero_device/abstract_kavero_device.h"
#include "kavero_device/cpu_runtime_fallback/cgraph_builder.h"
#include "kavero_device/cpu_runtime_fallback/cgraph_runner.h"
#include "kavero_device/cpu_runtime_fallback/fallback_settings.h"
#include "kavero_device/helpers/kavero_cache_signature.h"
#include "kavero_device/helpers/trace_scope.h"
#include "kavero_device/kernels/kvu_device_kernel_util.h"
#include "kavero_device/kernels/kvu_registration.h"
#include "kavero_device/kernels/multigen/op_registrar.h"
#include "kavero_device/runtime/op_context_helpers.h"
#include "kavero_device/util/summary_warehouse.h"
#include "tensorflow/core/framework/attr_value.pb.h"
#include "tensorflow/core/framework/common_shape_fns.h"
#include "tensorflow/core/framework/function.h"
#include "tensorflow/core/framework/node_def_util.h"
#include "tensorflow/core/framework/op.h"
#include "tensorflow/core/platform/errors.h"
#include "tensorflow/core/platform/logging.h"

namespace tensorflow_kvu {

using tensorflow::Status;

namespace {

bool IsForwardConvOrPool(const std::string& type) {
  return (absl::StrContains(type, "Conv2D") && !absl::StrContains(type, "Backprop")) ||
         (absl::StrContains(type, "MaxPool") && !absl::StrContains(type, "Grad"));
}

}  // namespace

bool KaveroClusterOp::DynamicShapesAllowed(const runtime::ClusterGraph& graph,
                                           const std::string& function_name,
                                           const std::string& node_name) {
  const std::string restricted =
      env_flags::getenv_by_type<std::string>("TF_RESTRICT_DYNAMIC_CLUSTERS", std::string()).first;
  if (!restricted.empty() && absl::StrContains(restricted, function_name)) return false;
  for (const tensorflow::Node* node : graph.graph_->nodes()) {
    if (!IsForwardConvOrPool(node->type_string())) continue;
    std::string padding;
    if (!tensorflow::GetNodeAttr(node->attrs(), "padding", &padding).ok() || padding != "SAME") {
      continue;
    }
    std::vector<int32_t> strides;
    if (!tensorflow::GetNodeAttr(node->attrs(), "strides", &strides).ok()) continue;
    for (int32_t stride : strides) {
      if (stride > 2) {
        VLOG(3) << "Dynamic compilation disabled for " << node_name << ". Cluster contains "
                << node->type_string() << "(name: " << node->name()
                << ") with SAME padding and strides>2.";
        return false;
      }
    }
  }
  return env_flags::getenv_by_type<bool>("TF_ENABLE_DYNAMIC_SHAPES", true).first;
}

KaveroClusterOp::KaveroClusterOp(tensorflow::OpKernelConstruction* construction)
    : OpKernel(construction) {
  if (!construction->GetAttr("graph_time_id", &graph_time_id_).ok()) graph_time_id_ = 0;
  // The op definition requires the attribute; a node without it never reaches a kernel, but a
  // hand-made node definition is refused rather than ended on.
  tensorflow::NameAttrList function;
  OP_REQUIRES_OK(construction, construction->GetAttr("function", &function));
  function_name_ = function.name();
  Status instantiated = InstantiateClusterNodeGraph(construction, function_name_, cluster_graph_);
  if (!instantiated.ok()) {
    LOG(ERROR) << "Cannot instantiate cluster graph from function definition: " << function_name_;
    cluster_graph_.reset();
    construction->CtxFailure(instantiated);
    return;
  }
  // A body whose arguments or return values do not match the node would be read past later.
  Status arity = CheckClusterNodeArity(*this, "Cluster", function_name_, *cluster_graph_);
  if (!arity.ok()) {
    construction->CtxFailure(arity);
    cluster_graph_.reset();
    return;
  }
  cluster_graph_->graph_time_id_ = graph_time_id_;
  config_.dynamic_shapes = DynamicShapesAllowed(*cluster_graph_, function_name_, name());
  config_.fallback_mode = fallback::ReadFallbackFlagFromEnv();
  config_.splitting_strategy = fallback::ReadSplittingStrategyFlagFromEnv();
  config_.generate_errors =
      env_flags::getenv_by_type<bool>("TF_CPU_FALLBACK_ERROR_GEN", false).first;
  config_.cluster_name = name();
  VLOG(3) << "KaveroClusterOp ctor";
  VLOG(10) << "NodeDef:\n" << def().DebugString() << "Function name: " << function_name_;
  VLOG(10) << "KaveroClusterOp construction finished";
}

KaveroClusterOp::~KaveroClusterOp() = default;

void KaveroClusterOp::InitializeOnce(fallback::RuntimeContext* runtime) {
  TraceScope scope("KaveroClusterOp::Compute::call_once");
  tensorflow::OpKernelContext* ctx = runtime->context;
  std::string fingerprint;
  Status s = cluster_graph_->CreateNamelessFingerprint(fingerprint);
  if (s.ok()) {
    kavero_cache::ClusterDefSignature signature(ctx->num_inputs(), function_name_, fingerprint);
    s = fallback::CreateMainClusterNode(runtime, config_, std::move(cluster_graph_), signature,
                                        main_node_);
  }
  if (!s.ok()) {
    setup_status_ = s;
    KVU_FAIL_OP_REQUIRES_OK(ctx, s);
  }
}

void KaveroClusterOp::Compute(tensorflow::OpKernelContext* ctx) {
  TraceScope scope("KaveroClusterOp::Compute");
  std::lock_guard<std::mutex> lock(mutex_);
  VLOG(1) << "Executing KaveroClusterOp::Compute for function: " << function_name_;
  KvuSummaryWarehouse::GetInstance().AddRunGraph(graph_time_id_);
  std::shared_ptr<corvane_helpers::device> device = GetKaveroDevice(ctx)->corvane_device();
  if (device == nullptr) {
    ctx->CtxFailure(tensorflow::errors::Aborted("Corvane device not initialized"));
    return;
  }
  fallback::RuntimeContext runtime{ctx, device.get(), &config_, nullptr};
  std::call_once(once_, [&] { InitializeOnce(&runtime); });
  if (!ctx->status().ok()) return;
  if (main_node_ == nullptr || main_node_->runner == nullptr) {
    if (!setup_status_.ok()) {
      ctx->CtxFailure(setup_status_);
    } else {
      ctx->CtxFailure(tensorflow::errors::FailedPrecondition(
          "Cluster ", name(), " cannot run: its first call failed to set it up"));
    }
    return;
  }
  fallback::GraphOfClustersRunner::NodeDescription desc;
  Status s = desc.frame.CopyInputsFromContext(ctx);
  if (s.ok()) s = fallback::GraphOfClustersRunner::Invoke(&runtime, main_node_.get(), &desc, 0);
  if (s.ok()) s = desc.frame.CopyOutputsToContext(ctx);
  if (!s.ok()) KVU_FAIL_OP_REQUIRES_OK(ctx, s);
}

namespace {

void RegisterClusterOp(KaveroOpRegistrar& r) {
  registration::Untyped<KaveroClusterOp>(r);
  r.register_in_marker = false;
}

KaveroOpRegistrar cluster_op_registrar("KaveroCluster", NoBf16Conversion{}, &RegisterClusterOp);

}  // namespace
}  // namespace tensorflow_kvu

namespace {
// Registers the op when the library is loaded, as REGISTER_OP does.
const tensorflow::InitOnStartupMarker cluster_op_def =
    tensorflow_kvu::ClusterNodeOpDef("KaveroCluster")();
}  // namespace
