#include "kavero_device/graph_passes/shape_value_constants.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "kavero_device/util/host_kernel_cache.h"
#include "tensorflow/core/framework/node_def.pb.h"
#include "tensorflow/core/framework/node_def_util.h"
#include "tensorflow/core/framework/tensor.h"
#include "tensorflow/core/framework/tensor.pb.h"
#include "tensorflow/core/grappler/optimizers/evaluation_utils.h"
#include "tensorflow/core/platform/logging.h"
#include "tensorflow/core/public/version.h"

namespace tensorflow_kvu {
namespace {

using tensorflow::DataType;
using tensorflow::Node;
using tensorflow::Tensor;
using tensorflow::shape_inference::InferenceContext;
using tensorflow::shape_inference::ShapeHandle;

// Shape values have a few elements; a larger integer tensor is no dimension list, and evaluating
// it here could cost more than the refiner's own evaluation saves.
constexpr int64_t kMaxElements = 64;

bool IsIndexType(DataType type) {
  return type == tensorflow::DT_INT32 || type == tensorflow::DT_INT64;
}

tensorflow::DeviceBase* HostDevice() {
  static tensorflow::grappler::DeviceSimple* const device = new tensorflow::grappler::DeviceSimple();
  return device;
}

// The nodes evaluated here are the same at every compilation of a cluster; making their kernels
// was half of the evaluations' cost.
HostKernelCache& ShapeValueKernels() {
  static HostKernelCache* const cache = new HostKernelCache(
      [](const std::shared_ptr<const tensorflow::NodeProperties>& props,
         tensorflow::OpKernel** kernel) {
        tensorflow::Status status;
        *kernel = tensorflow::CreateOpKernel(tensorflow::DEVICE_CPU, HostDevice(),
                                             HostDevice()->GetAllocator({}), props->node_def,
                                             TF_GRAPH_DEF_VERSION, &status)
                      .release();
        return status;
      },
      /*capacity=*/16384);
  return *cache;
}

// grappler's EvaluateNode with a kept kernel: the same device, inputs and output attributes.
tensorflow::Status Evaluate(const Node& node, std::vector<Tensor>& values,
                            std::vector<Tensor>* outputs) {
  std::shared_ptr<tensorflow::OpKernel> kernel;
  TF_RETURN_IF_ERROR(ShapeValueKernels().Get(node.properties(), &kernel));
  tensorflow::gtl::InlinedVector<tensorflow::TensorValue, 4> inputs;
  for (Tensor& t : values) inputs.emplace_back(&t);
  tensorflow::gtl::InlinedVector<tensorflow::AllocatorAttributes, 4> output_attrs(
      kernel->num_outputs());
  for (tensorflow::AllocatorAttributes& attr : output_attrs) attr.set_on_host(true);
  tensorflow::OpKernelContext::Params params;
  params.device = HostDevice();
  params.frame_iter = tensorflow::FrameAndIter(0, 0);
  params.inputs = &inputs;
  params.op_kernel = kernel.get();
  params.output_attr_array = output_attrs.data();
  tensorflow::OpKernelContext context(&params);
  kernel->Compute(&context);
  for (int i = 0; i < kernel->num_outputs(); ++i) {
    const tensorflow::TensorValue v = context.release_output(i);
    outputs->push_back(v.tensor != nullptr ? *v.tensor : Tensor());
    delete v.tensor;
  }
  return context.status();
}

// The value the refiner's evaluation reads for an input produced by `src`: a constant's, or a
// Shape, Rank or Size of an input whose shape (rank, for Rank) it knows. False for anything else,
// which the refiner would evaluate through.
bool KnownInputValue(const Node& src, int output, const tensorflow::ShapeRefiner& refiner,
                     Tensor* value) {
  if (src.IsConstant()) {
    const tensorflow::AttrValue* attr = src.attrs().Find("value");
    return attr != nullptr && value->FromProto(attr->tensor()) &&
           value->dtype() == src.output_type(output);
  }
  const std::string& op = src.type_string();
  if (op != "Shape" && op != "Rank" && op != "Size") return false;
  InferenceContext* c = refiner.GetContext(&src);
  if (c == nullptr || c->num_inputs() < 1) return false;
  const ShapeHandle in = c->input(0);
  const DataType type = src.output_type(0);
  if (op == "Rank") {
    if (!c->RankKnown(in) || type != tensorflow::DT_INT32) return false;
    *value = Tensor(type, tensorflow::TensorShape({}));
    value->scalar<int32_t>()() = c->Rank(in);
    return true;
  }
  if (!c->FullyDefined(in) || !IsIndexType(type)) return false;
  std::vector<int64_t> dims;
  for (int i = 0; i < c->Rank(in); ++i) dims.push_back(c->Value(c->Dim(in, i)));
  // An int32 result that overflows is the refiner's error to report, not a value.
  const auto fits = [type](int64_t v) {
    return type == tensorflow::DT_INT64 || v <= std::numeric_limits<int32_t>::max();
  };
  if (op == "Size") {
    int64_t size = 1;
    for (int64_t d : dims) size *= d;
    if (!fits(size)) return false;
    *value = Tensor(type, tensorflow::TensorShape({}));
    if (type == tensorflow::DT_INT32) {
      value->scalar<int32_t>()() = static_cast<int32_t>(size);
    } else {
      value->scalar<int64_t>()() = size;
    }
    return true;
  }
  *value = Tensor(type, tensorflow::TensorShape({static_cast<int64_t>(dims.size())}));
  for (size_t i = 0; i < dims.size(); ++i) {
    if (!fits(dims[i])) return false;
    if (type == tensorflow::DT_INT32) {
      value->vec<int32_t>()(i) = static_cast<int32_t>(dims[i]);
    } else {
      value->vec<int64_t>()(i) = dims[i];
    }
  }
  return true;
}

int64_t ValueAt(const Tensor& t, int64_t i) {
  return t.dtype() == tensorflow::DT_INT32 ? t.flat<int32_t>()(i) : t.flat<int64_t>()(i);
}

// Whether a consumer reading output `output` of `node` as a partial shape sees the same
// dimensions from a constant holding `value` as from the node itself. The refiner reads a
// rank-0 output through its value either way, and any op outside those below through its value
// too; Pack and ConcatV2 it reads input by input (a negative size there is an unknown dimension,
// where a constant's below -1 is an error), StridedSlice and Cast through their inputs' partial
// shapes, which may know less than the value.
bool SamePartialShape(const Node& node, const Tensor& value,
                      const std::vector<const Node*>& inputs) {
  if (value.dims() == 0) return true;
  const std::string& op = node.type_string();
  if (op == "StridedSlice" || op == "Cast" || op == "ShapeN" || op == "VariableShape") {
    return false;
  }
  if (op != "Pack" && op != "Concat" && op != "ConcatV2") return true;
  for (int64_t i = 0; i < value.NumElements(); ++i) {
    if (ValueAt(value, i) < -1) return false;
  }
  // Pack's inputs are read one scalar value each, which a constant gives as it is; a concat's
  // pieces one partial shape each, which a constant or a Shape of a known shape gives whole.
  const int axis = op == "Concat" ? 0 : op == "ConcatV2" ? static_cast<int>(inputs.size()) - 1 : -1;
  for (int i = 0; i < static_cast<int>(inputs.size()); ++i) {
    if (i == axis || inputs[i]->IsConstant()) continue;
    if (op == "Pack" || inputs[i]->type_string() != "Shape") return false;
  }
  return true;
}

// A node GiveValuesAsConstants may evaluate, judged by its op and types.
bool MayEvaluate(const Node& node) {
  if (!node.IsOp() || node.IsConstant() || node.num_inputs() == 0 || node.IsControlFlow() ||
      node.op_def().is_stateful() || node.type_string() == "PlaceholderWithDefault") {
    return false;
  }
  // Shape, Rank and Size stay: the refiner's evaluation reads them from their inputs' shapes,
  // but never asks for one of them on its own.
  const std::string& op = node.type_string();
  if (op == "Shape" || op == "ShapeN" || op == "Rank" || op == "Size") return false;
  for (int o = 0; o < node.num_outputs(); ++o) {
    if (!IsIndexType(node.output_type(o))) return false;
  }
  return true;
}

}  // namespace

bool MayGiveValues(const tensorflow::Graph& graph) {
  for (const Node* node : graph.op_nodes()) {
    if (!MayEvaluate(*node)) continue;
    bool from_known = true;
    for (const tensorflow::Edge* e : node->in_edges()) {
      if (e->IsControlEdge()) continue;
      const std::string& op = e->src()->type_string();
      if (!e->src()->IsConstant() && op != "Shape" && op != "Rank" && op != "Size") {
        from_known = false;
        break;
      }
    }
    if (from_known) return true;
  }
  return false;
}

int GiveValuesAsConstants(tensorflow::Graph* graph, tensorflow::ShapeRefiner* refiner,
                          Node* node) {
  if (!MayEvaluate(*node)) return 0;
  InferenceContext* context = refiner->GetContext(node);
  if (context == nullptr) return 0;
  for (int o = 0; o < node->num_outputs(); ++o) {
    const ShapeHandle shape = context->output(o);
    if (!context->FullyDefined(shape)) return 0;
    int64_t elements = 1;
    for (int d = 0; d < context->Rank(shape); ++d) elements *= context->Value(context->Dim(shape, d));
    if (elements > kMaxElements) return 0;
  }

  std::vector<Tensor> values(node->num_inputs());
  std::vector<const Node*> inputs(node->num_inputs(), nullptr);
  for (const tensorflow::Edge* e : node->in_edges()) {
    if (e->IsControlEdge()) continue;
    if (!IsIndexType(e->src()->output_type(e->src_output()))) return 0;
    if (!KnownInputValue(*e->src(), e->src_output(), *refiner, &values[e->dst_input()])) return 0;
    inputs[e->dst_input()] = e->src();
  }
  for (const Node* in : inputs) {
    if (in == nullptr) return 0;
  }

  std::vector<Tensor> outputs;
  const tensorflow::Status evaluated = Evaluate(*node, values, &outputs);
  // A kernel that refuses its inputs fails the refiner's evaluation too: nothing to give.
  if (!evaluated.ok() || static_cast<int>(outputs.size()) != node->num_outputs()) {
    VLOG(3) << "Shape value of " << node->name() << " left to the refiner: " << evaluated;
    return 0;
  }

  int given = 0;
  for (int o = 0; o < node->num_outputs(); ++o) {
    const Tensor& value = outputs[o];
    std::vector<const tensorflow::Edge*> edges;
    for (const tensorflow::Edge* e : node->out_edges()) {
      if (!e->IsControlEdge() && e->src_output() == o) edges.push_back(e);
    }
    if (edges.empty() || !value.IsInitialized() || value.dtype() != node->output_type(o)) continue;
    const ShapeHandle shape = context->output(o);
    std::vector<int64_t> dims;
    for (int d = 0; d < context->Rank(shape); ++d) {
      dims.push_back(context->Value(context->Dim(shape, d)));
    }
    if (value.shape() != tensorflow::TensorShape(dims) || !SamePartialShape(*node, value, inputs)) {
      continue;
    }
    tensorflow::NodeDef def;
    def.set_name(graph->NewName(node->name() + "/shape_value"));
    def.set_op("Const");
    tensorflow::AddNodeAttr("dtype", value.dtype(), &def);
    tensorflow::TensorProto proto;
    value.AsProtoTensorContent(&proto);
    tensorflow::AddNodeAttr("value", proto, &def);
    tensorflow::Status status;
    Node* constant = graph->AddNode(def, &status);
    if (status.ok()) status = refiner->AddNode(constant);
    if (!status.ok()) {
      VLOG(1) << "Shape value of " << node->name() << " left to the refiner: " << status;
      if (constant != nullptr) graph->RemoveNode(constant);
      continue;
    }
    // Moved edge by edge rather than with UpdateEdge, which also rewrites the consumer's NodeDef
    // inputs and so copies its definition: the refiner reads edges only, and a consumer that
    // keeps its definition keeps its kernel in the cache of host kernels.
    for (const tensorflow::Edge* e : edges) {
      Node* dst = e->dst();
      const int input = e->dst_input();
      graph->RemoveEdge(e);
      graph->AddEdge(constant, 0, dst, input);
    }
    ++given;
  }
  return given;
}

}  // namespace tensorflow_kvu
