// The small tests and edits on which the bfloat16 type converter and the conversion passes are
// built: placement, type attributes, whether an end of an edge may carry the converted type
// according to its op's guideline, reading a configuration file, and replacing a graph node by
// an edited copy.
//
// A port of an op with list arguments ("values: N * T", "input: T" with a list of types) maps to
// the argument that owns it through the node's argument lengths, so guidelines, which hold
// argument indices, apply to every port of every op.
//
// Thread-safety: no state; each call touches only what it is handed.
#ifndef KAVERO_DEVICE_GRAPH_PASSES_BF16_CONVERSION_CONVERSION_HELPERS_H_
#define KAVERO_DEVICE_GRAPH_PASSES_BF16_CONVERSION_CONVERSION_HELPERS_H_

#include <memory>
#include <string>

#include "absl/container/flat_hash_set.h"
#include "kavero_device/graph_passes/bf16_conversion/convertible_bf16_ops_list.h"
#include "tensorflow/core/framework/attr_value.pb.h"
#include "tensorflow/core/framework/node_def.pb.h"
#include "tensorflow/core/graph/graph.h"
#include "tensorflow/core/platform/statusor.h"

namespace tensorflow_kvu {
namespace bf16_conversion_helpers {

using conversion_guideline_t = Bf16ConversionList::conversion_guideline_t;
using TypeAttrSet = absl::flat_hash_set<std::string>;

// True when the placer assigned the node to an accelerator device (its assigned name holds
// "KVU"); the device requested in its NodeDef plays no part.
bool IsNodeAssignedToKvu(const tensorflow::Node* node);

// A reference type as its base type; other types unchanged.
tensorflow::DataType StripRef(tensorflow::DataType type);

// True for a "type" value equal to `type`, or a non-empty "list(type)" value all of whose
// elements equal it.
bool AttrValueHasMatchingDataType(const tensorflow::AttrValue& value, tensorflow::DataType type);

// Every element of a type list becomes `type`; any other value becomes the single type `type`.
void SetAttrDataType(tensorflow::AttrValue& value, tensorflow::DataType type);

// Whether attribute `attr` (present in `node_def`) may take `type`: the node with it retyped has
// a kernel on `device`, and `type_attrs` is empty, holds "" or holds `attr`.
bool NodeHasInnerTypeConvertibleAttrAt(tensorflow::NodeDef node_def, const std::string& attr,
                                       const TypeAttrSet& type_attrs, const std::string& device,
                                       tensorflow::DataType type);

// The argument of the node's op definition that owns input (or output) `port`; -1 when the
// node's argument lengths cannot be computed.
int ArgumentOfPort(const tensorflow::Node& node, bool input, int port);

class IsAllowedForConversionHelper {
 public:
  enum InOut { kIn = 0, kOut = 1 };

  // May the end of `edge` on `side` (its destination input, or its source output) carry the
  // converted type: a data edge whose node is on the accelerator, whose tensor there is of
  // `type`, and whose argument a definition group admitted by `type_attrs` (empty: all) holds;
  // a guideline of the default group admits every end of `type`.
  static bool IsAllowedForConversion(InOut side, const conversion_guideline_t& guideline,
                                     const tensorflow::Edge* edge, tensorflow::DataType type,
                                     const TypeAttrSet& type_attrs);
  // The same for a port of a node.
  static bool IsPortAllowedForConversion(InOut side, const conversion_guideline_t& guideline,
                                         const tensorflow::Node& node, int port,
                                         tensorflow::DataType type, const TypeAttrSet& type_attrs);

  // The type attribute of the first group whose set on `side` holds `argument` ("" for the
  // default group, or when none does).
  static std::string GetFollowedTypeAttr(InOut side, const conversion_guideline_t& guideline,
                                         int argument);
};

bool IsInputAllowedForConversion(const conversion_guideline_t& guideline,
                                 const tensorflow::Edge* edge, tensorflow::DataType type,
                                 const TypeAttrSet& type_attrs);
bool IsOutputAllowedForConversion(const conversion_guideline_t& guideline,
                                  const tensorflow::Edge* edge, tensorflow::DataType type,
                                  const TypeAttrSet& type_attrs);
// The type attribute governing the edge's destination input (or source output) argument.
std::string GetFollowedInTypeAttr(const conversion_guideline_t& guideline,
                                  const tensorflow::Edge* edge);
std::string GetFollowedOutTypeAttr(const conversion_guideline_t& guideline,
                                   const tensorflow::Edge* edge);

// The variable that selects the conversion of `label`: "TF_<label>_CONVERSION", for "FP8"
// "EXPERIMENTAL_TF_FP8_CONVERSION".
std::string ConversionVariable(const std::string& label);

// The JSON document in the file at `path`, parsed strictly (white space only after it).
// INVALID_ARGUMENT "No mixed precision recipe found. Check if the correct setting has been given
// to <variable>. (<path>: <reason>)" when the file cannot be opened, "The mixed precision recipe
// <path> cannot be read: <reason>. Check if the correct setting has been given to <variable>."
// when it opens but cannot be read (a directory, an I/O error), "Parsing error in the <label>
// JSON config." when it does not parse. Nothing is thrown.
tensorflow::StatusOr<std::unique_ptr<nlohmann::json>> ReadConfigFromFile(const char* path,
                                                                         const std::string& label);

// Deeper than any recipe needs; a document nested deeper is refused.
constexpr int kMaxConfigDepth = 64;

// The JSON document of a text, parsed strictly; INVALID_ARGUMENT as above when it does not parse
// or is nested deeper than kMaxConfigDepth.
tensorflow::StatusOr<std::unique_ptr<nlohmann::json>> ParseConfig(const std::string& text,
                                                                  const std::string& label);

// Replaces `node` by a node built from `node_def`, assigned to `device`, with the same data and
// control edges (in ascending edge id). When TensorFlow rejects the definition its status is
// returned and the old node stays removed: the caller must fail the graph. The new node is
// stored in `replacement` when given.
tensorflow::Status ReplaceGraphNode(tensorflow::Graph& graph, tensorflow::Node* node,
                                    tensorflow::NodeDef node_def, const std::string& device,
                                    tensorflow::Node** replacement_out = nullptr);

}  // namespace bf16_conversion_helpers
}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_GRAPH_PASSES_BF16_CONVERSION_CONVERSION_HELPERS_H_
