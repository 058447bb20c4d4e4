// The inference fallback of the dynamic-shape compiler: one node built alone, with inputs of the
// shapes inferred so far, to learn the shapes of the runtime tensors its kernel creates.
#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "kavero_device/abstract_kavero_device.h"
#include "kavero_device/helpers/host_tensors_storage.h"
#include "kavero_device/helpers/kvu_assert.h"
#include "kavero_device/helpers/trace_scope.h"
#include "kavero_device/kernels/cluster/cluster_compiler.h"
#include "kavero_device/kernels/cluster/host_value_nodes.h"
#include "kavero_device/kernels/cluster/dynamic_pass_shapes.h"
#include "kavero_device/kernels/cluster/external_tensor_mapping.h"
#include "kavero_device/runtime/corvane_status.h"
#include "kavero_device/runtime/natural_order.h"
#include "tensorflow/core/common_runtime/dma_helper.h"
#include "tensorflow/core/common_runtime/executor.h"
#include "tensorflow/core/framework/memory_types.h"
#include "tensorflow/core/framework/node_def_util.h"
#include "tensorflow/core/framework/tensor.pb.h"
#include "tensorflow/core/graph/algorithm.h"
#include "tensorflow/core/platform/errors.h"
#include "tensorflow/core/platform/logging.h"

