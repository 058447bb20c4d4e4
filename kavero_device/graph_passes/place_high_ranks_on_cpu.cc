#include "kavero_device/graph_passes/place_high_ranks_on_cpu.h"

#include <algorithm>
#include <vector>

#include "corvane_helpers/env_flags.h"
#include "kavero_device/graph_passes/util/graph_utils.h"
#include "kavero_device/graph_passes/util/kvu_device_utils.h"
#include "kavero_device/graph_passes/util/shape_inference_helper.h"
#include "tensorflow/core/common_runtime/shape_refiner.h"
#include "tensorflow/core/framework/attr_value.pb.h"
#include "tensorflow/core/framework/node_def_util.h"
#include "tensorflow/core/framework/tensor.h"
#include "tensorflow/core/framework/tensor_shape.pb.h"
#include "tensorflow/core/platform/logging.h"

namespace tensorflow_kvu {
namespace {

using tensorflow::AttrValue;
using tensorflow::Node;
using tensorflow::Status;

constexpr int kHighRank = 6;

// The type of `attr`: a type, or the first of a list (false for an empty one, which skips the
// node); DT_INVALID for any other kind of value.
bool TypeOfAttr(const AttrValue& attr, tensorflow::DataType* type) {
  if (attr.value_case() == AttrValue::kType) {
    *type = attr.type();
  } else if (attr.value_case() == AttrValue::kList) {
    if (attr.list().type_size() == 0) return false;
    *type = attr.list().type(0);
  } else {
    *type = tensorflow::DT_INVALID;
  }
  return true;
}

// The first shape of a list attribute, or the shape of a shape attribute.
const tensorflow::TensorShapeProto* ShapeOfAttr(const AttrValue* attr, bool list) {
  if (attr == nullptr) return nullptr;
  if (list) {
    if (attr->value_case() != AttrValue::kList || attr->list().shape_size() == 0) return nullptr;
    return &attr->list().shape(0);
  }
  return attr->value_case() == AttrValue::kShape ? &attr->shape() : nullptr;
}

// The fact that `node` declares about its output 0, when it declares a fully defined shape.
bool FactOf(const Node& node, ShapeFact* fact) {
  const auto& attrs = node.attrs();
  const std::string& op = node.type_string();
  tensorflow::TensorShapeProto shape;
  const AttrValue* type_attr = nullptr;
  if (op == "Placeholder") {
    const tensorflow::TensorShapeProto* proto = ShapeOfAttr(attrs.Find("shape"), false);
    if (proto == nullptr) return false;
    shape = *proto;
    type_attr = attrs.Find("dtype");
  } else if (op == "IteratorGetNext") {
    const tensorflow::TensorShapeProto* proto = ShapeOfAttr(attrs.Find("output_shapes"), true);
    if (proto == nullptr) return false;
    shape = *proto;
    type_attr = attrs.Find("output_types");
  } else if (op == "Const") {
    const AttrValue* value = attrs.Find("value");
    if (value == nullptr || value->value_case() != AttrValue::kTensor) return false;
    // A tensor without a shape is a scalar.
    shape = value->tensor().tensor_shape();
    type_attr = attrs.Find("dtype");
  } else if (node.IsArg()) {
    const tensorflow::TensorShapeProto* proto = ShapeOfAttr(attrs.Find("_output_shapes"), true);
    if (proto == nullptr) return false;
    shape = *proto;
    type_attr = attrs.Find("T");
  } else {
    return false;
  }
  if (shape.unknown_rank()) return false;
  for (const auto& dim : shape.dim()) {
    if (dim.size() < 0) return false;
  }
  if (type_attr == nullptr || !TypeOfAttr(*type_attr, &fact->type)) return false;
  if (!tensorflow::TensorShape::BuildTensorShape(shape, &fact->shape).ok()) return false;
  VLOG(10) << "Found node with known shape";
  fact->name = node.name();
  return true;
}

bool AttrHasVariant(const AttrValue* attr) {
  if (attr == nullptr) return false;
  if (attr->value_case() == AttrValue::kType) return attr->type() == tensorflow::DT_VARIANT;
  if (attr->value_case() != AttrValue::kList) return false;
  const auto& types = attr->list().type();
  return std::find(types.begin(), types.end(), tensorflow::DT_VARIANT) != types.end();
}

// Variant tensors (lists, optionals, datasets) are opaque; their rank says nothing.
bool HasVariantType(const Node& node) {
  return AttrHasVariant(node.attrs().Find("dtype")) || AttrHasVariant(node.attrs().Find("T"));
}

void AssignCpu(tensorflow::Graph* graph, Node* node, const std::string& cpu) {
  node->set_assigned_device_name_index(graph->InternDeviceName(cpu));
}

// Consumers of a high-rank output of `node` that cannot take it.
void PlaceConsumers(tensorflow::Graph* graph, const Node& node, const OutputShapes& outputs,
                    const std::string& cpu, int max_dims,
                    const absl::flat_hash_set<std::string>& ready) {
  for (const auto& output : outputs) {
    const TensorShapeKnown& shape = output.second;
    if (!shape.known || shape.shape.dims() < kHighRank) continue;
    for (const tensorflow::Edge* edge : sortedEdges(node.out_edges())) {
      if (edge->IsControlEdge() || edge->src_output() != output.first) continue;
      Node* consumer = edge->dst();
      if (consumer->id() <= 1 || consumer->has_assigned_device_name() || consumer->IsVariable() ||
          HasVariantType(*consumer)) {
        continue;
      }
      if (shape.shape.dims() > max_dims || !ready.contains(consumer->type_string())) {
        LOG(WARNING) << "Assigning " << consumer->name() << " to CPU because its input "
                     << edge->dst_input()
                     << " has too high rank for KVU. Shape: " << shape.shape.DebugString();
        AssignCpu(graph, consumer, cpu);
      }
    }
  }
}

// `node` itself when one of its outputs has a high rank and its op type is not ready for it, or
// a rank above the accelerator's maximum, which no device kernel can make (a listed Reshape
// into rank 10 in a gradient of nested repeats).
void PlaceProducer(tensorflow::Graph* graph, Node* node, const TensorShapeMap& shapes,
                   const std::string& cpu, int max_dims, bool ready) {
  const auto entry = shapes.find(node->name());
  if (entry == shapes.end()) {
    VLOG(10) << "Unknown SHAPE for " << node->name();
    return;
  }
  for (const auto& output : entry->second) {
    const TensorShapeKnown& shape = output.second;
    if (!shape.known) {
      VLOG(10) << "Unknown SHAPE for " << node->name() << ":" << output.first;
      continue;
    }
    VLOG(10) << "Propagated shape for " << node->name() << ":" << output.first << " is "
             << shape.shape.DebugString();
    if (shape.shape.dims() >= kHighRank && (!ready || shape.shape.dims() > max_dims)) {
      LOG(WARNING) << "Assigning " << node->name() << " to CPU because output " << output.first
                   << " has too high rank for KVU. Shape: " << shape.shape.DebugString();
      AssignCpu(graph, node, cpu);
      return;
    }
  }
}

}  // namespace

Status PlaceHighRanksOnCpu::RunPass(const tensorflow::GraphOptimizationPassOptions& options) {
  if (!env_flags::getenv_by_type<bool>("TF_ENABLE_GRAPH_TIME_HIGH_RANK_REWRITES", true).first) {
    VLOG(4) << "Disabled Placing High Rank Ops on CPU";
    return Status::OK();
  }
  VLOG(4) << "Placing High Rank Ops on CPU";
  tensorflow::Graph* graph = nullptr;
  if (!GraphOfPassOptions(options, &graph).ok()) return Status::OK();
  Place(graph, GetCpuDeviceName(options), GetDeviceMaxSupportedDims(options));
  return Status::OK();
}

void PlaceHighRanksOnCpu::Place(tensorflow::Graph* graph, const std::string& cpu, int max_dims) {
  VLOG(10) << "Collecting input types and shapes";
  std::vector<Node*> nodes(graph->op_nodes().begin(), graph->op_nodes().end());
  std::sort(nodes.begin(), nodes.end(), TF_NaturalOrder());
  std::vector<ShapeFact> facts;
  for (const Node* node : nodes) {
    ShapeFact fact;
    if (FactOf(*node, &fact)) facts.push_back(fact);
  }

  tensorflow::ShapeRefiner refiner(graph->versions(), graph->op_registry());
  ShapeInferenceHelper helper(graph, &refiner);
  if (!helper.PropagateShapeInference(facts).ok()) {
    VLOG(10) << "Propagating shape inference failed, ending optimization";
    return;
  }
  TensorShapeMap shapes;
  if (!helper.BuildTensorShapeMapFromGraph(&shapes).ok()) {
    VLOG(10) << "Building tensor shape map failed, ending optimization";
    return;
  }

  const auto& ready = GetHighRankReadyOpsList();
  for (Node* node : nodes) {
    const auto entry = shapes.find(node->name());
    if (!node->IsRetval() && entry != shapes.end()) {
      PlaceConsumers(graph, *node, entry->second, cpu, max_dims, ready);
    }
    if (node->has_assigned_device_name() || node->IsArg() || node->IsRetval() ||
        node->IsVariable() || HasVariantType(*node)) {
      continue;
    }
    PlaceProducer(graph, node, shapes, cpu, max_dims, ready.contains(node->type_string()));
  }
}

const absl::flat_hash_set<std::string>& PlaceHighRanksOnCpu::GetHighRankReadyOpsList() {
  static const auto* const ops = new absl::flat_hash_set<std::string>{
      "Add",
      "AddV2",
      "Abs",
      "Mul",
      "Neg",
      "Reshape",
      "Sub",
      "Sum",
      "Invert",
      "Cast",
      "Elu",
      "ExpandDims",
      "Floor",
      "IsInf",
      "IsNan",
      "LeakyRelu",
      "LogicalNot",
      "Negative",
      "Relu",
      "Relu6",
      "Round",
      "Selu",
      "Sign",
      "Softplus",
      "Softsign",
      "BitwiseAnd",
      "BitwiseOr",
      "BitwiseXor",
      "Div",
      "Equal",
      "EuclideanNorm",
      "Mean",
      "Greater",
      "GreaterEqual",
      "Less",
      "LessEqual",
      "LogicalAnd",
      "LogicalOr",
      "Maximum",
      "Minimum",
      "Acos",
      "Acosh",
      "Asin",
      "Asinh",
      "Atan",
      "Atanh",
      "Cos",
      "Cosh",
      "Erf",
      "Exp",
      "Log",
      "Pow",
      "Reciprocal",
      "Rsqrt",
      "Sigmoid",
      "Sin",
      "Sinh",
      "Sqrt",
      "Square",
      "Squeeze",
      "Tan",
      "Tanh",
      "KaveroSize",
      "RandomUniform",
      "VarHandleOp",
      "VarIsInitializedOp",
      "ReadVariableOp",
      "AssignVariableOp",
      "RealDiv",
  };
  return *ops;
}

}  // namespace tensorflow_kvu
