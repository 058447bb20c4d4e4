/*
 * Rewrites the graph in place in two phases, which share a map from each old node to its
 * replacements. The first phase visits nodes in reverse post order and adds resource ops beside
 * the legacy ones, finding each variable's handle through the old reference input. The second adds
 * reads for outside consumers, then the missing destructions, then moves the remaining edges and
 * deletes the old nodes. The old nodes must stay until the end, because their edges tell the
 * second phase who consumed what.
 */
#include "kavero_device/graph_passes/promote_tmp_var_to_resource_var.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>

#include "absl/strings/str_format.h"
#include "kavero_device/graph_passes/util/graph_utils.h"
#include "tensorflow/core/framework/attr_value_util.h"
#include "tensorflow/core/framework/node_def_util.h"
#include "tensorflow/core/framework/resource_handle.h"
#include "tensorflow/core/framework/tensor_shape.h"
#include "tensorflow/core/graph/algorithm.h"
#include "tensorflow/core/lib/core/errors.h"
#include "tensorflow/core/platform/logging.h"

namespace tensorflow_kvu {
namespace {

using tensorflow::Node;
using tensorflow::NodeDef;
using tensorflow::Status;

const std::map<std::string, std::string>& AssignToResourceOp() {
  // Allocated once and never freed, so the returned reference stays valid until the process ends.
  // The keys also serve as the test for whether an op is an assign.
  static const auto* const ops =
      new std::map<std::string, std::string>{{"Assign", "AssignVariableOp"},
                                             {"AssignAdd", "AssignAddVariableOp"},
                                             {"AssignSub", "AssignSubVariableOp"}};
  return *ops;
}

// Tells later passes and the compiler that output 0 of the new node carries what output 0 of
// `old_name` carried.
void SetPreRewriteName(const std::string& old_name, NodeDef* def) {
  // The entry holds new output, old node name and old output, so for an old node D it is "0;D;0".
  tensorflow::AddNodeAttr("_kavero_pre_rewrite_name",
                          std::vector<std::string>{absl::StrFormat("%d;%s;%d", 0, old_name, 0)},
                          def);
}

// A missing type attribute means the node is not what the promotion expects: NOT_FOUND, so the
// node is skipped like one whose variable stays elsewhere.
Status GetType(const Node* node, const char* attr, tensorflow::DataType* type) {
  return tensorflow::GetNodeAttr(node->attrs(), attr, type);
}

}  // namespace

Status TmpVarToResourceVarConverter::AddNode(const NodeDef& def, const std::string& device,
                                             Node** node) {
  Status status;
  *node = graph_->AddNode(def, &status);
  if (!status.ok()) return status;
  (*node)->set_assigned_device_name(device);
  return Status::OK();
}

Status TmpVarToResourceVarConverter::Run() {
  static const std::set<std::string> kPromotable = {"TemporaryVariable", "DestroyTemporaryVariable",
                                                    "Assign", "AssignAdd", "AssignSub"};
  // The order is taken once, before any node is added, so the loop never visits the nodes it
  // creates. Reverse post order puts the producer of a reference input ahead of its consumer,
  // which GetRefProducerNewNodeDesc relies on.
  std::vector<Node*> order;
  tensorflow::GetReversePostOrder(*graph_, &order, TF_NaturalOrder());
  for (Node* node : order) {
    if (kPromotable.count(node->type_string()) == 0) continue;
    // A node elsewhere gets no entry in new_node_descs_, so a device node that takes its reference
    // output is skipped in turn with NOT_FOUND.
    if (!device_names_.ContainsKvuDevice(node->assigned_device_name())) continue;
    const Status status = PromoteNode(node, node->type_string());
    if (status.ok()) {
      // Only promoted nodes are listed, so the later at() lookups in new_node_descs_ find their
      // entry. The producer is looked up before any node is added, so a node skipped for an
      // unmapped producer leaves nothing new in the graph.
      old_nodes_.push_back(node);
    } else if (status.code() != tensorflow::error::NOT_FOUND) {
      return status;
    }
  }
  // Runs before ResolveDestroyAbsence so that the reads are among the users a new destruction
  // waits for; otherwise a variable could be destroyed before its read. RemoveOldNodes comes last,
  // as it needs assign_reads_ and deletes the old edges.
  TF_RETURN_IF_ERROR(AddReadsForAssignConsumers());
  TF_RETURN_IF_ERROR(ResolveDestroyAbsence());
  RemoveOldNodes();
  return Status::OK();
}

Status TmpVarToResourceVarConverter::PromoteNode(Node* node, const std::string& op) {
  VLOG(10) << "Promoting node: " << node->name() << ", op: " << op;
  if (op == "TemporaryVariable") return PromoteTmpVarNode(node);
  if (AssignToResourceOp().count(op) != 0) return PromoteAssignNode(node);
  if (op == "DestroyTemporaryVariable") return PromoteDestroyTmpVarNode(node);
  // Not reached from Run, since the branches above cover all of kPromotable. An op added there
  // without a branch here ends the run with this error.
  return tensorflow::errors::Internal("Unexpected op ", op, " for node ", node->name());
}

Status TmpVarToResourceVarConverter::PromoteTmpVarNode(Node* node) {
  tensorflow::DataType dtype;
  TF_RETURN_IF_ERROR(GetType(node, "dtype", &dtype));
  NodeDef def;
  def.set_name(node->name() + "/resource");
  def.set_op("VarHandleOp");
  def.set_device(node->assigned_device_name());
  // The anonymous name gives each handle a variable of its own, so two promoted variables cannot
  // meet under one shared name.
  tensorflow::AddNodeAttr("shared_name", tensorflow::ResourceHandle::ANONYMOUS_NAME, &def);
  tensorflow::AddNodeAttr("container", "", &def);
  tensorflow::AddNodeAttr("dtype", dtype, &def);
  // A default PartialTensorShape has unknown rank, so the handle does not restrict the shape of
  // assigned values.
  tensorflow::AddNodeAttr("shape", tensorflow::PartialTensorShape(), &def);
  SetPreRewriteName(node->name(), &def);
  Node* handle = nullptr;
  TF_RETURN_IF_ERROR(AddNode(def, node->assigned_device_name(), &handle));
  new_node_descs_[node] = {handle, {handle}};
  // The empty entry matters for a variable without accesses: ResolveDestroyAbsence looks up each
  // handle with at(), which needs the key to exist.
  resource_users_[handle] = {};
  resources_.push_back(handle);
  return Status::OK();
}

Status TmpVarToResourceVarConverter::GetRefProducerNewNodeDesc(Node* node,
                                                               NewNodeDesc& desc) const {
  const tensorflow::Edge* edge = nullptr;
  TF_RETURN_IF_ERROR(node->input_edge(0, &edge));
  const Node* producer = edge->src();
  if (producer == nullptr)
    return tensorflow::errors::Internal("Unexpected null value for ref producer");
  const auto it = new_node_descs_.find(producer);
  if (it == new_node_descs_.end()) {
    return tensorflow::errors::NotFound("Old node ", producer->name(), " is not mapped");
  }
  // Copied, not referenced: callers insert into new_node_descs_ afterwards, and an insertion into
  // a flat_hash_map can move its entries.
  desc = it->second;
  return Status::OK();
}

Status TmpVarToResourceVarConverter::PromoteAssignNode(Node* node) {
  NewNodeDesc producer;
  TF_RETURN_IF_ERROR(GetRefProducerNewNodeDesc(node, producer));
  const auto op = AssignToResourceOp().find(node->type_string());
  if (op == AssignToResourceOp().end()) {
    return tensorflow::errors::Internal("op is not mapped to a resource op ", node->type_string());
  }
  tensorflow::DataType dtype;
  TF_RETURN_IF_ERROR(GetType(node, "T", &dtype));
  const tensorflow::Edge* value = nullptr;
  TF_RETURN_IF_ERROR(node->input_edge(1, &value));
  NodeDef def;
  def.set_name(node->name() + "/" + op->second);
  def.set_op(op->second);
  tensorflow::AddNodeAttr("dtype", dtype, &def);
  SetPreRewriteName(node->name(), &def);
  Node* assign = nullptr;
  TF_RETURN_IF_ERROR(AddNode(def, node->assigned_device_name(), &assign));
  graph_->AddEdge(producer.resource, 0, assign, 0);
  graph_->AddControlEdge(producer.new_nodes.front(), assign, /*allow_duplicates=*/false);
  // The value may come from an old node, such as the destruction of another temporary variable.
  // The edge then starts at the old node for now, and RemoveOldNodes adds the one from its
  // replacement.
  graph_->AddEdge(value->src(), value->src_output(), assign, 1);
  // Passing the handle on lets the next access find it in one lookup: for T -> A -> add, the entry
  // of A already names T/resource.
  new_node_descs_[node] = {producer.resource, {assign}};
  std::vector<Node*>& users = resource_users_[producer.resource].users;
  // Assigns that share a producer get no order from it. With add1 and add2 both fed by A, add2
  // waits for A through the edge above and for add1 through this one. For add1 both edges would
  // start at A, and allow_duplicates=false keeps just one.
  if (!users.empty()) graph_->AddControlEdge(users.back(), assign, /*allow_duplicates=*/false);
  users.push_back(assign);
  return Status::OK();
}

Status TmpVarToResourceVarConverter::PromoteDestroyTmpVarNode(Node* node) {
  NewNodeDesc producer;
  TF_RETURN_IF_ERROR(GetRefProducerNewNodeDesc(node, producer));
  tensorflow::DataType dtype;
  TF_RETURN_IF_ERROR(GetType(node, "T", &dtype));
  NodeDef read_def;
  read_def.set_name(node->name() + "/ReadVariableOp");
  read_def.set_op("ReadVariableOp");
  read_def.set_device(node->assigned_device_name());
  tensorflow::AddNodeAttr("dtype", dtype, &read_def);
  SetPreRewriteName(node->name(), &read_def);
  Node* read = nullptr;
  TF_RETURN_IF_ERROR(AddNode(read_def, node->assigned_device_name(), &read));
  NodeDef destroy_def;
  BuildDestroyResourceOpDef(node, &destroy_def);
  Node* destroy = nullptr;
  TF_RETURN_IF_ERROR(AddNode(destroy_def, node->assigned_device_name(), &destroy));
  // The read must come first, since a destroyed resource has no value left for the old node's
  // consumers.
  graph_->AddControlEdge(read, destroy, /*allow_duplicates=*/false);
  graph_->AddEdge(producer.resource, 0, read, 0);
  graph_->AddEdge(producer.resource, 0, destroy, 0);
  graph_->AddControlEdge(producer.new_nodes.front(), read, /*allow_duplicates=*/false);
  new_node_descs_[node] = {producer.resource, {read, destroy}};
  ResourceUsers& users = resource_users_[producer.resource];
  users.users.push_back(read);
  users.users.push_back(destroy);
  users.has_destroy = true;
  return Status::OK();
}

void TmpVarToResourceVarConverter::BuildDestroyResourceOpDef(const Node* node, NodeDef* def) {
  def->set_name(node->name() + "/DestroyResourceOp");
  def->set_op("DestroyResourceOp");
  def->set_device(node->assigned_device_name());
  tensorflow::AddNodeAttr("ignore_lookup_error", false, def);
}

Status TmpVarToResourceVarConverter::AddReadsForAssignConsumers() {
  for (Node* old : old_nodes_) {
    if (AssignToResourceOp().count(old->type_string()) == 0) continue;
    bool outside_consumer = false;
    for (const tensorflow::Edge* e : old->out_edges()) {
      // A new assign counts as outside too, because new_node_descs_ is keyed by old nodes. When
      // this output is the value input of another promoted assign, that assign therefore takes its
      // value from the read.
      outside_consumer |= !e->IsControlEdge() && !IsOldNode(e->dst());
    }
    if (!outside_consumer) continue;
    const NewNodeDesc& desc = new_node_descs_.at(old);
    Node* assign = desc.new_nodes.front();
    tensorflow::DataType dtype;
    TF_RETURN_IF_ERROR(GetType(assign, "dtype", &dtype));
    NodeDef def;
    def.set_name(old->name() + "/ReadVariableOp");
    def.set_op("ReadVariableOp");
    def.set_device(old->assigned_device_name());
    tensorflow::AddNodeAttr("dtype", dtype, &def);
    SetPreRewriteName(old->name(), &def);
    Node* read = nullptr;
    TF_RETURN_IF_ERROR(AddNode(def, old->assigned_device_name(), &read));
    graph_->AddEdge(desc.resource, 0, read, 0);
    graph_->AddControlEdge(assign, read, /*allow_duplicates=*/false);
    // The read takes the assign's place in the chain, so the next access waits for it too and
    // the read sees exactly the value the old output carried.
    std::vector<Node*>& users = resource_users_[desc.resource].users;
    const auto at = std::find(users.begin(), users.end(), assign);
    // Must precede the insert, which can invalidate the iterator. With users A, add, sub and a
    // read for add, the read gets an edge to sub and the list becomes A, add, read, sub.
    if (at + 1 != users.end()) graph_->AddControlEdge(read, *(at + 1), /*allow_duplicates=*/false);
    users.insert(at + 1, read);
    assign_reads_[old] = read;
  }
  return Status::OK();
}

Status TmpVarToResourceVarConverter::ResolveDestroyAbsence() {
  for (Node* handle : resources_) {
    const ResourceUsers& entry = resource_users_.at(handle);
    if (entry.has_destroy) continue;
    VLOG(10) << "VarHandleOp node: " << handle->name() << " has no matching DestroyResourceOp node";
    NodeDef def;
    BuildDestroyResourceOpDef(handle, &def);
    Node* destroy = nullptr;
    TF_RETURN_IF_ERROR(AddNode(def, handle->assigned_device_name(), &destroy));
    // The users include the reads added for outside consumers. With no users, the destruction
    // depends on the handle alone.
    for (Node* user : entry.users)
      graph_->AddControlEdge(user, destroy, /*allow_duplicates=*/false);
    graph_->AddEdge(handle, 0, destroy, 0);
  }
  return Status::OK();
}

void TmpVarToResourceVarConverter::RemoveOldNodes() {
  // An old node stands for its new nodes and any other node for itself, so an edge between two old
  // nodes is mapped at both ends, whichever is handled first.
  const auto replacements = [this](Node* node) {
    const auto it = new_node_descs_.find(node);
    return it == new_node_descs_.end() ? std::vector<Node*>{node} : it->second.new_nodes;
  };
  for (Node* old : old_nodes_) {
    const std::vector<Node*>& news = new_node_descs_.at(old).new_nodes;
    for (const tensorflow::Edge* e : sortedEdges(old->out_edges())) {
      if (e->IsControlEdge()) {
        for (Node* from : news) {
          for (Node* to : replacements(e->dst())) {
            graph_->AddControlEdge(from, to, /*allow_duplicates=*/false);
          }
        }
      } else if (old->type_string() == "DestroyTemporaryVariable") {
        // new_nodes of a destruction start with its read, which now yields the final value.
        graph_->AddEdge(news.front(), 0, e->dst(), e->dst_input());
      } else if (!IsOldNode(e->dst()) && assign_reads_.contains(old)) {
        graph_->AddEdge(assign_reads_.at(old), 0, e->dst(), e->dst_input());
      }
    }
    // Catches control edges from nodes that were not promoted. Those between two old nodes were
    // already met as out-edges, and allow_duplicates=false drops the repeat.
    for (const tensorflow::Edge* e : sortedEdges(old->in_edges())) {
      if (!e->IsControlEdge()) continue;
      for (Node* from : replacements(e->src())) {
        for (Node* to : news) graph_->AddControlEdge(from, to, /*allow_duplicates=*/false);
      }
    }
  }
  // Removing a node removes its edges, the ones just replaced among them.
  for (Node* old : old_nodes_) graph_->RemoveNode(old);
}

Status PromoteTmpVarToResourceVarPass::RunPass(
    const tensorflow::GraphOptimizationPassOptions& options) {
  if (options.graph == nullptr || *options.graph == nullptr) {
    return tensorflow::errors::Internal("options.graph == nullptr");
  }
  // Without an accelerator no node can be on one.
  if (GetKvuDeviceNames(options).empty()) return Status::OK();
  // The converter keeps a reference to this object, so it must outlive the converter.
  const DeviceNames device_names(options);
  TmpVarToResourceVarConverter converter(options.graph->get(), device_names);
  return converter.Run();
}

}  // namespace tensorflow_kvu
