// What the fused convolution kernels ("_FusedConv2D", "_FusedConv3D") share: the kinds of
// fusion and their lists of fused ops, the parsing of "fused_ops" / "num_args" against a table
// of them (InitializeFusedComputation), and FusedConvOpsHelper, the nodes that follow the
// convolution (activation, layout transposes).
//
// A fused convolution computes act(post(conv(x, filter))) where post is a bias add, a bias add
// and a side-input add, or an inference batch norm, and act the listed activation (if any).
#ifndef KAVERO_DEVICE_KERNELS_NN_KVU_FUSED_CONV_HELPERS_H_
#define KAVERO_DEVICE_KERNELS_NN_KVU_FUSED_CONV_HELPERS_H_

#include <string>
#include <vector>

#include "absl/types/optional.h"
#include "corvane_helpers/graph.h"
#include "corvane_helpers/graph_builder/graph_build_context.h"
#include "corvane_helpers/tensor.h"
#include "tensorflow/core/framework/op_kernel.h"
#include "tensorflow/core/framework/tensor_shape.h"
#include "tensorflow/core/util/tensor_format.h"

namespace tensorflow_kvu {

enum FusedComputationType : int32_t {
  kUndefined = 0,
  kBiasAdd = 1,
  kBiasAddWithAdd = 2,
  kBiasAddWithAddAndRelu = 3,
  kBiasAddWithAddAndRelu6 = 4,
  kBiasAddWithAddAndElu = 5,
  kBiasAddWithAddAndLeakyRelu = 6,
  kBiasAddWithRelu = 7,
  kBiasAddWithRelu6 = 8,
  kBiasAddWithElu = 9,
  kBiasAddWithLeakyRelu = 10,
  kFusedBatchNorm = 11,
  kFusedBatchNormWithRelu = 12,
  kFusedBatchNormWithRelu6 = 13,
  kFusedBatchNormWithElu = 14,
  kFusedBatchNormWithLeakyRelu = 15,
  kRelu = 16,
  kRelu6 = 17,
  kElu = 18,
  kLeakyRelu = 19,
};

struct FusedComputationPattern {
  FusedComputationType kind;
  std::vector<std::string> ops;
};

struct FusedComputationArgs {
  float epsilon = 0.0f;
  float exponential_avg_factor = 2.5f;  // handed to the batch norm; inference ignores it
  float leakyrelu_alpha = 1.0f;         // also the alpha of an Elu activation
  bool is_training = false;
  bool with_bias = false;
  bool with_add = false;
  bool with_batch_norm = false;
};

// Matches "fused_ops" against `patterns` and checks "num_args" for the kind found; reads
// "epsilon" (batch norm) and "leakyrelu_alpha" (LeakyRelu). `conv_name` ("Conv2D", "Conv3D")
// names the op in the messages.
tensorflow::Status InitializeFusedComputation(tensorflow::OpKernelConstruction* c,
                                              const std::string& conv_name,
                                              const std::vector<FusedComputationPattern>& patterns,
                                              FusedComputationType* kind,
                                              FusedComputationArgs* args);

class FusedConvOpsHelper {
 public:
  using graph_build_context = corvane_helpers::graph_builder::graph_build_context;
  using Error = absl::optional<corvane_helpers::corvane_error>;

  // The activation node's kernel stem of `kind` ("relu_fwd_", "relu6_fwd_", "elu_fwd_",
  // "leakyrelu_fwd_"), or "" for a kind without activation.
  static std::string GetActivationKernelName(FusedComputationType kind);

  // The helper library's suffix of the tensor's runtime type ("f32", "bf16"); "" for none.
  static std::string GetOutputTypeSuffix(const corvane_helpers::tensor* t);

  // A "transpose" node from `input` to the existing `output` between NHWC and NCHW (4-D) or
  // NDHWC and NCDHW (5-D); any other pair of formats is refused (status 18).
  static Error AddTransposeNode(graph_build_context& ctx, corvane_helpers::graph& g,
                                corvane_helpers::tensor* input, corvane_helpers::tensor* output,
                                tensorflow::TensorFormat from, tensorflow::TensorFormat to);
  // The same into a new tensor: `t` and `shape` (t's TensorFlow shape) become the transposed
  // tensor and its shape; both unchanged on a refusal or a creation error.
  static Error AddTransposeNode(graph_build_context& ctx, corvane_helpers::graph& g,
                                corvane_helpers::tensor*& t, tensorflow::TensorShape& shape,
                                tensorflow::TensorFormat from, tensorflow::TensorFormat to);

  // Adds "<kernel_name><type_suffix>" from `input` into `output`; an empty `output` is first
  // created as a temporary of `shape` and `dtype`. Elu takes `alpha` as a float record, leaky
  // relu as a double one. Failures fail ctx.
  static void AddActivationNode(tensorflow::OpKernelContext* ctx, graph_build_context& bctx,
                                corvane_helpers::graph& g, const corvane_helpers::tensor* input,
                                corvane_helpers::tensor*& output, const std::string& kernel_name,
                                const std::string& type_suffix,
                                const tensorflow::TensorShape* shape, tensorflow::DataType dtype,
                                float alpha);
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_NN_KVU_FUSED_CONV_HELPERS_H_
