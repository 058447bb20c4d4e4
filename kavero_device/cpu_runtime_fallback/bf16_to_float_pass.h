// BF16ToFP32Transformation: makes a host graph compute in float what the device computes in
// bfloat16, because the host's bfloat16 kernels are few and slow. The graph's boundary keeps
// its types: bfloat16 arguments and constants stay and get a cast to float after them,
// bfloat16 return values stay and get a cast back to bfloat16 before them; every other node
// with a bfloat16 type attribute is replaced by a float copy named "<name>/ConvToFP32".
//
//   BF16ToFP32Transformation pass(graph);
//   TF_RETURN_IF_ERROR(pass.RunTransformation());
//
// Only single-type attributes count; a node whose only bfloat16 attribute is a type list is
// left alone. A graph whose only bfloat16 nodes are boundary nodes is not changed, nor one in
// which a bfloat16 node reads or updates a resource variable (whose type cannot change).
// Use once per graph. Thread-safety: none.
#ifndef KAVERO_DEVICE_CPU_RUNTIME_FALLBACK_BF16_TO_FLOAT_PASS_H_
#define KAVERO_DEVICE_CPU_RUNTIME_FALLBACK_BF16_TO_FLOAT_PASS_H_

#include <map>
#include <set>

#include "kavero_device/graph_passes/util/graph_utils.h"
#include "tensorflow/core/framework/node_def.pb.h"
#include "tensorflow/core/graph/graph.h"
#include "tensorflow/core/platform/status.h"

namespace tensorflow_kvu {

class BF16ToFP32Transformation {
 public:
  explicit BF16ToFP32Transformation(tensorflow::Graph* graph) : graph_(graph) {}

  tensorflow::Status RunTransformation();

  bool IsBF16Node(const tensorflow::Node* node) const;
  static void SetAttributesToBF16(tensorflow::NodeDef& node_def);

 private:
  void AnalyseGraph();
  tensorflow::Status RewriteGraph();
  tensorflow::Status ConvertNodeToBF16(tensorflow::Node* node);
  tensorflow::Status AddCastAfterBF16Node(tensorflow::Node* node);
  tensorflow::Status AddCastBeforeBF16Node(tensorflow::Node* node);
  tensorflow::Status AddCast(tensorflow::Node* node, const char* suffix, tensorflow::DataType from,
                             tensorflow::DataType to, tensorflow::Node** cast);
  tensorflow::Status RewriteEdges(tensorflow::Node* old_node, tensorflow::Node* replacement);

  tensorflow::Graph* graph_;  // not owned
  std::map<tensorflow::Node*, tensorflow::Node*, TF_NaturalOrder> replacements_;
  std::set<tensorflow::Node*, TF_NaturalOrder> to_convert_;
  std::set<tensorflow::Node*, TF_NaturalOrder> cast_after_;
  std::set<tensorflow::Node*, TF_NaturalOrder> cast_before_;
  std::map<tensorflow::Node*, tensorflow::Node*, TF_NaturalOrder> casts_before_;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_CPU_RUNTIME_FALLBACK_BF16_TO_FLOAT_PASS_H_
