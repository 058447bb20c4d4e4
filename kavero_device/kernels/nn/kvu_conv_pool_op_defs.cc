// The device's own convolution and pooling ops: three padded convolutions (a Conv2D and its
// gradients with a Pad folded in as "additional_paddings"), four max-pool ops that hand the
// index of each window's maximum from the forward to the gradient op, and the pyramid ROI-align
// op with its image gradient (defined here; the device has no kernel for them yet).
#include "kavero_device/kernels/nn/kvu_conv_pool_shape_fns.h"

#include <string>
#include <vector>

#include "tensorflow/core/framework/common_shape_fns.h"
#include "tensorflow/core/framework/op.h"
#include "tensorflow/core/framework/tensor_shape.h"
#include "tensorflow/core/framework/tensor.h"
#include "tensorflow/core/util/padding.h"
#include "tensorflow/core/util/tensor_format.h"

namespace tensorflow_kvu {

using tensorflow::Status;
using tensorflow::errors::InvalidArgument;
using tensorflow::shape_inference::DimensionHandle;
using tensorflow::shape_inference::InferenceContext;
using tensorflow::shape_inference::ShapeHandle;

namespace {

// Reads "data_format" as a tensor format; NHWC when the node has none.
tensorflow::TensorFormat FormatOf(InferenceContext* c) {
  std::string text;
  tensorflow::TensorFormat format = tensorflow::FORMAT_NHWC;
  if (c->GetAttr("data_format", &text).ok()) tensorflow::FormatFromString(text, &format);
  return format;
}

// The pooled shape of `input` for a window and strides (4 values each in `format`'s order).
Status MaxPoolShape(InferenceContext* c, ShapeHandle input, tensorflow::TensorFormat format,
                    const std::vector<int32_t>& ksize, const std::vector<int32_t>& strides,
                    tensorflow::Padding padding, const std::vector<int64_t>& explicit_paddings,
                    ShapeHandle* out) {
  // The length checks come before any indexing, as the code below reads these vectors at the
  // positions of height, width and channels.
  if (strides.size() != 4) {
    return InvalidArgument(
        "MaxPool requires the stride attribute to contain 4 values, but got: ", strides.size());
  }
  if (ksize.size() != 4) {
    return InvalidArgument("MaxPool requires the ksize attribute to contain 4 values, but got: ",
                           ksize.size());
  }
  // Gives a dimension's position in the format's order: 'H' is 1 for NHWC and 2 for NCHW, and 'C'
  // is 3 and 1. The same position indexes ksize, strides and the padding pairs.
  auto index = [&](char dim) { return tensorflow::GetTensorDimIndex(format, dim); };
  DimensionHandle batch = c->Dim(input, tensorflow::GetTensorDimIndex(format, 'N'));
  DimensionHandle rows = c->Dim(input, tensorflow::GetTensorSpatialDimIndex(4, format, 0));
  DimensionHandle cols = c->Dim(input, tensorflow::GetTensorSpatialDimIndex(4, format, 1));
  DimensionHandle depth = c->Dim(input, tensorflow::GetTensorFeatureDimIndex(4, format));
  // The value -1 marks pads that are not given; the size computation reads them only for EXPLICIT
  // padding.
  int64_t pad_rows_before = -1, pad_rows_after = -1, pad_cols_before = -1, pad_cols_after = -1;
  if (padding == tensorflow::Padding::EXPLICIT) {
    // The list holds a before and after pair per dimension, so in NHWC the height pads are entries
    // 2 and 3 and the width pads entries 4 and 5. The caller must have checked that the list has
    // all 8 entries.
    pad_rows_before = explicit_paddings[2 * index('H')];
    pad_rows_after = explicit_paddings[2 * index('H') + 1];
    pad_cols_before = explicit_paddings[2 * index('W')];
    pad_cols_after = explicit_paddings[2 * index('W') + 1];
  }
  DimensionHandle out_rows, out_cols, out_depth;
  // With 5 rows, a window of 3 and a stride of 2, VALID gives (5 - 3 + 2) / 2 = 2 rows and SAME
  // gives 5 / 2 rounded up, 3. An unknown row count gives an unknown result.
  TF_RETURN_IF_ERROR(tensorflow::shape_inference::GetWindowedOutputSizeFromDimsV2(
      c, rows, ksize[index('H')], 1, strides[index('H')], padding, pad_rows_before,
      pad_rows_after, &out_rows));
  TF_RETURN_IF_ERROR(tensorflow::shape_inference::GetWindowedOutputSizeFromDimsV2(
      c, cols, ksize[index('W')], 1, strides[index('W')], padding, pad_cols_before,
      pad_cols_after, &out_cols));
  // Depth is windowed like a spatial dimension but with zero pads. A window and stride of 1 keep
  // it; depth 8 with a window and stride of 2 under VALID becomes 4.
  TF_RETURN_IF_ERROR(tensorflow::shape_inference::GetWindowedOutputSizeFromDimsV2(
      c, depth, ksize[index('C')], 1, strides[index('C')], padding, 0, 0, &out_depth));
  // The batch passes through unchanged, and the sizes are put back in the order of the format.
  return tensorflow::shape_inference::MakeShapeFromFormat(format, batch, {out_rows, out_cols},
                                                          out_depth, out, c);
}

// The windowed size of one padded-convolution dimension: the input enlarged by its folded pads.
Status PaddedDim(InferenceContext* c, DimensionHandle in, int64_t add_before, int64_t add_after,
                 DimensionHandle filter, int64_t dilation, int64_t stride,
                 tensorflow::Padding padding, int64_t pad_before, int64_t pad_after,
                 DimensionHandle* out) {
  DimensionHandle enlarged;
  // The folded pads are applied before the window arithmetic, so they add to whatever padding the
  // convolution itself has. An unknown input size stays unknown after the addition.
  TF_RETURN_IF_ERROR(c->Add(in, add_before + add_after, &enlarged));
  // An unknown filter size has no value to compute with, so the output dimension is left unknown
  // and inference still succeeds.
  if (!c->ValueKnown(filter)) {
    *out = c->UnknownDim();
    return Status::OK();
  }
  return tensorflow::shape_inference::GetWindowedOutputSizeFromDimsV2(
      c, enlarged, c->Value(filter), dilation, stride, padding, pad_before, pad_after, out);
}

}  // namespace

// Infers the output shape in three steps: validate the attributes, collect the folded pads, then
// window height and width separately. Batch comes from the input and depth from the filter, so
// neither is affected by the pads.
Status Conv2DShapeWithExplicitAndAdditionalPadding(InferenceContext* c) {
  ShapeHandle input, filter;
  TF_RETURN_IF_ERROR(c->WithRank(c->input(0), 4, &input));
  TF_RETURN_IF_ERROR(c->WithRank(c->input(1), 4, &filter));
  std::string text;
  TF_RETURN_IF_ERROR(c->GetAttr("data_format", &text));
  tensorflow::TensorFormat format;
  // An unknown format name fails here, since the positions of all dimensions depend on it.
  if (!tensorflow::FormatFromString(text, &format)) {
    return InvalidArgument("Invalid data format string: ", text);
  }
  std::vector<int32_t> strides, dilations;
  TF_RETURN_IF_ERROR(c->GetAttr("strides", &strides));
  TF_RETURN_IF_ERROR(c->GetAttr("dilations", &dilations));
  // Both lists are indexed by dimension position below, so a shorter list has to be refused first.
  if (strides.size() != 4) {
    return InvalidArgument("Conv2D requires the stride attribute to contain 4 values, but got: ",
                           strides.size());
  }
  if (dilations.size() != 4) {
    return InvalidArgument("Conv2D requires the dilation attribute to contain 4 values, but got: ",
                           dilations.size());
  }
  tensorflow::Padding padding;
  TF_RETURN_IF_ERROR(c->GetAttr("padding", &padding));
  std::vector<int64_t> explicit_paddings;
  if (padding == tensorflow::Padding::EXPLICIT) {
    TF_RETURN_IF_ERROR(c->GetAttr("explicit_paddings", &explicit_paddings));
    // Ensures a before and after entry for each of the 4 dimensions, which the pad lambda relies
    // on when it indexes the list.
    TF_RETURN_IF_ERROR(tensorflow::CheckValidPadding(padding, explicit_paddings, 4, format));
  }
  tensorflow::Tensor additional;
  // Starts as no extra padding. It stays so when the attribute is absent or does not hold int32
  // values.
  std::vector<int64_t> add(8, 0);
  if (c->GetAttr("additional_paddings", &additional).ok() &&
      additional.dtype() == tensorflow::DT_INT32) {
    // A [4, 2] tensor is flattened row by row into before and after pairs: {{0, 0}, {1, 1}, {2,
    // 2}, {0, 0}} becomes 0, 0, 1, 1, 2, 2, 0, 0. In NHWC the height pads are then add[2] and
    // add[3]. The bound of 8 keeps a larger tensor from writing past the vector.
    for (int64_t i = 0; i < additional.NumElements() && i < 8; ++i) {
      add[i] = additional.flat<int32_t>()(i);
    }
  }
  const int h = tensorflow::GetTensorDimIndex(format, 'H');
  const int w = tensorflow::GetTensorDimIndex(format, 'W');
  // Outside EXPLICIT padding explicit_paddings is empty and must not be indexed, so -1 is returned
  // in its place.
  auto pad = [&](int dim, int side) -> int64_t {
    return padding == tensorflow::Padding::EXPLICIT ? explicit_paddings[2 * dim + side] : -1;
  };
  DimensionHandle out_rows, out_cols, out_depth;
  // The filter is HWIO whatever the data format, so its height is dimension 0. For 224 rows,
  // folded pads of 3 and 3, a filter height of 7, stride 2 and VALID padding, the size is (224 + 6
  // - 7 + 2) / 2 = 112.
  TF_RETURN_IF_ERROR(PaddedDim(c, c->Dim(input, h), add[2 * h], add[2 * h + 1], c->Dim(filter, 0),
                               dilations[h], strides[h], padding, pad(h, 0), pad(h, 1),
                               &out_rows));
  TF_RETURN_IF_ERROR(PaddedDim(c, c->Dim(input, w), add[2 * w], add[2 * w + 1], c->Dim(filter, 1),
                               dilations[w], strides[w], padding, pad(w, 0), pad(w, 1),
                               &out_cols));
  ShapeHandle out;
  // The output depth is the filter's last dimension, and the batch is found by its position in the
  // format.
  TF_RETURN_IF_ERROR(tensorflow::shape_inference::MakeShapeFromFormat(
      format, c->Dim(input, tensorflow::GetTensorDimIndex(format, 'N')), {out_rows, out_cols},
      c->Dim(filter, 3), &out, c));
  c->set_output(0, out);
  return Status::OK();
}

// Window and strides are attributes in this form. The window's length is not checked here but in
// MaxPoolShape, before it is used.
Status KaveroMaxPoolShapeInferenceFn(InferenceContext* c) {
  const tensorflow::TensorFormat format = FormatOf(c);
  ShapeHandle input;
  // NCHW_VECT_C splits the channels over an extra inner dimension, so its input has rank 5 instead
  // of 4.
  TF_RETURN_IF_ERROR(
      c->WithRank(c->input(0), format == tensorflow::FORMAT_NCHW_VECT_C ? 5 : 4, &input));
  std::vector<int32_t> strides, ksize;
  TF_RETURN_IF_ERROR(c->GetAttr("strides", &strides));
  if (strides.size() != 4) {
    return InvalidArgument(
        "MaxPool requires the stride attribute to contain 4 values, but got: ", strides.size());
  }
  TF_RETURN_IF_ERROR(c->GetAttr("ksize", &ksize));
  tensorflow::Padding padding;
  TF_RETURN_IF_ERROR(c->GetAttr("padding", &padding));
  std::vector<int64_t> explicit_paddings;
  Status s = c->GetAttr("explicit_paddings", &explicit_paddings);
  // A node without the attribute is accepted and leaves the list empty; any other error from
  // reading it is passed on.
  if (!s.ok() && s.code() != tensorflow::error::NOT_FOUND) return s;
  // Must come before MaxPoolShape, which indexes the list for EXPLICIT padding without checking
  // its length. It also refuses a filled list when the padding is not EXPLICIT.
  TF_RETURN_IF_ERROR(tensorflow::CheckValidPadding(padding, explicit_paddings, 4, format));
  ShapeHandle out;
  TF_RETURN_IF_ERROR(
      MaxPoolShape(c, input, format, ksize, strides, padding, explicit_paddings, &out));
  // There is one index per window maximum, so the index output and the pooled output have the same
  // shape.
  c->set_output(0, out);
  c->set_output(1, out);
  return Status::OK();
}

// num_inputs is the input count of the form that takes the window and strides as inputs. A node
// with two inputs fewer reads them from attributes instead. The registration below passes 3 for an
// op with 3 inputs, so 3 + 2 differs from 3 and the input branch is taken.
Status KaveroMaxPoolV2ShapeInferenceFn(InferenceContext* c, int num_inputs) {
  const tensorflow::TensorFormat format = FormatOf(c);
  ShapeHandle input;
  TF_RETURN_IF_ERROR(
      c->WithRank(c->input(0), format == tensorflow::FORMAT_NCHW_VECT_C ? 5 : 4, &input));
  std::vector<int32_t> ksize, strides;
  if (c->num_inputs() + 2 == num_inputs) {
    TF_RETURN_IF_ERROR(c->GetAttr("ksize", &ksize));
    TF_RETURN_IF_ERROR(c->GetAttr("strides", &strides));
  } else {
    // The window and strides are the last two inputs, at positions 1 and 2 of 3.
    const int k = c->num_inputs() - 2, s = c->num_inputs() - 1;
    for (int i : {k, s}) {
      ShapeHandle list;
      DimensionHandle unused;
      TF_RETURN_IF_ERROR(c->WithRank(c->input(i), 1, &list));
      // Requires a vector of 4 entries; a length that is still unknown is accepted.
      TF_RETURN_IF_ERROR(c->WithValue(c->Dim(list, 0), 4, &unused));
    }
    // The values are available only if inference can work the inputs out as constants; otherwise
    // the pointer is null.
    const tensorflow::Tensor* ksize_t = c->input_tensor(k);
    const tensorflow::Tensor* strides_t = c->input_tensor(s);
    if (ksize_t == nullptr || strides_t == nullptr) {
      c->set_output(0, c->UnknownShape());
      return Status::OK();
    }
    const auto kv = ksize_t->flat<int32_t>();
    const auto sv = strides_t->flat<int32_t>();
    // Copied into the same vectors that the attributes fill, so both forms share the computation
    // below.
    ksize.assign(kv.data(), kv.data() + kv.size());
    strides.assign(sv.data(), sv.data() + sv.size());
  }
  tensorflow::Padding padding;
  TF_RETURN_IF_ERROR(c->GetAttr("padding", &padding));
  ShapeHandle out;
  // No explicit pads are passed. The padding attribute of the V2 op admits only SAME and VALID, so
  // MaxPoolShape does not index the empty list.
  TF_RETURN_IF_ERROR(MaxPoolShape(c, input, format, ksize, strides, padding, {}, &out));
  c->set_output(0, out);
  c->set_output(1, out);
  return Status::OK();
}

// The gradient has the shape of the original input, which both gradient ops carry as the values of
// input 0. If those values are not known during inference, the dimensions stay unknown.
Status KaveroMaxPoolGradShape(InferenceContext* c) {
  ShapeHandle out;
  TF_RETURN_IF_ERROR(c->MakeShapeFromShapeTensor(0, &out));
  c->set_output(0, out);
  return Status::OK();
}

namespace {

// The shape of a padded-convolution gradient: the 4-D shape held by input `sizes`.
Status ShapeFromSizesInput(InferenceContext* c, int sizes) {
  ShapeHandle s;
  TF_RETURN_IF_ERROR(c->MakeShapeFromShapeTensor(sizes, &s));
  TF_RETURN_IF_ERROR(c->WithRank(s, 4, &s));
  c->set_output(0, s);
  return Status::OK();
}

// "PyramidRoiAlign": [N, boxes, out_h, out_w, C] from the first level [N, H, W, C] and the
// boxes [N, boxes, 4].
Status PyramidRoiAlignShape(InferenceContext* c) {
  ShapeHandle features, boxes;
  TF_RETURN_IF_ERROR(c->WithRank(c->input(0), 4, &features));
  // The level list expands to one input per level, followed by num_boxes, box_coords and
  // box_to_level_map. Counting from the end finds the boxes for any number of levels: with 4
  // levels there are 7 inputs and the boxes are input 5.
  TF_RETURN_IF_ERROR(c->WithRank(c->input(c->num_inputs() - 2), 3, &boxes));
  std::vector<int32_t> size;
  TF_RETURN_IF_ERROR(c->GetAttr("output_size", &size));
  // Checked before size[0] and size[1] are read in the loop and in the output shape.
  if (size.size() != 2) {
    return InvalidArgument(
        "PyramidRoiAlign requires the output_size attribute to contain 2 values, but got: ",
        size.size());
  }
  for (int i = 0; i < 2; ++i) {
    if (size[i] < 1) {
      return InvalidArgument("output_size[", i, "] must be positive, got ", size[i]);
    }
  }
  int32_t sampling_ratio = 0;
  TF_RETURN_IF_ERROR(c->GetAttr("sampling_ratio", &sampling_ratio));
  if (sampling_ratio != 1 && sampling_ratio != 2) {
    return InvalidArgument("sampling_ratio must be 1 or 2, got ", sampling_ratio);
  }
  // Features of [2, 64, 64, 256], boxes of [2, 100, 4] and an output_size of {7, 7} give [2, 100,
  // 7, 7, 256]. Batch and channels are taken from the first level alone.
  c->set_output(0, c->MakeShape({c->Dim(features, 0), c->Dim(boxes, 1), size[0], size[1],
                                 c->Dim(features, 3)}));
  return Status::OK();
}

// "PyramidRoiAlignGradImages": level n is [N, shape n, C] of the gradient [N, boxes, h, w, C].
Status PyramidRoiAlignGradImagesShape(InferenceContext* c) {
  int32_t levels = 0;
  TF_RETURN_IF_ERROR(c->GetAttr("num_pyramid_levels", &levels));
  std::vector<tensorflow::PartialTensorShape> shapes;
  TF_RETURN_IF_ERROR(c->GetAttr("image_pyramid_shapes", &shapes));
  // One shape per level is required, because the output loop indexes shapes by level.
  if (static_cast<int32_t>(shapes.size()) != levels) {
    return InvalidArgument("image_pyramid_shapes: must have ", levels, " shapes, got ",
                           shapes.size());
  }
  for (const auto& shape : shapes) {
    // A shape of unknown rank reports -1 here and fails, and an unknown dimension fails the check
    // below in the same way, so the shapes that pass are fully known.
    if (shape.dims() != 2) {
      return InvalidArgument("image_pyramid_shapes: must be 2-dimensional, got ", shape.dims());
    }
    if (shape.dim_size(0) < 1 || shape.dim_size(1) < 1) {
      return InvalidArgument("image_pyramid_shapes: must be +ve dimensions, got ",
                             shape.DebugString());
    }
  }
  ShapeHandle grad;
  // The level inputs occupy positions 0 to levels - 1, so the box gradient is the input right
  // after them.
  TF_RETURN_IF_ERROR(c->WithRank(c->input(levels), 5, &grad));
  for (int32_t n = 0; n < levels; ++n) {
    // With a gradient of [2, 100, 7, 7, 256] and a shape of [32, 32] for level 1, output 1 is [2,
    // 32, 32, 256]. Only the two spatial sizes come from the attribute.
    c->set_output(n, c->MakeShape({c->Dim(grad, 0), shapes[n].dim_size(0), shapes[n].dim_size(1),
                                   c->Dim(grad, 4)}));
  }
  return Status::OK();
}

}  // namespace

// The first input is a list whose length is the num_pyramid_levels attribute. output_size has no
// default, so a node must set it.
REGISTER_OP("PyramidRoiAlign")
    .Input("image_pyramid: num_pyramid_levels * T")
    .Input("num_boxes: int32")
    .Input("box_coords: float")
    .Input("box_to_level_map: int32")
    .Output("bounding_box_images: T")
    .Attr("T: {float, bfloat16}")
    .Attr("num_pyramid_levels: int >= 1")
    .Attr("sampling_ratio: int = 1")
    .Attr("output_size: list(int)")
    .Attr("use_abs_coords: bool = true")
    .Attr("scale_to_level: bool = true")
    .Attr("border_replicate: bool = true")
    .SetShapeFn(PyramidRoiAlignShape);

// Returns one gradient per pyramid level. The level sizes come from the image_pyramid_shapes
// attribute, and the shape function does not look at the image_pyramid inputs.
REGISTER_OP("PyramidRoiAlignGradImages")
    .Input("image_pyramid: num_pyramid_levels * T")
    .Input("bounding_box_images_grad: T")
    .Input("num_boxes: int32")
    .Input("box_coords: float")
    .Input("box_to_level_map: int32")
    .Output("image_pyramid_grad: num_pyramid_levels * T")
    .Attr("T: {float, bfloat16}")
    .Attr("num_pyramid_levels: int >= 1")
    .Attr("sampling_ratio: int = 1")
    .Attr("image_pyramid_shapes: list(shape) >= 1")
    .Attr("use_abs_coords: bool = true")
    .Attr("scale_to_level: bool = true")
    .Attr("border_replicate: bool = true")
    .SetShapeFn(PyramidRoiAlignGradImagesShape);

// The result shape is held in input 1. The additional_paddings attribute has no default, so a node
// must supply it, and it plays no part in shape inference here.
REGISTER_OP("KaveroConv2DWithPaddingBackpropFilter")
    .Input("input: T")
    .Input("filter_sizes: int32")
    .Input("out_backprop: T")
    .Output("output: T")
    .Attr("T: {bfloat16, float}")
    .Attr("strides: list(int)")
    .Attr("use_cudnn_on_gpu: bool = true")
    .Attr(tensorflow::GetPaddingAttrStringWithExplicit())
    .Attr(tensorflow::GetExplicitPaddingsAttrString())
    .Attr(tensorflow::GetConvnetDataFormatAttrString())
    .Attr("dilations: list(int) = [1, 1, 1, 1]")
    .Attr("additional_paddings: tensor")
    .SetShapeFn([](InferenceContext* c) { return ShapeFromSizesInput(c, 1); });

// The sizes are input 0 in this op, ahead of the filter, which is why the shape function is given
// 0 instead of 1.
REGISTER_OP("KaveroConv2DWithPaddingBackpropInput")
    .Input("input_sizes: int32")
    .Input("filter: T")
    .Input("out_backprop: T")
    .Output("output: T")
    .Attr("T: {bfloat16, float}")
    .Attr("strides: list(int)")
    .Attr("use_cudnn_on_gpu: bool = true")
    .Attr(tensorflow::GetPaddingAttrStringWithExplicit())
    .Attr(tensorflow::GetExplicitPaddingsAttrString())
    .Attr(tensorflow::GetConvnetDataFormatAttrString())
    .Attr("dilations: list(int) = [1, 1, 1, 1]")
    .Attr("additional_paddings: tensor")
    .SetShapeFn([](InferenceContext* c) { return ShapeFromSizesInput(c, 0); });

// This is the one padded op whose shape is computed from the pads; the two gradients are told
// their shape by an input.
REGISTER_OP("KaveroConv2DWithPadding")
    .Input("input: T")
    .Input("filter: T")
    .Output("output: T")
    .Attr("T: {bfloat16, float, int32}")
    .Attr("strides: list(int)")
    .Attr("use_cudnn_on_gpu: bool = true")
    .Attr(tensorflow::GetPaddingAttrStringWithExplicit())
    .Attr(tensorflow::GetExplicitPaddingsAttrString())
    .Attr(tensorflow::GetConvnetDataFormatAttrString())
    .Attr("dilations: list(int) = [1, 1, 1, 1]")
    .Attr("additional_paddings: tensor")
    .SetShapeFn(Conv2DShapeWithExplicitAndAdditionalPadding);

// The indices are output 0 and the pooled values output 1, so a consumer of the pooled data has to
// read the second output.
REGISTER_OP("KaveroMaxPool")
    .Input("input: T")
    .Output("indices: Tidx")
    .Output("output: T")
    .Attr("T: {bfloat16, float}")
    .Attr("Tidx: {int16,uint8} = DT_INT16")
    .Attr("ksize: list(int) >= 4")
    .Attr("strides: list(int) >= 4")
    .Attr(tensorflow::GetPaddingAttrStringWithExplicit())
    .Attr(tensorflow::GetExplicitPaddingsAttrString())
    .Attr("data_format: {'NHWC', 'NCHW', 'NCHW_VECT_C'} = 'NHWC'")
    .SetShapeFn(KaveroMaxPoolShapeInferenceFn);

// The constant 3 is this op's own input count and selects the branch that reads the window and
// strides from inputs.
REGISTER_OP("KaveroMaxPoolV2")
    .Input("input: T")
    .Input("ksize: int32")
    .Input("strides: int32")
    .Output("indices: Tidx")
    .Output("output: T")
    .Attr("T: {bfloat16, float}")
    .Attr("Tidx: {int16,uint8} = DT_INT16")
    .Attr(tensorflow::GetPaddingAttrString())
    .Attr("data_format: {'NHWC', 'NCHW', 'NCHW_VECT_C'} = 'NHWC'")
    .SetShapeFn([](InferenceContext* c) { return KaveroMaxPoolV2ShapeInferenceFn(c, 3); });

// Takes the forward op's index output. "Tidx" has no default here, as its type follows from that
// input. The output shape depends only on input 0.
REGISTER_OP("KaveroMaxPoolGrad")
    .Input("orig_input_shape: int32")
    .Input("orig_output_indices: Tidx")
    .Input("grad: T")
    .Input("mp_input : T")
    .Input("mp_output : T")
    .Output("output: T")
    .Attr("ksize: list(int) >= 4")
    .Attr("strides: list(int) >= 4")
    .Attr(tensorflow::GetPaddingAttrStringWithExplicit())
    .Attr(tensorflow::GetExplicitPaddingsAttrString())
    .Attr(tensorflow::GetConvnetDataFormatAttrString())
    .Attr("Tidx: {int16,uint8}")
    .Attr("T: {bfloat16, float}")
    .SetShapeFn(KaveroMaxPoolGradShape);

// The window and strides are inputs 3 and 4 here, but the shape function still needs only input 0,
// so it is shared with the attribute form.
REGISTER_OP("KaveroMaxPoolGradV2")
    .Input("orig_input_shape: int32")
    .Input("orig_output_indices: Tidx")
    .Input("grad: T")
    .Input("ksize: int32")
    .Input("strides: int32")
    .Output("output: T")
    .Attr(tensorflow::GetPaddingAttrString())
    .Attr(tensorflow::GetConvnetDataFormatAttrString())
    .Attr("T: {bfloat16, float}")
    .Attr("Tidx: {int16,uint8}")
    .SetShapeFn(KaveroMaxPoolGradShape);

}  // namespace tensorflow_kvu
