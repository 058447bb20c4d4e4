// DynamicityRefiner: works out which output dimensions of each node of a graph may change size
// from one run to the next, before the marker forms clusters.
//
// A dynamicity vector holds one flag per dimension of a node output (true: dynamic; empty: a
// scalar). For a one-dimensional integer tensor that holds a shape the same flags describe its
// elements, so a shape computed from a tensor carries that tensor's flags. The dynamicity map
// keys such vectors by node name, one vector per output.
//
// The marker seeds a map from the graph's arguments, variables and constants
// (BuildInputDynamicityInfoMap), hands it with a producers-first node order to
// RunDynamicityInference, then asks GetDynamicDims for each node and consults the two node sets:
// nodes that make dynamic outputs from static inputs, and nodes that make static outputs from
// dynamic inputs. Per-op handlers (dynamicity_inference.h) compute a node's output vectors from
// its input vectors through a DynamicityInferenceContext.
//
// Thread-safety: one refiner serves one marker run on one thread. The handler table is filled by
// static initialization and only read afterwards, so concurrent runs share it safely.
#ifndef KAVERO_DEVICE_GRAPH_PASSES_RAVA_DYNAMICITY_REFINER_H_
#define KAVERO_DEVICE_GRAPH_PASSES_RAVA_DYNAMICITY_REFINER_H_

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "tensorflow/core/framework/tensor.h"
#include "tensorflow/core/graph/graph.h"
#include "tensorflow/core/lib/core/status.h"

namespace tensorflow_kvu {

// Node name -> one dynamicity vector per output port.
using DynamicityMap = std::unordered_map<std::string, std::vector<std::vector<bool>>>;

namespace dynamicity_inference_helpers {

// Seeds `map` with one all-static vector for every argument, "VarHandleOp", constant and
// "KaveroDevConst" node, sized by the node's known rank; existing entries are kept. Returns the
// first attribute-reading error (a variable shape that is not fully defined, an unreadable
// constant value) unchanged; entries added before it stay.
tensorflow::Status BuildInputDynamicityInfoMap(
    tensorflow::Graph* graph, std::unordered_map<std::string, std::vector<std::vector<bool>>>& map);

// From a list of (output index, dimension index) pairs, the pairs of output `port`, in order,
// renumbered as output `new_port`. Aborts on a list of odd length.
std::vector<int> GetDynamicDimsForPort(const std::vector<int>& port_dims_in, int port,
                                       int new_port);

}  // namespace dynamicity_inference_helpers

class DynamicityRefiner {
 public:
  // One node's view of the refiner's map: references to the vectors of its data inputs (inside
  // the producers' entries) and to its own output vectors. Handlers read and write only through
  // it. Owns no vectors, so the map must outlive it (both live in the refiner).
  class DynamicityInferenceContext {
   public:
    // Binds to `node` and the refiner's map, creating the node's entry with num_outputs()
    // vectors. Every producer of a data input must already have an entry, except for a Merge,
    // whose missing inputs borrow the vector of its last present input. On failure status() is
    // the error and the context must not be used.
    DynamicityInferenceContext(const tensorflow::Node* node, DynamicityRefiner& refiner);

    // The outcome of the construction.
    const tensorflow::Status& status() const { return status_; }

    const tensorflow::Node* node() const { return node_; }
    int num_inputs() const;
    int num_outputs() const;
    std::string node_name() const;

    // The vector feeding data input `input_idx` / the current vector of output `output_idx`;
    // an index out of range aborts.
    std::vector<bool>& input(int input_idx);
    std::vector<bool>& output(int output_idx);
    // Replaces the vector of output `output_idx` by a copy of `dynamicity`.
    void set_output(int output_idx, const std::vector<bool>& dynamicity);

