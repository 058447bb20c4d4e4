// The device's own normalization, softmax and dropout ops. Graph rewriters create nodes of these
// ops and the kernels read their attributes, so the definitions below are an interface: names,
// argument and attribute specifications must stay as they are.
#include "kavero_device/kernels/nn/kvu_nn_op_defs.h"

#include <set>

#include "kavero_device/graph_passes/rava/dynamicity_inference.h"
#include "tensorflow/core/framework/common_shape_fns.h"
#include "tensorflow/core/framework/op.h"
#include "tensorflow/core/framework/shape_inference.h"
#include "tensorflow/core/framework/tensor.h"
#include "tensorflow/core/platform/errors.h"
#include "tensorflow/core/util/tensor_format.h"

namespace tensorflow_kvu {

using tensorflow::Status;
using tensorflow::shape_inference::DimensionHandle;
using tensorflow::shape_inference::InferenceContext;
using tensorflow::shape_inference::ShapeHandle;

namespace {

// x refined to rank 4 in "data_format", its channel merged with the length of each statistics
// input that exists (scale and offset; in inference also mean and variance): y is x with the
// merged channel.
Status BatchNormY(InferenceContext* c, ShapeHandle* y, DimensionHandle* channel) {
  ShapeHandle x;
  // An input of unknown rank passes too: it becomes four unknown dimensions, so the channel can
  // still be learned from scale or offset below.
  TF_RETURN_IF_ERROR(c->WithRank(c->input(0), 4, &x));
  bool is_training = false;
  std::string format_string;
  TF_RETURN_IF_ERROR(c->GetAttr("is_training", &is_training));
  TF_RETURN_IF_ERROR(c->GetAttr("data_format", &format_string));
  tensorflow::TensorFormat format;
  // The string has to be parsed before the index lookup, because the channel's position depends on
  // the format. "NWHC", for one, is refused here.
  if (!tensorflow::FormatFromString(format_string, &format)) {
    return tensorflow::errors::InvalidArgument("Invalid data format string: ", format_string);
  }
  // In a rank-4 x the channel is dimension 3 for NHWC and dimension 1 for NCHW.
  const int channel_index = tensorflow::GetTensorFeatureDimIndex(4, format);
  *channel = c->Dim(x, channel_index);
  // "KaveroFusedBatchNormV3" has no mean and variance inputs: in inference, too, only scale and
  // offset exist to be checked.
  const int last = is_training ? 2 : 4;
  // Input 0 is x, so the vectors start at 1. In training the loop ends after offset, and the
  // lengths of mean and variance play no part in the result.
  for (int i = 1; i <= last && i < c->num_inputs(); ++i) {
    ShapeHandle vec;
    TF_RETURN_IF_ERROR(c->WithRank(c->input(i), 1, &vec));
    // The merged value is written back to the channel, so each vector is compared with all that
    // was learned before it: an unknown channel merged with 3 becomes 3, and a following vector of
    // 4 then fails.
    TF_RETURN_IF_ERROR(c->Merge(*channel, c->Dim(vec, 0), channel));
  }
  // Merging does not alter the handle x, so the refined channel has to be put into a new shape: x
  // of [?,4,4,?] with a statistics vector of [6] gives [?,4,4,6].
  return c->ReplaceDim(x, channel_index, *channel, y);
}

}  // namespace

// The statistics use the merged channel, not x's own dimension, so their length is known as soon
// as any checked vector has a known length, even when x's rank is unknown.
Status CustomFusedBatchNormV3Shape(InferenceContext* c) {
  ShapeHandle y;
  DimensionHandle channel;
  TF_RETURN_IF_ERROR(BatchNormY(c, &y, &channel));
  c->set_output(0, y);
  c->set_output(1, c->Vector(channel));
  c->set_output(2, c->Vector(channel));
  c->set_output(3, c->UnknownShape());
  c->set_output(4, c->UnknownShape());
  return Status::OK();
}

Status KaveroFusedBatchNormStagedShape(InferenceContext* c) {
  // TensorFlow's function goes first: it fills the op's standard outputs, and its failures are the
  // ones a caller sees for inputs that do not fit.
  TF_RETURN_IF_ERROR(tensorflow::shape_inference::FusedBatchNormV3Shape(c));
  ShapeHandle y;
  DimensionHandle channel;
  // Derives y a second time with the same rules instead of reading output 0 back. Only output 6 is
  // set from it; the channel is needed just for the call.
  TF_RETURN_IF_ERROR(BatchNormY(c, &y, &channel));
  c->set_output(6, y);
  return Status::OK();
}

namespace {

// Gives every output the shape of input 0, whatever the number of outputs, so it serves dropout (y
// and mask like x) as well as the softmax gradients (dzdx like y). Other inputs are not looked at.
Status CopyInput0(InferenceContext* c) {
  for (int i = 0; i < c->num_outputs(); ++i) c->set_output(i, c->input(0));
  return Status::OK();
}

Status SoftmaxDropoutShape(InferenceContext* c) {
  c->set_output(0, c->input(0));
  c->set_output(1, c->input(0));
  return Status::OK();
}

// grad_out takes input `data_input`'s shape; the parameter gradients take gamma's.
template <int kDataInput>
Status NormGradShape(InferenceContext* c) {
  // The input index is a template argument so that each instantiation is a plain function that
  // SetShapeFn can take. Gamma has to stay input 4 in any op registered with this function.
  c->set_output(0, c->input(kDataInput));
  c->set_output(1, c->input(4));
  c->set_output(2, c->input(4));
  return Status::OK();
}

// The shape passes through unchanged, but scalar logits fail, since a softmax needs an axis to run
// along. Logits of unknown rank are accepted and stay unknown.
Status SoftmaxShape(InferenceContext* c) {
  ShapeHandle logits;
  TF_RETURN_IF_ERROR(c->WithRankAtLeast(c->input(0), 1, &logits));
  c->set_output(0, logits);
  return Status::OK();
}

// Valid counts leave the logits' shape; an additive mask broadcasts with the logits as the sum
// "logits + mask" does.
Status MaskedSoftmaxShape(InferenceContext* c) {
  tensorflow::DataType mask_type = tensorflow::DT_INT32;
  TF_RETURN_IF_ERROR(c->GetAttr("Tmask", &mask_type));
  // With valid counts the second input's shape has no influence, so the plain softmax rule
  // applies.
  if (mask_type == tensorflow::DT_INT32) return SoftmaxShape(c);
  tensorflow::DataType type = tensorflow::DT_INVALID;
  TF_RETURN_IF_ERROR(c->GetAttr("T", &type));
  // The registration lists the allowed types of T and Tmask separately, so a float mask with
  // bfloat16 logits gets past it. The pairing can only be refused here.
  if (mask_type != type) {
    return tensorflow::errors::InvalidArgument("An additive mask must have the logits' type; got ",
                                               tensorflow::DataTypeString(mask_type), " for ",
                                               tensorflow::DataTypeString(type), " logits");
  }
  // The 0 is the output to set; inputs 0 and 1 are broadcast. Logits of [2,1,5] with a mask of
  // [3,1] give [2,3,5], so the output can be larger than the logits.
  TF_RETURN_IF_ERROR(tensorflow::shape_inference::BroadcastBinaryOpOutputShapeFn(c, 0));
  ShapeHandle out;
  // Two scalars broadcast to a scalar, which has no axis for a softmax. Only the status matters
  // here; the output was set above.
  return c->WithRankAtLeast(c->output(0), 1, &out);
}

// An unknown rank yields a fresh unknown dimension, so the statistics' matrix keeps its rank of 2
// even when one of its sizes is not known.
DimensionHandle FirstDimOrUnknown(InferenceContext* c, ShapeHandle s) {
  return c->RankKnown(s) ? c->Dim(s, 0) : c->UnknownDim();
}

// Mean and istd are [N, C], with N from the input's first dimension and C from beta's length.
// Taking C from beta means "axis" need not be read: an input of [8,16,16,32] with beta of [32]
// gives [8,32].
Status InstanceNormShape(InferenceContext* c) {
  c->set_output(0, c->input(0));
  ShapeHandle stats =
      c->Matrix(FirstDimOrUnknown(c, c->input(0)), FirstDimOrUnknown(c, c->input(1)));
  c->set_output(1, stats);
  c->set_output(2, stats);
  return Status::OK();
}

// Mean and istd are flat vectors with one entry per normalized group. The op has no axes, so the
// group size is beta's element count: x of [2,3,4] with beta of [4] gives 24 / 4 = 6 entries.
Status LayerNormV2Shape(InferenceContext* c) {
  c->set_output(0, c->input(0));
  DimensionHandle d;
  // The "true" demands an even division, so a beta that does not tile x fails. When either count
  // is unknown the length is unknown too.
  TF_RETURN_IF_ERROR(
      c->Divide(c->NumElements(c->input(0)), c->NumElements(c->input(1)), true, &d));
  c->set_output(1, c->Vector(d));
  c->set_output(2, c->Vector(d));
  return Status::OK();
}

// Works back from the mean, whose m elements are the groups, to the d elements in each group. With
// x of [2,3,4] and a mean of [6], d is 24 / 6 = 4 and grad_out is [1,6,4,1]: a rank-4 shape, not
// that of x.
Status LayerNormGradV2Shape(InferenceContext* c) {
  DimensionHandle m = c->NumElements(c->input(2));
  DimensionHandle d;
  TF_RETURN_IF_ERROR(c->Divide(c->NumElements(c->input(0)), m, true, &d));
  c->set_output(0, c->MakeShape({c->MakeDim(1), m, d, c->MakeDim(1)}));
  c->set_output(1, c->input(4));
  c->set_output(2, c->input(4));
  return Status::OK();
}

Status LayerNormShape(InferenceContext* c) {
  c->set_output(0, c->input(0));
  tensorflow::Tensor axes;
  TF_RETURN_IF_ERROR(c->GetAttr("axes", &axes));
  // Both conditions guard the read of element 0 below: flat<int32_t>() aborts the process on
  // another type, and an empty tensor has no element to read.
  if (axes.dtype() != tensorflow::DT_INT32 || axes.NumElements() < 1) {
    return tensorflow::errors::InvalidArgument(
        "axes must hold at least one int32 element, got ",
        tensorflow::DataTypeString(axes.dtype()), " ", axes.shape().DebugString());
  }
  const int rank = c->Rank(c->input(0));  // -1 when unknown
  // Only the first axis is read. For rank 3 a first axis of -1 becomes 2, so x of [2,3,4] has
  // statistics of [2,3,1]; a first axis of 1 gives [2,1,1].
  int first = axes.flat<int32_t>()(0);
  if (first < 0) first += rank;
  ShapeHandle s = c->input(0);
  // The normalized axes run from the first one to the last axis.
  for (int i = first; i < c->Rank(s); ++i) {
    // Each step replaces one dimension in the shape made by the step before. Output 0 was set from
    // the input's own handle and keeps the full shape; an unknown rank stays unknown.
    TF_RETURN_IF_ERROR(c->ReplaceDim(s, i, c->MakeDim(1), &s));
  }
  c->set_output(1, s);
  c->set_output(2, s);
  return Status::OK();
}

// Mean and variance have separate keep_dims flags, so their ranks can differ and each gets its own
// dimension list.
Status NormMomentsShape(InferenceContext* c) {
  tensorflow::Tensor axes;
  bool keep_mean = false, keep_var = false;
  TF_RETURN_IF_ERROR(c->GetAttr("axes", &axes));
  TF_RETURN_IF_ERROR(c->GetAttr("keep_dims_mean", &keep_mean));
  TF_RETURN_IF_ERROR(c->GetAttr("keep_dims_var", &keep_var));
  if (!c->RankKnown(c->input(0))) {
    // Nothing to check the axes against yet: the kernel checks them against the input it gets.
    c->set_output(0, c->UnknownShape());
    c->set_output(1, c->UnknownShape());
    return Status::OK();
  }
  const int rank = c->Rank(c->input(0));
  std::set<int64_t> reduced;
  // The helper is instantiated for the element type the tensor really holds, so the type has to be
  // settled before the axes are read.
  if (axes.dtype() == tensorflow::DT_INT32) {
    TF_RETURN_IF_ERROR(ReductionShapeHelper<tensorflow::int32>(&axes, rank, &reduced));
  } else if (axes.dtype() == tensorflow::DT_INT64) {
    TF_RETURN_IF_ERROR(ReductionShapeHelper<int64_t>(&axes, rank, &reduced));
  } else {
    return tensorflow::errors::InvalidArgument("axes must be int32 or int64, got ",
                                               tensorflow::DataTypeString(axes.dtype()));
  }
  std::vector<DimensionHandle> mean_dims, var_dims;
  for (int i = 0; i < rank; ++i) {
    // Axes are looked up by their non-negative index. With x of [2,3,4], axis 1 reduced,
    // keep_dims_mean true and keep_dims_var false, the mean is [2,1,4] and the variance [2,4].
    if (reduced.count(i) != 0) {
      if (keep_mean) mean_dims.push_back(c->MakeDim(1));
      if (keep_var) var_dims.push_back(c->MakeDim(1));
    } else {
      mean_dims.push_back(c->Dim(c->input(0), i));
      var_dims.push_back(c->Dim(c->input(0), i));
    }
  }
  // If every axis is reduced and none kept, the list is empty and the result is a scalar.
  c->set_output(0, c->MakeShape(mean_dims));
  c->set_output(1, c->MakeShape(var_dims));
  return Status::OK();
}

}  // namespace
}  // namespace tensorflow_kvu

