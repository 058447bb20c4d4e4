// The bfloat16 conversion pass: with TF_BF16_CONVERSION set, converts the accelerator's part of
// every graph from float32 to bfloat16 with the active conversion lists.
//
//   TF_BF16_CONVERSION  unset, "", "0", "false": off
//                       "1", "true", "full": the built-in full configuration
//                       "basic": the built-in basic configuration
//                       anything else: the path of a JSON configuration file
//   TF_BF16_DUMP_PATH   when set, the active configuration is written there at every run
// Words ignore letter case; nothing is trimmed. Both are read at every run.
//
// A configuration that cannot be read or has the wrong shape fails the graph with
// INVALID_ARGUMENT; the process goes on and a later graph with a good setting converts.
//
// Thread-safety: the pass keeps no state; each run builds and destroys its own list and converter.
#ifndef KAVERO_DEVICE_GRAPH_PASSES_BF16_CONVERSION_CONVERT_TO_BF16_PASS_H_
#define KAVERO_DEVICE_GRAPH_PASSES_BF16_CONVERSION_CONVERT_TO_BF16_PASS_H_

#include <memory>
#include <string>

#include "kavero_device/graph_passes/bf16_conversion/convertible_bf16_ops_list.h"
#include "kavero_device/graph_passes/kavero_graph_pass.h"
#include "tensorflow/core/platform/statusor.h"

namespace tensorflow_kvu {

class ConvertToBf16Pass : public KaveroGraphOptimizationPass {
 public:
  // The active lists; null when conversion is off. Writes the dump when asked.
  static tensorflow::StatusOr<std::unique_ptr<Bf16ConversionList>> GetConversionList();
  // Copies the configuration file line by line, each line ending with a newline. An empty dump
  // path, or a file that cannot be opened, writes nothing and reports nothing.
  static void DumpBF16ConfigFromFile(const std::string& dump_path, const std::string& path);
  // Writes `text` unchanged; silent as above.
  static void DumpBF16ConfigFromAppData(const std::string& dump_path, const std::string& text);

  // Off, or a session without an accelerator device: OK, graph untouched.
  tensorflow::Status RunPass(const tensorflow::GraphOptimizationPassOptions& options) override;
};

// Whether the options' graph has a node on a KVU device: a graph without one is left alone, and
// its conversion settings (perhaps bad) are not read for it.
bool HasKvuWork(const tensorflow::GraphOptimizationPassOptions& options);

// Runs the float32-to-bfloat16 converter with `list` over the options' graph; `pass` names the
// pass in the error for missing graphs. Shared by the bfloat16 and the fp8 passes.
tensorflow::Status RunBf16Conversion(const tensorflow::GraphOptimizationPassOptions& options,
                                     std::unique_ptr<Bf16ConversionList> list, const char* pass);

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_GRAPH_PASSES_BF16_CONVERSION_CONVERT_TO_BF16_PASS_H_
