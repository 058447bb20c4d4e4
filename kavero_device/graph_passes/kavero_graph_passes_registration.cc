// The device's graph optimization passes, registered with TensorFlow when the plug-in loads.
//
// TensorFlow runs the phases of a grouping in ascending order and the passes of one phase in
// registration order. Every pass is followed, at its own phase, by a KaveroGraphDumpingPass
// that dumps its result, and three groupings begin with a "Before" dump at phase 0, so that with
// TF_DUMP_GRAPH_PREFIX set a graph can be followed pass by pass. The commented rows are passes
// that do not exist yet; each is registered here, at its place, when it is built.
#include <memory>
#include <string>
#include <utility>

#include "kavero_device/graph_passes/barrier_placer_pass.h"
#include "kavero_device/graph_passes/batch_variables_pass.h"
#include "kavero_device/graph_passes/bf16_conversion/convert_to_bf16_pass.h"
#include "kavero_device/graph_passes/bf16_conversion/experimental/convert_to_fp8_pass.h"
#include "kavero_device/graph_passes/bf16_conversion/fix_max_pool_indices_dtype_pass.h"
#include "kavero_device/graph_passes/const_specialization_pass.h"
#include "kavero_device/graph_passes/control_computation_placement.h"
#include "kavero_device/graph_passes/debug_checks_pass.h"
#include "kavero_device/graph_passes/dump_ops.h"
#include "kavero_device/graph_passes/force_deterministic_schedule.h"
#include "kavero_device/graph_passes/graph_idx_pass.h"
#include "kavero_device/graph_passes/kavero_graph_pass.h"
#include "kavero_device/graph_passes/multinode/check_distribution_strategy.h"
#include "kavero_device/graph_passes/multinode/collective_control_edges.h"
#include "kavero_device/graph_passes/multinode/convert_collective_ops_to_kvu.h"
#include "kavero_device/graph_passes/multinode/scoped_allocator_passes.h"
#include "kavero_device/graph_passes/multinode/select_nodes_for_ordering.h"
#include "kavero_device/graph_passes/pattern_matcher_pass.h"
#include "kavero_device/graph_passes/place_high_ranks_on_cpu.h"
#include "kavero_device/graph_passes/place_unsupported_ops_on_cpu.h"
#include "kavero_device/graph_passes/placement_optimizer_before_rava.h"
#include "kavero_device/graph_passes/placer_fallback.h"
#include "kavero_device/graph_passes/placer_fallback_fix.h"
#include "kavero_device/graph_passes/promote_tmp_var_to_resource_var.h"
#include "kavero_device/graph_passes/random_seed_grouping.h"
#include "kavero_device/graph_passes/rava/encapsulator_pass.h"
#include "kavero_device/graph_passes/rava/marker_pass.h"
#include "kavero_device/graph_passes/rava/segmenter_pass.h"
#include "kavero_device/graph_passes/refuse_jit_compile.h"
#include "kavero_device/graph_passes/rewrite_size_to_kavero_size.h"
#include "kavero_device/graph_passes/save_post_optim_graph.h"
#include "kavero_device/graph_passes/unpack_eager_op.h"
#include "kavero_device/graph_passes/variable_rewriter_pass.h"
#include "tensorflow/core/common_runtime/optimization_registry.h"

