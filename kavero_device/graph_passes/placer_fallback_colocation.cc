// The colocation phases of the placer fallback (see placer_fallback.h): resource groups that
// follow each handle, and one device for every merged colocation group.
#include <algorithm>
#include <cstring>
#include <map>
#include <utility>

#include "absl/container/flat_hash_set.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "kavero_device/graph_passes/placer_fallback.h"
#include "tensorflow/core/framework/attr_value.pb.h"
#include "tensorflow/core/framework/node_def_util.h"
#include "tensorflow/core/framework/types.h"
#include "tensorflow/core/lib/core/errors.h"
#include "tensorflow/core/platform/logging.h"

namespace tensorflow_kvu {
namespace {

using tensorflow::Node;
using tensorflow::PrioritizedDeviceTypeVector;
using tensorflow::Status;

// The node's colocation entries; empty when the attribute is missing or not a list.
std::vector<std::string> ColocationEntries(const Node* node) {
  std::vector<std::string> entries;
  const tensorflow::AttrValue* value = node->attrs().Find(tensorflow::kColocationAttrName);
  if (value == nullptr || value->value_case() != tensorflow::AttrValue::kList) return entries;
  for (const std::string& entry : value->list().s()) entries.push_back(entry);
  return entries;
}

// Reference outputs count as well, so the walk in UpdateColocationAttrIfResourceConnection follows
// ref-typed variables the same way as resource handles.
bool CarriesResource(tensorflow::DataType type) {
  return type == tensorflow::DT_RESOURCE || tensorflow::IsRefType(type);
}

// Priority 0 on every entry means that the node states no preference, so its order must not
// override the other side's.
bool HasPriorities(const PrioritizedDeviceTypeVector& types) {
  for (const auto& entry : types) {
    if (entry.second != 0) return true;
  }
  return false;
}

// The device types of `target` that `other` supports as well, with the priorities that decide.
PrioritizedDeviceTypeVector MergeSupportedTypes(const PrioritizedDeviceTypeVector& target,
                                                const PrioritizedDeviceTypeVector& other) {
  // Both vectors end up with the same device types, but each keeps the priorities of its own side,
  // so the two preferences can be compared below.
  PrioritizedDeviceTypeVector kept, theirs;
  for (const auto& entry : target) {
    for (const auto& candidate : other) {
      if (candidate.first == entry.first) {
        kept.push_back(entry);
        theirs.push_back(candidate);
        break;
      }
    }
  }
  tensorflow::DeviceSet::SortPrioritizedDeviceTypeVector(&kept);
  tensorflow::DeviceSet::SortPrioritizedDeviceTypeVector(&theirs);
  // A side without priorities gives way to the other. With kept = {KVU:0, CPU:0} and theirs =
  // {CPU:1, KVU:0} the result is theirs, with the CPU first.
  if (!HasPriorities(theirs)) return kept;
  if (!HasPriorities(kept)) return theirs;
  bool same = kept.size() == theirs.size();
  for (size_t i = 0; same && i < kept.size(); ++i) same = kept[i].first == theirs[i].first;
  if (same) return kept;
  // Both sides have priorities but rank the types differently, such as KVU:2, CPU:1 against CPU:2,
  // KVU:1. Zeroing them cancels both preferences, and the second sort falls back to the default
  // order of device types.
  for (auto& entry : kept) entry.second = 0;
  tensorflow::DeviceSet::SortPrioritizedDeviceTypeVector(&kept);
  return kept;
}

bool ContainsType(const PrioritizedDeviceTypeVector& types, const char* type) {
  for (const auto& entry : types) {
    if (entry.first.type_string() == type) return true;
  }
  return false;
}

}  // namespace

Status PlacerFallbackTransformation::ResourceColocation() {
  VLOG(3) << "Running Resource Colocation phase of PlacerFallback";
  for (int id = 0; id < graph_->num_node_ids(); ++id) {
    Node* node = graph_->FindNodeId(id);
    if (node == nullptr || !IsResourceSource(node)) continue;
    if (absl::StrContains(node->assigned_device_name(), ":COMPOSITE:")) continue;
    // For a variable "v" the entry is "loc:@v/placer_var_coloc". It differs from the plain
    // "loc:@v", which lets phase 5 drop the one and keep the other.
    const std::string group =
        absl::StrCat(tensorflow::kColocationGroupPrefix, node->name(), "/", kPlacerVarColocSuffix);
    TF_RETURN_IF_ERROR(UpdateColocationAttrIfResourceConnection(group, node));
  }
  return Status::OK();
}

Status PlacerFallbackTransformation::UpdateColocationAttrIfResourceConnection(
    const std::string& group, Node* start) {
  // Iterative, each node once: a handle carried around a while loop comes back to its nodes.
  absl::flat_hash_set<const Node*> visited;
  std::vector<Node*> pending = {start};
  while (!pending.empty()) {
    Node* node = pending.back();
    pending.pop_back();
    if (!visited.insert(node).second) continue;
    VLOG(3) << "Adding colocation group '" << group << " attribute to node " << node->type_string()
            << ":" << node->name();
    // Such a node ends this branch of the walk: it gets no entry, and its consumers are not
    // reached through it, though another path may still lead to them.
    if (node->IsPartitionedCall() || node->type_string() == "MapDataset") {
      VLOG(3) << "Colocation group '" << group << "' attribute not added to node "
              << node->type_string() << ": " << node->name();
      continue;
    }
    std::vector<std::string> entries = ColocationEntries(node);
    // A node fed by two handles collects one entry per source; MergeColocationGroups later joins
    // these groups through it. The search keeps an entry that is already there from being listed
    // twice.
    if (std::find(entries.begin(), entries.end(), group) == entries.end()) {
      entries.push_back(group);
      node->ClearAttr(tensorflow::kColocationAttrName);
      node->AddAttr(tensorflow::kColocationAttrName, entries);
    }
    // Pushed in reverse so that consumers are walked in out-edge order.
    std::vector<Node*> next;
    for (const tensorflow::Edge* edge : node->out_edges()) {
      // The control test has to come first, because a control edge has no valid output index to
      // look up. The type is that of the output feeding the edge, so a ReadVariableOp joins the
      // group as a consumer of the handle, but the walk stops at its plain value output.
      if (edge->IsControlEdge() || !CarriesResource(node->output_type(edge->src_output()))) {
        continue;
      }
      next.push_back(edge->dst());
    }
    pending.insert(pending.end(), next.rbegin(), next.rend());
  }
  return Status::OK();
}

// The root is looked up exactly as the attribute spells it, so reassigned_roots_ must hold the
// same form. RemoveColocationAttrTroubledOps applies this condition inline, and the two have to
// stay in step.
bool PlacerFallbackTransformation::IsColocationRootReassigned(const std::string& root, Node* node) {
  if (!IsSupportedByKvu(node, device_types_)) return true;
  return reassigned_roots_.contains(root);
}

Status PlacerFallbackTransformation::Recolocate() {
  VLOG(3) << "Running Recolocate phase of PlacerFallback";
  // Entries must be dropped before merging: one stale entry would join a node moved to the CPU
  // with its old accelerator group, and both would then be forced onto one device.
  TF_RETURN_IF_ERROR(RemoveColocationAttrTroubledOps());
  ColocationGroups groups;
  TF_RETURN_IF_ERROR(MergeColocationGroups(groups));
  return AssignDevicesToColocationGroups(groups);
}

Status PlacerFallbackTransformation::RemoveColocationAttrTroubledOps() {
  for (int id = 0; id < graph_->num_node_ids(); ++id) {
    Node* node = graph_->FindNodeId(id);
    if (node == nullptr) continue;
    const std::vector<std::string> entries = ColocationEntries(node);
    if (entries.empty()) continue;
    // An unsupported node drops every entry, so its support decides them all at once.
    const bool supported = IsSupportedByKvu(node, device_types_);
    std::vector<std::string> kept;
    for (const std::string& entry : entries) {
      const bool reassigned = !supported || reassigned_roots_.contains(entry);
      // A node without accelerator kernel that lists "loc:@v" and "loc:@v/placer_var_coloc" loses
      // the first and keeps the second, so it still follows its handle.
      if (reassigned && !absl::StrContains(entry, kPlacerVarColocSuffix)) {
        VLOG(3) << "Removing colocation group " << entry << "colocation attr from node "
                << node->name();
        continue;
      }
      kept.push_back(entry);
    }
    // When nothing is kept the attribute disappears altogether instead of staying behind as an
    // empty list.
    node->ClearAttr(tensorflow::kColocationAttrName);
    if (!kept.empty()) node->AddAttr(tensorflow::kColocationAttrName, kept);
  }
  return Status::OK();
}

// Works as a union-find over group names. If a lists g, and b lists g and h, the name lists are
// {g, a} and {g, h, b}; g absorbs a, h and b in turn, which leaves the single group g = {a, b}.
Status PlacerFallbackTransformation::MergeColocationGroups(ColocationGroups& groups) {
  ColocationGroups merged;
  std::vector<std::vector<std::string>> lists;
  for (int id = 0; id < graph_->num_node_ids(); ++id) {
    Node* node = graph_->FindNodeId(id);
    if (node == nullptr) continue;
    std::vector<std::string> names;
    for (const std::string& entry : ColocationEntries(node)) {
      names.push_back(absl::StartsWith(entry, tensorflow::kColocationGroupPrefix)
                          ? entry.substr(strlen(tensorflow::kColocationGroupPrefix))
                          : entry);
    }
    // A node also belongs to the group of its own name, so an entry "loc:@v" on another node meets
    // v itself.
    names.push_back(node->name());
    for (const std::string& name : names) merged[name].insert(node);
    // A node without entries has nothing to join, but it stays in merged under its own name for
    // others to find.
    if (names.size() >= 2) lists.push_back(std::move(names));
  }
  // Maps an absorbed name to the name that took it over. Only roots are linked, and only to a
  // different root, so following the links always ends.
  std::map<std::string, std::string> parent;
  const auto root = [&parent](std::string name) {
    for (auto link = parent.find(name); link != parent.end(); link = parent.find(name)) {
      name = link->second;
    }
    return name;
  };
  for (const std::vector<std::string>& names : lists) {
    for (size_t j = 1; j < names.size(); ++j) {
      if (names[0] == names[j]) continue;
      const std::string r0 = root(names[0]);
      const std::string rj = root(names[j]);
      if (r0 == rj) continue;
      // Every root is a key of merged and absorbed names are erased, so each node finally sits in
      // exactly one group.
      std::set<Node*> members = std::move(merged[rj]);
      merged.erase(rj);
      merged[r0].insert(members.begin(), members.end());
      parent[rj] = r0;
    }
  }
  groups = std::move(merged);
  return Status::OK();
}

Status PlacerFallbackTransformation::AssignDevicesToColocationGroups(
    const ColocationGroups& groups) {
  // The groups share no nodes, so the unspecified order of the map does not influence the devices
  // chosen.
  for (const auto& group : groups) {
    const std::string& name = group.first;
    const std::set<Node*>& members = group.second;
    VLOG(3) << "Analyzing device assignments of nodes in colocation group: " << name;
    if (members.size() < 2) {
      VLOG(3) << "No nodes to analyze. Skipping colocation group: " << name;
      continue;
    }
    std::set<std::string> assigned;
    for (const Node* member : members) {
      if (!member->assigned_device_name().empty()) assigned.insert(member->assigned_device_name());
    }
    // With no assigned device in the group there is nothing to reconcile, and the choice is left
    // to the placer.
    if (assigned.empty()) continue;

    PrioritizedDeviceTypeVector common = GetSupportedDeviceTypes(*members.begin(), device_types_);
    for (const Node* member : members) {
      common = MergeSupportedTypes(common, GetSupportedDeviceTypes(member, device_types_));
      // GetSupportedDeviceTypes returns an empty vector when its lookup fails, so a single such
      // member also ends the pass with this error.
      if (common.empty()) {
        return tensorflow::errors::Internal("There is no device that support all nodes in '", name,
                                            "' colocation group");
      }
    }
    const bool kvu_common = ContainsType(common, "KVU");
    bool all_on_kvu = true;
    for (const std::string& device : assigned) {
      all_on_kvu = all_on_kvu && device_names_.ContainsKvuDevice(device);
    }
    // The accelerator wins if all assigned devices are accelerators or if it is the only common
    // type. Devices KVU:0 and CPU:0 with common types {KVU, CPU} give the CPU; with {KVU} alone
    // they give the accelerator.
    const bool to_kvu = kvu_common && (all_on_kvu || common.size() == 1);
    std::string target = to_kvu ? device_names_.BestGuessKvuName(*assigned.begin())
                                : device_names_.cpu_device_name();
    VLOG(3) << "Reassinging all nodes from colocation group: " << name << " to device: " << target;
    for (Node* member : members) {
      const std::string what = absl::StrCat(member->type_string(), ":", member->name());
      if (member->assigned_device_name() == target) {
        VLOG(3) << "Node: " << what << " already assigned to device: " << target;
        continue;
      }
      // A CPU resource of the group pins the rest of the group to its own CPU device.
      if (!to_kvu && IsResourceSource(member) &&
          absl::StrContains(member->assigned_device_name(), ":CPU:")) {
        target = member->assigned_device_name();
        continue;
      }
      // A forbidden op keeps its device, yet its supported types and its assigned device have
      // already counted in the choice above.
      if (IsPlacerFallbackForbiddenOp(member->type_string())) {
        VLOG(3) << "Node: " << what << " forbidden to reassign";
        continue;
      }
      VLOG(3) << "Reassinging node: " << member->name() << " from colocation group: " << name
              << " to device: " << target;
      // This also gives a device to members that had none, so the placer finds them already
      // assigned.
      member->set_assigned_device_name(target);
    }
  }
  return Status::OK();
}

}  // namespace tensorflow_kvu
