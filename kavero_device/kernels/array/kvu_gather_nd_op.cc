/*
 * Builds the node that picks slices of a tensor by index tuples, for params given either as an
 * ordinary input or as a variable. The shared method computes the output shape from the two input
 * shapes alone, without reading an index value. It then adds an output and a shape tensor made
 * from it, and finally one node that takes that shape tensor as its last input. The functions at
 * the end declare the type combinations, and the registrar objects tie them to the op names.
 */
#include "kavero_device/kernels/array/kvu_gather_nd_op.h"

#include "kavero_device/helpers/graph_builder/conv2d_helpers.h"
#include "kavero_device/kernels/kvu_device_kernel_util.h"
#include "kavero_device/kernels/kvu_kernel_family.h"
#include "kavero_device/kernels/kvu_registration.h"
#include "kavero_device/kernels/multigen/op_registrar.h"
#include "tensorflow/core/framework/kernel_def_builder.h"
#include "tensorflow/core/framework/tensor_shape.h"
#include "tensorflow/core/platform/errors.h"

namespace tensorflow_kvu {

using tensorflow::DataType;
using tensorflow::TensorShape;

void GatherNdBase::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx,
                                         corvane_helpers::graph& graph, KvuTensorRefs& outputs,
                                         const std::vector<int>& output_indices) {
  KvuOpBuilder b(this, ctx, &graph, outputs, output_indices);
  // Handles are added in the op's input order, params first and indices second.
  KvuOpBuilder::Handle params = fromVariable ? b.AddVariableInput() : b.AddInput();
  if (!KVU_OP_BUILDER_OK(ctx, b)) return;
  KvuOpBuilder::Handle indices = b.AddInput();
  // The shape comes from the builder's tensor, not from ctx->input(0), which for the resource form
  // is a handle and not the variable's data.
  const tensorflow::Tensor* params_tf = b.GetTfTensor(params);
  OP_REQUIRES(ctx, params_tf != nullptr, tensorflow::errors::Internal("gather-nd without params"));
  const TensorShape params_shape = params_tf->shape();
  const TensorShape indices_shape = ctx->input(1).shape();
  // Without this check a scalar would make the next line ask for dimension -1.
  OP_REQUIRES(ctx, indices_shape.dims() >= 1,
              tensorflow::errors::InvalidArgument("indices must be at least a vector"));
  // The last dimension is the length of a tuple, that is, how many leading dimensions of params
  // one tuple fixes. It may equal the rank of params, and each tuple then picks a single element.
  const int64_t depth = indices_shape.dim_size(indices_shape.dims() - 1);
  OP_REQUIRES(ctx, params_shape.dims() >= depth,
              tensorflow::errors::InvalidArgument("Last indices dimension is bigger than params rank."));
  TensorShape out_shape;
  // The output is the indices shape without its last dimension, followed by the params dimensions
  // no tuple fixes. Params [5, 6, 7] with indices [4, 2] give depth 2 and the output [4, 7].
  for (int d = 0; d + 1 < indices_shape.dims(); ++d) out_shape.AddDim(indices_shape.dim_size(d));
  for (int d = depth; d < params_shape.dims(); ++d) out_shape.AddDim(params_shape.dim_size(d));
  // Tested before the rank limit, so an empty output of more than 5 dims is still accepted.
  if (out_shape.num_elements() == 0) {
    SetPlaceholderOutput(*this, ctx, outputs, output_indices, out_shape);
    return;
  }
  OP_REQUIRES(ctx, out_shape.dims() <= 5,
              tensorflow::errors::InvalidArgument("GatherNd supports outputs with up to 5 dims."));
  auto& crv = CrvContext();
  const KvuOpBuilder::Handle out = b.AddOutput(out_shape, outputs);
  if (!KVU_OP_BUILDER_OK(ctx, b)) return;
  absl::optional<corvane_helpers::corvane_error> error;
  corvane_helpers::tensor* shape = AddShapeTensor(crv, *b.GetTensor(out), &error);
  if (FailOnGraphError(ctx, error)) return;
  const KvuOpBuilder::Handle shape_h = b.AddExistingTemporary(*shape);
  // The output has elements at this point, so the outer index dimensions are not zero and only the
  // depth can be. Indices [3, 0] with params [4] give the output [3, 4], three copies of params.
  if (indices_shape.num_elements() == 0) {
    // Depth 0: every output slice is the whole of params.
    b.AddNode({params, shape_h}, {out}, nullptr, 0, "broadcast", absl::nullopt);
    KVU_OP_BUILDER_OK(ctx, b);
    return;
  }
  // int64 tuples reach the node as they are: one beyond int32 reads zeros, never a wrapped row.
  b.AddNode({params, indices, shape_h}, {out}, nullptr, 0, "gather_nd_fwd_",
            b.GetTensor(params)->data_type());
  KVU_OP_BUILDER_OK(ctx, b);
}

namespace {

using namespace registration;  // NOLINT: the type-list names

// Three element types times two index types make six variants, each matched by both constraints.
void RegisterGatherNd(KaveroOpRegistrar& r) {
  for (DataType type : {DT_FLOAT, DT_BFLOAT16, DT_INT32}) {
    for (DataType index : {DT_INT32, DT_INT64}) {
      Variant<GatherNdOp>(r, [&](tensorflow::KernelDefBuilder& b) {
        b.TypeConstraint("Tparams", type).TypeConstraint("Tindices", index);
      });
    }
  }
}

// The resource input carries no element type, so the variable's type is matched through "dtype".
// The handle stays in host memory, while the data it refers to is on the device.
void RegisterResourceGatherNd(KaveroOpRegistrar& r) {
  for (DataType type : {DT_INT32, DT_FLOAT, DT_BFLOAT16}) {
    for (DataType index : {DT_INT32, DT_INT64}) {
      Variant<ResourceGatherNdOp>(r, [&](tensorflow::KernelDefBuilder& b) {
        b.TypeConstraint("Tindices", index).TypeConstraint("dtype", type).HostMemory("resource");
      });
    }
  }
}

// These objects have namespace scope, so their constructors run during static initialization; no
// call in this code is needed to start them.
KaveroOpRegistrar gather_nd_registrar("GatherNd", Bf16ConversionGuideline{"Tparams"},
                                      &RegisterGatherNd);
KaveroOpRegistrar resource_gather_nd_registrar("ResourceGatherNd", NoBf16Conversion{},
                                               &RegisterResourceGatherNd);

}  // namespace
}  // namespace tensorflow_kvu
