// Fused batch normalization as accelerator nodes: one "batch_norm_fwd_" / "batch_norm_inf_" /
// "batch_norm_bwd_" node per direction plus the small nodes that turn the node's outputs into
// the statistics TensorFlow expects (saved variance from istd, Bessel's correction of the batch
// variance, running statistics under an average factor, istd for the gradient).
//
//   using fbn = corvane_helpers::graph_builder::fused_batch_norm_node_builder;
//   auto t = fbn::prepare_tensors(ctx, {x, scale, offset, mean, var, nullptr},
//                                 {y, m, v, r1, r2, r3, nullptr}, output_indices,
//                                 /*is_training=*/true, false, tensorflow::FORMAT_NHWC, true);
//   if (!t.ok()) ...;
//   auto error = fbn::add_to_graph(graph, ctx, *t, crvDataTypeFloat32, true, eps, 1.0f,
//                                  false, false, FusedBatchNormActivationMode::kIdentity);
//
// The kernels validate shapes and formats first and transpose channels-first data themselves:
// x reaches the builder channels-last (the channel is the innermost runtime dimension).
//
// `staged` asks for the main node of a direction as two kernel-library stages that exchange
// per-channel statistics packed into [2, C] / [3, C] tensors, with stage-2 variants that fuse a
// ReLU (and the add of a side input, or in the gradient the use of y); everything around the main
// node stays as in the single-node form. No kernel asks for it today.
//
// The tensor sets hold non-owning pointers to tensors of the build context.
// Thread-safety: stateless; one build context is filled by one thread at a time.
#ifndef KAVERO_DEVICE_HELPERS_GRAPH_BUILDER_FUSED_BATCH_NORM_NODE_H_
#define KAVERO_DEVICE_HELPERS_GRAPH_BUILDER_FUSED_BATCH_NORM_NODE_H_

#include <string>
#include <vector>

#include "absl/types/optional.h"
#include "corvane/corvane.h"
#include "corvane_helpers/basic_types.h"
#include "corvane_helpers/graph.h"
#include "corvane_helpers/graph_builder/graph_build_context.h"
#include "corvane_helpers/tensor.h"
#include "tensorflow/core/framework/tensor.h"
#include "tensorflow/core/kernels/fused_batch_norm_op.h"
#include "tensorflow/core/util/tensor_format.h"

namespace corvane_helpers {
namespace graph_builder {

class fused_batch_norm_node_builder {
 public:
  using ActivationMode = tensorflow::functor::FusedBatchNormActivationMode;

  struct s_in_tensors {
    tensor* in_x = nullptr;
    tensor* in_scale = nullptr;
    tensor* in_offset = nullptr;
    tensor* in_mean = nullptr;
    tensor* in_variance = nullptr;
    tensor* in_side_input = nullptr;
  };

  // The kernel's TensorFlow outputs by output position of FusedBatchNorm; any may be null.
  struct fwd_tf_tensors {
    tensorflow::Tensor* tf_y = nullptr;
    tensorflow::Tensor* tf_batch_mean = nullptr;
    tensorflow::Tensor* tf_batch_variance = nullptr;
    tensorflow::Tensor* tf_reserve_space_1 = nullptr;
    tensorflow::Tensor* tf_reserve_space_2 = nullptr;
    tensorflow::Tensor* tf_reserve_space_3 = nullptr;
    tensorflow::Tensor* tf_y_copy = nullptr;
  };

  struct fwd_tensors {
    tensor* in_x = nullptr;
    tensor* in_scale = nullptr;
    tensor* in_offset = nullptr;
    tensor* in_mean = nullptr;
    tensor* in_variance = nullptr;
    tensor* in_side_input = nullptr;
    tensor* out_y = nullptr;
    tensor* out_y_copy = nullptr;
    tensor* out_batch_mean = nullptr;
    tensor* out_batch_variance = nullptr;
    tensor* epsilon = nullptr;
    tensor* variance_plus_epsilon = nullptr;
    tensor* variance_update = nullptr;
    tensor* running_variance = nullptr;
    tensor* out_reserve_space_1 = nullptr;
    tensor* out_reserve_space_2 = nullptr;
    tensor* istd = nullptr;
    tensor* std = nullptr;
    tensor* one = nullptr;
    tensor* zeros = nullptr;
    tensor* ones = nullptr;
    tensor* out_reserve_space_3 = nullptr;
    tensor* bessel_factor = nullptr;
  };

  struct s_bwd_in_tensors {
    tensor* in_grad_y = nullptr;
    tensor* in_x = nullptr;
    tensor* in_scale = nullptr;
    tensor* in_saved_mean = nullptr;
    tensor* in_saved_variance = nullptr;
    tensor* in_y = nullptr;
    tensor* in_offset = nullptr;
  };

