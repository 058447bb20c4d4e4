// Recipes: compiled graphs, ready to launch.
//
// A Recipe is immutable once compiled (apart from its event map and the launcher's last
// bindings, each behind its own mutex) and
// shared: the recipe registry, every launch in flight and every serialised copy hold it by
// shared_ptr, so destroying the handle while launches run keeps it alive until they finish.
//
// What compilation decides (Compile):
//   - every node's kernel, resolved through the node-kernel registry and checked against its
//     tensors (types, arity, record size, static shapes);
//   - the execution order: a stable topological order over data edges (every reader of a
//     tensor after its writers, writers of one tensor in insertion order), the explicit
//     dependencies, and insertion order to break ties. Tensors that share a memory section are
//     not linked by data edges: their order comes from explicit dependencies only;
//   - memory: storage units (a section, or all sections of one group) and the tensors outside
//     any section. Units of persistent sections take their base address from each launch; the
//     rest is laid out in the workspace, 128-byte aligned, by liveness: storage whose lives in
//     the execution order do not overlap shares bytes (compiler.cc, workspace_plan.h); a tensor
//     no node touches gets none. Shape tensors get no
//     memory; host-to-device tensors get a workspace slot that each launch fills from host
//     memory; constant data is written into its slot at the start of each launch;
//   - tensor ids: a tensor's id is its creation position in the graph (from 1).
//
// Thread-safety: const members may be called from any thread.
#ifndef PLATFORM_RUNTIME_RECIPE_H_
#define PLATFORM_RUNTIME_RECIPE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "corvane/corvane.h"
#include "conv_folds.h"
#include "fused_groups.h"
#include "graph_ir.h"
#include "kernels/node_kernel.h"
#include "kvusim/file_name.h"

namespace kvusim {

constexpr uint64_t kWorkspaceAlignment = 128;
constexpr uint64_t kNoOffset = ~uint64_t{0};

struct RecipeTensor {
  uint64_t id = 0;
  std::string name;
  crvTensorType type = DATA_TENSOR;
  crvDataType data_type = crvDataTypeInvalid;
  Shape min_shape;
  Shape max_shape;
  uint64_t max_bytes = 0;                 // bytes at the maximum shape
  int32_t unit = -1;                      // storage unit, or -1
  uint64_t unit_offset = 0;               // offset inside the unit
  uint64_t workspace_offset = kNoOffset;  // own workspace slot (tensors outside any unit)
  bool external = false;
  // Constant data (data tensors) or initial host values (host-to-device tensors).
  const uint8_t* host_data = nullptr;  // points into the recipe's GraphIr
  uint64_t host_size = 0;
  int32_t last_writer = -1;  // position in execution order of the last node writing it
  bool touched = false;      // read or written by some node

  bool HasData() const { return type != SHAPE_TENSOR && type != INPUT_DESCRIBING_SHAPE_TENSOR; }
};

struct StorageUnit {
  bool persistent = false;
  uint64_t size = 0;                      // largest end offset of its tensors
  uint64_t workspace_offset = kNoOffset;  // non-persistent units, and persistent ones holding
                                          // constants (used when no launch record binds it)
  std::vector<int32_t> tensors;
  bool touched = false;
};

struct RecipeNode {
  uint32_t ir_index = 0;  // insertion position (index into GraphIr::nodes)
  uint64_t id = 0;
  std::string guid;
  std::string name;
  kernels::ResolvedKernel kernel;
  std::vector<int32_t> inputs;  // tensor indices; -1 for an absent optional input
  std::vector<int32_t> outputs;
  const std::vector<uint8_t>* params = nullptr;  // points into the recipe's GraphIr
  // Bit k: output k is one the kernel may skip and that nothing reads (no node, not external,
  // outside every section): a launch gives it absent unless a record binds it.
  uint32_t unread_outputs = 0;
};

// How large a recipe's workspace is, and the figures it compares with.
struct WorkspaceFigures {
  uint64_t size = 0;           // the planned workspace
  uint64_t peak_live = 0;      // the largest sum of bytes live at one node: no plan needs less
  uint64_t without_reuse = 0;  // every slot of its own, one after the other
};

// The kernel's view of one node over the argument lists the caller prepared.
kernels::NodeCall MakeNodeCall(const RecipeNode& node, std::vector<kernels::TensorArg>* in,
                               std::vector<kernels::TensorArg>* out);

// What the launcher worked out from one launch's records (defined there); immutable once made.
struct LaunchBindings;

class Recipe {
 public:
  const std::string& name() const { return name_; }
  const GraphIr& ir() const { return ir_; }
  bool eager() const { return ir_.eager; }
  const std::vector<RecipeTensor>& tensors() const { return tensors_; }
  const std::vector<StorageUnit>& units() const { return units_; }
  const std::vector<RecipeNode>& nodes() const { return nodes_; }  // execution order
  uint64_t workspace_size() const { return workspace_.size; }
  const WorkspaceFigures& workspace_figures() const { return workspace_; }
  bool is_dynamic() const { return dynamic_; }
  // Runs of elementwise nodes a launch may run block by block (fused_groups.h).
  const std::vector<FusedGroup>& fused_groups() const { return fused_groups_; }
  // The group that starts at execution position `pos`, or null.
  const FusedGroup* FusedGroupAt(size_t pos) const {
    return pos < group_at_.size() && group_at_[pos] >= 0 ? &fused_groups_[group_at_[pos]] : nullptr;
  }

