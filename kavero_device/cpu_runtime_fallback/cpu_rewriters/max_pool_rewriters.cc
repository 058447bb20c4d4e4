#include "kavero_device/cpu_runtime_fallback/cpu_rewriters/max_pool_rewriters.h"

#include <limits>
#include <vector>

#include "kavero_device/cpu_runtime_fallback/cpu_rewriters/finishing_steps.h"
#include "tensorflow/core/framework/node_def_util.h"
#include "tensorflow/core/framework/tensor.h"
#include "tensorflow/core/framework/tensor_shape.h"
#include "tensorflow/core/platform/errors.h"

namespace tensorflow_kvu {
namespace fallback {
namespace rewriters {

namespace {

using tensorflow::DataType;
using tensorflow::Status;

template <typename T>
Status ReadAttr(const tensorflow::Node* node, const std::string& attr, T* value) {
  if (!tensorflow::TryGetNodeAttr(node->attrs(), attr, value)) {
    return tensorflow::errors::Internal("Cannot get attribute '", attr, "' from node '",
                                        node->name(), "'");
  }
  return Status::OK();
}

// The host kernels pool NHWC only.
Status RequireNhwc(const tensorflow::Node* node, const std::string& op) {
  std::string data_format;
  TF_RETURN_IF_ERROR(ReadAttr(node, "data_format", &data_format));
  if (data_format != "NHWC") {
    return tensorflow::errors::Internal("CPUFallback supports only ", op, " with NHWC dataformat");
  }
  return Status::OK();
}

// The host's argmax pooling has no depth window: TensorFlow's CPU kernel accepts one and hands
// out a tensor of unset rows and columns, so a depth window is refused here, as the device
// refuses it.
Status RequireSpatialWindow(const tensorflow::Node* node) {
  std::vector<tensorflow::int32> ksize, strides;
  TF_RETURN_IF_ERROR(ReadAttr(node, "ksize", &ksize));
  TF_RETURN_IF_ERROR(ReadAttr(node, "strides", &strides));
  // Other lengths are refused by the argmax pooling itself.
  if ((ksize.size() == 4 && ksize[3] != 1) || (strides.size() == 4 && strides[3] != 1)) {
    return tensorflow::errors::Unimplemented("Depthwise pooling is not implemented");
  }
  return Status::OK();
}

}  // namespace

KaveroMaxPool::KaveroMaxPool()
    : SimplePatternRewriter(
          Pattern({PatternNode("kvr_mp", "KaveroMaxPool", {"input"})}),
          Rewriter(
              {
                  RewriterNode("pad", "PadV2", {"input", "paddings", "padding_const"})
                      .CopyAttrFrom("T", "kvr_mp", "")
                      .SetAttr("Tpaddings", tensorflow::DT_INT64),
                  // -inf never wins a maximum; typed and valued by the custom step.
                  RewriterNode("padding_const", "Const", {}).CopyAttrFrom("dtype", "kvr_mp", "T"),
                  RewriterNode("paddings", "KaveroExplicitPaddingsCPU", {"input"})
                      .CopyAttrFrom("T", "kvr_mp", "")
                      .CopyAttrFrom("ksize", "kvr_mp", "")
                      .CopyAttrFrom("strides", "kvr_mp", "")
                      .CopyAttrFrom("padding", "kvr_mp", "")
                      .CopyAttrFrom("explicit_paddings", "kvr_mp", ""),
                  RewriterNode("mp", "MaxPoolWithArgmax", {"pad"})
                      .CopyAttrFrom("T", "kvr_mp", "")
                      .SetAttr("Targmax", tensorflow::DT_INT64)
                      .CopyAttrFrom("ksize", "kvr_mp", "")
                      .CopyAttrFrom("strides", "kvr_mp", "")
                      .SetAttr("padding", "VALID"),
                  RewriterNode("relindices", "KaveroRelIndicesCPU", {"mp:1", "pad"})
                      .CopyAttrFrom("ksize", "kvr_mp", "")
                      .CopyAttrFrom("T", "kvr_mp", "")
                      .CopyAttrFrom("strides", "kvr_mp", "")
                      .CopyAttrFrom("data_format", "kvr_mp", ""),
                  RewriterNode("cast", "Cast", {"relindices:0"})
                      .SetAttr("SrcT", tensorflow::DT_INT64)
                      .CopyAttrFrom("DstT", "kvr_mp", "Tidx"),
              },
              {"kvr_mp:1=mp:0", "kvr_mp:0=cast:0"})) {}

Status KaveroMaxPool::Rewrite(PatternMatch& match, const std::string& kvu_device,
                              const std::string& cpu_device) {
  const tensorflow::Node* pool = NodeOfMatch(match, "kvr_mp");
  if (pool == nullptr) return tensorflow::errors::Internal("Cannot find op after pattern matcher");
  DataType index_type, type;
  TF_RETURN_IF_ERROR(ReadAttr(pool, "Tidx", &index_type));
  TF_RETURN_IF_ERROR(ReadAttr(pool, "T", &type));
  TF_RETURN_IF_ERROR(RequireNhwc(pool, "KaveroMaxPool"));
  TF_RETURN_IF_ERROR(RequireSpatialWindow(pool));
  tensorflow::Tensor lowest;
  TF_RETURN_IF_ERROR(FilledTensor(type, tensorflow::TensorShape({}),
                                  -std::numeric_limits<float>::infinity(), "the padding value",
                                  &lowest));

  TF_RETURN_IF_ERROR(rewriter().Rewrite(match, kvu_device, cpu_device));
  if (match.rewrite_taken_back) return Status::OK();
  ResetRewrittenAttr(match, "padding_const", "value", lowest);
  return Status::OK();
}

KaveroMaxPoolGrad::KaveroMaxPoolGrad()
    : SimplePatternRewriter(
          Pattern({PatternNode("kvr_mpg", "KaveroMaxPoolGrad",
                               {"shape_in", "indices", "grad_in", "mp_input", "mp_output"})}),
          Rewriter({RewriterNode("mpg", "MaxPoolGrad", {"mp_input", "mp_output", "grad_in"})
                        .CopyAttrFrom("T", "kvr_mpg", "")
                        .CopyAttrFrom("ksize", "kvr_mpg", "")
                        .CopyAttrFrom("strides", "kvr_mpg", "")
                        .CopyAttrFrom("padding", "kvr_mpg", "")
                        .CopyAttrFrom("explicit_paddings", "kvr_mpg", "")
                        .CopyAttrFrom("data_format", "kvr_mpg", "")},
                   {"kvr_mpg=mpg"})) {}

Status KaveroMaxPoolGrad::Rewrite(PatternMatch& match, const std::string& kvu_device,
                                  const std::string& cpu_device) {
  const tensorflow::Node* grad = NodeOfMatch(match, "kvr_mpg");
  if (grad == nullptr) return tensorflow::errors::Internal("Cannot find op after pattern matcher");
  TF_RETURN_IF_ERROR(RequireNhwc(grad, "KaveroMaxPoolGrad"));
  return rewriter().Rewrite(match, kvu_device, cpu_device);
}

}  // namespace rewriters
}  // namespace fallback
}  // namespace tensorflow_kvu