namespace tensorflow_kvu {
namespace runtime {
namespace {

using corvane_helpers::tensor;
using corvane_helpers::graph_builder::graph_build_context;
using tensorflow::Status;

void DeleteKernel(tensorflow::OpKernel* kernel) { tensorflow::DeleteNonCachedKernel(kernel); }

// Kernels that do not build as the dynamic-shape records expect fail the call rather than the
// process: the message names the broken expectation.
Status Broken(const tensorflow::Node* node, const std::string& expectation) {
  return tensorflow::errors::Internal("Inference fallback of node ", node->name(), " (",
                                      node->type_string(), "): ", expectation);
}

// The temporary framework tensor that stands for input `i` of `node` in a stand-alone build:
// a host input carries the inferred values, a device input claims the inferred shape while
// owning one element (graph building reads only the shape).
Status MakeInputTensor(tensorflow::OpKernelContext* ctx, const tensorflow::Node* node, int i,
                       const tensor::shape_t& shape, const tensorflow::TensorShape& recorded,
                       bool on_host, tensorflow::Tensor* out) {
  const tensorflow::DataType type = tensorflow::BaseType(node->input_type(i));
  if (on_host) {
    if (type != tensorflow::DT_INT32 && type != tensorflow::DT_INT64) {
      return Broken(node, "node->input_type(i) == DT_INT32 || node->input_type(i) == DT_INT64");
    }
    tensorflow::AllocatorAttributes host;
    host.set_on_host(true);
    TF_RETURN_IF_ERROR(ctx->allocate_temp(type, recorded, out, host));
    if (shape.rank().value != recorded.num_elements()) {
      return Broken(node, "shape.rank().value == tensor_shape.num_elements()");
    }
    if (type == tensorflow::DT_INT32) {
      dynamic_build_helpers::FillTensorWithShape<int32_t>(*out, shape);
    } else {
      dynamic_build_helpers::FillTensorWithShape<int64_t>(*out, shape);
    }
    return Status::OK();
  }
  if (shape.is_partial()) return Broken(node, "!shape.is_partial()");
  tensorflow::TensorShape tf_shape = dynamic_build_helpers::TensorShapeFromShape(shape);
  if (tf_shape.dims() != recorded.dims()) {
    // A scalar is recorded with rank 1 in some shape lists.
    if (tf_shape.dims() != 1 || recorded.dims() != 0) {
      return Broken(node, "tf_shape.dims() == 1 && tensor_rank == 0");
    }
    tf_shape = tensorflow::TensorShape({});
  }
  tensorflow::Tensor one;
  TF_RETURN_IF_ERROR(ctx->allocate_temp(type, tensorflow::TensorShape({1}), &one));
  *out = tensorflow::Tensor(type, tf_shape, tensorflow::DMAHelper::buffer(&one));
  return Status::OK();
}

// The value of host input `i` of `node` that carries no shape to infer (a resource handle, whose
// variable the kernel reads; a float parameter): the call's own argument, or the constant the
// cluster holds.
Status CallHostValue(tensorflow::OpKernelContext* ctx, const tensorflow::Node* node, int i,
                     tensorflow::Tensor* out) {
  const tensorflow::Edge* edge = nullptr;
  if (node->input_edge(i, &edge).ok()) {
    const tensorflow::Node* src = edge->src();
    int index = -1;
    const tensorflow::TensorProto* value = nullptr;
    if (src->IsArg() && tensorflow::GetNodeAttr(src->attrs(), "index", &index).ok() && index >= 0 &&
        index < ctx->num_inputs()) {
      *out = ctx->input(index);
      return Status::OK();
    }
    if (src->IsConstant() && tensorflow::GetNodeAttr(src->attrs(), "value", &value).ok() &&
        out->FromProto(*value)) {
      return Status::OK();
    }
  }
  return Broken(node, "a host input without a shape is an argument or a constant of the cluster");
}

// Position of `t` in the build context (itself, else the first tensor named like it); -1 when
// neither is there.
int PositionInContext(graph_build_context& crv, const tensor& t) {
  // The context's own tensor first: placeholders all share one name, so a name would give
  // every host-computed output of a node (ShapeN's shapes) the first one's position.
  for (size_t p = 0; p < crv.TensorCount(); ++p) {
    if (&crv.TensorAt(p) == &t) return static_cast<int>(p);
  }
  for (size_t p = 0; p < crv.TensorCount(); ++p) {
    if (crv.TensorAt(p).name() == t.name()) return static_cast<int>(p);
  }
  return -1;
}

// Removes from `inferred` (the shapes of the node's tensors by position) the first tensor of each
// in-place group in `started`, which the node's build made for a variable that the cluster's
// build binds before any node.
Status DropStartedGroups(InferenceFallbackContext& fb, graph_build_context& crv,
                         const tensorflow::Node* node, const std::vector<std::string>& started,
                         std::vector<tensor::shape_t>* inferred) {
  std::vector<int> positions;
  for (const std::string& var : started) {
    graph_build_context::InplaceGroup* group = fb.inplace_groups.get_group(var);
    if (group == nullptr || group->tensors.empty()) continue;
    const int p = PositionInContext(crv, group->tensors.front().get());
    if (p < 0 || p >= static_cast<int>(inferred->size())) {
      return Broken(node, "a variable's first tensor is among the node's tensors");
    }
    positions.push_back(p);
  }
  std::sort(positions.rbegin(), positions.rend());
  for (int p : positions) inferred->erase(inferred->begin() + p);
  return Status::OK();
}

}  // namespace

Status ClusterCompiler::InitInferenceFallbackContext(
    std::shared_ptr<InferenceFallbackContext>& fallback, tensorflow::OpKernelContext* ctx,
    corvane_helpers::device& device, std::shared_ptr<kavero_cache::ClusterInfo>& cluster_info,
    ShapeLists* shapes, const std::shared_ptr<HostTensorsStorage>& host_tensors) {
  TraceScope scope("ClusterCompiler::InitInferenceFallbackContext");
  KVU_ASSERT(!fallback) << "!fallback_context";
  CompilationContext context =
      GetCompilationContext(ctx, CompilationPass::dynamic_current, cluster_info, nullptr, nullptr,
                            shapes, host_tensors);
  // Kept local until it is complete, so that a failure leaves the caller's pointer empty.
  auto made = std::make_shared<InferenceFallbackContext>();
  made->g = cluster_graph_->CloneTensorflowGraph();
  tensorflow::GetReversePostOrder(*made->g, &made->nodes, TF_NaturalOrder());
  TensorShapeMap scratch;
  TF_RETURN_IF_ERROR(
      PerformRuntimeConstantFolding(context, ctx, made->g.get(), made->nodes, scratch));
  auto created = corvane_helpers::graph::create(device, signature_.name,
                                                corvane_helpers::EagerModeT(false), true);
  if (!created.ok()) return FailedPreconditionFromCorvane(created.error());
  made->graph = std::move(created).value();
  TF_RETURN_IF_ERROR(BuildCallFrame(context, ctx, made->call_frame));
  fallback = std::move(made);
  return Status::OK();
}

Status ClusterCompiler::StandaloneAddNodeToCorvaneGraph(
    std::shared_ptr<InferenceFallbackContext>& fallback, tensorflow::OpKernelContext* ctx,
    corvane_helpers::device& device, std::shared_ptr<kavero_cache::ClusterInfo>& cluster_info,
    ShapeLists* shapes, const std::shared_ptr<HostTensorsStorage>& host_tensors, int node_idx) {
  TraceScope scope("ClusterCompiler::StandaloneAddNodeToCorvaneGraph");
  KVU_ASSERT(cluster_info) << "cluster_info";
  if (!fallback) {
    TF_RETURN_IF_ERROR(
        InitInferenceFallbackContext(fallback, ctx, device, cluster_info, shapes, host_tensors));
  }
  InferenceFallbackContext& fb = *fallback;
  KVU_ASSERT(node_idx >= 0 && node_idx < static_cast<int>(fb.nodes.size()) &&
             node_idx < static_cast<int>(shapes->size()));
  tensorflow::Node* node = fb.nodes[node_idx];
  host_tensors->set_node_id(node_idx);
  if (node_idx < static_cast<int>(cluster_info->node_shape_configs.size())) {
    VLOG(10) << "Node " << node->name() << " requests "
             << cluster_info->node_shape_configs[node_idx].shape_functions.size()
             << " output tensors";
  }

  tensorflow::OpKernel* raw = nullptr;
  TF_RETURN_IF_ERROR(CreateKernel(*fb.g, ctx, node->properties(), &raw));
  fb.kernels.emplace_back(raw, &DeleteKernel);
  KaveroKernel* kernel = AsKaveroKernel(raw);
  if (kernel == nullptr) return Broken(node, "kavero_kernel");
  graph_build_context::TensorsNameMap names(node->name());
  kernel->DestroyCrvContext();
  graph_build_context& crv =
      kernel->ResetCrvContext(*fb.graph, fb.inplace_groups, CompilationPass::dynamic_current,
                              nullptr, names, host_tensors.get());

  tensorflow::MemoryTypeVector input_memory, output_memory;
  if (!tensorflow::MemoryTypesForNode(fb.g->op_registry(),
                                      tensorflow::DeviceType(tensorflow::DEVICE_KVU), node->def(),
                                      &input_memory, &output_memory)
           .ok()) {
    return Broken(node,
                  "MemoryTypesForNode(fallback_context->g->op_registry(), DeviceType(DEVICE_KVU), "
                  "node->def(), &input_memory_types, &output_memory_types)");
  }
  std::vector<tensor::shape_t>& inferred = (*shapes)[node_idx];
  const int num_inputs = node->num_inputs();
  if (static_cast<int>(inferred.size()) < num_inputs) {
    return Broken(node, "(int)node_inferred_shapes.size() >= node->num_inputs()");
  }
  std::vector<tensorflow::Tensor> temporaries(num_inputs);
  absl::InlinedVector<tensorflow::TensorValue, 4> inputs(num_inputs);
  // Variables whose in-place group this build starts: the cluster's build starts it with the
  // argument's tensor, which is none of the node's tensors.
  std::vector<std::string> started_groups;
  for (int i = 0; i < num_inputs; ++i) {
    const bool on_host = input_memory[i] == tensorflow::HOST_MEMORY;
    auto recorded = cluster_info->node_input_shapes_.find(kavero_cache::AsNodePort(node_idx, i));
    if (recorded == cluster_info->node_input_shapes_.end()) {
      return Broken(node,
                    "cluster_info->node_input_shapes_.count(kavero_cache::AsNodePort(node_idx, "
                    "i)) > 0");
    }
    const tensorflow::DataType type = tensorflow::BaseType(node->input_type(i));
    if (on_host && type != tensorflow::DT_INT32 && type != tensorflow::DT_INT64) {
      TF_RETURN_IF_ERROR(CallHostValue(ctx, node, i, &temporaries[i]));
      if (type == tensorflow::DT_RESOURCE) {
        const std::string& var = temporaries[i].flat<tensorflow::ResourceHandle>()(0).name();
        if (fb.inplace_groups.get_last_tensor(var) == nullptr) started_groups.push_back(var);
      }
    } else {
      TF_RETURN_IF_ERROR(
          MakeInputTensor(ctx, node, i, inferred[i], recorded->second, on_host, &temporaries[i]));
    }
    VLOG(10) << "Node " << node->name() << " input " << i << " has shape "
             << ShapeDebugString(inferred[i]) << " on " << (on_host ? "HOST" : "DEVICE");
    inputs[i] = tensorflow::TensorValue(&temporaries[i]);
  }

  tensorflow::OpKernelContext::Params params;
  params.step_id = ctx->step_id();
  params.device = ctx->device();
  params.resource_manager = ctx->resource_manager();
  params.step_container = ctx->step_container();
  params.function_library = ctx->function_library();
  params.runner = ctx->runner();
  params.op_device_context = ctx->op_device_context();
  if (params.op_device_context == nullptr) {
    const tensorflow::DeviceBase::GpuDeviceInfo* info = ctx->device()->tensorflow_gpu_device_info();
    if (info != nullptr) params.op_device_context = info->default_context;
  }
  params.op_kernel = raw;
  params.inputs = tensorflow_ver::ProcessParamsInputsType(&inputs);
  absl::InlinedVector<tensorflow::AllocatorAttributes, 4> out_attrs(node->num_outputs());
  params.output_attr_array = out_attrs.data();
  params.call_frame = fb.call_frame.frame.get();
  tensorflow::OpKernelContext node_ctx(&params, node->num_outputs());
  VLOG(3) << "Running fallback inference for node " << node->name();

  // The inputs' runtime tensors: host inputs are read from the context, so a placeholder
  // stands for them in the graph.
  for (int i = 0; i < num_inputs; ++i) {
    if (input_memory[i] == tensorflow::HOST_MEMORY) {
      crv.AddTensor(tensor::create_placeholder(crv.get_graph_id()));
      continue;
    }
    tensor* created = nullptr;
    kernel->AllocateCorvaneInput(&node_ctx, i, created, false);
    if (!node_ctx.status().ok() || created == nullptr) {
      return tensorflow::errors::Internal(
          "Inference fallback of node ", node->name(), " could not create input ", i, ": ",
          node_ctx.status().ok() ? "no tensor" : node_ctx.status().error_message());
    }
  }

  // The outputs the cluster returns, as in the cluster's own build: a kernel may forward its
  // input to an output that stays inside the cluster but give a returned one a tensor of its
  // own, and its readers count on the runtime tensors that build made.
  std::vector<int> retval_outputs;
  std::map<int, graph_build_context::KernelOutputProperties> properties;
  for (const tensorflow::Edge* edge : node->out_edges()) {
    if (!edge->dst()->IsRetval()) continue;
    retval_outputs.push_back(edge->src_output());
    properties[edge->src_output()].is_graph_output = true;
  }
  crv.kernel_output_properties() = properties;

  fb.graph->set_current_node_name(node->name());
  KvuTensorRefs crv_outputs;
  AddNodeOrEvaluateOnHost(*node, kernel, node_ctx, *fb.graph, crv_outputs, retval_outputs);
  fb.graph->clear_current_node_name();
  if (!node_ctx.status().ok()) {
    return Status(node_ctx.status().code(),
                  absl::StrCat("Failed to add node ", node->name(),
                               " to Corvane graph. Nested error is: ",
                               node_ctx.status().error_message()));
  }
  VLOG(10) << "expected outputs " << node->num_outputs() << " corvane outputs "
           << crv_outputs.size();
  // A kernel whose output length is known only on the device (Where) follows that output's
  // tensor by its device shape tensor, which the cluster's build takes as the output's shape,
  // not as an output of its own; the shape tensor's shape is listed with the node's other
  // tensors below.
  KvuTensorRefs own_outputs;
  for (size_t c = 0; c < crv_outputs.size(); ++c) {
    if (c > 0 && crv_outputs[c].get().is_device_shape_tensor() &&
        !crv_outputs[c - 1].get().is_device_shape_tensor()) {
      continue;
    }
    own_outputs.push_back(crv_outputs[c]);
  }
  if (static_cast<int>(own_outputs.size()) != node->num_outputs()) {
    return Broken(node, "(int)corvane_outputs.size() == node->num_outputs()");
  }
  std::vector<int> output_positions;
  absl::InlinedVector<tensorflow::TensorValue, 4> outputs(node->num_outputs());
  for (int o = 0; o < node->num_outputs(); ++o) {
    const tensor& t = own_outputs[o].get();
    if (t.is_device_shape_tensor()) {
      return Broken(node, "!corvane_outputs[o].get().is_device_shape_tensor()");
    }
    const int position = PositionInContext(crv, t);
    if (position < 0) return Broken(node, "crv_tensor_id >= 0");
    output_positions.push_back(position);
    outputs[o] = tensorflow::TensorValue(node_ctx.mutable_output(o));
  }
  for (size_t p = num_inputs; p < crv.TensorCount(); ++p) {
    inferred.push_back(crv.TensorAt(p).shape().max);
  }
  dynamic_build_helpers::UpdatePlaceholderShapes(&inferred, node, kernel, inputs, outputs,
                                                 output_positions, Facts().Get(*node).host_value);
  dynamic_build_helpers::UpdateHostToDeviceTensorShapes(&inferred, kernel);
  return DropStartedGroups(fb, crv, node, started_groups, &inferred);
}

}  // namespace runtime
}  // namespace tensorflow_kvu
