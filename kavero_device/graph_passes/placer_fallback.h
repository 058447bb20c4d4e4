// The placer fallback: runs ops that have no accelerator kernel on the CPU, even when they work
// on a resource variable that lives on the accelerator.
//
// TensorFlow's placer keeps every consumer of a resource handle on the handle's device, so an
// op without a "KVU" kernel that updates a variable on "/device:KVU:0" cannot be placed at all.
// PlacerFallbackPass runs just before the placer (PRE_PLACEMENT 99) and changes the graph in
// five phases, done by one PlacerFallbackTransformation per graph:
//
//   1. ReassignNodes: an op that asks for the accelerator but has no kernel there, and reads no
//      accelerator resource, moves to the CPU. A "VarHandleOp" without any device goes to the
//      first accelerator.
//   2. AnalyseGraph: lists the ops without accelerator kernel that read accelerator resources.
//   3. RewriteGraph: each listed op X gets, per accelerator resource input (handle H), a
//      temporary CPU variable V. Before X the accelerator value is copied into V ("in"), X works
//      on V on the CPU, and after X the value of V is written back into H ("out") and V is
//      destroyed before X's former consumers run:
//
//        H -> ReadVariableOp R1 -> AssignVariableOp A1 (into V, "in") -ctl-> X(V)
//        X -ctl-> ReadVariableOp R2 (of V) -> AssignVariableOp A2 (into H, "out")
//        R2, A2 -ctl-> DestroyResourceOp D (of V) -ctl-> former consumers of X
//
//      The read R1 waits for everything X waited for (control inputs), so earlier updates of
//      the variable are in the copy. H's reads and writes use the very output that fed X, so a
//      handle taken from output k of an "IdentityN" or from the true side of a "Switch" reaches the
//      right variable. The copy is written back even when X only reads: the fallback does not know
//      which ops write.
//   4. ResourceColocation: every resource-producing node gets a colocation group that follows
//      its handle along resource edges ("<name>/placer_var_coloc").
//   5. Recolocate: colocation entries that no longer fit are dropped, the groups are merged and
//      each group is given one device that supports all its members.
//
// X carries "_kavero_placer_fallback" (the rewritten input indices), A1 and A2 carry
// "_kavero_placer_fallback_xfer" ("in", "out"). FixPlacerFallbackPass (placer_fallback_fix.h)
// reads them after TensorFlow's rewrites for execution. TF_PLACER_FALLBACK=0 switches both
// passes off.
//
// A resource input behind an argument whose variable type cannot be found is left alone (with
// a warning): the graph then fails in the placer as it would without the fallback.
//
// Thread-safety: a transformation belongs to the thread that runs the pass on its graph; the
// node-name counter is atomic, so names stay unique across concurrent runs.
#ifndef KAVERO_DEVICE_GRAPH_PASSES_PLACER_FALLBACK_H_
#define KAVERO_DEVICE_GRAPH_PASSES_PLACER_FALLBACK_H_

#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "kavero_device/graph_passes/kavero_graph_pass.h"
#include "kavero_device/graph_passes/util/kvu_device_utils.h"
#include "tensorflow/core/common_runtime/device_set.h"
#include "tensorflow/core/common_runtime/optimization_registry.h"
#include "tensorflow/core/framework/types.h"
#include "tensorflow/core/graph/graph.h"
#include "tensorflow/core/lib/core/status.h"

namespace tensorflow_kvu {

// The attribute of a rewritten node: list of the input indices that read a CPU copy.
constexpr char kPlacerFallbackAttr[] = "_kavero_placer_fallback";
// The attribute of a transfer write: "in" (accelerator to CPU copy) or "out" (back).
constexpr char kPlacerFallbackXferAttr[] = "_kavero_placer_fallback_xfer";
// Marks a colocation entry made by the fallback; such entries are never dropped.
constexpr char kPlacerVarColocSuffix[] = "placer_var_coloc";

// Reads TF_PLACER_FALLBACK (default on) on every call.
bool IsPlacerFallbackEnabled();

// Op types (iterators, datasets, queues, tables, arguments, ...) that the fallback never
// rewrites and never moves with a colocation group.
bool IsPlacerFallbackForbiddenOp(const std::string& op_type);

// Names every node the fallback creates: "<prefix>/placerfallback/<n>", n unique in the process.
class PlacerFallbackNodeNameHelper {
 public:
  static std::string GetName(const std::string& prefix);
  static void Reset();

