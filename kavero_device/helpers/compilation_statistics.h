// Per-step records of what the compilation of one cluster did, as JSON files.
//
// With TF_COMPILATION_STATS_PATH set, every cluster writes, step by step (one step is one
// execution of the cluster), which input shapes came in, which shape bucket was chosen, which
// recipes were compiled under which policies and with which result, which recipe was used, how
// long launches took and how background refinements went. The files are
//   <TF_COMPILATION_STATS_PATH>/<cluster name>_<group>.json
// with 100 steps per group (group = step / 100, both written with at least 9 digits); each file
// is an object from step key ("000000001") to that step's record. The cluster name is used as
// one file-name component ('/' and other characters outside [A-Za-z0-9_.-] become '_'), so the
// files stay inside the directory whatever the graph calls its clusters.
//
// Without the variable (or when the directory cannot be created) Create hands out a writer that
// ignores every call, so callers never test whether statistics are on; Valid() tells them when
// computing an argument would cost something.
//
//   std::shared_ptr<CompilationStatistics> stats = CompilationStatistics::Create(name);
//   stats->LogShape(0, input.shape(), "");
//   ...
//   stats->NextStep();  // at the end of each execution; writes the current group's file
//
// Thread-safety: all operations may be called from any thread (the kernel's thread and the
// background refinement share one writer).
#ifndef KAVERO_DEVICE_HELPERS_COMPILATION_STATISTICS_H_
#define KAVERO_DEVICE_HELPERS_COMPILATION_STATISTICS_H_

#include <stdint.h>

#include <memory>
#include <string>

#include "corvane_helpers/compilation_pass.h"
#include "kavero_device/helpers/dynamic_bucket_info.h"
#include "kavero_device/helpers/dynamic_dims_policy.h"
#include "tensorflow/core/framework/tensor_shape.h"

namespace tensorflow_kvu {

// The directory of the statistics files; unset or empty: no statistics.
constexpr char kCompilationStatsPathEnv[] = "TF_COMPILATION_STATS_PATH";

class CompilationStatistics {
 public:
  // A file-writing writer for the cluster `cluster_name` when TF_COMPILATION_STATS_PATH names a
  // directory that exists or can be created; otherwise one that does nothing.
  static std::unique_ptr<CompilationStatistics> Create(const std::string& cluster_name);

  virtual ~CompilationStatistics() = default;

  // Input `index` of the current step had `shape`; a non-empty `note` follows the shape text.
  virtual void LogShape(int index, const tensorflow::TensorShape& shape,
                        const std::string& note) = 0;
  // One compilation of the current step, appended in call order. `recipe` is the hash of the
  // recipe's cluster signature.
  virtual void LogCompilation(DynamicDimsPolicy min_policy, DynamicDimsPolicy max_policy,
                              DynamicBucketInfo::ResultShapes shapes, uint64_t recipe,
                              const std::string& result,
                              corvane_helpers::graph_builder::CompilationPass pass) = 0;
  virtual void LogUsedBucket(int bucket_id, DynamicBucketInfo::ResultShapes shapes,
                             bool refine_candidate) = 0;
  virtual void LogSelectedRecipe(uint64_t recipe) = 0;
  virtual void LogDynamicBucketInfo(void* bucket_info, uint64_t hash) = 0;
  // The launch time measured for a launch prepared in `step` (possibly an earlier one).
  virtual void LogLaunch(uint64_t time, uint64_t step) = 0;
  virtual void LogRefineCompilation(DynamicBucketInfo::ResultShapes shapes, uint64_t recipe,
                                    uint64_t bucket_id) = 0;
  // The end of a refinement started in `step`, with a copy of the current step's record.
  virtual void LogRefineResult(const std::string& status, uint64_t step) = 0;
  virtual uint64_t GetCurrentStep() = 0;
  // Writes the current group's file and moves to the next step.
  virtual void NextStep() = 0;
  // False for the writer that does nothing.
  virtual bool Valid() const = 0;
};

// Ignores everything; GetCurrentStep is 0.
class CompilationStatisticsNoOp : public CompilationStatistics {
 public:
  void LogShape(int, const tensorflow::TensorShape&, const std::string&) override {}
  void LogCompilation(DynamicDimsPolicy, DynamicDimsPolicy, DynamicBucketInfo::ResultShapes,
                      uint64_t, const std::string&,
                      corvane_helpers::graph_builder::CompilationPass) override {}
  void LogUsedBucket(int, DynamicBucketInfo::ResultShapes, bool) override {}
  void LogSelectedRecipe(uint64_t) override {}
  void LogDynamicBucketInfo(void*, uint64_t) override {}
  void LogLaunch(uint64_t, uint64_t) override {}
  void LogRefineCompilation(DynamicBucketInfo::ResultShapes, uint64_t, uint64_t) override {}
  void LogRefineResult(const std::string&, uint64_t) override {}
  uint64_t GetCurrentStep() override { return 0; }
  void NextStep() override {}
  bool Valid() const override { return false; }
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_HELPERS_COMPILATION_STATISTICS_H_
