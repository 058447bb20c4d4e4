#include "kavero_device/cpu_runtime_fallback/cpu_rewriters/cpu_pattern_matcher_rewriter.h"

#include <cstdint>
#include <cstring>
#include <utility>

#include "kavero_device/cpu_runtime_fallback/cpu_rewriters/clamp_rewriters.h"
#include "kavero_device/cpu_runtime_fallback/cpu_rewriters/dropout_rewriters.h"
#include "kavero_device/cpu_runtime_fallback/cpu_rewriters/gelu_rewriters.h"
#include "kavero_device/cpu_runtime_fallback/cpu_rewriters/instance_norm_rewriter.h"
#include "kavero_device/cpu_runtime_fallback/cpu_rewriters/layer_norm_rewriters.h"
#include "kavero_device/cpu_runtime_fallback/cpu_rewriters/layer_norm_v2_rewriters.h"
#include "kavero_device/cpu_runtime_fallback/cpu_rewriters/max_min_grad_rewriters.h"
#include "kavero_device/cpu_runtime_fallback/cpu_rewriters/max_pool_rewriters.h"
#include "kavero_device/cpu_runtime_fallback/cpu_rewriters/padded_conv_rewriters.h"
#include "kavero_device/cpu_runtime_fallback/cpu_rewriters/pass_through_rewriters.h"
#include "kavero_device/cpu_runtime_fallback/cpu_rewriters/random_uniform_rewriters.h"
#include "kavero_device/cpu_runtime_fallback/cpu_rewriters/softmax_grad_rewriters.h"
#include "kavero_device/cpu_runtime_fallback/cpu_rewriters/sum_rewriters.h"
#include "kavero_device/graph_passes/rava/assert_near.h"
#include "tensorflow/core/framework/node_def_util.h"
#include "tensorflow/core/framework/tensor.h"
#include "tensorflow/core/platform/errors.h"

