#include "kavero_device/util/host_graph_run.h"

#include <functional>
#include <memory>

#include "kavero_device/util/host_kernel_cache.h"
#include "tensorflow/core/common_runtime/device.h"
#include "tensorflow/core/common_runtime/executor.h"
#include "tensorflow/core/common_runtime/single_threaded_cpu_device.h"
#include "tensorflow/core/framework/cancellation.h"
#include "tensorflow/core/framework/log_memory.h"
#include "tensorflow/core/framework/node_def_util.h"
#include "tensorflow/core/framework/op_kernel.h"
#include "tensorflow/core/framework/tensor_util.h"
#include "tensorflow/core/framework/types.h"
#include "tensorflow/core/graph/algorithm.h"
#include "tensorflow/core/platform/env.h"
#include "tensorflow/core/platform/errors.h"
#include "tensorflow/core/platform/notification.h"
#include "tensorflow/core/public/version.h"

namespace tensorflow_kvu {
namespace {

using tensorflow::Node;
using tensorflow::Status;
using tensorflow::Tensor;

// Enough for the folded subgraphs of many clusters; starting afresh only costs remaking kernels.
constexpr size_t kKernelCapacity = 16384;

// The device GraphRunner makes for each run, made once: it keeps no state between kernels.
tensorflow::Device* RunDevice() {
  static tensorflow::Device* const device =
      tensorflow::NewSingleThreadedCpuDevice(tensorflow::Env::Default());
  return device;
}

HostKernelCache& RunKernels() {
  static HostKernelCache* const cache = new HostKernelCache(
      [](const std::shared_ptr<const tensorflow::NodeProperties>& props,
         tensorflow::OpKernel** kernel) {
        // As GraphRunner makes them, for a graph of the current version and no functions.
        return tensorflow::CreateNonCachedKernel(RunDevice(), nullptr, props,
                                                 TF_GRAPH_DEF_VERSION, kernel);
      },
      kKernelCapacity);
  return *cache;
}

// A constant's value as its kernel's construction makes it; not cached, as its NodeDef holds the
// value and many are made for one signature only.
Status ConstantValue(const Node& n, Tensor* value) {
  const tensorflow::TensorProto* proto = nullptr;
  TF_RETURN_IF_ERROR(tensorflow::GetNodeAttr(n.attrs(), "value", &proto));
  TF_RETURN_IF_ERROR(
      RunDevice()->MakeTensorFromProto(*proto, tensorflow::AllocatorAttributes(), value));
  if (n.num_outputs() != 1 || value->dtype() != n.output_type(0)) {
    return tensorflow::errors::InvalidArgument("Type mismatch between value (",
                                               tensorflow::DataTypeString(value->dtype()),
                                               ") and dtype of constant ", n.name());
  }
  return Status::OK();
}

// Runs one node's kernel on its inputs into `outputs`.
Status RunNode(const Node& n, std::vector<Tensor>& inputs, std::vector<Tensor>* outputs) {
  std::shared_ptr<tensorflow::OpKernel> kernel;
  TF_RETURN_IF_ERROR(RunKernels().Get(n.properties(), &kernel));
  tensorflow::Device* device = RunDevice();

  tensorflow::gtl::InlinedVector<tensorflow::TensorValue, 4> input_values;
  for (Tensor& t : inputs) input_values.emplace_back(&t);
  const tensorflow::gtl::InlinedVector<tensorflow::AllocatorAttributes, 4> input_attrs(
      inputs.size());
  const std::vector<tensorflow::AllocatorAttributes> output_attrs(n.num_outputs());
  // Another node or a fetch may still read an input: none is ever written over.
  const std::vector<int> never_forward(n.num_outputs(),
                                       tensorflow::OpKernelContext::Params::kNeverForward);
  std::function<void(std::function<void()>)> inline_runner = [](std::function<void()> c) { c(); };
  tensorflow::CancellationManager cancellation;

  tensorflow::OpKernelContext::Params params;
  params.step_id = tensorflow::LogMemory::CONSTANT_FOLDING_STEP_ID;
  params.device = device;
  params.op_kernel = kernel.get();
  params.inputs = &input_values;
  params.input_alloc_attrs = &input_attrs;
  params.output_attr_array = output_attrs.data();
  params.forward_from_array = never_forward.data();
  params.resource_manager = device->resource_manager();
  params.cancellation_manager = &cancellation;
  params.frame_iter = tensorflow::FrameAndIter(0, 0);
  params.runner = &inline_runner;
  tensorflow::OpKernelContext context(&params);
  if (tensorflow::AsyncOpKernel* async = kernel->AsAsync()) {
    tensorflow::Notification done;
    device->ComputeAsync(async, &context, [&done] { done.Notify(); });
    done.WaitForNotification();
  } else {
    device->Compute(kernel.get(), &context);
  }
  TF_RETURN_IF_ERROR(context.status());

  outputs->resize(n.num_outputs());
  for (int o = 0; o < n.num_outputs(); ++o) {
    const tensorflow::TensorValue value = context.release_output(o);
    std::unique_ptr<Tensor> owned(value.tensor);
    if (owned == nullptr) return tensorflow::errors::Internal("Missing ", o, "-th output");
    if (owned->dtype() != n.output_type(o)) {
      return tensorflow::errors::Internal(
          "Output ", o, " of type ", tensorflow::DataTypeString(owned->dtype()),
          " does not match declared output type ", tensorflow::DataTypeString(n.output_type(o)));
    }
    (*outputs)[o] = std::move(*owned);
  }
  return Status::OK();
}

}  // namespace

Status RunOnHost(const tensorflow::Graph& graph,
                 const std::vector<std::pair<const Node*, int>>& fetches,
                 std::vector<Tensor>* outputs) {
  std::vector<const Node*> starts;
  for (const auto& fetch : fetches) starts.push_back(fetch.first);
  // Inputs first: each node is left after everything it reads.
  std::vector<const Node*> order;
  tensorflow::ReverseDFSFrom(graph, starts, nullptr, [&order](const Node* n) {
    if (n->IsOp()) order.push_back(n);
  });

  std::vector<std::vector<Tensor>> values(graph.num_node_ids());
  for (const Node* n : order) {
    if (n->IsSwitch() || n->IsMerge() || n->IsControlFlow() || n->op_def().is_stateful()) {
      return tensorflow::AttachDef(
          tensorflow::errors::InvalidArgument("Cannot run ", n->type_string(), " on the host"),
          n->def());
    }
    std::vector<Tensor> inputs(n->num_inputs());
    for (const tensorflow::Edge* e : n->in_edges()) {
      if (e->IsControlEdge()) continue;
      const std::vector<Tensor>& from = values[e->src()->id()];
      if (static_cast<size_t>(e->src_output()) >= from.size()) {
        return tensorflow::errors::Internal("No value of ", e->src()->name(), ":",
                                            e->src_output(), " for ", n->name());
      }
      // A second reference to every buffer, so that no kernel takes an input as its own.
      inputs[e->dst_input()] = from[e->src_output()];
    }
    std::vector<Tensor>& produced = values[n->id()];
    Status status;
    if (n->IsConstant()) {
      produced.resize(1);
      status = ConstantValue(*n, &produced[0]);
    } else {
      status = RunNode(*n, inputs, &produced);
    }
    if (!status.ok()) return tensorflow::AttachDef(status, n->def());
  }

  outputs->clear();
  for (const auto& fetch : fetches) {
    const std::vector<Tensor>& from = values[fetch.first->id()];
    if (fetch.second < 0 || static_cast<size_t>(fetch.second) >= from.size()) {
      return tensorflow::errors::InvalidArgument("No output ", fetch.second, " of ",
                                                 fetch.first->name());
    }
    // Copies, as GraphRunner hands them: no fetched tensor shares a buffer with another.
    outputs->push_back(tensorflow::tensor::DeepCopy(from[fetch.second]));
  }
  return Status::OK();
}

size_t HostRunKernelCount() { return RunKernels().size(); }

}  // namespace tensorflow_kvu
