// Graphs of accelerator nodes, their compilation into recipes, and recipe launches.
//
//   auto g = graph::create(device, "my_cluster", EagerModeT(false), /*no_compile=*/false);
//   if (!g.ok()) ...;
//   (*g)->set_current_node_name("MatMul_1");        // names the nodes added next
//   (*g)->add_node({a.get_handle(), b.get_handle()}, {c.get_handle()}, &params,
//                  sizeof(params), std::string("mult_f32"), nullptr);
//   auto recipe = (*g)->compile();                  // null handle for a graph without nodes
//   std::unique_ptr<device_ptr_lock> lock;
//   graph::launch(device, **recipe, absl::nullopt, records, lock, {});
//   // keep `lock` until the device has finished (register a producer on the launch stream)
//
// Dependencies. Nodes run in data order (a node that reads a tensor after the nodes that write
// it) plus the explicit dependencies given to the runtime. Two name-keyed tables add the
// dependencies of the TensorFlow graph the nodes come from: when compile() runs, every node
// added under a name N runs after every node added under a name M whose table entry lists N
// (M -> {N, ...}). That keeps TensorFlow's control edges (a variable read before an assign to
// the same memory) inside one recipe. A graph created with no_compile never compiles, and
// skips that bookkeeping.
//
// Addresses in launch records are what TensorFlow holds: packed memory-pool handles (or real
// device addresses). launch() resolves them with one lock of the device allocator and hands the
// lock back to the caller, who keeps it until the device is done with the memory.
//
// Thread-safety: a graph is built by one thread at a time. recipe_handle is immutable after
// creation apart from its two flags; launch() may run concurrently from several threads.
#ifndef CORVANE_HELPERS_GRAPH_H_
#define CORVANE_HELPERS_GRAPH_H_

#include <stdint.h>

#include <atomic>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "absl/types/optional.h"
#include "absl/types/span.h"
#include "corvane/corvane.h"
#include "corvane_helpers/basic_types.h"
#include "corvane_helpers/device.h"
#include "corvane_helpers/device_allocator.h"
#include "corvane_helpers/stream_event.h"

namespace corvane_helpers {

class graph {
 public:
  // A compiled recipe. Members in this order, public: callers that restore a recipe from a
  // store build one with default contents and fill it.
  class recipe_handle {
   public:
    recipe_handle() = default;
    recipe_handle(InternalRecipeHandle* runtime_recipe, std::string recipe_name,
                  std::string symbol_name)
        : recipe(runtime_recipe),
          name(std::move(recipe_name)),
          symbol_name(std::move(symbol_name)) {}
    // Destroys the runtime recipe; launches still in flight keep it alive in the runtime.
    ~recipe_handle();
    recipe_handle(const recipe_handle&) = delete;
    recipe_handle& operator=(const recipe_handle&) = delete;

    InternalRecipeHandle* recipe = nullptr;  // owned
    std::string name;                        // the recipe's name (the graph's name)
    // The name of the graph-symbol files the compiler wrote for it: the recipe name with every
    // character outside [A-Za-z0-9._-] turned into '_' (and a leading '.' prefixed with '_').
    std::string symbol_name;
    bool stored = false;  // written to a recipe store
    bool loaded = false;  // read back from a recipe store

    // Host memory the recipe holds in bytes; 0 when the runtime cannot say.
    uint64_t get_recipe_host_mem_size() const;

    // "graph::launch of recipe <name>", the subject of the launch's messages. Made on the
    // first call: a restored recipe has its name filled in before it is launched.
    const std::string& launch_text() const;
    // The workspace the recipe needs. A compiled recipe's need never changes, so the runtime
    // is asked until it first answers and the answer is kept.
    corvane_error_v<uint64_t> workspace_size() const;

   private:
    static constexpr uint64_t kWorkspaceUnknown = ~uint64_t{0};
    mutable std::once_flag launch_text_once_;
    mutable std::string launch_text_;
    mutable std::atomic<uint64_t> workspace_size_{kWorkspaceUnknown};
  };

  using dependency_table = std::map<std::string, std::set<std::string>>;

  // A new empty graph for `dev`'s device type. `no_compile`: the graph is only built, never
  // compiled (dependency tables are then not applied).
  static corvane_error_v<std::unique_ptr<graph>> create(device& dev, std::string name,
                                                        EagerModeT eager, bool no_compile);

  // Destroys the runtime graph; recipes compiled from it stay valid.
  ~graph();
  graph(const graph&) = delete;
  graph& operator=(const graph&) = delete;

  uint32_t get_id() const { return id_; }
  const std::string& get_name() const { return name_; }
  crvGraphHandle get_graph_handle() const { return handle_; }
  bool is_eager() const { return eager_; }
  bool skip_dependencies() const { return skip_dependencies_; }
  uint32_t get_device_id() const { return device_id_; }

  // The name given to the nodes added next (none: nodes get an empty name).
  const absl::optional<std::string>& current_node_name() const { return current_node_name_; }
  void set_current_node_name(std::string name) { current_node_name_ = std::move(name); }
  void clear_current_node_name() { current_node_name_.reset(); }

  // TensorFlow node name -> names of the nodes that must run after it (see the file comment).
  dependency_table& control_dependencies() { return control_dependencies_; }
  dependency_table& data_dependencies() { return data_dependencies_; }