  // Convolutions a launch may run with the batch norm after them (conv_folds.h).
  const std::vector<ConvFold>& conv_folds() const { return conv_folds_; }
  // The fold whose convolution is at execution position `pos`, or null.
  const ConvFold* ConvFoldAt(size_t pos) const {
    return pos < fold_at_.size() && fold_at_[pos] >= 0 ? &conv_folds_[fold_at_[pos]] : nullptr;
  }

  // Tensor index by id or name; -1 when unknown.
  int32_t FindById(uint64_t id) const;
  int32_t FindByName(const std::string& name) const;
  // A launch record's tensor: by id when the id is not 0, else by name.
  int32_t FindRecordTensor(const crvLaunchTensorInfoExt& record) const;

  uint64_t PersistentTensorCount() const;
  uint64_t HostMemoryBytes() const;

  // Event map (crvEventMapTensorExt): event handle -> tensor index.
  void MapEvent(uintptr_t event, int32_t tensor);
  // The tensor an event was mapped to, or -1.
  int32_t MappedTensor(uintptr_t event) const;

  // The bindings of the last launch the launcher planned, for a later launch with the same
  // records to reuse; null before the first.
  std::shared_ptr<const LaunchBindings> last_bindings() const;
  void set_last_bindings(std::shared_ptr<LaunchBindings> bindings);
  // The last bindings, when nothing but the recipe holds them any more (no launch in flight
  // uses them), for the launcher to refill in place; the recipe then holds none until
  // set_last_bindings. Null otherwise.
  std::shared_ptr<LaunchBindings> TakeUnsharedBindings();

 private:
  friend crvStatus Compile(GraphIr ir, const std::string& name, bool from_file,
                           std::shared_ptr<Recipe>* out, std::string* error);

  std::string name_;
  GraphIr ir_;
  std::vector<RecipeTensor> tensors_;
  std::vector<StorageUnit> units_;
  std::vector<RecipeNode> nodes_;
  WorkspaceFigures workspace_;
  bool dynamic_ = false;
  std::vector<FusedGroup> fused_groups_;
  std::vector<int32_t> group_at_;  // execution position -> group starting there, or -1
  std::vector<ConvFold> conv_folds_;
  std::vector<int32_t> fold_at_;  // execution position -> fold whose convolution is there, or -1
  std::unordered_map<uint64_t, int32_t> by_id_;
  std::unordered_map<std::string, int32_t> by_name_;

  mutable std::mutex events_mu_;
  std::unordered_map<uintptr_t, int32_t> events_;  // guarded by events_mu_

  mutable std::mutex bindings_mu_;
  std::shared_ptr<LaunchBindings> last_bindings_;  // guarded by bindings_mu_
};

// Compiles `ir` into a recipe named `name`. `from_file`: a recipe read back from a file (no
// fault injection, no graph-symbol files). On failure returns the status and explains it in
// `error`.
crvStatus Compile(GraphIr ir, const std::string& name, bool from_file, std::shared_ptr<Recipe>* out,
                  std::string* error);

// Writes the graph-symbol files and the build log of a compiled recipe (see compiler.cc).
void WriteGraphSymbolFiles(const Recipe& recipe);
crvStatus WriteBuildLog(const Recipe& recipe, const char* path);

// Whether `text` matches `pattern`, where '*' stands for any run of characters.
bool GlobMatch(const std::string& pattern, const std::string& text);

// The fault switches of compiles and launches: "<pattern>[;<pattern>...]", each pattern
// matching a node guid, or "recipe:<pattern>" matching the recipe name, optionally followed by
// "@async" (fail on the stream rather than at once).
enum class FaultPatternHit { kNone, kHit, kHitAsync };
FaultPatternHit MatchFaultPatterns(const std::string& patterns, const std::string& recipe_name,
                                   const std::vector<std::string>& guids);

// Recipe handles (opaque tagged serials, never reused) and the recipes behind them.
class RecipeRegistry {
 public:
  static RecipeRegistry& Get();
  InternalRecipeHandle* Add(std::shared_ptr<Recipe> recipe);
  std::shared_ptr<Recipe> Find(InternalRecipeHandle* handle);
  // False when unknown. The recipe lives on while launches hold it.
  bool Remove(InternalRecipeHandle* handle);

 private:
  std::mutex mu_;
  uint64_t next_serial_ = 1;                                        // guarded by mu_
  std::unordered_map<uintptr_t, std::shared_ptr<Recipe>> recipes_;  // guarded by mu_
};

}  // namespace kvusim

#endif  // PLATFORM_RUNTIME_RECIPE_H_
