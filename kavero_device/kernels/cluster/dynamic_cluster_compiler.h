// DynamicClusterCompiler: compiles a launch-op cluster whose input shapes change from call to
// call once per shape bucket instead of once per shape.
//
// The cluster builder asks it after its lookup of the call's static signature missed:
//
//   ComputeInfo info = dynamic.FindOrCompileCluster(ctx, device, cache, vars, kernel, storage);
//   if (info.cluster_info_ == nullptr) { /* compile the call statically */ }
//
// Per cluster family (ClusterFamilySignature) it keeps the shape buckets (DynamicBucketInfo). A
// call selects or creates a bucket (a call with an empty input takes none: it is compiled for its
// own shapes); the bucket's recipe is found in the recipe cache under a
// signature that carries the bucket's shapes, or compiled in a minimum and a maximum pass of
// the cluster compiler. When a pass fails, other range policies are tried in the order of
// TF_DYNAMIC_MIN_POLICY_ORDER / TF_DYNAMIC_MAX_POLICY_ORDER; when none succeeds the call is
// compiled statically. At launch, GetCurrentShapes gives the call's actual shapes of the recipe's
// tensors. Host-memory int32/int64 vectors and matrices (paddings) with fewer than 8 values count
// as shapes (their values are dimensions) unless they feed value inputs of shape-defining ops.
//
// Launches of refine-candidate buckets are timed; the times are read at the start of a later
// call. A bucket that serves most calls is split (DynamicBucketInfo::BeginFrequentBucketSplit)
// and the new bucket's recipe is compiled on a background thread, from copies of the call's
// inputs, while calls go on with the recipes that exist.
//
// A range build's minimum pass runs on a helper thread beside its maximum pass, which builds
// each node once the minimum pass has (RangePassHandoff); the refinement thread runs them one
// after the other.
//
// Thread-safety: FindOrCompileCluster and GetCurrentShapes run under the owning kernel's mutex.
// The refinement thread gets the new bucket's shapes and owned copies of the inputs before it
// starts; it then touches only the cluster compiler (whose passes change none of its members),
// the recipe cache (locked), the statistics writer (locked) and the split marker (atomic).
#ifndef KAVERO_DEVICE_KERNELS_CLUSTER_DYNAMIC_CLUSTER_COMPILER_H_
#define KAVERO_DEVICE_KERNELS_CLUSTER_DYNAMIC_CLUSTER_COMPILER_H_

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/types/optional.h"
#include "kavero_device/helpers/compilation_statistics.h"
#include "kavero_device/helpers/dynamic_bucket_info.h"
#include "kavero_device/helpers/kavero_cache.h"
#include "kavero_device/kernels/cluster/cluster_compiler.h"

namespace tensorflow_kvu {
namespace runtime {

struct RefinementJob;

class DynamicClusterCompiler {
 public:
  using InpTensorShapes = std::map<int, tensorflow::TensorShape>;
  using HostMemorySet = absl::flat_hash_set<int>;

  // Every reference outlives the compiler (members of the owning builder).
  DynamicClusterCompiler(ClusterCompiler& compiler, ClusterGraph* graph,
                         const kavero_cache::ClusterDefSignature& def_signature,
                         std::shared_ptr<CompilationStatistics> statistics, bool dynamic_enabled,
                         bool has_dynamic_pad_nodes,
                         std::unordered_map<std::string, PadNodeInfo>& pad_nodes_info);
  // Waits for a refinement still running.
  ~DynamicClusterCompiler();

  kavero_cache::ComputeInfo FindOrCompileCluster(
      tensorflow::OpKernelContext* ctx, corvane_helpers::device& device, RecipeCache* cache,
      const ClusterVarsComputeInfoPtr& vars, std::shared_ptr<tensorflow::OpKernel> kernel,
      const std::shared_ptr<HostTensorsStorage>& host_tensors);

  // The device refused a bucket recipe for the call's shapes: later calls with them yield no
  // bucket recipe (FindOrCompileCluster gives an empty result, so they compile statically).
  void LeaveBuckets(tensorflow::OpKernelContext* ctx, const ClusterVarsComputeInfo& vars);

  // The actual shapes of every cluster node's runtime tensors for this call of a dynamic
  // recipe; the dynamic outputs of the call are allocated on the way.
  tensorflow::Status GetCurrentShapes(tensorflow::OpKernelContext* ctx,
                                      corvane_helpers::device& device,
                                      kavero_cache::ComputeInfo& compute_info,
                                      ShapeLists* current_shapes,
                                      const ClusterVarsComputeInfo& vars,
                                      std::shared_ptr<HostTensorsStorage> host_tensors);

  // A minimum and a maximum pass for `shapes` when they are dynamic, one static pass (or a
  // cache hit) otherwise. `last_pass` is the pass that failed, or the maximum pass. With
  // `side_by_side` the two passes overlap, the minimum pass on a helper thread.
  tensorflow::Status Compile(tensorflow::OpKernelContext* ctx, corvane_helpers::device& device,
                             RecipeCache* cache, kavero_cache::ClusterSignature& signature,
                             const absl::optional<DynamicBucketInfo::ResultShapes>& shapes,
                             std::shared_ptr<kavero_cache::ClusterInfo>& cluster_info,
                             CompilationPass& last_pass, const ClusterVarsComputeInfo& vars,
                             const std::shared_ptr<HostTensorsStorage>& host_tensors,
                             bool side_by_side = true);

