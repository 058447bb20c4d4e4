// Runs a small graph of stateless nodes on the host, node by node, as constant folding needs it.
//
// TensorFlow's GraphRunner does the same with a single-threaded CPU device, but for every run it
// copies and rewrites the graph, builds an executor (whose setup formats an error message for
// each optional attribute a node lacks) and makes every kernel anew. A cluster's folding runs
// nearly the same graph at every compilation, so here the kernels come from a HostKernelCache
// and the nodes run in one pass, on the same kind of device with the same kernels, inputs and
// floating-point environment as there: the values are the same.
//
// Thread-safety: calls on different graphs may run at once.
#ifndef KAVERO_DEVICE_UTIL_HOST_GRAPH_RUN_H_
#define KAVERO_DEVICE_UTIL_HOST_GRAPH_RUN_H_

#include <utility>
#include <vector>

#include "tensorflow/core/framework/tensor.h"
#include "tensorflow/core/graph/graph.h"
#include "tensorflow/core/platform/status.h"

namespace tensorflow_kvu {

// Evaluates the nodes that the tensors `fetches` (node, output) need, through data and control
// inputs, and returns deep copies of those tensors in the order of `fetches`. The graph may hold
// no control flow, no reference types and no stateful nodes. A node's failure is returned with
// its name attached as "{{node <name>}}", as TensorFlow's executor attaches it.
tensorflow::Status RunOnHost(const tensorflow::Graph& graph,
                             const std::vector<std::pair<const tensorflow::Node*, int>>& fetches,
                             std::vector<tensorflow::Tensor>* outputs);

// The kernels that RunOnHost has kept.
size_t HostRunKernelCount();

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_UTIL_HOST_GRAPH_RUN_H_