namespace kvu_nn_ops {
using namespace tensorflow_kvu;  // NOLINT: the shape functions above

// T is the type of x and y only; U keeps scale, offset and the statistics in float when x is
// bfloat16. The shape function reads "data_format" and "is_training" by name, so both attributes
// must be declared.
REGISTER_OP("KaveroFusedBatchNormV3")
    .Input("x: T")
    .Input("scale: U")
    .Input("offset: U")
    .Output("y: T")
    .Output("batch_mean: U")
    .Output("batch_variance: U")
    .Output("saved_variance: U")
    .Output("reserve_space_3: U")
    .Attr("T: {bfloat16, float}")
    .Attr("U: {float}")
    .Attr("epsilon: float = 0.0001")
    .Attr("exponential_avg_factor: float = 1.0")
    .Attr(tensorflow::GetConvnetDataFormatAttrString())
    .Attr("is_training: bool = true")
    .SetShapeFn(CustomFusedBatchNormV3Shape);

REGISTER_OP("KaveroDropoutGrad")
    .Input("x: T")
    .Input("mask: int8")
    .Output("y: T")
    .Attr("T: {bfloat16,float}")
    .Attr("ratio: tensor")
    .SetShapeFn([](tensorflow::shape_inference::InferenceContext* c) {
      // The mask has x's shape when it comes from one of the dropout ops below, so it can stand
      // for x here.
      c->set_output(0, c->input(1));
      return tensorflow::Status::OK();
    });

REGISTER_OP("KaveroDropout")
    .Input("x: T")
    .Output("y: T")
    .Output("mask: int8")
    .Attr("T: {bfloat16,float}")
    .Attr("ratio: tensor")
    .Attr("seed: int = 0")
    .Attr("seed2: int = 0")
    .SetShapeFn(CopyInput0);

// Takes the seed as a run-time input besides the two seed attributes. Since x stays input 0, the
// same shape function fits.
REGISTER_OP("KaveroDropoutStateful")
    .Input("x: T")
    .Input("random_seed: int32")
    .Output("y: T")
    .Output("mask: int8")
    .Attr("T: {bfloat16,float}")
    .Attr("ratio: tensor")
    .Attr("seed: int = 0")
    .Attr("seed2: int = 0")
    .SetShapeFn(CopyInput0);

// grad_out follows "input", hence index 0.
REGISTER_OP("KaveroInstanceNormGrad")
    .Input("input: T")
    .Input("grad_in: T")
    .Input("mean: float")
    .Input("istd: float")
    .Input("gamma: float")
    .Output("grad_out: T")
    .Output("grad_beta: float")
    .Output("grad_gamma: float")
    .Attr("T: {bfloat16,float}")
    .Attr("epsilon: float")
    .Attr("axis: int = -1")
    .SetShapeFn(NormGradShape<0>);

REGISTER_OP("KaveroInstanceNorm")
    .Input("input: T")
    .Input("beta: float")
    .Input("gamma: float")
    .Output("output: T")
    .Output("mean: float")
    .Output("istd: float")
    .Attr("T: {bfloat16,float}")
    .Attr("epsilon: float")
    .Attr("axis: int = -1")
    .SetShapeFn(InstanceNormShape);

// grad_out follows grad_in, hence index 1, where the instance-norm gradient uses its input 0.
REGISTER_OP("KaveroLayerNormGrad")
    .Input("x: T")
    .Input("grad_in: T")
    .Input("mean: float")
    .Input("istd: float")
    .Input("gamma: float")
    .Output("grad_out: T")
    .Output("grad_beta: float")
    .Output("grad_gamma: float")
    .Attr("T: {bfloat16,float}")
    .Attr("axes: tensor")
    .Attr("epsilon: tensor")
    .SetShapeFn(NormGradShape<1>);

// Has no "axes" attribute: the shape function recovers the split of x from the mean's element
// count, so the mean must be the flat one that KaveroLayerNormV2 outputs or one with as many
// elements.
REGISTER_OP("KaveroLayerNormGradV2")
    .Input("x: T")
    .Input("grad_in: T")
    .Input("mean: float")
    .Input("istd: float")
    .Input("gamma: float")
    .Output("grad_out: T")
    .Output("grad_beta: float")
    .Output("grad_gamma: float")
    .Attr("T: {bfloat16,float}")
    .Attr("epsilon: float")
    .SetShapeFn(LayerNormGradV2Shape);

// Here "axes" and "epsilon" are tensor attributes and the statistics keep x's rank;
// KaveroLayerNormV2 has a float epsilon, no axes and flat statistics.
REGISTER_OP("KaveroLayerNorm")
    .Input("x: T")
    .Input("beta: float")
    .Input("gamma: float")
    .Output("y: T")
    .Output("mean: float")
    .Output("istd: float")
    .Attr("T: {bfloat16,float}")
    .Attr("axes: tensor")
    .Attr("epsilon: tensor")
    .SetShapeFn(LayerNormShape);

REGISTER_OP("KaveroLayerNormV2")
    .Input("x: T")
    .Input("beta: float")
    .Input("gamma: float")
    .Output("y: T")
    .Output("mean: float")
    .Output("istd: float")
    .Attr("T: {bfloat16,float}")
    .Attr("epsilon: float")
    .SetShapeFn(LayerNormV2Shape);

// An int32 second input holds valid counts (the first that many positions of a row take part);
// one of the logits' type is an additive mask: the softmax of "logits + mask", broadcast.
REGISTER_OP("KaveroMaskedSoftmax")
    .Input("logits: T")
    .Input("valid_count: Tmask")
    .Output("softmax: T")
    .Attr("T: {bfloat16, float}")
    .Attr("Tmask: {int32, bfloat16, float} = DT_INT32")
    .SetShapeFn(MaskedSoftmaxShape);

// Works from the forward op's result y, not from the logits; dzdx takes y's shape.
REGISTER_OP("KaveroLogSoftmaxGrad")
    .Input("y: T")
    .Input("dzdy: T")
    .Output("dzdx: T")
    .Attr("T: {bfloat16,float}")
    .Attr("axis: tensor")
    .SetShapeFn(CopyInput0);

REGISTER_OP("KaveroSoftmaxGrad")
    .Input("y: T")
    .Input("dzdy: T")
    .Output("dzdx: T")
    .Attr("T: {bfloat16,float}")
    .Attr("axis: tensor")
    .SetShapeFn(CopyInput0);

// The axes are an attribute, not an input, so the output shapes can be worked out while the graph
// is built, provided that the rank of x is known.
REGISTER_OP("KaveroNormMoments")
    .Input("x: T")
    .Output("mean: float")
    .Output("variance: float")
    .Attr("T: {bfloat16, float}")
    .Attr("axes: tensor")
    .Attr("keep_dims_mean: bool = false")
    .Attr("keep_dims_var: bool = false")
    .SetShapeFn(NormMomentsShape);

REGISTER_OP("KaveroSoftmax")
    .Input("logits: T")
    .Output("softmax: T")
    .Attr("T: {bfloat16, float}")
    .Attr("axis: int = -1")
    .SetShapeFn(SoftmaxShape);

REGISTER_OP("KaveroLogSoftmax")
    .Input("logits: T")
    .Output("softmax: T")
    .Attr("T: {bfloat16, float}")
    .Attr("axis: int = -1")
    .SetShapeFn(SoftmaxShape);

// TensorFlow treats ops with a leading underscore as internal. This one receives its seed as an
// input tensor, while KaveroSoftmaxDropout carries it in two attributes.
REGISTER_OP("_KaveroSoftmaxDropout")
    .Input("logits: T")
    .Input("random_seed: int32")
    .Output("output: T")
    .Output("mask: int8")
    .Output("intermediate: T")
    .Attr("T: {bfloat16,float}")
    .Attr("axis: int = -1")
    .Attr("rate: float = 0.1")
    .SetShapeFn(SoftmaxDropoutShape);

REGISTER_OP("KaveroSoftmaxDropout")
    .Input("logits: T")
    .Output("output: T")
    .Output("mask: int8")
    .Output("intermediate: T")
    .Attr("T: {bfloat16,float}")
    .Attr("axis: int = -1")
    .Attr("rate: float = 0.1")
    .Attr("seed: int = 0")
    .Attr("seed2: int = 0")
    .SetShapeFn(SoftmaxDropoutShape);

}  // namespace kvu_nn_ops