  // Shapes of the call's inputs; host-memory inputs that carry shapes leave `host_memory`.
  InpTensorShapes GetInputShapes(tensorflow::OpKernelContext* ctx, HostMemorySet& host_memory);
  // The dimensions of the call's device inputs whose length the device computed, with the
  // longest length their data admits.
  BoundedDimsMap BoundedInputDims(tensorflow::OpKernelContext* ctx,
                                  const HostMemorySet& host_memory) const;
  DynamicBucketInfo* GetDynamicBucketInfo(tensorflow::OpKernelContext* ctx,
                                          const HostMemorySet& host_memory,
                                          const ClusterVarsComputeInfo& vars,
                                          const InpTensorShapes* input_shapes);
  kavero_cache::ClusterSignature GenerateDynamicClusterSignature(
      tensorflow::OpKernelContext* ctx, const DynamicBucketInfo::ResultShapes& shapes,
      const HostMemorySet& host_memory, const ClusterVarsComputeInfoPtr& vars,
      const InpTensorShapes& input_shapes);
  // The shapes of the dynamic nodes from the recipe's linear shape functions. A node whose
  // functions are not usable, or whose pattern of equal dimensions was never checked, is built
  // alone (ClusterCompiler::StandaloneAddNodeToCorvaneGraph) with the shapes inferred so far;
  // when its functions agree with that build, the pattern is remembered and later calls with it
  // take the functions. Fails when a stand-alone build fails.
  tensorflow::Status PerformLinearInference(tensorflow::OpKernelContext* ctx,
                                            corvane_helpers::device& device,
                                            kavero_cache::ComputeInfo& compute_info,
                                            ShapeLists* current_shapes,
                                            const std::shared_ptr<HostTensorsStorage>& storage);
  // Validation mode: stops the process when `inferred` differs from the full pass's
  // `reference` at a tensor a dynamic node created.
  void CheckInferredShapes(const kavero_cache::ClusterInfo& info, const ShapeLists& inferred,
                           const ShapeLists& reference);
  // Allocates the dynamic outputs with their current shapes and writes the values of host-memory
  // shape outputs.
  tensorflow::Status SetDynamicOutputs(tensorflow::OpKernelContext* ctx,
                                       const kavero_cache::ClusterInfo& info,
                                       const ShapeLists& current_shapes);
  // Writes host-memory output `i` from `values` (innermost first), in the output's type and
  // with the rank its compilation gave it.
  tensorflow::Status SetHostValuesOutput(tensorflow::OpKernelContext* ctx,
                                         const kavero_cache::ClusterInfo& info, int i,
                                         const corvane_helpers::tensor::shape_t& values);
  // Input and output shapes of the Pad nodes whose paddings come from dynamic inputs.
  tensorflow::Status GetDynamicPadShapes(tensorflow::OpKernelContext* ctx,
                                         const DynamicBucketInfo& info, PadShapes& result);
  void ProcessExecutionTimeHandlers();
  static bool HasResourceInputs(tensorflow::OpKernelContext* ctx);

  const std::unordered_set<int>& excluded_inputs() const { return excluded_inputs_; }

 private:
  struct Call;

  tensorflow::Status CollectExcludedInputs();
  // Whether input `input` of `node` gives the dimensions of one of its outputs (or is the
  // start of the marker's one-element Range through which the device reads a size).
  bool ReadsDimensions(const tensorflow::Node& node, int input) const;
  // Whether every reader of `node`'s outputs, looking through nodes evaluated on the host,
  // takes them as dimensions.
  bool OnlyDimensionsRead(const tensorflow::Node& node) const;
  // The two range passes side by side (see Compile); nothing when no thread can be started.
  absl::optional<tensorflow::Status> CompileSideBySide(
      tensorflow::OpKernelContext* ctx, corvane_helpers::device& device, RecipeCache* cache,
      kavero_cache::ClusterSignature& signature, const DynamicBucketInfo::ResultShapes& shapes,
      std::shared_ptr<kavero_cache::ClusterInfo>& cluster_info, CompilationPass& last_pass,
      const ClusterVarsComputeInfo& vars, const std::shared_ptr<HostTensorsStorage>& host_tensors);
  tensorflow::Status PolicySearch(Call& call);
  tensorflow::Status RecompileWithPolicy(Call& call, DynamicDimsPolicy min_policy,
                                         DynamicDimsPolicy max_policy, CompilationPass& last_pass);
  // Asks the bucket information for a split and compiles the new bucket on the refinement
  // thread (waiting for the previous refinement first).
  void CheckForNewBucket(tensorflow::OpKernelContext* ctx, DynamicBucketInfo* info,
                         const HostMemorySet& host_memory, const ClusterVarsComputeInfoPtr& vars,
                         const InpTensorShapes& input_shapes,
                         std::shared_ptr<tensorflow::OpKernel> kernel);
  // The refinement thread's body.
  void Refine(std::shared_ptr<RefinementJob> job);
  void JoinRefinement();

  ClusterCompiler& compiler_;
  ClusterGraph* graph_;
  const kavero_cache::ClusterDefSignature& def_signature_;
  std::shared_ptr<CompilationStatistics> statistics_;
  std::thread refine_thread_;
  std::unordered_map<kavero_cache::ClusterFamilySignature, DynamicBucketInfo,
                     kavero_cache::ClusterFamilySignature::HashWithName>
      bucket_infos_;
  std::deque<std::function<bool()>> execution_time_handlers_;
  std::unordered_set<int> excluded_inputs_;
  // Families whose range build a kernel refused (it does not follow a dimension that changes):
  // their calls take the per-shape road at once.
  absl::flat_hash_set<const DynamicBucketInfo*> per_shape_families_;
  bool has_dynamic_pad_nodes_;
  std::unordered_map<std::string, PadNodeInfo>& pad_nodes_info_;
  bool enable_linear_inference_;
  bool validate_linear_inference_;
  bool skip_folding_ = true;
};

}  // namespace runtime
}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_CLUSTER_DYNAMIC_CLUSTER_COMPILER_H_
