// The cluster marker's process-wide tables of clusterable op types.
//
// The marker puts a node into a device cluster only when its op type is in the node-type
// whitelist and, where the op type has a handler, the handler accepts the node. The whitelist
// starts with a fixed set of built-in op types; the deferred kernel registration adds every op
// it registers for the device (unless the op opts out) and the handlers that ops carry, and the
// public custom-kernel API adds the op types of user kernels.
//
// Thread-safety: each table is created on first use with thread-safe one-time initialization.
// The tables have no lock of their own: they are written during device creation (under the
// registrar list's mutex) and while user kernel libraries load, and read by the marker pass,
// which runs after devices exist. Entries are only ever added.
#ifndef KAVERO_DEVICE_GRAPH_PASSES_RAVA_MARKER_H_
#define KAVERO_DEVICE_GRAPH_PASSES_RAVA_MARKER_H_

#include <functional>
#include <string>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "tensorflow/core/graph/graph.h"

namespace tensorflow_kvu {

// Makes nodes of `op_type` clusterable. A type already present stays once; the repeat is logged
// at verbose level 1.
void RegisterOpTypeInKvLOMarker(const std::string& op_type);

// Records `handler` as the test that decides per node whether a node of `op_type` may be
// clustered. The first handler of a type is kept; a later one is logged at verbose level 1 and
// dropped. A handler alone does not make its type clusterable. REQUIRES: `handler` is callable.
void RegisterOpHandlerInKvLOMarker(const std::string& op_type,
                                   const std::function<bool(const tensorflow::Node&)>& handler);

class Marker {
 public:
  using NodeTypeWhitelist = absl::flat_hash_set<std::string>;
  using NodeTypeHandler = std::function<bool(const tensorflow::Node&)>;
  using NodeTypeHandlers = absl::flat_hash_map<std::string, NodeTypeHandler>;

  // The whitelist, created with the built-in op types on first use.
  static NodeTypeWhitelist& GetNodeTypeWhitelist();
  // The handler map, created empty on first use.
  static NodeTypeHandlers& GetNodeTypeHandlers();
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_GRAPH_PASSES_RAVA_MARKER_H_
