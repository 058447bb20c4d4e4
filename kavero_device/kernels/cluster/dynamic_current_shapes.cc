// The actual shapes of a call of a bucket recipe: linear inference, or the full current pass.
#include <limits>

#include "kavero_device/helpers/host_tensors_storage.h"
#include "kavero_device/helpers/kvu_assert.h"
#include "kavero_device/kernels/cluster/dynamic_cluster_compiler.h"
#include "kavero_device/kernels/cluster/dynamic_pass_shapes.h"
#include "kavero_device/kernels/cluster/linear_inference_utils.h"
#include "tensorflow/core/framework/types.h"
#include "tensorflow/core/platform/errors.h"
#include "tensorflow/core/platform/logging.h"

namespace tensorflow_kvu {
namespace runtime {
namespace {

using corvane_helpers::tensor;
using tensorflow::Status;

bool Contains(const std::vector<std::vector<int32_t>>& configs, const std::vector<int>& config) {
  for (const auto& c : configs) {
    if (c.size() == config.size() && std::equal(c.begin(), c.end(), config.begin())) return true;
  }
  return false;
}

bool Usable(const kavero_cache::NodeShapeConfig& config) {
  for (const auto& entry : config.shape_functions) {
    if (!entry.valid || !entry.function) return false;
  }
  return true;
}

// True when, at a call whose inference inputs are `inputs`, every rule that fits the builds of
// each function gives that function's shape (ShapeFunctionEntry::settled).
bool Settled(const kavero_cache::NodeShapeConfig& config, std::vector<tensor::shape_t>& inputs) {
  for (const auto& entry : config.shape_functions) {
    if (!entry.settled || !entry.settled(inputs)) return false;
  }
  return true;
}

// The shapes the node's functions are applied to: its inputs, or what its dedicated functions
// make of them. False when a dedicated function refused the call's values.
bool InferenceInputs(kavero_cache::NodeShapeConfig& config,
                     std::vector<tensor::shape_t>& node_shapes,
                     std::vector<tensor::shape_t>* inputs) {
  std::vector<tensor::shape_t> alternatives;
  for (auto& f : config.dedicated_functions) {
    alternatives.push_back(f(node_shapes));
    if (alternatives.back().is_partial()) return false;
  }
  *inputs = alternatives.empty() ? node_shapes : std::move(alternatives);
  return true;
}

// As above, without copying the inputs when no dedicated function replaces them (every launch
// of a range recipe passes here for each of its nodes). `*used` points at the shapes to apply.
bool InferenceInputsInPlace(kavero_cache::NodeShapeConfig& config,
                            std::vector<tensor::shape_t>& node_shapes,
                            std::vector<tensor::shape_t>* alternatives,
                            std::vector<tensor::shape_t>** used) {
  if (config.dedicated_functions.empty()) {
    *used = &node_shapes;
    return true;
  }
  *used = alternatives;
  return InferenceInputs(config, node_shapes, alternatives);
}

}  // namespace

Status DynamicClusterCompiler::GetCurrentShapes(tensorflow::OpKernelContext* ctx,
                                                corvane_helpers::device& device,
                                                kavero_cache::ComputeInfo& compute_info,
                                                ShapeLists* current_shapes,
                                                const ClusterVarsComputeInfo& vars,
                                                std::shared_ptr<HostTensorsStorage> host_tensors) {
  KVU_ASSERT(compute_info.cluster_info_ != nullptr);
  if (host_tensors == nullptr) host_tensors = std::make_shared<HostTensorsStorage>();
  kavero_cache::ClusterInfo& info = *compute_info.cluster_info_;
  if (enable_linear_inference_ && !validate_linear_inference_) {
    current_shapes->clear();
    TF_RETURN_IF_ERROR(
        PerformLinearInference(ctx, device, compute_info, current_shapes, host_tensors));
    return SetDynamicOutputs(ctx, info, *current_shapes);
  }
  // The full pass: every dynamic node builds again with the call's inputs.
  current_shapes->clear();
  CompilationContext context =
      GetCompilationContext(ctx, CompilationPass::dynamic_current, compute_info.cluster_info_,
                            nullptr, nullptr, current_shapes, host_tensors);
  TF_RETURN_IF_ERROR(compiler_.PerformCompilationPass(context, ctx, device, nullptr, nullptr,
                                                      compute_info.cluster_info_, vars, nullptr));
  if (!enable_linear_inference_) return Status::OK();

  // Validation mode. The functions are checked against the pass: an equality pattern that
  // agrees is remembered, a disagreement with a remembered one is fatal.
  for (size_t n = 0; n < info.node_shape_configs.size() && n < current_shapes->size(); ++n) {
    if (n >= info.dynamic_nodes_bitmap.size() || !info.dynamic_nodes_bitmap[n]) continue;
    kavero_cache::NodeShapeConfig& config = info.node_shape_configs[n];
    if (config.shape_functions.empty() || !Usable(config)) continue;
    std::vector<tensor::shape_t>& reference = (*current_shapes)[n];
    const size_t outputs = config.shape_functions.size();
    if (reference.size() < outputs) continue;
    const size_t first_output = reference.size() - outputs;
    std::vector<tensor::shape_t> node_inputs(reference.begin(), reference.begin() + first_output);
    std::vector<tensor::shape_t> inputs;
    if (!InferenceInputs(config, node_inputs, &inputs)) continue;
    const std::vector<int> dims =
        linear_inference_utils::GetInferencePattern(config, node_inputs);
    const bool validated = Contains(config.dims_configs, dims);
    bool agrees = true;
    for (size_t j = 0; j < outputs; ++j) {
      const tensor::shape_t got = config.shape_functions[j].function(inputs);
      if (got == reference[first_output + j]) continue;
      agrees = false;
      VLOG(3) << "New linear inference config for node " << n << " INCOMPATIBLE at tensor " << j;
      if (validated) {
        LOG(FATAL) << "WRONG linear inference for node " << n << " at " << first_output + j
                   << " is: " << got.debug_string()
                   << " should be: " << reference[first_output + j].debug_string();
      }
    }
    if (agrees && !validated) {
      config.dims_configs.emplace_back(dims.begin(), dims.end());
      VLOG(3) << "New linear inference config for node " << n << " valideted";
    }
  }
  // Then the road a call takes without validation, stand-alone builds included, on a storage of
  // its own (the launch uses the pass's host data), must give the pass's shapes.
  ShapeLists inferred;
  TF_RETURN_IF_ERROR(PerformLinearInference(ctx, device, compute_info, &inferred,
                                            std::make_shared<HostTensorsStorage>()));
  CheckInferredShapes(info, inferred, *current_shapes);
  return Status::OK();
}

void DynamicClusterCompiler::CheckInferredShapes(const kavero_cache::ClusterInfo& info,
                                                 const ShapeLists& inferred,
                                                 const ShapeLists& reference) {
  KVU_ASSERT(reference.size() >= inferred.size()) << "ref_shapes->size() == nodes.size()";
  for (size_t n = 0; n < inferred.size(); ++n) {
    if (n >= info.dynamic_nodes_bitmap.size() || !info.dynamic_nodes_bitmap[n]) continue;
    // Nodes without functions (constants standing for arguments among them) are not inferred.
    if (info.node_shape_configs[n].shape_functions.empty()) continue;
    const size_t input_count =
        n < info.node_input_sources_.size() ? info.node_input_sources_[n].size() : 0;
    KVU_ASSERT(inferred[n].size() == reference[n].size())
        << "node_ref_shapes.size() == node_inferred_shapes.size() at node " << n << ": "
        << reference[n].size() << " vs " << inferred[n].size();
    for (size_t i = input_count; i < inferred[n].size(); ++i) {
      if (inferred[n][i] == reference[n][i]) continue;
      LOG(ERROR) << "Inputs:";
      for (size_t k = 0; k < input_count; ++k) {
        LOG(ERROR) << "Input " << k << ": " << reference[n][k].debug_string() << "("
                   << inferred[n][k].debug_string() << ")";
      }
      LOG(FATAL) << "WRONG linear inference for node " << n << " at " << i
                 << " is: " << inferred[n][i].debug_string()
                 << " should be: " << reference[n][i].debug_string();
    }
  }
}

Status DynamicClusterCompiler::PerformLinearInference(
    tensorflow::OpKernelContext* ctx, corvane_helpers::device& device,
    kavero_cache::ComputeInfo& compute_info, ShapeLists* current_shapes,
    const std::shared_ptr<HostTensorsStorage>& storage) {
  kavero_cache::ClusterInfo& info = *compute_info.cluster_info_;
  storage->prepare_launch_storage(ctx);
  std::vector<tensor::shape_t> kernel_inputs;
  const tensorflow::MemoryTypeSlice memory = ctx->op_kernel().input_memory_types();
  for (int i = 0; i < ctx->num_inputs(); ++i) {
    const tensorflow::Tensor& input = ctx->input(i);
    if (i < static_cast<int>(memory.size()) && memory[i] == tensorflow::HOST_MEMORY &&
        dynamic_build_helpers::IsConvertibleToShapeTensor(&input)) {
      kernel_inputs.push_back(dynamic_build_helpers::GetShapeFromHostTensor(input));
    } else {
      kernel_inputs.push_back(dynamic_build_helpers::ShapeFromTensorShape(input.shape()));
    }
  }
  current_shapes->resize(info.node_shape_configs.size());
  // Made by the first node that is built alone; shared by the later ones of this call.
  std::shared_ptr<InferenceFallbackContext> fallback;
  for (size_t n = 0; n < info.node_shape_configs.size(); ++n) {
    if (n >= info.dynamic_nodes_bitmap.size() || !info.dynamic_nodes_bitmap[n]) continue;
    std::vector<tensor::shape_t>& node_shapes = (*current_shapes)[n];
    if (n < info.node_input_sources_.size()) {
      for (const auto& source : info.node_input_sources_[n]) {
        if (source.first < 0) {
          node_shapes.push_back(kernel_inputs.at(source.second));
          continue;
        }
        KVU_ASSERT(static_cast<int>(current_shapes->size()) > source.first);
        KVU_ASSERT(static_cast<int>((*current_shapes)[source.first].size()) > source.second);
        node_shapes.push_back((*current_shapes)[source.first][source.second]);
      }
    }
    kavero_cache::NodeShapeConfig& config = info.node_shape_configs[n];
    if (config.exact_record) {
      std::vector<tensor::shape_t> values;
      if (config.exact_record(node_shapes, &values)) {
        node_shapes.insert(node_shapes.end(), values.begin(), values.end());
        continue;
      }
      // Values the host refuses: the node's own build reports the error as the framework does.
      storage->set_node_id(n);
      TF_RETURN_IF_ERROR(compiler_.StandaloneAddNodeToCorvaneGraph(
          fallback, ctx, device, compute_info.cluster_info_, current_shapes, storage,
          static_cast<int>(n)));
      continue;
    }
    if (config.shape_functions.empty()) continue;
    storage->set_node_id(n);
    const size_t input_count = node_shapes.size();
    const std::vector<int> dims = linear_inference_utils::GetInferencePattern(config, node_shapes);
    bool validated = Contains(config.dims_configs, dims);
    const bool usable = Usable(config);
    if (!usable) VLOG(3) << "UNKNOWN output shape at node " << n;
    std::vector<tensor::shape_t> alternatives;
    std::vector<tensor::shape_t>* applied = nullptr;
    // A dedicated function that refuses the call's values leaves the node to its kernel, which
    // reports the error as the framework would.
    const bool accepted =
        usable && InferenceInputsInPlace(config, node_shapes, &alternatives, &applied);
    // A new pattern that cannot change what the functions copy (the range's minimum pass, where
    // a batch and a length were both 2, set apart from the maximum's) needs no build. It is not
    // remembered: a rule that sums or multiplies sizes may agree at one call of a pattern and
    // not at another, so each call is settled on its own sizes.
    if (!validated && accepted && Settled(config, *applied)) validated = true;
    if (validated && accepted) {
      // Every function sees the inputs alone: the outputs are appended once all are computed.
      std::vector<tensor::shape_t> results;
      results.reserve(config.shape_functions.size());
      for (const kavero_cache::ShapeFunctionEntry& entry : config.shape_functions) {
        results.push_back(entry.function(*applied));
      }
      node_shapes.reserve(node_shapes.size() + results.size());
      for (size_t j = 0; j < results.size(); ++j) {
        const kavero_cache::ShapeFunctionEntry& entry = config.shape_functions[j];
        const tensor::shape_t& shape = results[j];
        if (entry.is_host_to_device) {
          const uint32_t rank = shape.rank().value;
          KVU_ASSERT(rank == entry.shape.num_elements())
              << "inferred_shape.rank().value == tensor_info.tensor_shape.num_elements()";
          const uint64_t bytes = sizeof(uint32_t) * entry.shape.num_elements();
          auto pushed = storage->push(node_shapes.size(), shape.dims(), entry.data_type,
                                      entry.shape, bytes);
          KVU_ASSERT(pushed.has_value());
        }
        node_shapes.push_back(shape);
      }
      continue;
    }

    // The build appends the node's outputs to its shapes: the functions are checked against
    // the inputs as they were.
    std::vector<tensor::shape_t> inputs;
    if (accepted) inputs = *applied;
    TF_RETURN_IF_ERROR(compiler_.StandaloneAddNodeToCorvaneGraph(
        fallback, ctx, device, compute_info.cluster_info_, current_shapes, storage,
        static_cast<int>(n)));
    if (VLOG_IS_ON(10)) {
      for (size_t j = 0; j < node_shapes.size(); ++j) {
        VLOG(10) << "Fallback node " << fallback->nodes[n]->name() << " tensor " << j
                 << " shape " << node_shapes[j].debug_string();
      }
    }
    if (!accepted) continue;
    // A new equality pattern: remembered when the functions give what the build gave.
    const tensorflow::Node* node = fallback->nodes[n];
    const size_t outputs = config.shape_functions.size();
    bool agrees = node_shapes.size() >= input_count + outputs;
    for (size_t j = 0; agrees && j < outputs; ++j) {
      if (config.shape_functions[j].function(inputs) == node_shapes[input_count + j]) continue;
      agrees = false;
      VLOG(3) << "New linear inference config for node " << node->name()
              << " INCOMPATIBLE at tensor " << j;
    }
    if (agrees) {
      config.dims_configs.emplace_back(dims.begin(), dims.end());
      VLOG(3) << "New linear inference config for node " << node->name() << " valideted";
    }
  }
  return Status::OK();
}

Status DynamicClusterCompiler::SetHostValuesOutput(tensorflow::OpKernelContext* ctx,
                                                   const kavero_cache::ClusterInfo& info, int i,
                                                   const tensor::shape_t& values) {
  const tensorflow::DataType type = ctx->expected_output_dtype(i);
  if (type != tensorflow::DT_INT32 && type != tensorflow::DT_INT64) {
    return tensorflow::errors::Internal("Host-memory output ", i, " of ", def_signature_.name,
                                        " has type ", tensorflow::DataTypeString(type),
                                        ", not an integer type that carries values");
  }
  // The values lose the output's rank: a scalar (an element count) keeps the rank the
  // compilation gave it, never a one-element vector.
  const uint32_t count = values.rank().value;
  tensorflow::TensorShape out_shape({count});
  auto compiled = info.host_tensors_.find(i);
  if (count == 1 && compiled != info.host_tensors_.end() && compiled->second.dims() == 0) {
    out_shape = tensorflow::TensorShape({});
  }
  tensorflow::Tensor* out = nullptr;
  tensorflow::AllocatorAttributes host;
  host.set_on_host(true);
  TF_RETURN_IF_ERROR(ctx->allocate_output(i, out_shape, &out, host));
  if (type == tensorflow::DT_INT32) {
    dynamic_build_helpers::FillTensorWithShape<int32_t>(*out, values);
  } else {
    dynamic_build_helpers::FillTensorWithShape<int64_t>(*out, values);
  }
  return Status::OK();
}

Status DynamicClusterCompiler::SetDynamicOutputs(tensorflow::OpKernelContext* ctx,
                                                 const kavero_cache::ClusterInfo& info,
                                                 const ShapeLists& current_shapes) {
  for (int i = 0; i < ctx->num_outputs(); ++i) {
    if (i >= static_cast<int>(info.output_node_indices_.size())) break;
    const int c = info.output_node_indices_[i];
    if (c < 0 || c >= static_cast<int>(info.dynamic_nodes_bitmap.size()) ||
        !info.dynamic_nodes_bitmap[c]) {
      continue;
    }
    KVU_ASSERT(c < static_cast<int>(current_shapes.size()) && !current_shapes[c].empty());
    const tensor::shape_t& shape = current_shapes[c][0];
    bool variable_output = false;
    if (ClusterVarsInfo* vars = compiler_.GetClusterVarsInfo()) {
      for (const auto& v : vars->var_infos()) variable_output = variable_output || v.retval_idx == i;
    }
    if (graph_->output_hostmem_.count(i) > 0 && !variable_output) {
      TF_RETURN_IF_ERROR(SetHostValuesOutput(ctx, info, i, shape));
      continue;
    }
    KVU_ASSERT(!shape.is_partial());
    tensorflow::Tensor* out = nullptr;
    TF_RETURN_IF_ERROR(ctx->allocate_output(i, dynamic_build_helpers::TensorShapeFromShape(shape),
                                            &out, ctx->output_alloc_attr(i)));
    VLOG(10) << "Output " << i << " allocated with shape " << shape.debug_string();
  }
  return Status::OK();
}

}  // namespace runtime
}  // namespace tensorflow_kvu
