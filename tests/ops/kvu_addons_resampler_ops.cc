// The op definitions of the image add-on library's resampler, "Addons>Resampler" and
// "Addons>ResamplerGrad", as that library declares them (no kernels): graphs that use them
// find the plug-in's device kernels under these names.
#include "tensorflow/core/framework/op.h"
#include "tensorflow/core/framework/shape_inference.h"

namespace {

using tensorflow::Status;
using tensorflow::shape_inference::InferenceContext;
using tensorflow::shape_inference::ShapeHandle;

REGISTER_OP("Addons>Resampler")
    .Input("data: T")
    .Input("warp: T")
    .Output("output: T")
    .Attr("T: {half, bfloat16, float, double}")
    .SetShapeFn([](InferenceContext* c) {
      ShapeHandle data, warp, points, out;
      TF_RETURN_IF_ERROR(c->WithRankAtLeast(c->input(0), 3, &data));
      TF_RETURN_IF_ERROR(c->WithRankAtLeast(c->input(1), 2, &warp));
      TF_RETURN_IF_ERROR(c->Subshape(warp, 0, -1, &points));
      TF_RETURN_IF_ERROR(c->Concatenate(points, c->Vector(c->Dim(data, -1)), &out));
      c->set_output(0, out);
      return Status::OK();
    });

REGISTER_OP("Addons>ResamplerGrad")
    .Input("data: T")
    .Input("warp: T")
    .Input("grad_output: T")
    .Output("grad_data: T")
    .Output("grad_warp: T")
    .Attr("T: {half, bfloat16, float, double}")
    .SetShapeFn([](InferenceContext* c) {
      c->set_output(0, c->input(0));
      c->set_output(1, c->input(1));
      return Status::OK();
    });

}  // namespace
