// One node that a rewrite creates: its local name, op and inputs (as a `PatternMatcherNode`),
// where its attributes come from, whether it runs on the host, and whether it survives the
// removal of unused nodes.
//
// Requests are only recorded here and carried out for every match by the `Rewriter`. A fault
// made while describing the node (a second copy-all source, one attribute requested twice) is
// logged at once and kept as a pending status that fails the rewrite at its first match.
#ifndef KAVERO_DEVICE_GRAPH_PASSES_PATTERN_MATCHER_REWRITER_NODE_H_
#define KAVERO_DEVICE_GRAPH_PASSES_PATTERN_MATCHER_REWRITER_NODE_H_

#include <initializer_list>
#include <string>
#include <unordered_map>

#include "absl/strings/string_view.h"
#include "kavero_device/graph_passes/pattern_matcher/pattern_matcher_node.h"
#include "tensorflow/core/framework/node_def.pb.h"
#include "tensorflow/core/framework/node_def_util.h"
#include "tensorflow/core/platform/status.h"

namespace tensorflow_kvu {

class RewriterNode : public PatternMatcherNode {
 public:
  // One attribute-copy request.
  struct AttributeInfo {
    std::string node;  // the pattern node to copy from
    std::string attr;  // the attribute on it
  };

  RewriterNode(const std::string& name, const std::string& op,
               std::initializer_list<std::string> inputs);

  RewriterNode& RunOnCPU(bool run_on_cpu);
  RewriterNode& Keep();
  // Every attribute of the node matched to `node`.
  RewriterNode& CopyAttrsFrom(const std::string& node);
  // Attribute `attr` takes attribute `source_attr` (`attr` when empty) of the node matched to
  // `node`.
  RewriterNode& CopyAttrFrom(std::string attr, std::string node, std::string source_attr);
  // Attribute `attr` takes the data type of the tensor that feeds pattern input `input`.
  RewriterNode& CopyAttrFromInputType(std::string attr, std::string input);
  template <typename T>
  RewriterNode& SetAttr(absl::string_view attr, const T& value) {
    tensorflow::AddNodeAttr(attr, value, &attributes_);
    return *this;
  }

  const std::unordered_map<std::string, AttributeInfo>& attribute_copies() const {
    return attribute_copies_;
  }
  const std::unordered_map<std::string, std::string>& input_type_attributes() const {
    return input_type_attributes_;
  }
  const std::string& copy_all_source() const { return copy_all_source_; }
  bool run_on_cpu() const { return run_on_cpu_; }
  bool keep() const { return keep_; }
  const tensorflow::NodeDef& attributes() const { return attributes_; }
  const tensorflow::Status& pending_status() const { return pending_status_; }

 private:
  void RecordFault(tensorflow::Status fault);

  std::unordered_map<std::string, AttributeInfo> attribute_copies_;
  std::unordered_map<std::string, std::string> input_type_attributes_;
  std::string copy_all_source_;
  bool run_on_cpu_ = false;
  bool keep_ = false;
  tensorflow::NodeDef attributes_;  // a container of attributes only
  tensorflow::Status pending_status_;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_GRAPH_PASSES_PATTERN_MATCHER_REWRITER_NODE_H_
