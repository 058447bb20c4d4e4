// ArgResourceVariableTypeInferer: the value type of the variable behind a resource argument.
//
// A function argument ("_Arg" or "_DeviceArg") of type DT_RESOURCE does not say what the
// variable behind it holds. The inferer walks forward from the argument, breadth first over
// (consumer, input) pairs, through the ops that only pass the handle on ("Identity", "Enter",
// "Switch", "_SwitchN" reached at input 0), until it meets a consumer whose own attribute names
// the type: a variable read, assign, gather, scatter or optimizer-apply op. The nearest such
// consumer wins; among consumers at the same distance the one queued first. Every output of a
// switch forwards the same handle, so a variable used in one branch only is still found.
//
// The inferer only reads the graph. The visited set bounds the walk by the number of edges
// reachable through pass-through ops, so it ends on any graph, loops included.
//
// Thread-safety: one object serves one question on one thread; the op tables are built during
// static initialization and only read afterwards.
#ifndef KAVERO_DEVICE_GRAPH_PASSES_UTIL_ARG_RESVAR_TYPE_INFERER_H_
#define KAVERO_DEVICE_GRAPH_PASSES_UTIL_ARG_RESVAR_TYPE_INFERER_H_

#include <deque>
#include <utility>

#include "absl/container/flat_hash_set.h"
#include "tensorflow/core/framework/types.pb.h"
#include "tensorflow/core/graph/graph.h"

namespace tensorflow_kvu {

class ArgResourceVariableTypeInferer {
 public:
  // Queues the consumers of the argument's output 0.
  explicit ArgResourceVariableTypeInferer(tensorflow::Node* arg);

  // The first type found, or DT_INVALID when no reachable consumer names one. Call once.
  tensorflow::DataType Infer();

 private:
  using Use = std::pair<tensorflow::Node*, int>;  // the handle arrives at this input

  // Queues (consumer, input) for every data out-edge of `node` leaving `output`.
  void AddSuccessorsToQueue(tensorflow::Node* node, int output);
  // The type the consumer names for the handle at `input`, or DT_INVALID (after queueing the
  // consumers behind a pass-through op).
  tensorflow::DataType CheckInputEdge(tensorflow::Node* node, int input);

  std::deque<Use> queue_;
  absl::flat_hash_set<Use> visited_;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_GRAPH_PASSES_UTIL_ARG_RESVAR_TYPE_INFERER_H_