namespace tensorflow_kvu {
namespace fallback {

const std::vector<StageRewriterRow>& CpuRewriterRows() {
  // One comment per row says what the fused op becomes on the host.
  static const auto* const rows = new std::vector<StageRewriterRow>{
      // Const.
      {"KaveroDevConst", MakeCpuRewriter<rewriters::KaveroDevConst>},
      // Size.
      {"KaveroSize", MakeCpuRewriter<rewriters::KaveroSize>},
      // Identity.
      {"KaveroCopy", MakeCpuRewriter<rewriters::KaveroCopy>},
      // KaveroDropout, which the next row rewrites further.
      {"KaveroDropoutStateful", MakeCpuRewriter<rewriters::KaveroDropoutStateful>},
      // Uniform draw, comparison with the ratio, scaling.
      {"KaveroDropout", MakeCpuRewriter<rewriters::KaveroDropout>},
      // The mask applied and scaled.
      {"KaveroDropoutGrad", MakeCpuRewriter<rewriters::KaveroDropoutGrad>},
      // FusedBatchNormV3 in training.
      {"KaveroFusedBatchNormV3", MakeCpuRewriter<rewriters::KaveroFusedBatchNormV3>},
      // The tanh or the erf formula.
      {"KaveroGelu", MakeCpuRewriter<rewriters::KaveroGelu>},
      // The derivative of either formula.
      {"KaveroGeluGrad", MakeCpuRewriter<rewriters::KaveroGeluGrad>},
      // RandomUniform scaled to [minval, maxval).
      {"KaveroRandomUniformWithMaxval", MakeCpuRewriter<rewriters::KaveroRandomUniformWithMaxval>},
      // RandomUniform times scale plus minval.
      {"KaveroRandomUniformWithScale", MakeCpuRewriter<rewriters::KaveroRandomUniformWithScale>},
      // RandomUniform.
      {"KaveroRandomUniform", MakeCpuRewriter<rewriters::KaveroRandomUniform>},
      // RandomUniformInt.
      {"KaveroRandomUniformInt", MakeCpuRewriter<rewriters::KaveroRandomUniformInt>},
      // Pad and Conv2D.
      {"KaveroConv2DWithPadding", MakeCpuRewriter<rewriters::KaveroConv2DWithPadding>},
      // Conv2DBackpropInput on the padded input, then the padding cut off.
      {"KaveroConv2DWithPaddingBackpropInput",
       MakeCpuRewriter<rewriters::KaveroConv2DWithPaddingBackpropInput>},
      // Pad and Conv2DBackpropFilter.
      {"KaveroConv2DWithPaddingBackpropFilter",
       MakeCpuRewriter<rewriters::KaveroConv2DWithPaddingBackpropFilter>},
      // (dzdy - sum(dzdy * y)) * y.
      {"KaveroSoftmaxGrad", MakeCpuRewriter<rewriters::KaveroSoftmaxGrad>},
      // dzdy - exp(y) * sum(dzdy).
      {"KaveroLogSoftmaxGrad", MakeCpuRewriter<rewriters::KaveroLogSoftmaxGrad>},
      // Sum over every axis.
      {"KaveroSum", MakeCpuRewriter<rewriters::KaveroSum>},
      // SparseSegmentSum.
      {"KaveroSparseSegmentSum", MakeCpuRewriter<rewriters::KaveroSparseSegmentSum>},
      // UnsortedSegmentSum of the gathered gradient.
      {"KaveroSparseSegmentSumBwd", MakeCpuRewriter<rewriters::KaveroSparseSegmentSumBwd>},
      // The layer-norm gradient from its mean and inverse deviation.
      {"KaveroLayerNormGrad", MakeCpuRewriter<rewriters::KaveroLayerNormGrad>},
      // Moments over the normalised axes, then scale and shift.
      {"KaveroLayerNorm", MakeCpuRewriter<rewriters::KaveroLayerNorm>},
      // The same gradient over the trailing axes that gamma covers.
      {"KaveroLayerNormGradV2", MakeCpuRewriter<rewriters::KaveroLayerNormGradV2>},
      // The same layer norm over the trailing axes that beta covers.
      {"KaveroLayerNormV2", MakeCpuRewriter<rewriters::KaveroLayerNormV2>},
      // KaveroMaskedSoftmaxCPU.
      {"KaveroMaskedSoftmax", MakeCpuRewriter<rewriters::KaveroMaskedSoftmax>},
      // RandomShuffle.
      {"KaveroRandomShuffle", MakeCpuRewriter<rewriters::KaveroRandomShuffle>},
      // Multinomial.
      {"KaveroMultinomial", MakeCpuRewriter<rewriters::KaveroMultinomial>},
      // The gradient of a maximum, for each pair of its flags.
      {"KaveroMaxGrad", MakeCpuRewriter<rewriters::KaveroMaxMinGrad<rewriters::kMaxGradCompare>>},
      // The gradient of a minimum, likewise.
      {"KaveroMinGrad", MakeCpuRewriter<rewriters::KaveroMaxMinGrad<rewriters::kMinGradCompare>>},
      // Moments over every axis but batch and channel, then scale and shift.
      {"KaveroInstanceNorm", MakeCpuRewriter<rewriters::KaveroInstanceNorm>},
      // MaxPoolWithArgmax, its indices made relative to their window.
      {"KaveroMaxPool", MakeCpuRewriter<rewriters::KaveroMaxPool>},
      // MaxPoolGrad.
      {"KaveroMaxPoolGrad", MakeCpuRewriter<rewriters::KaveroMaxPoolGrad>},
      // Maximum and Minimum with float bounds.
      {"KaveroClampFwd", MakeCpuRewriter<rewriters::KaveroClamp<float>>},
      // Maximum and Minimum with int bounds.
      {"KaveroClampFwdInt", MakeCpuRewriter<rewriters::KaveroClamp<int>>},
      // The gradient passed where the input lies within float bounds.
      {"KaveroClampBwd", MakeCpuRewriter<rewriters::KaveroClampBackward<float>>},
      // The same within int bounds.
      {"KaveroClampBwdInt", MakeCpuRewriter<rewriters::KaveroClampBackward<int>>},
  };
  return *rows;
}

CpuPatternMatcherRewriter::CpuPatternMatcherRewriter()
    : matcher_("cpu", BuildRewritersList(), /*keep_replaced_names=*/false,
               /*remove_redundant_nodes=*/true) {}

std::vector<PatternMatcher::PatternRewriterWithName>
CpuPatternMatcherRewriter::BuildRewritersList() {
  std::vector<PatternMatcher::PatternRewriterWithName> list;
  for (const StageRewriterRow& row : CpuRewriterRows()) {
    if (row.make != nullptr) list.push_back({row.make(), row.name});
  }
  return list;
}

tensorflow::Status CpuPatternMatcherRewriter::Run(std::unique_ptr<tensorflow::Graph>& graph) {
  // Empty device names: the runner has cleared every node's device, and new nodes get none.
  return matcher_.Run(graph.get(), "", "");
}

namespace {

// The numeric debugging's near-comparison recomputes a fused device op on the host the way a
// host runner would: through this pass, on a graph of that op alone.
[[maybe_unused]] const bool kNearComparisonHostRoad = [] {
  SetNearComparisonHostRoad([](std::unique_ptr<tensorflow::Graph>& graph) {
    CpuPatternMatcherRewriter pass;
    return pass.Run(graph);
  });
  return true;
}();

}  // namespace

namespace rewriters {
namespace {

// Nearest even, NaN kept quiet with its sign.
uint16_t FloatToBfloat16Bits(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  if ((bits & 0x7FFFFFFFu) > 0x7F800000u) return (bits & 0x80000000u) ? 0xFFC0 : 0x7FC0;
  const uint32_t lowest_kept = (bits >> 16) & 1u;
  return static_cast<uint16_t>((bits + 0x7FFFu + lowest_kept) >> 16);
}

}  // namespace

tensorflow::Status ConvertConstValueToBF16(
    const std::string& name, std::unordered_map<std::string, tensorflow::Node*>& nodes) {
  const auto found = nodes.find(name);
  if (found == nodes.end() || found->second == nullptr) {
    return tensorflow::errors::Internal("Cannot find node ", name, " in rewritten pattern.");
  }
  tensorflow::Node* node = found->second;
  tensorflow::Tensor value;
  TF_RETURN_IF_ERROR(tensorflow::GetNodeAttr(node->attrs(), "value", &value));
  if (value.dtype() != tensorflow::DT_FLOAT) {
    return tensorflow::errors::InvalidArgument("Node ", name, " holds a ",
                                               tensorflow::DataTypeString(value.dtype()),
                                               " value, not a float one to round to bfloat16");
  }
  tensorflow::Tensor rounded(tensorflow::DT_BFLOAT16, value.shape());
  const auto in = value.flat<float>();
  auto out = rounded.flat<tensorflow::bfloat16>();
  for (int64_t i = 0; i < in.size(); ++i) {
    out(i) = Eigen::numext::bit_cast<tensorflow::bfloat16>(FloatToBfloat16Bits(in(i)));
  }
  node->AddAttr("value", rounded);
  node->UpdateProperties();
  return tensorflow::Status::OK();
}

}  // namespace rewriters
}  // namespace fallback
}  // namespace tensorflow_kvu