    // True when at least one flag is set.
    bool IsDynamic(const std::vector<bool>& dynamicity) const;
    // INVALID_ARGUMENT unless `dynamicity` has at least / exactly `rank` flags.
    tensorflow::Status RankAtLeast(const std::vector<bool>& dynamicity, unsigned int rank) const;
    tensorflow::Status RankEqual(const std::vector<bool>& dynamicity, unsigned int rank) const;

    // When data input `input_idx` comes from a constant node, sets `tensor` to a new tensor
    // holding its value (the caller owns and deletes it); otherwise leaves `tensor` unchanged.
    // Fails only when the input edge cannot be found.
    tensorflow::Status input_tensor(tensorflow::Tensor*& tensor, int input_idx);
    // The single element of an int32 or int64 tensor; INVALID_ARGUMENT for other types.
    tensorflow::Status GetScalarFromTensor(const tensorflow::Tensor* tensor, int64_t* value);

    // "DynamicityRefiner::DynamicityInferenceContext for node: <name> input 0: [1,0] ..."
    std::string DebugString();

   private:
    const tensorflow::Node* node_;
    DynamicityRefiner& refiner_;
    std::vector<std::reference_wrapper<std::vector<bool>>> inputs_;
    std::vector<std::reference_wrapper<std::vector<bool>>> outputs_;
    tensorflow::Status status_;
  };

  using DynamicityInferenceFn = std::function<tensorflow::Status(DynamicityInferenceContext*)>;

  explicit DynamicityRefiner(tensorflow::Graph* graph) : graph_(graph) {}

  // Visits the nodes with the ids of `order`, in that order (ids outside the graph, free ids
  // and the source and sink are skipped). A node with an entry in `input_map` takes that entry;
  // every other node runs its op's handler and is classified as introducing or terminating
  // dynamicity. Producers must come before consumers, except on edges into Merge nodes. Returns
  // the first handler or context failure, naming the node.
  tensorflow::Status RunDynamicityInference(
      std::unordered_map<std::string, std::vector<std::vector<bool>>>& input_map,
      const std::vector<int>& order);

  // Creates the node's context when it has none and runs its handler on it.
  tensorflow::Status AddNode(tensorflow::Node* node);
  // Replaces the node's entry in the map by a copy of `dynamicity`.
  tensorflow::Status SetDynamicity(tensorflow::Node* node,
                                   const std::vector<std::vector<bool>>& dynamicity);
  // For a node with a context: static inputs but a dynamic output (introduces), or a dynamic
  // input but static outputs (terminates). A true result records the node's id in its set.
  bool CheckNodeIntroducesDynamicity(const tensorflow::Node* node);
  bool CheckNodeTerminatesDynamicity(const tensorflow::Node* node);

  // The node's dynamic dimensions as (output index, dimension index) pairs, by output then
  // dimension; empty for a node that was not visited or has no dynamic dimension.
  std::vector<int> GetDynamicDims(const tensorflow::Node* node);

  std::unordered_map<std::string, std::vector<std::vector<bool>>>& GetDynamicityMap() {
    return dynamicity_map_;
  }

  // Op type -> handler, and the handler of every other op type; filled once at load.
  static std::unordered_map<std::string, DynamicityInferenceFn> op_dynamic_inference_fns_;
  static DynamicityInferenceFn default_dyn_inf_fn_;

 private:
  // Vectors stay at stable addresses: contexts refer into this map.
  std::unordered_map<std::string, std::vector<std::vector<bool>>> dynamicity_map_;
  tensorflow::Graph* graph_;  // not owned
  std::unordered_map<std::string, DynamicityInferenceContext> contexts_;

 public:
  // Ids of the nodes found to terminate / introduce dynamicity by the run.
  absl::flat_hash_set<int> dynamicity_terminating_nodes_;
  absl::flat_hash_set<int> dynamicity_introducing_nodes_;
};

// The handler's view of a node, as the handlers name it.
using DynamicityInferenceContext = DynamicityRefiner::DynamicityInferenceContext;

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_GRAPH_PASSES_RAVA_DYNAMICITY_REFINER_H_
