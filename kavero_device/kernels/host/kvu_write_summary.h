// The host kernels of "WriteSummary" and "WriteGraphSummary", which take over TensorFlow's own
// (priority 101). Each writes the user's value exactly as TensorFlow's kernel does; then, when
// that value is a graph summary of the run-metadata kind TensorBoard's graph dashboard reads,
// it also writes, at the same step and with the same metadata, the graphs that ran on the
// device since the last such write: each graph after the device's optimization passes
// ("post_optimization_graph_<n>") and, with GRAPH_VISUALIZATION, the accelerator graphs of its
// compiled clusters before and after compilation ("pre_graph_<name>", "post_graph_<name>").
// The graphs come from KvuSummaryWarehouse. KVR_ENABLE_CORVANE_TF_VISUALIZATION=false turns the
// additions off.
//
// Thread-safety: no instance state; the warehouse hands each executed graph to one writer.
#ifndef KAVERO_DEVICE_KERNELS_HOST_KVU_WRITE_SUMMARY_H_
#define KAVERO_DEVICE_KERNELS_HOST_KVU_WRITE_SUMMARY_H_

#include <atomic>
#include <cstdint>
#include <set>
#include <string>

#include "tensorflow/core/framework/op_kernel.h"
#include "tensorflow/core/kernels/summary_interface.h"
#include "tensorflow/core/platform/refcount.h"

namespace tensorflow_kvu {

class KaveroSummaryOp {
 public:
  // True for the graph summaries after which the device's graphs are added.
  static bool IsPluginSupported(const std::string& plugin_name);
  // True (the additions are skipped) when KVR_ENABLE_CORVANE_TF_VISUALIZATION is false.
  static bool CorvaneTFVisualizationDisabled();
  // Writes the executed graphs of the warehouse to `writer` at `step`.
  static void AddAdditionalTags(
      tensorflow::OpKernelContext* ctx,
      tensorflow::core::RefCountPtr<tensorflow::SummaryWriterInterface> writer, int64_t step,
      const std::string& serialized_metadata);

 private:
  static const std::set<std::string>& GraphPlugins();
  static const std::set<std::string>& SupportedPlugins();
  // The "skipping" lines logged so far by both kernels together.
  static std::atomic<int> skip_log_count_;
};

class KaveroWriteSummaryOp : public tensorflow::OpKernel, public KaveroSummaryOp {
 public:
  explicit KaveroWriteSummaryOp(tensorflow::OpKernelConstruction* ctx) : OpKernel(ctx) {}
  void Compute(tensorflow::OpKernelContext* ctx) override;
};

class KaveroWriteGraphSummaryOp : public tensorflow::OpKernel, public KaveroSummaryOp {
 public:
  explicit KaveroWriteGraphSummaryOp(tensorflow::OpKernelConstruction* ctx) : OpKernel(ctx) {}
  void Compute(tensorflow::OpKernelContext* ctx) override;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_HOST_KVU_WRITE_SUMMARY_H_
