#include "kavero_device/graph_passes/rava/marker.h"

#include "tensorflow/core/platform/logging.h"

namespace tensorflow_kvu {

namespace {

// Op types that are clusterable whatever kernels are registered; most of them have device
// kernels that register with TensorFlow directly rather than through the deferred registration.
constexpr const char* kBuiltinClusterableOps[] = {
    "_FusedConv2D",
    "_FusedConv3D",
    "BiasAdd",
    "BiasAddGrad",
    "BroadcastTo",
    "CropAndResize",
    "CropAndResizeGradImage",
    "EuclideanNorm",
    "ExpandDims",
    "Fill",
    "_FusedBatchNormEx",
    "FusedBatchNorm",
    "FusedBatchNormV2",
    "FusedBatchNormV3",
    "IsFinite",
    "LogSoftmax",
    "MatrixBandPart",
    "Max",
    "Mean",
    "Min",
    "Neg",
    "NoOp",
    "OnesLike",
    "Pack",
    "Pow",
    "Prod",
    "Rank",
    "Relu",
    "ReluGrad",
    "ResizeBilinear",
    "ResizeBilinearGrad",
    "ResizeNearestNeighbor",
    "ResizeNearestNeighborGrad",
    "RsqrtGrad",
    "Shape",
    "ShapeN",
    "SigmoidGrad",
    "Snapshot",
    "Softmax",
    "SquaredDifference",
    "Squeeze",
    "Sum",
    "TanhGrad",
    "Transpose",
    "Unpack",
};

void LogRepeatedRegistration(const std::string& op_type) {
  VLOG(1) << "Operator " << op_type << " registered in marker more than once.";
}

}  // namespace

Marker::NodeTypeWhitelist& Marker::GetNodeTypeWhitelist() {
  static NodeTypeWhitelist* const whitelist = [] {
    auto* set = new NodeTypeWhitelist();
    for (const char* op_type : kBuiltinClusterableOps) set->insert(op_type);
    return set;
  }();
  return *whitelist;
}

Marker::NodeTypeHandlers& Marker::GetNodeTypeHandlers() {
  static NodeTypeHandlers* const handlers = new NodeTypeHandlers();
  return *handlers;
}

void RegisterOpTypeInKvLOMarker(const std::string& op_type) {
  if (!Marker::GetNodeTypeWhitelist().insert(op_type).second) LogRepeatedRegistration(op_type);
}

void RegisterOpHandlerInKvLOMarker(const std::string& op_type,
                                   const std::function<bool(const tensorflow::Node&)>& handler) {
  if (!Marker::GetNodeTypeHandlers().emplace(op_type, handler).second) {
    LogRepeatedRegistration(op_type);
  }
}

}  // namespace tensorflow_kvu
