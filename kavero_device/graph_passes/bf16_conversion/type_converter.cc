#include "kavero_device/graph_passes/bf16_conversion/type_converter.h"

#include <algorithm>
#include <tuple>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/str_cat.h"
#include "kavero_device/graph_passes/bf16_conversion/conversion_helpers.h"
#include "kavero_device/tf_helpers.h"
#include "kavero_device/util/tf_graph_dumper.h"
#include "tensorflow/core/framework/node_def_util.h"
#include "tensorflow/core/platform/logging.h"

namespace tensorflow_kvu {

using tensorflow::Edge;
using tensorflow::Node;
using tensorflow::Status;
using namespace bf16_conversion_helpers;  // NOLINT: the converter is built on them

std::string dt_to_str(tensorflow::DataType type) {
  switch (type) {
    case tensorflow::DT_FLOAT:
      return "fp32";
    case tensorflow::DT_BFLOAT16:
      return "bf16";
    default:
      return "unsupported_type";
  }
}

std::string get_cast_name(const std::string& a, const std::string& b) {
  return a + "_to_" + b + "_cast";
}

Status MakeStatus(tensorflow::error::Code code, absl::string_view message) {
  return Status(code, message);
}

namespace {

std::vector<std::string> Sorted(const TypeConverter::AttrSet& attrs) {
  std::vector<std::string> sorted(attrs.begin(), attrs.end());
  std::sort(sorted.begin(), sorted.end());
  return sorted;
}

}  // namespace

TypeConverter::TypeConverter(tensorflow::Graph& graph, const std::string& device_name,
                             std::unique_ptr<Bf16ConversionList> conversion_list,
                             tensorflow::DataType src_type, tensorflow::DataType dst_type)
    : graph_(graph),
      device_name_(device_name),
      conversion_list_(std::move(conversion_list)),
      conversion_map_(Bf16ConversionList::ConversionMap()),
      src_type_(src_type),
      dst_type_(dst_type),
      src_type_name_(dt_to_str(src_type)),
      dst_type_name_(dt_to_str(dst_type)),
      src_to_dst_cast_name_(get_cast_name(src_type_name_, dst_type_name_)),
      dst_to_src_cast_name_(get_cast_name(dst_type_name_, src_type_name_)) {}

Status TypeConverter::operator()() {
  TF_RETURN_IF_ERROR(CollectWhitelistNodes());
  TF_RETURN_IF_ERROR(CollectGraylistNodes());
  if (nodes_to_convert_.empty()) return Status::OK();
  TF_RETURN_IF_ERROR(CollectInputConvertibleEdges());
  TF_RETURN_IF_ERROR(CollectOutputConvertibleEdges());
  TF_RETURN_IF_ERROR(AddInputCasts());
  TF_RETURN_IF_ERROR(AddOutputCasts());
  return ConvertNodes();
}

const TypeConverter::Guideline* TypeConverter::GuidelineOf(const Node* node) const {
  auto it = conversion_map_.find(node->type_string());
  return it == conversion_map_.end() ? nullptr : &it->second;
}

bool TypeConverter::TrySelect(Node* node, const AttrSet& attrs) {
  const Guideline* guideline = GuidelineOf(node);
  if (guideline == nullptr) return false;
  // A node that makes or takes a resource (a variable, a TensorArray) keeps its types: the
  // resource's element type is fixed when it is made, and a kernel of another type meeting it
  // stops the process instead of failing the step. A user's list may still name such an op.
  const auto is_resource = [](tensorflow::DataType t) { return t == tensorflow::DT_RESOURCE; };
  const tensorflow::DataTypeVector& in_types = node->input_types();
  const tensorflow::DataTypeVector& out_types = node->output_types();
  if (std::any_of(in_types.begin(), in_types.end(), is_resource) ||
      std::any_of(out_types.begin(), out_types.end(), is_resource)) {
    VLOG(4) << "Not converting " << node->name() << ": it makes or takes a resource";
    return false;
  }
  tensorflow::NodeDef def = node->def();
  // Attribute names in sorted order: the map's own order is not stable across processes.
  std::vector<std::string> names;
  for (const auto& attr : def.attr()) names.push_back(attr.first);
  std::sort(names.begin(), names.end());
  bool changed = false;
  for (const std::string& name : names) {
    tensorflow::AttrValue& value = (*def.mutable_attr())[name];
    if (!AttrValueHasMatchingDataType(value, src_type_)) continue;
    if (!NodeHasInnerTypeConvertibleAttrAt(def, name, attrs, node->assigned_device_name(),
                                           dst_type_)) {
      continue;
    }
    SetAttrDataType(value, dst_type_);
    changed = true;
  }
  if (!changed) return false;
  // The retyped definition must turn exactly the admitted ports from the source type to the
  // destination type and leave every other port as it was.
  tensorflow::DataTypeVector ins, outs;
  if (!tensorflow::InOutTypesForNode(def, node->op_def(), &ins, &outs).ok() ||
      static_cast<int>(ins.size()) != node->num_inputs() ||
      static_cast<int>(outs.size()) != node->num_outputs()) {
    return false;
  }
  using Helper = IsAllowedForConversionHelper;
  for (int side = 0; side < 2; ++side) {
    const bool input = side == 0;
    const int ports = input ? node->num_inputs() : node->num_outputs();
    for (int port = 0; port < ports; ++port) {
      const tensorflow::DataType before =
          StripRef(input ? node->input_type(port) : node->output_type(port));
      const tensorflow::DataType after = StripRef(input ? ins[port] : outs[port]);
      const bool admitted = Helper::IsPortAllowedForConversion(
          input ? Helper::kIn : Helper::kOut, *guideline, *node, port, src_type_, attrs);
      const bool retyped = before == src_type_ && after == dst_type_;
      if (admitted != retyped || (!admitted && before != after)) {
        VLOG(4) << "Not converting " << node->name() << ": its " << (input ? "input " : "output ")
                << port << " would not follow the conversion";
        return false;
      }
    }
  }
  nodes_to_convert_[node] = attrs;
  converted_defs_[node] = std::move(def);
  return true;
}

bool TypeConverter::IsConvertibleException(const Node* node) const {
  for (const auto& pair : conversion_list_->GetConvertibleExceptionsMapping()) {
    if (pair.first->Search(node->name()) &&
        (pair.second.empty() || pair.second == node->type_string())) {
      return true;
    }
  }
  return false;
}

bool TypeConverter::IsNonConvertibleException(const Node* node) const {
  for (const auto& pair : conversion_list_->GetNonConvertibleExceptionsMapping()) {
    if (pair.first->Search(node->name()) &&
        (pair.second.empty() || pair.second == node->type_string())) {
      return true;
    }
  }
  return false;
}

Status TypeConverter::CollectWhitelistNodes() {
  for (Node* node : graph_.nodes()) {
    if (!IsNodeAssignedToKvu(node)) continue;
    const bool candidate = conversion_list_->GetWhiteList().contains(node->type_string()) ||
                           IsConvertibleException(node);
    if (!candidate || IsNonConvertibleException(node)) continue;
    const Guideline* guideline = GuidelineOf(node);
    if (guideline == nullptr) continue;
    bool reachable = false;
    for (const Edge* e : sortedEdges(node->in_edges())) {
      if (IsInputAllowedForConversion(*guideline, e, src_type_, {})) {
        reachable = true;
        break;
      }
    }
    for (const Edge* e : sortedEdges(node->out_edges())) {
      if (reachable) break;
      reachable = IsOutputAllowedForConversion(*guideline, e, src_type_, {});
    }
    if (!reachable) continue;
    AttrSet attrs;
    for (const auto& group : guideline->definition_groups) attrs.insert(group.type_attr);
    if (!TrySelect(node, attrs)) continue;
    VLOG(4) << "Whitelist node collected for " << src_type_name_ << " to " << dst_type_name_
            << " conversion " << node->type_string() << " " << node->name();
  }
  return Status::OK();
}

void TypeConverter::CollectAdjacentNodes(const Node* node, const std::string& type_attr,
                                         std::deque<NodeToVisit>& queue) {
  CollectAdjacentInputNodes(node, type_attr, queue);
  CollectAdjacentOutputNodes(node, type_attr, queue);
}

void TypeConverter::CollectAdjacentInputNodes(const Node* node, const std::string& type_attr,
                                              std::deque<NodeToVisit>& queue) {
  const Guideline* guideline = GuidelineOf(node);
  if (guideline == nullptr) return;
  for (const Edge* e : sortedEdges(node->in_edges())) {
    if (!IsInputAllowedForConversion(*guideline, e, src_type_, {})) continue;
    if (!type_attr.empty() && type_attr != GetFollowedInTypeAttr(*guideline, e)) continue;
    Node* producer = e->src();
    if (!IsNodeAssignedToKvu(producer)) continue;
    if (!conversion_list_->GetGrayList().contains(producer->type_string())) continue;
    if (IsNonConvertibleException(producer)) continue;
    const Guideline* producer_guideline = GuidelineOf(producer);
    if (producer_guideline == nullptr ||
        !IsOutputAllowedForConversion(*producer_guideline, e, src_type_, {})) {
      continue;
    }
    std::string attr = GetFollowedOutTypeAttr(*producer_guideline, e);
    VLOG(4) << "Add to visit " << producer->name() << " from " << node->name() << " Tattr " << attr;
    queue.push_back({producer, std::move(attr)});
  }
}

void TypeConverter::CollectAdjacentOutputNodes(const Node* node, const std::string& type_attr,
                                               std::deque<NodeToVisit>& queue) {
  const Guideline* guideline = GuidelineOf(node);
  if (guideline == nullptr) return;
  for (const Edge* e : sortedEdges(node->out_edges())) {
    if (!IsOutputAllowedForConversion(*guideline, e, src_type_, {})) continue;
    if (!type_attr.empty() && type_attr != GetFollowedOutTypeAttr(*guideline, e)) continue;
    Node* consumer = e->dst();
    if (!IsNodeAssignedToKvu(consumer)) continue;
    if (!conversion_list_->GetGrayList().contains(consumer->type_string()) &&
        !conversion_list_->GetInputOnlyExceptionGrayList().contains(consumer->type_string())) {
      continue;
    }
    if (IsNonConvertibleException(consumer)) continue;
    // A strict conditional op type that the conversion map lacks has no guideline to follow.
    const Guideline* consumer_guideline = GuidelineOf(consumer);
    if (consumer_guideline == nullptr ||
        !IsInputAllowedForConversion(*consumer_guideline, e, src_type_, {})) {
      continue;
    }
    std::string attr = GetFollowedInTypeAttr(*consumer_guideline, e);
    VLOG(4) << "Add to visit " << consumer->name() << " from " << node->name() << " Tattr " << attr;
    queue.push_back({consumer, std::move(attr)});
  }
}

int TypeConverter::CountConstAndVariableInputs(const Node* node) const {
  int count = 0;
  for (const Edge* e : node->in_edges()) {
    if (e->IsControlEdge()) continue;
    const std::string& op = e->src()->type_string();
    if (op == "Const" || op == "KaveroDevConst" || op == "ReadVariableOp") ++count;
  }
  return count;
}

int TypeConverter::CountInputsOfType(const NodeToVisit& visit) const {
  if (visit.type_attr.empty()) return visit.node->num_inputs();
  const Guideline* guideline = GuidelineOf(visit.node);
  if (guideline == nullptr) return 0;
  for (const auto& group : guideline->definition_groups) {
    if (group.type_attr != visit.type_attr) continue;
    // Ports, not arguments: a list argument ("N * T") counts once per element.
    int count = 0;
    for (int port = 0; port < visit.node->num_inputs(); ++port) {
      if (group.input_args.contains(ArgumentOfPort(*visit.node, true, port))) ++count;
    }
    return count;
  }
  return 0;
}

Status TypeConverter::CollectGraylistNodes() {
  std::deque<NodeToVisit> to_visit;
  std::map<const Node*, AttrSet, TF_NaturalOrder> visited;
  std::map<const Node*, absl::flat_hash_map<std::string, int32_t>, TF_NaturalOrder> input_counts;
  for (const auto& entry : nodes_to_convert_) {
    for (const std::string& attr : Sorted(entry.second)) {
      CollectAdjacentNodes(entry.first, attr, to_visit);
    }
  }
  while (!to_visit.empty()) {
    NodeToVisit visit = std::move(to_visit.front());
    to_visit.pop_front();
    Node* node = visit.node;
    VLOG(4) << "Visiting " << node->name() << " with type attr " << visit.type_attr;
    if (visited[node].contains(visit.type_attr)) {
      VLOG(4) << "Skiping Visiting " << node->name();
      continue;
    }
    if (conversion_list_->GetInputOnlyExceptionGrayList().contains(node->type_string())) {
      const int32_t count = ++input_counts[node][visit.type_attr];
      if (count + CountConstAndVariableInputs(node) != CountInputsOfType(visit)) continue;
    }
    visited[node].insert(visit.type_attr);
    AttrSet attrs;
    auto selected = nodes_to_convert_.find(node);
    if (selected != nodes_to_convert_.end()) attrs = selected->second;
    attrs.insert(visit.type_attr);
    if (!TrySelect(node, attrs)) continue;
    VLOG(4) << "Collected graylist node for conversion " << node->type_string() << " "
            << visit.type_attr;
    CollectAdjacentNodes(node, visit.type_attr, to_visit);
  }
  return Status::OK();
}

Status TypeConverter::CollectInputConvertibleEdges() {
  for (const auto& entry : nodes_to_convert_) {
    Node* node = entry.first;
    const Guideline& guideline = *GuidelineOf(node);
    for (const Edge* e : sortedEdges(node->in_edges())) {
      if (e->IsControlEdge()) continue;
      if (!IsInputAllowedForConversion(guideline, e, src_type_, entry.second)) continue;
      // The producer's output is converted only when its own attributes admit it.
      auto producer = nodes_to_convert_.find(e->src());
      if (producer != nodes_to_convert_.end() &&
          IsOutputAllowedForConversion(*GuidelineOf(e->src()), e, src_type_, producer->second)) {
        continue;
      }
      VLOG(4) << "Found input edge between " << e->src()->DebugString() << " and "
              << node->DebugString();
      input_edges_.push_back(e);
    }
  }
  std::sort(input_edges_.begin(), input_edges_.end(), TF_NaturalOrder());
  return Status::OK();
}

Status TypeConverter::CollectOutputConvertibleEdges() {
  for (const auto& entry : nodes_to_convert_) {
    Node* node = entry.first;
    const Guideline& guideline = *GuidelineOf(node);
    for (const Edge* e : sortedEdges(node->out_edges())) {
      if (e->IsControlEdge()) continue;
      if (!IsOutputAllowedForConversion(guideline, e, src_type_, entry.second)) continue;
      auto consumer = nodes_to_convert_.find(e->dst());
      if (consumer != nodes_to_convert_.end() &&
          IsInputAllowedForConversion(*GuidelineOf(e->dst()), e, src_type_, consumer->second)) {
        continue;
      }
      VLOG(4) << "Found input edge between " << node->DebugString() << " and "
              << e->dst()->DebugString();
      output_edges_.push_back(e);
    }
  }
  std::sort(output_edges_.begin(), output_edges_.end(), TF_NaturalOrder());
  return Status::OK();
}

std::vector<std::pair<Node*, TypeConverter::AttrSet>> TypeConverter::GetSortedNodesForConversion()
    const {
  return {nodes_to_convert_.begin(), nodes_to_convert_.end()};
}

std::string TypeConverter::UniqueCastName(const Node& producer, const std::string& stem) {
  if (node_names_.empty()) {
    for (const Node* node : graph_.nodes()) node_names_.insert(node->name());
  }
  // A second conversion of the same graph (the fp8 pass after the bfloat16 pass) finds the
  // first one's casts: their numbers are skipped.
  std::string name;
  do {
    name = absl::StrCat(producer.name(), "/", stem, "_", cast_counter_++);
  } while (node_names_.contains(name));
  node_names_.insert(name);
  return name;
}

Status TypeConverter::AddInputCasts() { return AddCasts(/*input=*/true); }

Status TypeConverter::AddOutputCasts() { return AddCasts(/*input=*/false); }

Status TypeConverter::AddCasts(bool input) {
  const std::string& stem = input ? src_to_dst_cast_name_ : dst_to_src_cast_name_;
  const std::deque<const Edge*>& edges = input ? input_edges_ : output_edges_;
  // One cast per tensor and device: with several accelerator devices in a session, each cast
  // goes to the device of the converted node it serves, which keeps its placement.
  absl::flat_hash_map<std::tuple<const Node*, int, std::string>, Node*> cast_of_tensor;
  for (const Edge* e : edges) {
    Node* producer = e->src();
    const int output = e->src_output();
    Node* consumer = e->dst();
    const int consumer_input = e->dst_input();
    const std::string& device =
        input ? consumer->assigned_device_name() : producer->assigned_device_name();
    Node*& cast = cast_of_tensor[{producer, output, device}];
    const bool is_new = cast == nullptr;
    if (is_new) {
      tensorflow::NodeDef def;
      def.set_name(UniqueCastName(*producer, stem));
      def.set_op("Cast");
      def.set_device(device);
      tensorflow::AddNodeAttr("SrcT", input ? src_type_ : dst_type_, &def);
      tensorflow::AddNodeAttr("DstT", input ? dst_type_ : src_type_, &def);
      tensorflow::AddNodeAttr("Truncate", false, &def);
      Status status;
      cast = graph_.AddNode(std::move(def), &status);
      TF_RETURN_IF_ERROR(status);
      cast->set_assigned_device_name(device);
      VLOG(4) << "Adding " << stem << " between " << producer->type_string() << " "
              << producer->name() << " and " << consumer->type_string() << " " << consumer->name();
    } else {
      VLOG(4) << "Using " << stem << " " << cast->name() << " between " << producer->type_string()
              << " " << producer->name() << " and " << consumer->type_string() << " "
              << consumer->name();
    }
    graph_.RemoveEdge(e);
    if ((is_new && graph_.AddEdge(producer, output, cast, 0) == nullptr) ||
        graph_.AddEdge(cast, 0, consumer, consumer_input) == nullptr) {
      return MakeStatus(tensorflow::error::FAILED_PRECONDITION, "Failed to add edge.");
    }
  }
  if (IsGraphDumpingEnabled()) {
    DumpGraphToFileWithFilter(
        absl::StrCat("kavero_convert_to_", dst_type_name_, "_after_", stem, "_insertion"), graph_,
        nullptr, "");
  }
  return Status::OK();
}

Status TypeConverter::ConvertNodes() {
  // Node objects and ids are recycled by the replacements: pair each node with its definition
  // before the first one.
  std::vector<std::pair<Node*, tensorflow::NodeDef>> replacements;
  for (auto& entry : converted_defs_)
    replacements.emplace_back(entry.first, std::move(entry.second));
  converted_defs_.clear();
  for (auto& replacement : replacements) {
    // Each node stays on the accelerator device the placer chose for it.
    const std::string device = replacement.first->assigned_device_name();
    TF_RETURN_IF_ERROR(
        ReplaceGraphNode(graph_, replacement.first, std::move(replacement.second), device));
  }
  if (IsGraphDumpingEnabled()) {
    DumpGraphToFileWithFilter("kavero_convert_to_bf16_after_nodes_conversion", graph_, nullptr, "");
  }
  return Status::OK();
}

}  // namespace tensorflow_kvu