 private:
  static std::atomic<int32_t> counter_;
};

// The device types of `device_types` that have a kernel for the node, with their priorities;
// empty when the lookup fails.
tensorflow::PrioritizedDeviceTypeVector GetSupportedDeviceTypes(
    const tensorflow::Node* node, const std::vector<tensorflow::DeviceType>& device_types);
bool IsSupportedByKvu(const tensorflow::Node* node,
                      const std::vector<tensorflow::DeviceType>& device_types);

// The assigned device is a "KVU" device, else the requested one is.
bool IsKvuRequestedOrAssigned(const tensorflow::Node* node);

// No data inputs and one output, of type DT_RESOURCE or a reference type.
bool IsResourceSource(const tensorflow::Node* node);

// Follows input `input` of `node` back through "Identity", "IdentityN" (input k for output k),
// "Switch", "Enter" and "Merge" to the "_Arg", "_DeviceArg" or "VarHandleOp" it comes from.
// `origin` is left unchanged when the chain ends elsewhere.
tensorflow::Status FindResourceOrigin(const tensorflow::Graph* graph, const tensorflow::Node* node,
                                      int input, tensorflow::Node** origin);

// When input `input` of `node` carries a resource that lives on the accelerator: its direct
// producer (`resource`, the source of the input edge) and the variable's value type. Otherwise
// `resource` is left unchanged.
tensorflow::Status GetKvuResourceInput(const tensorflow::Graph* graph, const tensorflow::Node* node,
                                       int input, tensorflow::Node** resource,
                                       tensorflow::DataType* dtype);

// The type of the variable behind a resource argument (DT_INVALID: not found).
tensorflow::DataType InferArgResourceType(tensorflow::Node* node);
// The node's "dtype" attribute; DT_INVALID when it is missing or not a type.
tensorflow::DataType GetResourceDtypeAttr(const tensorflow::Node* node);

// Node builders: the new node reads `handle`:`handle_output`, is named after `base` and sits on
// the handle's assigned device.
tensorflow::Status AddReadVariableOp(tensorflow::Graph* graph, const tensorflow::Node* base,
                                     tensorflow::Node* handle, int handle_output,
                                     tensorflow::DataType dtype, tensorflow::Node** read);
// Writes `value`:0 into the handle; tagged with kPlacerFallbackXferAttr = `xfer`.
tensorflow::Status AddAssignVariableOp(tensorflow::Graph* graph, const tensorflow::Node* base,
                                       tensorflow::Node* handle, int handle_output,
                                       tensorflow::Node* value, tensorflow::DataType dtype,
                                       const std::string& xfer, tensorflow::Node** assign);
tensorflow::Status AddDestroyResourceOp(tensorflow::Graph* graph, const tensorflow::Node* base,
                                        tensorflow::Node* handle, tensorflow::Node** destroy);

// The destinations of all out-edges of `node`, data and control, by edge id.
std::vector<tensorflow::Node*> OutNodes(const tensorflow::Node* node);

class PlacerFallbackTransformation {
 public:
  // One node to rewrite; element k of the vectors describes the same input.
  struct Info {
    tensorflow::Node* node = nullptr;              // null: nothing recorded
    std::vector<int> input_indices;                // ascending
    std::vector<tensorflow::Node*> kvu_resources;  // the input edge's source
    std::vector<tensorflow::DataType> dtypes;      // the variable's value type
  };
  using ColocationGroups = std::unordered_map<std::string, std::set<tensorflow::Node*>>;

  PlacerFallbackTransformation(const tensorflow::DeviceSet* device_set, tensorflow::Graph* graph,
                               const DeviceNames& names);

  // The five phases in order; the first failure ends the run (changes made stay).
  tensorflow::Status RunTransformation();

  // Phase 1.
  tensorflow::Status ReassignNodes();
  tensorflow::Status ReassignNode(tensorflow::Node* node);
  // Phase 2.
  tensorflow::Status AnalyseGraph();
  tensorflow::Status AnalyseNode(tensorflow::Node* node, Info& info);
  // Phase 3.
  tensorflow::Status RewriteGraph();
  tensorflow::Status RewriteNode(const Info& info);
  // Phase 4 (placer_fallback_colocation.cc).
  tensorflow::Status ResourceColocation();
  tensorflow::Status UpdateColocationAttrIfResourceConnection(const std::string& group,
                                                              tensorflow::Node* node);
  // Phase 5 (placer_fallback_colocation.cc).
  tensorflow::Status Recolocate();
  tensorflow::Status RemoveColocationAttrTroubledOps();
  tensorflow::Status MergeColocationGroups(ColocationGroups& groups);
  tensorflow::Status AssignDevicesToColocationGroups(const ColocationGroups& groups);
  // True for every entry of a node without accelerator kernel, else for entries naming a node
  // that phase 1 moved to the CPU.
  bool IsColocationRootReassigned(const std::string& root, tensorflow::Node* node);

  const std::vector<Info>& infos() const { return infos_; }
  const absl::flat_hash_set<std::string>& reassigned_roots() const { return reassigned_roots_; }

 private:
  tensorflow::Status BuildCpuVariable(const tensorflow::Node* node, tensorflow::Node* handle,
                                      tensorflow::DataType dtype, tensorflow::Node** variable);

  std::vector<Info> infos_;
  tensorflow::Graph* graph_;
  std::vector<tensorflow::DeviceType> device_types_;
  const DeviceNames& device_names_;
  absl::flat_hash_set<std::string> reassigned_roots_;
};

class PlacerFallbackPass : public KaveroGraphOptimizationPass {
 public:
  tensorflow::Status RunPass(const tensorflow::GraphOptimizationPassOptions& options) override;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_GRAPH_PASSES_PLACER_FALLBACK_H_