namespace tensorflow_kvu {
namespace {

using tensorflow::OptimizationPassRegistry;

constexpr char kDumperName[] = "KaveroGraphDumpingPass";

void Register(OptimizationPassRegistry::Grouping grouping, int phase,
              std::unique_ptr<tensorflow::GraphOptimizationPass> pass, const std::string& name) {
  pass->set_name(name);
  OptimizationPassRegistry::Global()->Register(grouping, phase, std::move(pass));
}

void RegisterBeforeDumper(OptimizationPassRegistry::Grouping grouping,
                          const std::string& grouping_name) {
  Register(grouping, 0, std::make_unique<KaveroGraphDumpingPass>(grouping_name, 0, "Before"),
           kDumperName);
}

void RegisterWithDumper(OptimizationPassRegistry::Grouping grouping,
                        const std::string& grouping_name, int phase,
                        std::unique_ptr<KaveroGraphOptimizationPass> pass,
                        const std::string& pass_name) {
  Register(grouping, phase, std::move(pass), pass_name);
  Register(grouping, phase,
           std::make_unique<KaveroGraphDumpingPass>(grouping_name, phase, pass_name), kDumperName);
}

// The registered name of a pass is its class name.
#define KVU_BEFORE_DUMPER(grouping) \
  RegisterBeforeDumper(OptimizationPassRegistry::grouping, "OptimizationPassRegistry::" #grouping)
#define KVU_PASS(grouping, phase, pass_class)                                                    \
  RegisterWithDumper(OptimizationPassRegistry::grouping, "OptimizationPassRegistry::" #grouping, \
                     phase, std::make_unique<pass_class>(), #pass_class)

struct Registration {
  Registration() {
    KVU_BEFORE_DUMPER(PRE_PLACEMENT);
    KVU_PASS(PRE_PLACEMENT, 96, UnpackEagerOp);
    KVU_PASS(PRE_PLACEMENT, 97, PlaceHighRanksOnCpu);
    KVU_PASS(PRE_PLACEMENT, 98, PlaceUnsupportedOpsOnCpu);
    KVU_PASS(PRE_PLACEMENT, 99, PlacerFallbackPass);

    KVU_BEFORE_DUMPER(POST_PLACEMENT);
    // The GELU rewriters fuse before the control computations are placed.
    KVU_PASS(POST_PLACEMENT, 2, PatternMatcherPostPlacement);
    KVU_PASS(POST_PLACEMENT, 3, ControlComputationPlacement);
    KVU_PASS(POST_PLACEMENT, 4, ConvertCollectiveOpsToKVU);
    KVU_PASS(POST_PLACEMENT, 5, RemoveControlEdgesInCollectiveReduce);
    KVU_PASS(POST_PLACEMENT, 6, RefuseJitCompileOnKvuPass);

    KVU_BEFORE_DUMPER(POST_REWRITE_FOR_EXEC);
    KVU_PASS(POST_REWRITE_FOR_EXEC, 1, GraphIdxPass);
    KVU_PASS(POST_REWRITE_FOR_EXEC, 2, PromoteTmpVarToResourceVarPass);
    KVU_PASS(POST_REWRITE_FOR_EXEC, 3, FixPlacerFallbackPass);
    KVU_PASS(POST_REWRITE_FOR_EXEC, 4, ClearScopedAllocatorAttr);
    KVU_PASS(POST_REWRITE_FOR_EXEC, 5, RewriteSizeToKaveroSizePass);
    KVU_PASS(POST_REWRITE_FOR_EXEC, 6, PatternMatcherBeforeBF16);
    KVU_PASS(POST_REWRITE_FOR_EXEC, 7, RandomSeedGrouping);
    // Specializes constants only when TF_CONST_HANDLING_MODE is 1; by default the cluster
    // compile step does it, after runtime constant folding.
    KVU_PASS(POST_REWRITE_FOR_EXEC, 8, ConstSpecializationPass);
    KVU_PASS(POST_REWRITE_FOR_EXEC, 9, ConvertToBf16Pass);
    KVU_PASS(POST_REWRITE_FOR_EXEC, 10, ConvertToFp8Pass);
    KVU_PASS(POST_REWRITE_FOR_EXEC, 11, PatternMatcherAfterBF16);
    // After both conversions: the max-pool index types follow the settled data types.
    KVU_PASS(POST_REWRITE_FOR_EXEC, 12, FixKaveroMaxPoolIndicesDtypePass);
    KVU_PASS(POST_REWRITE_FOR_EXEC, 13, PlacementOptimizerBeforeRava);
    KVU_PASS(POST_REWRITE_FOR_EXEC, 14, RecreateScopedAllocatorAttr);
    // Once the graph has its index (each graph's statistics keep a file of their own) and its
    // placement is settled.
    KVU_PASS(POST_REWRITE_FOR_EXEC, 15, DumpOpsPass);
    KVU_PASS(POST_REWRITE_FOR_EXEC, 29, VariableRewriterPass);
    KVU_PASS(POST_REWRITE_FOR_EXEC, 30, MarkerPass);
    KVU_PASS(POST_REWRITE_FOR_EXEC, 31, DebugChecksPass);
    KVU_PASS(POST_REWRITE_FOR_EXEC, 32, SegmenterPass);
    KVU_PASS(POST_REWRITE_FOR_EXEC, 33, EncapsulatorPass);
    KVU_PASS(POST_REWRITE_FOR_EXEC, 34, BatchVariablesPass);
    KVU_PASS(POST_REWRITE_FOR_EXEC, 40, ForceDeterministicSchedule);
    KVU_PASS(POST_REWRITE_FOR_EXEC, 41, AddControlEdgesBetweenCollectives);
    KVU_PASS(POST_REWRITE_FOR_EXEC, 42, AddControlEdgesForGroupInit);
    KVU_PASS(POST_REWRITE_FOR_EXEC, 43, SelectNodesForOrdering);
    KVU_PASS(POST_REWRITE_FOR_EXEC, 44, ScopeAllocatorSanitizer);
    KVU_PASS(POST_REWRITE_FOR_EXEC, 45, SavePostOptimGraph);
    KVU_PASS(POST_REWRITE_FOR_EXEC, 99, CheckSupportedDistributionStrategyUsed);

    // No "Before" dump: partitions are dumped one by one.
    KVU_PASS(POST_PARTITIONING, 0, BarrierPlacerPass);
  }
} registration;

#undef KVU_PASS
#undef KVU_BEFORE_DUMPER

}  // namespace
}  // namespace tensorflow_kvu
