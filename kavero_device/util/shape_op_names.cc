/*
 * Answers from fixed tables keyed by op name; the Node overload asks the name table first and
 * looks at an attribute only for input 0 of a Range.
 */
#include "kavero_device/util/shape_op_names.h"

#include <unordered_map>

#include "tensorflow/core/framework/node_def_util.h"

namespace tensorflow_kvu {

const absl::flat_hash_set<std::string>& ShapeOpNames() {
  // Built on the first call and never freed, so the returned reference stays valid even during
  // static destruction.
  static const auto* const names = new absl::flat_hash_set<std::string>{
      "ShapeN", "Size", "BroadcastGradientArgs", "Shape", "Rank", "DynamicStitch", "ConcatOffset"};
  return *names;
}

bool IsShapeOfInputOp(const std::string& op) {
  return op == "Shape" || op == "ShapeN" || op == "Size" || op == "Rank";
}

bool ReadsDimensionsAt(const std::string& op, int input) {
  static const auto* const inputs = new std::unordered_multimap<std::string, int>{
      {"Reshape", 1},  {"Fill", 0},       {"BroadcastTo", 1},        {"Tile", 1},
      {"Slice", 2},    {"StridedSliceGrad", 0}, {"Range", 1},        {"Pad", 1},
      {"PadV2", 1},    {"MirrorPad", 1},  {"ScatterNd", 2},          {"Conv2DBackpropInput", 0},
      {"UnsortedSegmentSum", 2}};
  // An op that is not listed gives an empty range and so false; "Range" matches input 1 only, so
  // its input 0 is left to the Node overload.
  auto range = inputs->equal_range(op);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second == input) return true;
  }
  return false;
}

bool ReadsDimensionsAt(const tensorflow::Node& node, int input) {
  if (ReadsDimensionsAt(node.type_string(), input)) return true;
  bool bridge = false;
  // A Range without the attribute, or with it set to false, does not count its start.
  return node.type_string() == "Range" && input == 0 &&
         tensorflow::TryGetNodeAttr(node.attrs(), kDimensionReadAttr, &bridge) && bridge;
}

}  // namespace tensorflow_kvu