  struct bwd_tf_tensors {
    tensorflow::Tensor* tf_grad_x = nullptr;
    tensorflow::Tensor* tf_grad_scale = nullptr;
    tensorflow::Tensor* tf_grad_offset = nullptr;
    tensorflow::Tensor* tf_reserve_space_3 = nullptr;
    tensorflow::Tensor* tf_reserve_space_4 = nullptr;
    tensorflow::Tensor* tf_relu_backprop = nullptr;
  };

  struct bwd_tensors {
    tensor* in_grad_y = nullptr;
    tensor* in_x = nullptr;
    tensor* in_scale = nullptr;
    tensor* in_saved_mean = nullptr;
    tensor* in_saved_variance = nullptr;
    tensor* in_y = nullptr;
    tensor* in_offset = nullptr;
    tensor* out_grad_x = nullptr;
    tensor* out_grad_scale = nullptr;
    tensor* out_grad_offset = nullptr;
    tensor* placeholder_1 = nullptr;
    tensor* placeholder_2 = nullptr;
    tensor* out_relu_backprop = nullptr;
    tensor* epsilon = nullptr;
    tensor* variance_plus_epsilon = nullptr;
    tensor* istd = nullptr;
  };

  fused_batch_norm_node_builder() = delete;

  // The forward tensor set. Outputs named in `output_indices` are persistent. Inference keeps
  // the running-statistics inputs in the statistics slots of outputs that are not requested.
  // `no_reserve_space_1`: the op has no reserve_space_1 output (later outputs one lower).
  // `create_y` false leaves out_y unset for a caller that makes y itself.
  static corvane_error_v<fwd_tensors> prepare_tensors(graph_build_context& ctx,
                                                      s_in_tensors&& in, fwd_tf_tensors&& tf,
                                                      const std::vector<int>& output_indices,
                                                      bool is_training, bool no_reserve_space_1,
                                                      tensorflow::TensorFormat format,
                                                      bool create_y);

  // The forward nodes. `stats_type`: runtime type of the statistics tensors.
  static absl::optional<corvane_error> add_to_graph(graph& g, graph_build_context& ctx,
                                                    fwd_tensors& t, crvDataType stats_type,
                                                    bool is_training, float epsilon,
                                                    float exponential_avg_factor,
                                                    bool no_reserve_space_1, bool staged,
                                                    ActivationMode mode);

  static corvane_error_v<bwd_tensors> prepare_grad_tensors(graph_build_context& ctx,
                                                           s_bwd_in_tensors&& in,
                                                           bwd_tf_tensors&& tf,
                                                           const std::vector<int>& output_indices,
                                                           tensorflow::TensorFormat format);

  static absl::optional<corvane_error> add_grad_to_graph(graph& g, graph_build_context& ctx,
                                                         bwd_tensors& t, float epsilon,
                                                         bool is_training, bool staged,
                                                         ActivationMode mode);

  // The staged forward (training only) in place of the single "batch_norm_fwd_" node, on the
  // lists add_to_graph prepared: inputs (x, offset, scale, running or zero mean, running or unit
  // variance), outputs (y, batch mean, istd, y copy) for factor 1, else (y, reserve space 1,
  // istd, y copy, batch mean, running variance).
  static absl::optional<corvane_error> add_staged_to_graph(
      graph& g, graph_build_context& ctx, fwd_tensors& tensors, ActivationMode mode,
      bool is_training, float epsilon, float exponential_avg_factor, const std::string& x_suffix,
      const std::vector<tensor*>& inputs, const std::vector<tensor*>& outputs);

  // The staged gradient in place of the single "batch_norm_bwd_" node: inputs (x, dy, saved
  // mean, istd, scale), outputs (dx, offset gradient, scale gradient). tensors.out_relu_backprop
  // carries the (ReLU-masked) dy from one stage to the other.
  static absl::optional<corvane_error> add_staged_grad_to_graph(
      graph& g, graph_build_context& ctx, bwd_tensors& tensors, ActivationMode mode,
      bool is_training, const std::string& x_suffix, const std::vector<tensor*>& inputs,
      const std::vector<tensor*>& outputs);

  // batch variance = saved variance * n / (n - 1), n = elements per channel (1 when n < 2),
  // blended into the running variance when the factor is not 1.
  static absl::optional<corvane_error> add_bessel_correction(graph& g, graph_build_context& ctx,
                                                             fwd_tensors& t,
                                                             const std::string& stats_suffix,
                                                             crvDataType stats_type,
                                                             float exponential_avg_factor);
};

}  // namespace graph_builder
}  // namespace corvane_helpers

#endif  // KAVERO_DEVICE_HELPERS_GRAPH_BUILDER_FUSED_BATCH_NORM_NODE_H_
