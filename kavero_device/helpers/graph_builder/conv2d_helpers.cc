/*
 * Turns the attributes and shapes of a 2-D convolution into checked sizes and pads, and those into
 * graph nodes. A kernel constructor fills Conv2DParameters once; each build then combines them
 * with the input and filter shapes into Conv2DDimensions, from which the node records are written.
 * The order matters, because the dimension step indexes strides and dilations without checking
 * their lengths and relies on the constructor step having succeeded. Gradients use the same
 * dimensions to validate out_backprop. Parameter records and helper tensors are created through
 * the build context, and nodes are given pointers to them.
 */
#include "kavero_device/helpers/graph_builder/conv2d_helpers.h"

#include <algorithm>
#include <string>

#include "corvane/node_params.h"
#include "kavero_device/helpers/tensor_builder.h"
#include "tensorflow/core/framework/kernel_shape_util.h"
#include "tensorflow/core/framework/tensor.pb.h"
#include "tensorflow/core/platform/errors.h"
#include "tensorflow/core/platform/path.h"
#include "tensorflow/core/util/padding.h"

namespace tensorflow_kvu {

using tensorflow::Status;
using tensorflow::errors::InvalidArgument;

namespace {

// One below the int32 maximum, so a size that passes this bound can be narrowed to the int32
// fields of Conv2DDimensions.
constexpr int64_t kMaxDim = 2147483646;

// The before/after pair of dimension `dim` of a padding list in the data format's order; (0, 0)
// when the list has no such pair.
void PairOf(const std::vector<int64_t>& list, int dim, int64_t* before, int64_t* after) {
  // Dimension `dim` owns entries 2 * dim and 2 * dim + 1: H is index 1 in NHWC and reads entries 2
  // and 3, but index 2 in NCHW and reads 4 and 5. Without a pair the outputs are left untouched,
  // so the (0, 0) comes from the caller's initial values.
  if (dim >= 0 && static_cast<size_t>(2 * dim + 1) < list.size()) {
    *before = list[2 * dim];
    *after = list[2 * dim + 1];
  }
}

// The checks every 2-D convolution makes of its attributes. A stride or dilation of the batch or
// depth dimension fails with `batch_depth_code`: Conv2D calls it unimplemented, the depthwise
// convolution an invalid argument.
Status CheckConv2DParameters(const Conv2DParameters* params,
                             tensorflow::error::Code batch_depth_code) {
  const auto& d = params->dilations;
  const auto& s = params->strides;
  // Both lengths are checked before `at` is used, since it indexes the vectors without a bounds
  // check.
  if (d.size() != 4)
    return InvalidArgument("Sliding window dilations field must specify 4 dimensions");
  if (s.size() != 4)
    return InvalidArgument("Sliding window strides field must specify 4 dimensions");
  const auto fmt = params->data_format;
  // Finds the value by dimension letter, so one set of checks serves each layout: 'C' is position
  // 3 in NHWC and 1 in NCHW.
  auto at = [&](const std::vector<int32_t>& v, char dim) {
    return v[tensorflow::GetTensorDimIndex(fmt, dim)];
  };
  if (at(s, 'N') != 1 || at(s, 'C') != 1) {
    return Status(batch_depth_code,
                  "Current implementation does not yet support strides in the batch and depth "
                  "dimensions.");
  }
  // Zero would divide by zero in the output size formula.
  if (at(s, 'H') < 1 || at(s, 'W') < 1) {
    return InvalidArgument("Row and column strides should be larger than 0.");
  }
  if (at(d, 'N') != 1 || at(d, 'C') != 1) {
    return Status(batch_depth_code,
                  "Current implementation does not yet support dilations in the batch and depth "
                  "dimensions.");
  }
  if (at(d, 'H') < 1 || at(d, 'W') < 1) {
    return InvalidArgument("Dilated rates should be larger than 0.");
  }
  // The explicit list is checked against the padding type by TensorFlow's own rule; 4 is the
  // number of dimensions it must cover.
  return tensorflow::CheckValidPadding(params->padding, params->explicit_paddings, 4, fmt);
}

}  // namespace

void FailConstruction(tensorflow::OpKernelConstruction* ctx, const Status& status, const char* file,
                      int line) {
  // Only records the failure; it does not leave the constructor. KVU_CONSTRUCTION_REQUIRES_OK
  // returns after the call, so use the macro where later code depends on the status.
  ctx->CtxFailure(Status(status.code(), tensorflow::strings::StrCat(
                                            status.error_message(), " from OP_REQUIRES failed at ",
                                            tensorflow::io::Basename(file), ":", line)));
}

// Returns at the first failure, which can leave `params` partly filled, so they are usable only
// after an OK status.
Status InitConv2DParameters(tensorflow::OpKernelConstruction* c, Conv2DParameters* params) {
  TF_RETURN_IF_ERROR(c->GetAttr("dilations", &params->dilations));
  TF_RETURN_IF_ERROR(c->GetAttr("strides", &params->strides));
  TF_RETURN_IF_ERROR(c->GetAttr("padding", &params->padding));
  // GetAttr fails for an attribute the node lacks, so optional ones are asked for with HasAttr
  // first. Without the attribute the list stays as it was, empty in fresh parameters.
  if (c->HasAttr("explicit_paddings")) {
    TF_RETURN_IF_ERROR(c->GetAttr("explicit_paddings", &params->explicit_paddings));
  }
  if (c->HasAttr("additional_paddings")) {
    tensorflow::Tensor pads;
    TF_RETURN_IF_ERROR(c->GetAttr("additional_paddings", &pads));
    // Must come before flat<int32_t>() below, which aborts the process on a tensor of another type
    // instead of returning an error.
    if (pads.dtype() != tensorflow::DT_INT32) {
      return InvalidArgument("additional_paddings must be an int32 tensor, not ",
                             tensorflow::DataTypeString(pads.dtype()));
    }
    std::vector<int64_t> values;
    for (int64_t i = 0; i < pads.NumElements(); ++i) values.push_back(pads.flat<int32_t>()(i));
    // The optional is set even when the tensor is empty; PairOf then finds no pairs and nothing is
    // widened.
    params->additional_paddings = std::move(values);
  }
  std::string format;
  // The format has to be known before the final check, which locates N, H, W and C through it.
  TF_RETURN_IF_ERROR(c->GetAttr("data_format", &format));
  if (!tensorflow::FormatFromString(format, &params->data_format)) {
    return InvalidArgument("Invalid data format");
  }
  return CheckConv2DParameters(params, tensorflow::error::UNIMPLEMENTED);
}

Status InitDepthwiseConv2DNativeParameters(tensorflow::OpKernelConstruction* c,
                                           Conv2DParameters* params) {
  TF_RETURN_IF_ERROR(c->GetAttr("strides", &params->strides));
  TF_RETURN_IF_ERROR(c->GetAttr("padding", &params->padding));
  if (c->HasAttr("explicit_paddings")) {
    TF_RETURN_IF_ERROR(c->GetAttr("explicit_paddings", &params->explicit_paddings));
  }
  if (c->HasAttr("dilations")) {
    TF_RETURN_IF_ERROR(c->GetAttr("dilations", &params->dilations));
  } else {
    // Four ones, not an empty list, because the shared check requires exactly four values. One
    // means no dilation.
    params->dilations = {1, 1, 1, 1};
  }
  // Set before the attribute is looked at, so a node without "data_format" keeps NHWC even if
  // `params` held another format.
  params->data_format = tensorflow::FORMAT_NHWC;
  if (c->HasAttr("data_format")) {
    std::string format;
    TF_RETURN_IF_ERROR(c->GetAttr("data_format", &format));
    if (!tensorflow::FormatFromString(format, &params->data_format)) {
      return InvalidArgument("Invalid data format");
    }
  }
  return CheckConv2DParameters(params, tensorflow::error::INVALID_ARGUMENT);
}

tensorflow::TensorShape GetDepthwiseConv2dNativeNewFilterShape(const tensorflow::Tensor& filter) {
  const tensorflow::TensorShape& f = filter.shape();
  if (f.dims() != 4) return f;  // left for ComputeConv2DDimension to refuse
  // For example, [3, 3, 8, 2] becomes [3, 3, 1, 16]. The patch depth of 1 divides any input depth,
  // and the output depth becomes the 16 channels the depthwise convolution produces.
  return tensorflow::TensorShape({f.dim_size(0), f.dim_size(1), 1, f.dim_size(2) * f.dim_size(3)});
}

// `pad_before` and `pad_after` are inputs as well as outputs for EXPLICIT padding: they bring in
// the explicit pair and leave with the total. For SAME and VALID their incoming values are
// ignored.
Status GetWindowedOutputSizeWithAdditionalPadding(int64_t input, int64_t filter, int64_t dilation,
                                                  int64_t stride, tensorflow::Padding padding,
                                                  int64_t* output, int64_t* pad_before,
                                                  int64_t* pad_after, int64_t additional_before,
                                                  int64_t additional_after) {
  if (stride <= 0) return InvalidArgument("Stride must be > 0, but got ", stride);
  if (dilation <= 0) return InvalidArgument("Dilation rate must be >= 1, but got ", dilation);
  // Done before any formula, so the rest sees the input as if the additional padding were already
  // part of it.
  input += additional_before + additional_after;
  // The span a dilated filter covers: size 3 with dilation 2 reaches over (3 - 1) * 2 + 1 = 5
  // elements.
  const int64_t effective = (filter - 1) * dilation + 1;
  switch (padding) {
    // The output is the input divided by the stride, rounded up; the filter size affects only the
    // pads.
    case tensorflow::Padding::SAME: {
      *output = (input + stride - 1) / stride;
      // Input 224, filter 3 and stride 2 give output 112 and 111 * 2 + 3 - 224 = 1 pad; 1 / 2 = 0
      // goes before and the odd one after. The maximum with 0 covers strides that skip elements:
      // input 6, filter 1, stride 3 would need -2.
      const int64_t needed = std::max<int64_t>(0, (*output - 1) * stride + effective - input);
      *pad_before = additional_before + needed / 2;
      *pad_after = additional_after + needed - needed / 2;
      break;
    }
    // The output is computed before the pads are widened, because `input` already contains the
    // additional part and would count it twice. Input 10 with explicit pads 1 and 1, additional 2
    // and 2, filter 3 and stride 1 gives (14 + 2 - 3 + 1) / 1 = 14, and pads of 3 and 3.
    case tensorflow::Padding::EXPLICIT:
      *output = (input + *pad_before + *pad_after - effective + stride) / stride;
      *pad_before += additional_before;
      *pad_after += additional_after;
      break;
    // Only whole windows count: input 7, filter 3 and stride 2 give (7 - 3 + 2) / 2 = 3. The
    // node's pads are then just the additional ones.
    case tensorflow::Padding::VALID:
      *output = (input - effective + stride) / stride;
      *pad_before = additional_before;
      *pad_after = additional_after;
      break;
    // Any other padding value leaves the output and pads as the caller set them.
    default:
      return Status::OK();
  }
  // Zero is accepted as an empty output: input 2, filter 3, stride 1 gives 0. With filter 5 it
  // gives -2 and is refused. The input size in the message includes the additional padding.
  if (*output < 0) {
    return InvalidArgument("Computed output size would be negative: ", *output,
                           " [input_size: ", input, ", effective_filter_size: ", effective,
                           ", stride: ", stride, "]");
  }
  return Status::OK();
}

Status ComputeConv2DDimension(const Conv2DParameters& params, const tensorflow::Tensor& input,
                              const tensorflow::Tensor& filter, Conv2DDimensions* dims) {
  return ComputeConv2DDimension(params, input.shape(), filter.shape(), dims);
}

// `dims` is written only after every check has passed, so on an error it keeps its former
// contents. The rank checks come first because the lookups by dimension need four dimensions.
Status ComputeConv2DDimension(const Conv2DParameters& params, const tensorflow::TensorShape& input,
                              const tensorflow::TensorShape& filter, Conv2DDimensions* dims) {
  if (input.dims() != 4) {
    return InvalidArgument("input must be 4-dimensional", input.DebugString());
  }
  if (filter.dims() != 4) {
    return InvalidArgument("filter must be 4-dimensional: ", filter.DebugString());
  }
  // TensorFlow refuses an empty filter here; its input depth would also be divided by below.
  if (filter.num_elements() == 0) {
    return InvalidArgument(
        "filter must not have zero elements (i.e. all dimensions must be non-zero)");
  }
  for (int i = 0; i < 3; ++i) {
    if (filter.dim_size(i) > kMaxDim) return InvalidArgument("filter too large");
  }
  const auto fmt = params.data_format;
  const int64_t in_depth = tensorflow::GetTensorDim(input, fmt, 'C');
  const int64_t patch_depth = filter.dim_size(2);
  if (in_depth > kMaxDim) return InvalidArgument("Input depth too large");
  if (patch_depth > kMaxDim) return InvalidArgument("Patch depth too large");
  // The filter may cover only part of the input depth, as in a grouped convolution: 12 over 4
  // passes, while 10 over 4 leaves 2 and is refused.
  if (in_depth % patch_depth != 0) {
    return InvalidArgument("input depth must be evenly divisible by filter depth: ", in_depth,
                           " vs ", patch_depth);
  }
  const int64_t rows = tensorflow::GetTensorDim(input, fmt, 'H');
  const int64_t cols = tensorflow::GetTensorDim(input, fmt, 'W');
  const int64_t batch = tensorflow::GetTensorDim(input, fmt, 'N');
  if (rows > kMaxDim) return InvalidArgument("Input rows too large");
  if (cols > kMaxDim) return InvalidArgument("Input cols too large");
  if (batch > kMaxDim) return InvalidArgument("batch is too large");
  // These positions select strides, dilations and padding pairs alike, since all of these lists
  // follow the data format.
  const int h = tensorflow::GetTensorDimIndex(fmt, 'H');
  const int w = tensorflow::GetTensorDimIndex(fmt, 'W');
  const int32_t stride_rows = params.strides[h], stride_cols = params.strides[w];
  const int32_t dil_rows = params.dilations[h], dil_cols = params.dilations[w];
  // The zeros matter: PairOf writes nothing for a missing pair, and the size computation then adds
  // no padding for it.
  int64_t pr_before = 0, pr_after = 0, pc_before = 0, pc_after = 0;
  int64_t ar_before = 0, ar_after = 0, ac_before = 0, ac_after = 0;
  if (params.padding == tensorflow::Padding::EXPLICIT) {
    PairOf(params.explicit_paddings, h, &pr_before, &pr_after);
    PairOf(params.explicit_paddings, w, &pc_before, &pc_after);
  }
  // Applies with each padding type, unlike the explicit list, which is read for EXPLICIT alone.
  if (params.additional_paddings) {
    PairOf(*params.additional_paddings, h, &ar_before, &ar_after);
    PairOf(*params.additional_paddings, w, &ac_before, &ac_after);
  }
  int64_t out_rows = 0, out_cols = 0;
  // The filter's rows and columns are dimensions 0 and 1 in both data formats; only the input's
  // positions depend on the format.
  TF_RETURN_IF_ERROR(GetWindowedOutputSizeWithAdditionalPadding(
      rows, filter.dim_size(0), dil_rows, stride_rows, params.padding, &out_rows, &pr_before,
      &pr_after, ar_before, ar_after));
  TF_RETURN_IF_ERROR(GetWindowedOutputSizeWithAdditionalPadding(
      cols, filter.dim_size(1), dil_cols, stride_cols, params.padding, &out_cols, &pc_before,
      &pc_after, ac_before, ac_after));
  // The input sizes were held to kMaxDim above, so these casts lose nothing.
  dims->batch = static_cast<int32_t>(batch);
  dims->input_rows = static_cast<int32_t>(rows);
  dims->input_cols = static_cast<int32_t>(cols);
  dims->in_depth = static_cast<int32_t>(in_depth);
  dims->filter_rows = static_cast<int32_t>(filter.dim_size(0));
  dims->filter_cols = static_cast<int32_t>(filter.dim_size(1));
  dims->patch_depth = static_cast<int32_t>(patch_depth);
  dims->out_depth = static_cast<int32_t>(filter.dim_size(3));
  dims->stride_rows = stride_rows;
  dims->stride_cols = stride_cols;
  dims->dilation_rows = dil_rows;
  dims->dilation_cols = dil_cols;
  dims->out_rows = out_rows;
  dims->out_cols = out_cols;
  dims->pad_rows_before = pr_before;
  dims->pad_rows_after = pr_after;
  dims->pad_cols_before = pc_before;
  dims->pad_cols_after = pc_after;
  return Status::OK();
}

// Compares the gradient with what the forward convolution would have produced, so a wrong
// out_backprop ends in an error status before a node is built from it.
Status CheckOutBackpropDims(const char* label, const tensorflow::TensorShape& dy, int rank,
                            int batch_index, int64_t batch, int depth_index, int64_t out_depth,
                            const std::vector<OutBackpropAxis>& spatial) {
  // Has to precede the size checks, whose indices are valid only for a tensor of this rank.
  if (dy.dims() != rank) {
    return InvalidArgument(label, ": out_backprop must be ", rank, "-dimensional");
  }
  if (dy.dim_size(batch_index) != batch) {
    return InvalidArgument(label, ": input and out_backprop must have the same batch size.",
                           " Input batch: ", batch, ", outbackprop batch: ",
                           dy.dim_size(batch_index), ", batch_dim: ", batch_index);
  }
  if (dy.dim_size(depth_index) != out_depth) {
    return InvalidArgument(label, ": filter and out_backprop must have the same out_depth");
  }
  for (const OutBackpropAxis& d : spatial) {
    // Exact equality is required. Input 7, filter 3, stride 2 without padding computes 3, so an
    // out_backprop of 4 rows is refused.
    if (dy.dim_size(d.index) != d.computed) {
      return InvalidArgument(
          label, ": Size of out_backprop doesn't match computed: ", "actual = ",
          dy.dim_size(d.index), ", computed = ", d.computed, " spatial_dim: ", d.index,
          " input: ", d.input, " filter: ", d.filter, " output: ", dy.dim_size(d.index),
          " stride: ", d.stride, " dilation: ", d.dilation);
    }
  }
  return Status::OK();
}

Status CheckOutBackprop(const char* label, const Conv2DParameters& params,
                        const Conv2DDimensions& dims, const tensorflow::TensorShape& dy) {
  const auto fmt = params.data_format;
  auto index = [&](char dim) { return tensorflow::GetTensorDimIndex(fmt, dim); };
  // The braces fill OutBackpropAxis by position: index, computed, input, filter, stride, dilation.
  // The first two decide the check; the others appear only in its message.
  return CheckOutBackpropDims(
      label, dy, 4, index('N'), dims.batch, index('C'), dims.out_depth,
      {{index('H'), dims.out_rows, dims.input_rows, dims.filter_rows, dims.stride_rows,
        dims.dilation_rows},
       {index('W'), dims.out_cols, dims.input_cols, dims.filter_cols, dims.stride_cols,
        dims.dilation_cols}});
}

tensorflow::TensorShape NchwToNhwcShape(const tensorflow::TensorShape& nchw) {
  tensorflow::TensorShape nhwc({nchw.dim_size(0)});
  // Copies the dimensions after the channels, then appends the channels: [2, 3, 224, 200] becomes
  // [2, 224, 200, 3]. The loop follows the actual rank, so a 5-D channels-first shape is converted
  // as well.
  for (int i = 2; i < nchw.dims(); ++i) nhwc.AddDim(nchw.dim_size(i));
  nhwc.AddDim(nchw.dim_size(1));
  return nhwc;
}

// `error` is written only on failure, so callers must test the returned pointer and not `error`
// alone.
corvane_helpers::tensor* AddStagingTensor(corvane_helpers::graph_builder::graph_build_context& crv,
                                          const tensorflow::TensorShape& shape, uint32_t type,
                                          absl::optional<corvane_helpers::corvane_error>* error) {
  corvane_helpers::tensor_builder_base desc(type);
  TensorShapeToDynamicShape(desc, shape);
  auto created = crv.create_tensor(desc);
  if (!created.ok()) {
    *error = created.error();
    return nullptr;
  }
  // The pointer refers to the tensor created through `crv`, not to a copy owned by the caller, who
  // must not delete it.
  return &created->get();
}

corvane_helpers::tensor* AddShapeTensor(corvane_helpers::graph_builder::graph_build_context& crv,
                                        const corvane_helpers::tensor& of,
                                        absl::optional<corvane_helpers::corvane_error>* error) {
  // Built from the maximum shape of `of`, so that tensor's shape must be settled before this call.
  corvane_helpers::tensor_builder_base desc(of.shape().max, crvDataTypeUint32);
  // The type and persistence are set on the description before create_tensor, which makes the
  // tensor from it.
  desc.tensor_type_ = SHAPE_TENSOR;
  desc.persistent_ = true;
  auto created = crv.create_tensor(desc);
  if (!created.ok()) {
    *error = created.error();
    return nullptr;
  }
  return &created->get();
}

absl::optional<corvane_helpers::corvane_error> AddLayoutTranspose(
    corvane_helpers::graph_builder::graph_build_context& crv, corvane_helpers::graph& graph,
    corvane_helpers::tensor& in, corvane_helpers::tensor& out, bool to_channels_last, int rank) {
  // Runtime order (innermost first): NCHW is (W, H, C, N) and NHWC (C, W, H, N); output
  // dimension i takes input dimension permutation[i].
  crvTransposeParams record{};
  // With five dimensions the runtime order is (W, H, D, C, N). {3, 0, 1, 2, 4} moves C to the
  // front, giving (C, W, H, D, N), and {1, 2, 3, 0, 4} undoes it.
  if (rank == 5) {
    record = to_channels_last ? crvTransposeParams{{3, 0, 1, 2, 4}, 5}
                              : crvTransposeParams{{1, 2, 3, 0, 4}, 5};
  } else {
    // To channels-last, output 0 takes input 2, which is C, and W and H move up one place. Back,
    // outputs 0 and 1 take W and H from 1 and 2, and output 2 takes C from 0. The fifth entry is
    // filler, as the count is 4.
    record = to_channels_last ? crvTransposeParams{{2, 0, 1, 3, 0}, 4}
                              : crvTransposeParams{{1, 2, 0, 3, 0}, 4};
  }
  // `record` ends with this function, so the node is given the pointer returned by the context's
  // store instead of the local's address.
  const auto* stored = crv.StoreParams(record);
  return graph.add_node({in.get_handle()}, {out.get_handle()}, stored, sizeof(*stored),
                        std::string("transpose"), nullptr);
}

}  // namespace tensorflow_kvu

