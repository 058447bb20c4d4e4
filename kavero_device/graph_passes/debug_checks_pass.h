// DebugChecksPass: the numeric debugging instrumentation, steered by TF_DEBUG_CMDS.
//
// TF_DEBUG_CMDS is either a blank-separated list of "<command>:<arguments>" items or, when it
// contains ".json" anywhere, the path of a JSON command file. Commands:
//   dump_tensors:<entries>             inputs and outputs as text, with CPU references
//   dump_tensors_compressed:<entries>  outputs (variables around a writer) as gzip files
//   dump_shapes:<entries>              input and output shapes as text
//   assert_near:<entries>              compare with CPU references; a failure fails the step
//   check_near:<entries>               the same, a failure is printed to stderr
//   check_numerics:1                   fail the step on a NaN or infinity (sum on the device)
//   safe_check_numerics:1              the same, every element checked on the host
//   assert_near_atol:<x>, assert_near_rtol:<x>   tolerances (default 0.001; 0.01 under
//                                      TF_BF16_CONVERSION)
// Entries are comma-separated node names, op types or cluster names, or "all_nodes". Unknown
// commands are ignored: the allocation tracer reads its own switches from the same variable.
// Files go to <TF_DUMP_GRAPH_PREFIX or .>/data.<six random characters>/graph_<graph index>/, a
// directory of the process's own (see CreateDumpDirectory).
//
// Thread-safety: TensorFlow may optimize several graphs at once, so every run parses the
// options into a record of its own. Only the tolerances carry over from run to run (a
// tolerance set once stays until a later command replaces it); they are kept under a mutex.
#ifndef KAVERO_DEVICE_GRAPH_PASSES_DEBUG_CHECKS_PASS_H_
#define KAVERO_DEVICE_GRAPH_PASSES_DEBUG_CHECKS_PASS_H_

#include <nlohmann/json.hpp>
#include <string>
#include <unordered_set>

#include "kavero_device/graph_passes/kavero_graph_pass.h"
#include "tensorflow/core/common_runtime/optimization_registry.h"
#include "tensorflow/core/platform/mutex.h"
#include "tensorflow/core/platform/status.h"

namespace tensorflow_kvu {

struct DebugChecksOptions {
  std::unordered_set<std::string> nodes_to_dump;
  std::unordered_set<std::string> compressed_nodes_to_dump;
  std::unordered_set<std::string> shapes_to_dump;
  std::unordered_set<std::string> assert_near_nodes;
  bool compressed_dump_all = false;
  bool dump_all = false;
  bool shapes_dump_all = false;
  bool assert_near_all = false;
  std::string dump_graph_prefix = ".";
  bool check_numerics = false;
  bool safe_check_numerics = false;
  bool check_near = false;
  float assert_near_atol = 0.001f;
  float assert_near_rtol = 0.001f;
};

class DebugChecksPass : public KaveroGraphOptimizationPass {
 public:
  // The tolerances start at 0.01 when TF_BF16_CONVERSION is set to anything but "" or "0",
  // else at 0.001.
  DebugChecksPass();

  tensorflow::Status RunPass(const tensorflow::GraphOptimizationPassOptions& options) override;
  tensorflow::Status AddDebugChecks(const tensorflow::GraphOptimizationPassOptions& options);

  // Whether TF_DEBUG_CMDS names a JSON command file.
  static bool IsJsonFileGiven();
  // The command-list form into `options` (whose tolerances are the carried-over ones).
  static void ProcessDbgCmdsFlags(DebugChecksOptions* options);
  // The JSON form into `options`. A file that cannot be read, is not JSON or holds a value of
  // the wrong type: INVALID_ARGUMENT naming TF_DEBUG_CMDS and the path.
  static tensorflow::Status ProcessJsonFlags(DebugChecksOptions* options);
  // INTERNAL "Json format shuld include member <key>" for the first required key missing.
  static tensorflow::Status ValidateJsonFlags(const nlohmann::json* document);

  // A fresh record with the carried-over tolerances.
  DebugChecksOptions StartOptions();

 private:
  tensorflow::mutex mu_;
  float atol_ TF_GUARDED_BY(mu_);
  float rtol_ TF_GUARDED_BY(mu_);
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_GRAPH_PASSES_DEBUG_CHECKS_PASS_H_
