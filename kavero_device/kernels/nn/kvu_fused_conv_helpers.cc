/*
 * Turns a fused convolution's op list into a kind plus argument flags, and adds the layout
 * transposes and activation nodes that surround the convolution in the device graph. At kernel
 * construction the attributes are matched against the caller's patterns, and the resulting kind
 * later selects an activation kernel name prefix. That prefix and a data type suffix are joined
 * when the activation node is added. Attribute and transpose failures are returned to the caller,
 * while activation failures are recorded on the op context.
 */
#include "kavero_device/kernels/nn/kvu_fused_conv_helpers.h"

#include <algorithm>

#include "absl/strings/str_join.h"
#include "corvane/node_params.h"
#include "kavero_device/helpers/graph_builder/conv2d_helpers.h"
#include "kavero_device/helpers/tensor_builder.h"
#include "kavero_device/kernels/kvu_device_kernel_util.h"
#include "tensorflow/core/platform/errors.h"

namespace tensorflow_kvu {

using tensorflow::Status;
using tensorflow::errors::InvalidArgument;

// The flags in `args` are only ever switched on here, so the caller must pass a struct whose flags
// start out false. On an error return, `kind` and `args` may already be partly written.
Status InitializeFusedComputation(tensorflow::OpKernelConstruction* c,
                                  const std::string& conv_name,
                                  const std::vector<FusedComputationPattern>& patterns,
                                  FusedComputationType* kind, FusedComputationArgs* args) {
  std::vector<std::string> fused_ops;
  TF_RETURN_IF_ERROR(c->GetAttr("fused_ops", &fused_ops));
  if (fused_ops.empty()) {
    return InvalidArgument("Fused ", conv_name, " must have at least one fused op.");
  }
  int num_args = 0;
  TF_RETURN_IF_ERROR(c->GetAttr("num_args", &num_args));
  *kind = kUndefined;
  for (const FusedComputationPattern& p : patterns) {
    // The whole list is compared, order included: {"BiasAdd", "Relu"} does not match a pattern
    // {"Relu", "BiasAdd"}. The first match wins.
    if (p.kind != kUndefined && p.ops == fused_ops) {
      *kind = p.kind;
      break;
    }
  }
  if (*kind == kUndefined) {
    return tensorflow::errors::Unimplemented("Fusion is not implemented: [",
                                             absl::StrJoin(fused_ops, ","), "]");
  }
  // The range tests here and below depend on the enumerators of each family being contiguous, from
  // its Relu to its LeakyRelu member. A new activation has to be placed inside those bounds, or it
  // falls through to the last branch and is required to have no extra arguments.
  if (*kind == kBiasAdd || (*kind >= kBiasAddWithRelu && *kind <= kBiasAddWithLeakyRelu)) {
    args->with_bias = true;
    if (num_args != 1) {
      return InvalidArgument("Fused ", conv_name,
                             " with BiasAdd must have one extra argument: bias.");
    }
  } else if (*kind >= kBiasAddWithAdd && *kind <= kBiasAddWithAddAndLeakyRelu) {
    args->with_bias = args->with_add = true;
    if (num_args != 2) {
      return InvalidArgument("Fused ", conv_name,
                             " with BiasAdd and Add must have two extra argument: bias, add");
    }
  } else if (*kind >= kFusedBatchNorm && *kind <= kFusedBatchNormWithLeakyRelu) {
    args->with_batch_norm = true;
    if (num_args != 4) {
      return InvalidArgument(
          "Fused ", conv_name,
          " with FusedBatchNorm must have four extra arguments: scale, offset, mean, variance.");
    }
    TF_RETURN_IF_ERROR(c->GetAttr("epsilon", &args->epsilon));
  } else if (num_args != 0) {
    return InvalidArgument("Fused ", conv_name, " with only Relu must have no arguments.");
  }
  // Searching the op names instead of the kind lets one test cover LeakyRelu alone and after
  // BiasAdd, Add or batch norm. The attribute is not read for other fusions.
  if (std::find(fused_ops.begin(), fused_ops.end(), "LeakyRelu") != fused_ops.end()) {
    TF_RETURN_IF_ERROR(c->GetAttr("leakyrelu_alpha", &args->leakyrelu_alpha));
  }
  return Status::OK();
}

// The result is a prefix ending in an underscore, completed by the type suffix. An empty result
// means that no activation node should be added.
std::string FusedConvOpsHelper::GetActivationKernelName(FusedComputationType kind) {
  switch (kind) {
    case kBiasAddWithAddAndRelu:
    case kBiasAddWithRelu:
    case kFusedBatchNormWithRelu:
    case kRelu:
      return "relu_fwd_";
    case kBiasAddWithAddAndRelu6:
    case kBiasAddWithRelu6:
    case kFusedBatchNormWithRelu6:
    case kRelu6:
      return "relu6_fwd_";
    case kBiasAddWithAddAndElu:
    case kBiasAddWithElu:
    case kFusedBatchNormWithElu:
    case kElu:
      return "elu_fwd_";
    case kBiasAddWithAddAndLeakyRelu:
    case kBiasAddWithLeakyRelu:
    case kFusedBatchNormWithLeakyRelu:
    case kLeakyRelu:
      return "leakyrelu_fwd_";
    default:  // no activation, the plain batch norm included
      return "";
  }
}

// A type without a suffix gives an empty string, not an error, so the failure is not reported
// here.
std::string FusedConvOpsHelper::GetOutputTypeSuffix(const corvane_helpers::tensor* t) {
  auto suffix = corvane_helpers::graph::name_suffix_from_type(t->data_type());
  return suffix.ok() ? *suffix : std::string();
}

namespace {

// Whether from -> to is a channels-last to channels-first change (true), the reverse (false),
// or neither (empty).
absl::optional<bool> ToChannelsLast(tensorflow::TensorFormat from, tensorflow::TensorFormat to) {
  // TensorFlow uses these same two values for 5-D data, so NCDHW and NDHWC take this path too.
  // Equal formats give the empty result, which callers turn into an error.
  if (from == tensorflow::FORMAT_NCHW && to == tensorflow::FORMAT_NHWC) return true;
  if (from == tensorflow::FORMAT_NHWC && to == tensorflow::FORMAT_NCHW) return false;
  return absl::nullopt;
}

corvane_helpers::corvane_error LayoutError() {
  return {"Only NHWC <-> NCHW and NCDHW <-> NDHWC conversions are implemented. Update as needed.",
          static_cast<crvStatus>(18)};
}

// The shape `nchw` with its channel moved last, or `nhwc` with its channel moved to position 1.
tensorflow::TensorShape Permuted(const tensorflow::TensorShape& s, bool to_channels_last) {
  if (to_channels_last) return NchwToNhwcShape(s);
  tensorflow::TensorShape out({s.dim_size(0), s.dim_size(s.dims() - 1)});
  // Copies the spatial dims between batch and channel, whatever their number: [8, 32, 30, 3]
  // starts as [8, 3] and becomes [8, 3, 32, 30].
  for (int i = 1; i + 1 < s.dims(); ++i) out.AddDim(s.dim_size(i));
  return out;
}

}  // namespace

// This overload writes into an existing `output`, which must already have the permuted shape.
FusedConvOpsHelper::Error FusedConvOpsHelper::AddTransposeNode(
    graph_build_context& ctx, corvane_helpers::graph& g, corvane_helpers::tensor* input,
    corvane_helpers::tensor* output, tensorflow::TensorFormat from, tensorflow::TensorFormat to) {
  const absl::optional<bool> to_last = ToChannelsLast(from, to);
  if (!to_last) return LayoutError();
  return AddLayoutTranspose(ctx, g, *input, *output, *to_last,
                            static_cast<int>(input->shape().max.rank().value));
}

// This overload creates the destination itself and redirects `t` and `shape` to it, so later nodes
// see the new layout.
FusedConvOpsHelper::Error FusedConvOpsHelper::AddTransposeNode(
    graph_build_context& ctx, corvane_helpers::graph& g, corvane_helpers::tensor*& t,
    tensorflow::TensorShape& shape, tensorflow::TensorFormat from, tensorflow::TensorFormat to) {
  const absl::optional<bool> to_last = ToChannelsLast(from, to);
  if (!to_last) return LayoutError();
  const tensorflow::TensorShape permuted = Permuted(shape, *to_last);
  absl::optional<corvane_helpers::corvane_error> error;
  corvane_helpers::tensor* made = AddStagingTensor(ctx, permuted, t->data_type(), &error);
  if (made == nullptr) return error;
  // The old tensor is kept as the transpose's input before `t` is overwritten. If adding the node
  // then fails, `t` and `shape` already describe the new tensor.
  corvane_helpers::tensor* old = t;
  t = made;
  shape = permuted;
  return AddLayoutTranspose(ctx, g, *old, *made, *to_last, permuted.dims());
}

void FusedConvOpsHelper::AddActivationNode(tensorflow::OpKernelContext* ctx,
                                           graph_build_context& bctx, corvane_helpers::graph& g,
                                           const corvane_helpers::tensor* input,
                                           corvane_helpers::tensor*& output,
                                           const std::string& kernel_name,
                                           const std::string& type_suffix,
                                           const tensorflow::TensorShape* shape,
                                           tensorflow::DataType dtype, float alpha) {
  // A non-null `output` is used as it is, and `shape` and `dtype` are ignored. With a null one
  // both are required, and the created tensor is handed back through the reference.
  if (output == nullptr) {
    // OP_REQUIRES records the failure on `ctx` and returns from this void function, so the caller
    // has to check the context's status before using `output`.
    OP_REQUIRES(ctx, shape != nullptr,
                InvalidArgument("TensorShape for new temp output corvane tensor not specified"));
    OP_REQUIRES(ctx, dtype != tensorflow::DT_INVALID,
                InvalidArgument("DataType for new temp output corvane tensor not specified"));
    corvane_helpers::tensor_builder_base desc = TensorBuilderFromTf(*shape, dtype);
    auto created = bctx.create_tensor(desc);
    if (!created.ok()) {
      FailOnGraphError(ctx, created.error());
      return;
    }
    output = &created->get();
  }
  // Relu and Relu6 take no parameters and keep the null record with size 0.
  const void* record = nullptr;
  size_t size = 0;
  if (kernel_name == "elu_fwd_") {
    record = bctx.StoreParams(ns_EluKernel::Params{alpha});
    size = sizeof(ns_EluKernel::Params);
  } else if (kernel_name == "leakyrelu_fwd_") {
    // The kernel's alpha is a double, so it carries the float's rounding: 0.2f arrives as about
    // 0.20000000298.
    record = bctx.StoreParams(ns_LeakyReluKernel::Params{static_cast<double>(alpha)});
    size = sizeof(ns_LeakyReluKernel::Params);
  }
  FailOnGraphError(ctx, g.add_node({input->get_handle()}, {output->get_handle()}, record, size,
                                   kernel_name + type_suffix, nullptr));
}

}  // namespace tensorflow_kvu
