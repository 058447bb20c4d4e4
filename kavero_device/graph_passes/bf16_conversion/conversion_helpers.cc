/*
 * Answers whether a tensor at a node's port may change type, loads the JSON recipe for a
 * conversion, and swaps one graph node for another. A port question goes from the edge to the
 * node's port, from there to the index of the op argument, and then to the guideline's groups,
 * which list argument indices per side. A recipe goes from the file's text through the parser to a
 * document or an error status. ReplaceGraphNode is the one function here that changes a graph.
 */
#include "kavero_device/graph_passes/bf16_conversion/conversion_helpers.h"

#include <nlohmann/json.hpp>
#include <vector>

#include "absl/strings/str_cat.h"
#include "kavero_device/graph_passes/util/graph_utils.h"
#include "kavero_device/util/setting_file.h"
#include "tensorflow/core/framework/attr_value_util.h"
#include "tensorflow/core/framework/node_def_util.h"
#include "tensorflow/core/grappler/utils.h"
#include "tensorflow/core/platform/errors.h"

namespace tensorflow_kvu {
namespace bf16_conversion_helpers {

using tensorflow::DataType;
using tensorflow::Status;

// Matches on the assigned device, so a node that has not been placed yet, with an empty name,
// gives false.
bool IsNodeAssignedToKvu(const tensorflow::Node* node) {
  return node->assigned_device_name().find("KVU") != std::string::npos;
}

// TensorFlow numbers a reference type 100 above its base type: DT_FLOAT_REF is 101 and becomes 1,
// DT_FLOAT.
DataType StripRef(DataType type) { return type > 100 ? static_cast<DataType>(type - 100) : type; }

// A type list matches when all its entries are `type`: two floats match DT_FLOAT, a float and an
// int32 do not. An attribute of another kind gives false.
bool AttrValueHasMatchingDataType(const tensorflow::AttrValue& value, DataType type) {
  if (tensorflow::AttrValueHasType(value, "type").ok()) return value.type() == type;
  if (tensorflow::AttrValueHasType(value, "list(type)").ok()) {
    const auto& types = value.list().type();
    // Without this an empty list would run through the loop and count as a match.
    if (types.empty()) return false;
    for (int t : types) {
      if (t != type) return false;
    }
    return true;
  }
  return false;
}

void SetAttrDataType(tensorflow::AttrValue& value, DataType type) {
  // A list keeps its length and has all entries overwritten. A value just created has no list and
  // becomes a single type.
  if (value.has_list()) {
    for (int i = 0; i < value.list().type_size(); ++i) value.mutable_list()->set_type(i, type);
    return;
  }
  value.set_type(type);
}

// Tries the type on a copy, which is why `node_def` comes by value: the caller's node keeps its
// attribute whatever the kernel lookup says.
bool NodeHasInnerTypeConvertibleAttrAt(tensorflow::NodeDef node_def, const std::string& attr,
                                       const TypeAttrSet& type_attrs, const std::string& device,
                                       DataType type) {
  SetAttrDataType((*node_def.mutable_attr())[attr], type);
  node_def.set_device(device);
  if (!tensorflow::grappler::IsKernelRegisteredForNode(node_def).ok()) return false;
  // An empty set and a set holding "" both admit any attribute; otherwise `attr` has to be in the
  // set.
  return type_attrs.empty() || type_attrs.contains("") || type_attrs.contains(attr);
}

// A list argument spans several ports. With one tensor followed by a list of three, the ranges are
// [0, 1) and [1, 4), so port 2 belongs to argument 1. The result is -1 when the ranges cannot be
// worked out or no range holds the port.
int ArgumentOfPort(const tensorflow::Node& node, bool input, int port) {
  tensorflow::NameRangeMap inputs, outputs;
  if (!tensorflow::NameRangesForNode(node, node.op_def(), &inputs, &outputs).ok()) return -1;
  const auto& args = input ? node.op_def().input_arg() : node.op_def().output_arg();
  const tensorflow::NameRangeMap& ranges = input ? inputs : outputs;
  for (int i = 0; i < args.size(); ++i) {
    auto it = ranges.find(args[i].name());
    if (it != ranges.end() && port >= it->second.first && port < it->second.second) return i;
  }
  return -1;
}

namespace {

using Helper = IsAllowedForConversionHelper;

const absl::flat_hash_set<int32_t>& ArgsOnSide(
    const conversion_guideline_t::definition_group_t& group, Helper::InOut side) {
  return side == Helper::kIn ? group.input_args : group.output_args;
}

// True when every group's argument set on `side` is empty (the default group).
bool AdmitsEveryArgument(const conversion_guideline_t& guideline, Helper::InOut side) {
  for (const auto& group : guideline.definition_groups) {
    if (!ArgsOnSide(group, side).empty()) return false;
  }
  return true;
}

}  // namespace

bool Helper::IsPortAllowedForConversion(InOut side, const conversion_guideline_t& guideline,
                                        const tensorflow::Node& node, int port, DataType type,
                                        const TypeAttrSet& type_attrs) {
  if (!IsNodeAssignedToKvu(&node)) return false;
  const bool input = side == kIn;
  // Also turns away the control slot, -1, before the type lookups below, which need a valid port.
  if (port < 0 || port >= (input ? node.num_inputs() : node.num_outputs())) return false;
  // The tensor's own type at the port: with list arguments, the argument index says nothing
  // about the type of one element.
  if (StripRef(input ? node.input_type(port) : node.output_type(port)) != type) return false;
  // `type_attrs` plays no part on this path: an open guideline admits the port whatever attributes
  // the caller asked for.
  if (AdmitsEveryArgument(guideline, side)) return true;
  const int argument = ArgumentOfPort(node, input, port);
  if (argument < 0) return false;
  for (const auto& group : guideline.definition_groups) {
    if (ArgsOnSide(group, side).contains(argument) &&
        (type_attrs.empty() || type_attrs.contains(group.type_attr))) {
      return true;
    }
  }
  return false;
}

bool Helper::IsAllowedForConversion(InOut side, const conversion_guideline_t& guideline,
                                    const tensorflow::Edge* edge, DataType type,
                                    const TypeAttrSet& type_attrs) {
  // A control edge carries no tensor. For the others the side picks the node that is judged: the
  // consumer for kIn, the producer for kOut.
  if (edge->IsControlEdge()) return false;
  return side == kIn ? IsPortAllowedForConversion(side, guideline, *edge->dst(), edge->dst_input(),
                                                  type, type_attrs)
                     : IsPortAllowedForConversion(side, guideline, *edge->src(), edge->src_output(),
                                                  type, type_attrs);
}

// The first group holding the argument wins. An empty result covers two cases: a guideline open to
// all arguments on this side, and an argument found in no group.
std::string Helper::GetFollowedTypeAttr(InOut side, const conversion_guideline_t& guideline,
                                        int argument) {
  if (AdmitsEveryArgument(guideline, side)) return "";
  for (const auto& group : guideline.definition_groups) {
    if (ArgsOnSide(group, side).contains(argument)) return group.type_attr;
  }
  return "";
}

bool IsInputAllowedForConversion(const conversion_guideline_t& guideline,
                                 const tensorflow::Edge* edge, DataType type,
                                 const TypeAttrSet& type_attrs) {
  return Helper::IsAllowedForConversion(Helper::kIn, guideline, edge, type, type_attrs);
}

bool IsOutputAllowedForConversion(const conversion_guideline_t& guideline,
                                  const tensorflow::Edge* edge, DataType type,
                                  const TypeAttrSet& type_attrs) {
  return Helper::IsAllowedForConversion(Helper::kOut, guideline, edge, type, type_attrs);
}

std::string GetFollowedInTypeAttr(const conversion_guideline_t& guideline,
                                  const tensorflow::Edge* edge) {
  return Helper::GetFollowedTypeAttr(Helper::kIn, guideline,
                                     ArgumentOfPort(*edge->dst(), true, edge->dst_input()));
}

std::string GetFollowedOutTypeAttr(const conversion_guideline_t& guideline,
                                   const tensorflow::Edge* edge) {
  return Helper::GetFollowedTypeAttr(Helper::kOut, guideline,
                                     ArgumentOfPort(*edge->src(), false, edge->src_output()));
}

namespace {

tensorflow::StatusOr<std::unique_ptr<nlohmann::json>> Parsed(nlohmann::json document,
                                                             const std::string& label) {
  // The parser runs without exceptions and reports malformed text through a discarded value, which
  // must not reach a caller as a document.
  if (document.is_discarded()) {
    return tensorflow::errors::InvalidArgument("Parsing error in the ", label, " JSON config.");
  }
  return std::make_unique<nlohmann::json>(std::move(document));
}

}  // namespace

std::string ConversionVariable(const std::string& label) {
  // The fp8 conversion is still experimental, and its variable says so.
  if (label == "FP8") return "EXPERIMENTAL_TF_FP8_CONVERSION";
  // The label goes in unchanged: "BF16" gives "TF_BF16_CONVERSION".
  return absl::StrCat("TF_", label, "_CONVERSION");
}

// Neither the reading nor the parser throws: a path naming a directory or an unreadable file,
// and a malformed file, are a user's mistakes, reported as a status.
tensorflow::StatusOr<std::unique_ptr<nlohmann::json>> ReadConfigFromFile(const char* path,
                                                                         const std::string& label) {
  std::string text, reason;
  switch (ReadSettingFile(path, &text, &reason)) {
    case SettingFileRead::kOk:
      break;
    case SettingFileRead::kCannotOpen:
      return tensorflow::errors::InvalidArgument(
          "No mixed precision recipe found. Check if the correct setting has been given to ",
          ConversionVariable(label), ". (", path, ": ", reason, ")");
    case SettingFileRead::kCannotRead:
      return tensorflow::errors::InvalidArgument(
          "The mixed precision recipe ", path, " cannot be read: ", reason,
          ". Check if the correct setting has been given to ", ConversionVariable(label), ".");
  }
  return ParseConfig(text, label);
}

tensorflow::StatusOr<std::unique_ptr<nlohmann::json>> ParseConfig(const std::string& text,
                                                                  const std::string& label) {
  // The parser takes any depth, but printing, comparing or copying a value recurses once per
  // level: a generated or damaged recipe nested a hundred thousand deep would end the process
  // there. A recipe is three levels deep.
  bool too_deep = false;
  const nlohmann::json::parser_callback_t depth_check =
      [&too_deep](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
        // Once set, the flag stays set and the callback refuses whatever follows, so the deep part
        // is not kept in the document.
        if (depth > kMaxConfigDepth) too_deep = true;
        return !too_deep;
      };
  nlohmann::json document = nlohmann::json::parse(text, depth_check, /*allow_exceptions=*/false);
  // Has to come before Parsed: the callback's refusals can leave a discarded value, which would be
  // reported as a parsing error instead.
  if (too_deep) {
    return tensorflow::errors::InvalidArgument("The ", label, " JSON config is nested deeper than ",
                                               kMaxConfigDepth, " levels.");
  }
  return Parsed(std::move(document), label);
}

// The new node takes over the old one's edges port by port, so `node_def` must have the same
// inputs and outputs in the same order. `node` is gone after the call, also when adding the new
// one fails; `replacement_out` is then left as it was.
Status ReplaceGraphNode(tensorflow::Graph& graph, tensorflow::Node* node,
                        tensorflow::NodeDef node_def, const std::string& device,
                        tensorflow::Node** replacement_out) {
  struct In {
    tensorflow::Node* src;
    int src_output;
    int dst_input;
  };
  struct Out {
    int src_output;
    tensorflow::Node* dst;
    int dst_input;
  };
  // Plain copies of the edges, because RemoveNode takes the Edge objects away with the node.
  std::vector<In> data_in, control_in;
  std::vector<Out> data_out, control_out;
  for (const tensorflow::Edge* e : sortedEdges(node->in_edges())) {
    (e->IsControlEdge() ? control_in : data_in)
        .push_back({e->src(), e->src_output(), e->dst_input()});
  }
  for (const tensorflow::Edge* e : sortedEdges(node->out_edges())) {
    (e->IsControlEdge() ? control_out : data_out)
        .push_back({e->src_output(), e->dst(), e->dst_input()});
  }
  graph.RemoveNode(node);
  Status status;
  tensorflow::Node* replacement = graph.AddNode(std::move(node_def), &status);
  TF_RETURN_IF_ERROR(status);
  replacement->set_assigned_device_name(device);
  for (const In& e : data_in) graph.AddEdge(e.src, e.src_output, replacement, e.dst_input);
  // `true` permits duplicates: the old node's control edges are carried over one for one, without
  // a search for an equal edge.
  for (const In& e : control_in) graph.AddControlEdge(e.src, replacement, true);
  for (const Out& e : data_out) graph.AddEdge(replacement, e.src_output, e.dst, e.dst_input);
  for (const Out& e : control_out) graph.AddControlEdge(replacement, e.dst, true);
  if (replacement_out != nullptr) *replacement_out = replacement;
  return Status::OK();
}

}  // namespace bf16_conversion_helpers
}  // namespace tensorflow_kvu
