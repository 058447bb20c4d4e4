// Refusal of XLA compilation on the accelerator. No XLA backend serves KVU devices, so a function
// that must be compiled with XLA (tf.function(jit_compile=True), whose definition and call nodes
// carry "_XlaMustCompile" = true) cannot run there. Placed on KVU, such a function fails at once
// with UNIMPLEMENTED naming the device and the setting, instead of failing later in TensorFlow's
// search for an XLA platform that the device does not have.
//
// Two roads reach it:
//   - an eager call of the function: RefuseJitCompileOnKvu, an eager-operation rewrite run after
//     placement (TensorFlow creates the XLA launch kernel before it but runs it only after);
//   - a call node inside a graph (the function called from another tf.function):
//     RefuseJitCompileOnKvuPass, a graph pass after placement.
//
// Thread-safety: neither keeps state.
#ifndef KAVERO_DEVICE_GRAPH_PASSES_REFUSE_JIT_COMPILE_H_
#define KAVERO_DEVICE_GRAPH_PASSES_REFUSE_JIT_COMPILE_H_

#include <memory>
#include <string>

#include "kavero_device/graph_passes/kavero_graph_pass.h"
#include "tensorflow/core/common_runtime/eager/eager_op_rewrite_registry.h"
#include "tensorflow/core/common_runtime/eager/eager_operation.h"
#include "tensorflow/core/platform/status.h"

namespace tensorflow_kvu {

// UNIMPLEMENTED: jit_compile=True asked for function `function` on `device`.
tensorflow::Status JitCompileRefusal(const std::string& function, const std::string& device);

class RefuseJitCompileOnKvu : public tensorflow::EagerOpRewrite {
 public:
  RefuseJitCompileOnKvu(std::string name, std::string file, std::string line)
      : EagerOpRewrite(std::move(name), std::move(file), std::move(line)) {}

  // The refusal for a call of a function that must be compiled with XLA on a KVU device; OK
  // (and `out_op` untouched) for every other operation.
  tensorflow::Status Run(tensorflow::EagerOperation* op,
                         std::unique_ptr<tensorflow::EagerOperation>* out_op) override;
};

class RefuseJitCompileOnKvuPass : public KaveroGraphOptimizationPass {
 public:
  // The refusal for the first node that must be compiled with XLA and is placed on KVU.
  tensorflow::Status RunPass(const tensorflow::GraphOptimizationPassOptions& options) override;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_GRAPH_PASSES_REFUSE_JIT_COMPILE_H_