namespace corvane_helpers {
namespace graph_builder {
namespace conv2d_node_builder {

crvConvolutionParamsV2 set_crv_convolution_params(const tensorflow_kvu::Conv2DDimensions& dims,
                                                  unsigned groups) {
  // Value-initialised, so fields not assigned below are zero, the activation's `relu` among them.
  crvConvolutionParamsV2 p{};
  p.kW = static_cast<uint32_t>(dims.filter_cols);
  p.kH = static_cast<uint32_t>(dims.filter_rows);
  p.dW = static_cast<uint32_t>(dims.stride_cols);
  p.dH = static_cast<uint32_t>(dims.stride_rows);
  // Columns map to left and right, rows to top and bottom. Exchanging them would go unnoticed with
  // square, symmetric pads and fail with others.
  p.padL = static_cast<int32_t>(dims.pad_cols_before);
  p.padR = static_cast<int32_t>(dims.pad_cols_after);
  p.padT = static_cast<int32_t>(dims.pad_rows_before);
  p.padB = static_cast<int32_t>(dims.pad_rows_after);
  p.dilW = static_cast<uint32_t>(dims.dilation_cols);
  p.dilH = static_cast<uint32_t>(dims.dilation_rows);
  p.activation.channels = 1;
  // Taken from the caller as given; it is not derived from the depths in `dims`, so the two have
  // to agree.
  p.nGroups = groups;
  p.paddingType = 0;
  return p;
}

absl::optional<corvane_error> add_to_graph(const tensorflow_kvu::Conv2DDimensions& dims,
                                           tensorflow::Padding padding, graph& g,
                                           std::vector<internalTensor*>&& inputs,
                                           std::vector<internalTensor*>&& outputs,
                                           graph_build_context& ctx, unsigned groups, bool relu) {
  crvConvolutionParamsV2* stored = ctx.StoreParams(set_crv_convolution_params(dims, groups));
  // Tested before the writes below, which go through this pointer.
  if (stored == nullptr) return corvane_error{"Serious any_cast failure.", crvStatusUnsupported};
  // The changes are made through the stored pointer, so they reach the record the node is given.
  // VALID and EXPLICIT keep type 0.
  if (padding == tensorflow::Padding::SAME) stored->paddingType = CRV_CONV_PADDING_SAME;
  if (relu) stored->activation.relu = 1;
  return g.add_node(std::move(inputs), std::move(outputs), stored, sizeof(*stored),
                    std::string("spatial_convolution"), nullptr);
}

// Takes no padding argument, so the record keeps padding type 0 even for a SAME convolution; the
// pads computed in `dims` describe the padding.
absl::optional<corvane_error> add_grad_to_graph(const tensorflow_kvu::Conv2DDimensions& dims,
                                                graph& g, std::vector<internalTensor*>&& inputs,
                                                std::vector<internalTensor*>&& outputs,
                                                graph_build_context& ctx, ConvGradType type,
                                                unsigned groups) {
  crvConvolutionParamsV2* stored = ctx.StoreParams(set_crv_convolution_params(dims, groups));
  if (stored == nullptr) return corvane_error{"Serious any_cast failure.", crvStatusUnsupported};
  // The type selects only the node's name, while the record is filled alike for both gradients.
  // The caller must therefore pass the inputs in the order that the chosen node expects.
  return g.add_node(std::move(inputs), std::move(outputs), stored, sizeof(*stored),
                    std::string(type == kFilterGradient ? "dedw" : "dedx"), nullptr);
}

}  // namespace conv2d_node_builder
}  // namespace graph_builder
}  // namespace corvane_helpers