  // Adds one node running kernel `name` (an error held in `name` is returned unchanged). The
  // record bytes are copied at once; null input handles stand for absent optional inputs.
  // `node_id`, when not null, receives the runtime's id of the node.
  absl::optional<corvane_error> add_node(std::vector<internalTensor*>&& inputs,
                                         std::vector<internalTensor*>&& outputs, const void* params,
                                         uint32_t params_size, corvane_error_v<std::string> name,
                                         uint64_t* node_id);

  // True once a node added so far writes `t` (names it among its outputs).
  bool writes(const internalTensor* t) const { return written_.count(t) > 0; }

  // The kernel-name suffix of a data type ("f32", "bf16", "i8", ...); types without one give
  // {"Unsupported data type <code>", crvStatusUnsupported}.
  static corvane_error_v<std::string> name_suffix_from_type(crvDataType type);

  // Compiles the graph (the graph's name is the recipe name). A graph without nodes gives a
  // null handle and never reaches the runtime.
  corvane_error_v<std::shared_ptr<recipe_handle>> compile();

  // Bytes of workspace the recipe needs.
  static corvane_error_v<uint64_t> query_workspace_size(const recipe_handle& recipe);
  static corvane_error_v<uint64_t> query_workspace_size(
      const std::shared_ptr<recipe_handle>& recipe);
  // The recipe's id of each named tensor, in the order of the names.
  static corvane_error_v<std::vector<uint64_t>> retrieve_tensor_ids(
      const recipe_handle& recipe, const std::vector<const char*>& names);
  static corvane_error_v<std::vector<uint64_t>> retrieve_tensor_ids(
      const std::shared_ptr<recipe_handle>& recipe, const std::vector<const char*>& names);
  // The given tensor ids ordered by when the recipe writes them.
  static corvane_error_v<std::vector<uint64_t>> retrieve_execution_order(
      const recipe_handle& recipe, std::vector<uint64_t> ids);
  static corvane_error_v<std::vector<uint64_t>> retrieve_execution_order(
      const std::shared_ptr<recipe_handle>& recipe, std::vector<uint64_t> ids);

  // Launches `recipe` on `dev`'s launch stream. Addresses of data records (tensor types 0, 3,
  // 4) are resolved with one lock of the device allocator; `lock` receives it and must live
  // until the device has finished the launch. `workspace`: the recipe's workspace size (unset:
  // asked from the runtime); the device's workspace grows when it is too small. With `events`
  // the runtime signals each one when the recipe has written the tensor it was mapped to
  // (device::create_intemediate_events). `reads`: the device values the recipe reads; one that
  // holds no result (its last writer failed) refuses the launch with device::
  // add_wait_events_for's error. They are looked at once no recovery of the streams can come
  // before the launch is queued: a failure filed after the caller's own look, and the recovery
  // it asks for, would otherwise let the recipe run on unwritten memory and pass.
  using read_lists = std::initializer_list<absl::Span<const uint64_t>>;
  static absl::optional<corvane_error> launch(device& dev, const recipe_handle& recipe,
                                              absl::optional<uint64_t> workspace,
                                              std::vector<crvLaunchTensorInfoExt> records,
                                              std::unique_ptr<device_ptr_lock>& lock,
                                              std::vector<std::shared_ptr<event>> events,
                                              read_lists reads = {});
  // The same without external events, over the caller's records (their handle addresses are
  // resolved in place): a caller that keeps its records in its own storage launches without a
  // copy or an allocation of them.
  static absl::optional<corvane_error> launch(device& dev, const recipe_handle& recipe,
                                              absl::optional<uint64_t> workspace,
                                              absl::Span<crvLaunchTensorInfoExt> records,
                                              std::unique_ptr<device_ptr_lock>& lock,
                                              read_lists reads = {});

 private:
  graph(uint32_t id, std::string name, crvGraphHandle handle, bool eager, bool no_compile,
        uint32_t device_id);

  // Both forms of launch().
  static absl::optional<corvane_error> launch_records(
      device& dev, const recipe_handle& recipe, absl::optional<uint64_t> workspace,
      absl::Span<crvLaunchTensorInfoExt> records, std::unique_ptr<device_ptr_lock>& lock,
      absl::Span<const std::shared_ptr<event>> events, read_lists reads);

  // Adds the runtime dependencies that the two tables ask for.
  absl::optional<corvane_error> apply_dependency_tables();

  const uint32_t id_;
  const std::string name_;
  crvGraphHandle handle_;  // owned
  const bool eager_;
  const bool skip_dependencies_;
  const uint32_t device_id_;
  size_t node_count_ = 0;
  // Every tensor some node writes: a variable's written tensors may be bound to a fresh buffer
  // only when each holds a whole result.
  std::unordered_set<const internalTensor*> written_;
  absl::optional<std::string> current_node_name_;
  dependency_table control_dependencies_;
  dependency_table data_dependencies_;
  // Runtime node ids added under each node name, for the dependency tables.
  std::map<std::string, std::vector<uint64_t>> node_ids_by_name_;
};

}  // namespace corvane_helpers

#endif  // CORVANE_HELPERS_GRAPH_H_
