// Tensor dumps around the device clusters, for debugging: with KAVERO_KVLO_DUMPS_DIR naming a
// directory when the library loads, the encapsulator puts a "DebugIdentityV2" node on every
// input and output of every cluster launch node, and each writes its tensor, unchanged, to the
// debugger's event files (run id "kavero") in a new directory of the process's own in that one,
// "kavero_kvlo.<six random characters>" (mode 0700; nobody else can plant a link at the event
// files' predictable names there, nor swap the directory: it is written through a descriptor). The traces name the tensor as
// "<producer>:<slot>" in the graph "kavero_kvlo_outs_dump"; the .graphs file describes that
// graph and each traced tensor once (op type: the producer's), so TensorFlow's DebugDataReader
// and TensorBoard's debugger can read the directory.
//
// The directory is read once, at load; a directory that cannot be made or that the event writer
// cannot open switches the dumps off for the process (reported once) rather than failing every
// graph. The
// writer is closed at process exit.
//
// Thread-safety: the directory is fixed after load; InsertDebugIdentityNode changes only the
// graph it is given and the process's dump records, which a mutex guards.
#ifndef KAVERO_DEVICE_GRAPH_PASSES_RAVA_CLUSTER_TENSOR_DUMPS_H_
#define KAVERO_DEVICE_GRAPH_PASSES_RAVA_CLUSTER_TENSOR_DUMPS_H_

#include <string>
#include <utility>

#include "tensorflow/core/graph/graph.h"

namespace tensorflow_kvu {
namespace cluster_tensor_dumps {

constexpr char kDebugIdentityOp[] = "DebugIdentityV2";
constexpr char kRunId[] = "kavero";
constexpr char kContextId[] = "kavero_kvlo_outs_dump";
constexpr char kPrivateDirectoryStem[] = "kavero_kvlo.";

// The dump directory, as the dump nodes name it ("/proc/self/fd/<n>", the private directory's
// descriptor); empty when dumps are off for this process.
const std::string& DumpDirectory();

// Puts a "DebugIdentityV2" node, on `producer`'s device, between `producer`:`output_slot` and
// every consumer it has now, writing to `dump_dir`. Returns the output that consumers must read
// from: the dump node's output 0, or `producer`:`output_slot` itself when the graph refuses the
// node (logged; the graph stays correct without it). `output_slot` must be a data slot.
std::pair<tensorflow::Node*, int> InsertDebugIdentityNode(tensorflow::Graph* graph,
                                                          tensorflow::Node* producer,
                                                          int output_slot,
                                                          const std::string& dump_dir);

// The same, writing to the process's dump directory.
std::pair<tensorflow::Node*, int> InsertDebugIdentityNode(tensorflow::Graph* graph,
                                                          tensorflow::Node* producer,
                                                          int output_slot);

}  // namespace cluster_tensor_dumps
}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_GRAPH_PASSES_RAVA_CLUSTER_TENSOR_DUMPS_H_
