#include "kavero_device/cpu_runtime_fallback/single_node_cpu_executor.h"

#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "kavero_device/cpu_runtime_fallback/cpu_runner_factory.h"
#include "kavero_device/graph_passes/rewrite_eager_op_to_function.h"
#include "kavero_device/helpers/trace_scope.h"
#include "kavero_device/runtime/cluster_graph_factory.h"
#include "kavero_device/runtime/op_context_helpers.h"
#include "tensorflow/core/framework/node_def_util.h"
#include "tensorflow/core/framework/op.h"
#include "tensorflow/core/graph/algorithm.h"

namespace tensorflow_kvu {

using tensorflow::Status;

Status SingleNodeCPUExecutor::Create(tensorflow::OpKernelContext* ctx,
                                     std::unique_ptr<SingleNodeCPUExecutor>& executor) {
  const tensorflow::OpKernel& kernel = ctx->op_kernel();
  auto graph = std::make_unique<tensorflow::Graph>(tensorflow::OpRegistry::Global());
  Status status;
  tensorflow::Node* node = graph->AddNode(kernel.def(), &status);
  TF_RETURN_IF_ERROR(status);
  const tensorflow::OpDef* op_def = nullptr;
  TF_RETURN_IF_ERROR(tensorflow::OpRegistry::Global()->LookUpOpDef(kernel.type_string(), &op_def));
  tensorflow::DataTypeVector input_types;
  tensorflow::DataTypeVector output_types;
  TF_RETURN_IF_ERROR(tensorflow::InputTypesForNode(kernel.def(), *op_def, &input_types));
  TF_RETURN_IF_ERROR(tensorflow::OutputTypesForNode(kernel.def(), *op_def, &output_types));
  TF_RETURN_IF_ERROR(AddArgRetvalNodes("_DeviceArg", graph, node, input_types, *op_def, true));
  TF_RETURN_IF_ERROR(AddArgRetvalNodes("_DeviceRetval", graph, node, output_types, *op_def, false));
  tensorflow::FixupSourceAndSinkEdges(graph.get());

  absl::flat_hash_set<int> host_inputs;
  for (int i = 0; i < ctx->num_inputs(); ++i) {
    if (kernel.input_memory_types()[i] == tensorflow::HOST_MEMORY) host_inputs.insert(i);
  }
  absl::flat_hash_set<int> host_outputs;
  for (int i = 0; i < ctx->num_outputs(); ++i) {
    if (kernel.output_memory_types()[i] == tensorflow::HOST_MEMORY) host_outputs.insert(i);
  }
  std::unique_ptr<runtime::ClusterGraph> cluster_graph;
  TF_RETURN_IF_ERROR(runtime::InstantiateClusterGraph(std::move(graph), std::move(host_inputs),
                                                      std::move(host_outputs), {}, cluster_graph));

  fallback::RuntimeContext runtime{ctx, nullptr, nullptr, nullptr};
  std::unique_ptr<fallback::CpuRunner> runner;
  TF_RETURN_IF_ERROR(
      fallback::CreateCpuRunner(*cluster_graph, &runtime, kernel.name(), {0, 0}, runner));
  executor.reset(new SingleNodeCPUExecutor(std::move(runner)));
  return Status::OK();
}

void SingleNodeCPUExecutor::Compute(tensorflow::OpKernelContext* ctx) {
  TraceScope scope("SingleNodeCPUExecutor::Compute");
  fallback::RuntimeContext runtime{ctx, nullptr, nullptr, nullptr};
  fallback::Runner::Frame frame;
  Status status = frame.CopyInputsFromContext(ctx);
  if (!status.ok()) {
    KVU_FAIL_OP_REQUIRES_OK(ctx, status);
    return;
  }
  status = runner_->Run(&runtime, &frame);
  if (!status.ok()) {
    KVU_FAIL_OP_REQUIRES_OK(ctx, status);
    return;
  }
  status = frame.CopyOutputsToContext(ctx);
  if (!status.ok()) KVU_FAIL_OP_REQUIRES_OK(ctx, status);
}

namespace {

Status MakeHostNodeExecutor(tensorflow::OpKernelContext* ctx,
                            std::unique_ptr<HostNodeExecutor>& executor) {
  std::unique_ptr<SingleNodeCPUExecutor> made;
  TF_RETURN_IF_ERROR(SingleNodeCPUExecutor::Create(ctx, made));
  executor = std::move(made);
  return Status::OK();
}

const bool host_node_executor_installed = [] {
  HostNodeExecutor::SetFactory(&MakeHostNodeExecutor);
  return true;
}();

}  // namespace
}  // namespace tensorflow_kvu
