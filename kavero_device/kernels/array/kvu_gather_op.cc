/*
 * Builds the node that picks slices along one axis, optionally matched up over leading batch
 * dimensions, for three ops told apart by a kind number. The constructor reads the attributes each
 * op has. The build method then settles the axis, checks it and the batch dimensions against the
 * shapes, and derives the output shape. An empty output ends there with a placeholder; otherwise a
 * parameter record and a single node are added. The checks run in an order that keeps later
 * dimension lookups in range.
 */
#include "kavero_device/kernels/array/kvu_gather_op.h"

#include "corvane/index_params.h"
#include "kavero_device/helpers/graph_builder/graph_build_context.h"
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

// The constructor serves ops with different attributes, so "batch_dims" is read only if the op has
// it and otherwise stays 0. OP_REQUIRES_OK leaves the constructor at the first failure.
GatherBase::GatherBase(tensorflow::OpKernelConstruction* c, int32_t kind_value)
    : KaveroKernelAsKvuOpBuilderFriend(c), kind(kind_value) {
  if (c->HasAttr("batch_dims")) {
    int64_t value = 0;
    OP_REQUIRES_OK(c, c->GetAttr("batch_dims", &value));
    batchDims = static_cast<int32_t>(value);
  }
  // Only kind 1 has an axis input; its type is kept to choose the matching element type when the
  // axis is read.
  if (kind == 1) OP_REQUIRES_OK(c, c->GetAttr("Taxis", &axisType));
}

void GatherBase::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx,
                                       corvane_helpers::graph& graph, KvuTensorRefs& outputs,
                                       const std::vector<int>& output_indices) {
  KvuOpBuilder b(this, ctx, &graph, outputs, output_indices);
  KvuOpBuilder::Handle params = kind == 2 ? b.AddVariableInput() : b.AddInput();
  if (!KVU_OP_BUILDER_OK(ctx, b)) return;
  KvuOpBuilder::Handle indices = b.AddInput();
  // For a variable, input 0 of the context is a handle, so the params shape has to come from the
  // builder.
  const tensorflow::Tensor* params_tf = b.GetTfTensor(params);
  OP_REQUIRES(ctx, params_tf != nullptr, tensorflow::errors::Internal("gather without params"));
  const TensorShape params_shape = params_tf->shape();
  const TensorShape indices_shape = ctx->input(1).shape();
  const int rank = params_shape.dims();
  // Without an axis input the gathered dimension is the first one after the batch dimensions: 0 by
  // default, or 1 with batch_dims 1.
  int64_t axis = batchDims;
  if (kind == 1) {
    // The axis is consumed here on the host and reaches the node through the parameter record, not
    // as a node input.
    b.SkipHostInput();
    const tensorflow::Tensor& axis_tensor = ctx->input(2);
    OP_REQUIRES(ctx, tensorflow::TensorShapeUtils::IsScalar(axis_tensor.shape()),
                tensorflow::errors::InvalidArgument("axis must be scalar"));
    axis = axisType == tensorflow::DT_INT32 ? axis_tensor.flat<int32_t>()(0)
                                            : axis_tensor.flat<int64_t>()(0);
    // The smallest rank in which the axis exists: both -3 and 2 need rank 3. Checking before the
    // wrap below means that adding the rank gives a value from 0 to rank - 1.
    const int64_t required = axis < 0 ? -axis : axis + 1;
    OP_REQUIRES(ctx, rank >= required,
                tensorflow::errors::InvalidArgument("Shape must be at least rank ", required,
                                                    " but is rank ", rank));
    if (axis < 0) axis += rank;
  }
  // TensorFlow's checks of the attribute against the shapes.
  int64_t batch_dims = batchDims < 0 ? batchDims + indices_shape.dims() : batchDims;
  // A negative value counts from the end of the indices shape: -1 with indices of rank 2 becomes
  // 1. The upper bound is inclusive, since every index dimension may be a batch dimension.
  OP_REQUIRES(ctx, batch_dims >= 0 && batch_dims <= indices_shape.dims(),
              tensorflow::errors::InvalidArgument("Expected batch_dims in the range [",
                                                  -indices_shape.dims(), ", ",
                                                  indices_shape.dims(), "], but got ", batchDims));
  // For the kinds without an axis input this is the first test of the axis; scalar params fail
  // here because no axis is below rank 0.
  OP_REQUIRES(ctx, axis >= 0 && axis < rank,
              tensorflow::errors::InvalidArgument("Expected axis in the range [", -rank, ", ",
                                                  rank, "), but got ", axis));
  // Together with axis < rank this also keeps the loop below inside the dimensions of params.
  OP_REQUIRES(ctx, batch_dims <= axis,
              tensorflow::errors::InvalidArgument("batch_dims (", batch_dims,
                                                  ") must be less than or equal to axis (", axis,
                                                  ")."));
  for (int64_t d = 0; d < batch_dims; ++d) {
    OP_REQUIRES(ctx, params_shape.dim_size(d) == indices_shape.dim_size(d),
                tensorflow::errors::InvalidArgument(
                    "params.shape[", d, "]: ", params_shape.dim_size(d),
                    " should be equal to indices.shape[", d, "]: ", indices_shape.dim_size(d)));
  }
  // The gathered dimension is replaced by the index dimensions that are not batch dimensions.
  // Params [2, 5, 7], indices [2, 3], axis 1 and batch_dims 1 give [2], then [3], then [7], so [2,
  // 3, 7].
  TensorShape out_shape;
  for (int64_t d = 0; d < axis; ++d) out_shape.AddDim(params_shape.dim_size(d));
  for (int d = batch_dims; d < indices_shape.dims(); ++d) {
    out_shape.AddDim(indices_shape.dim_size(d));
  }
  for (int d = axis + 1; d < rank; ++d) out_shape.AddDim(params_shape.dim_size(d));
  // Covers a zero in either input that survives into the output. A zero-sized gathered dimension
  // does not count, as it is not part of the output shape.
  if (out_shape.num_elements() == 0) {
    SetPlaceholderOutput(*this, ctx, outputs, output_indices, out_shape);
    return;
  }
  OP_REQUIRES(ctx, out_shape.dims() <= 5,
              tensorflow::errors::InvalidArgument("GatherOp supports tensors with up to 5 dims."));
  auto& crv = CrvContext();
  // The indices handle was added after the previous builder check, so its state is tested before
  // an output is made.
  if (!KVU_OP_BUILDER_OK(ctx, b)) return;
  const KvuOpBuilder::Handle out = b.AddOutput(out_shape, outputs);
  if (!KVU_OP_BUILDER_OK(ctx, b)) return;
  // The node sees a scalar index as a vector of one element and writes a dimension of 1 in the
  // axis' place, which TensorFlow's shape lacks (same bytes). Only an inner axis needs the view:
  // before the outermost dimension a 1 changes no layout.
  KvuOpBuilder::Handle target = out;
  // Params [4, 5] with a scalar index on axis 1 give the output [4], and the node writes through a
  // view of [4, 1]. On axis 0 the output is [5] and the node's [1, 5] needs no view.
  if (indices_shape.dims() == 0 && axis > 0) {
    TensorShape node_shape = out_shape;
    node_shape.InsertDim(axis, 1);
    corvane_helpers::tensor* view = nullptr;
    if (FailOnGraphError(ctx, corvane_helpers::graph_builder::reshape_output(
                                  crv, view, *b.GetTensor(out), node_shape))) {
      return;
    }
    // From here the node writes to the view, while the op's output remains the tensor added above.
    target = b.AddExistingTemporary(*view);
  }
  ns_GatherKernel::ParamsV2 record{};
  // The record counts dimensions from the innermost: with rank 3, axis 0 is stored as 2 and axis 2
  // as 0.
  record.axis = static_cast<int32_t>(rank - 1 - axis);
  // This is the attribute's own value, so -1 is stored as -1; the resolved batch_dims serves just
  // the checks and the output shape.
  record.batchDims = batchDims;
  // The node is given the pointer returned here, not the address of the local record, which ends
  // with this method.
  auto* stored = crv.StoreParams(record);
  // The node moves elements of any width and reads int64 indices as they are: nothing is cut.
  b.AddNode({params, indices}, {target}, stored, sizeof(record), "gather_fwd_",
            b.GetTensor(params)->data_type());
  KVU_OP_BUILDER_OK(ctx, b);
}

namespace {

using namespace registration;  // NOLINT: the type-list names

// Four element types times two index types make eight variants.
void RegisterGather(KaveroOpRegistrar& r) {
  for (DataType type : {DT_FLOAT, DT_BFLOAT16, DT_INT32, DT_INT8}) {
    for (DataType index : {DT_INT32, DT_INT64}) {
      Variant<GatherOp>(r, [&](tensorflow::KernelDefBuilder& b) {
        b.TypeConstraint("Tparams", type).TypeConstraint("Tindices", index);
      });
    }
  }
}

// Six element types, two index types and two axis types make 24 variants. The axis must be in host
// memory because its value is read while the graph is built. A batch_dims other than -1, 0 or 1
// matches no variant, so such an op finds no kernel here.
void RegisterGatherV2(KaveroOpRegistrar& r) {
  for (DataType type : {DT_FLOAT, DT_BFLOAT16, DT_INT32, DT_INT8, DT_BOOL, DT_INT64}) {
    for (DataType index : {DT_INT32, DT_INT64}) {
      for (DataType axis : {DT_INT32, DT_INT64}) {
        Variant<GatherV2Op>(r, [&](tensorflow::KernelDefBuilder& b) {
          b.TypeConstraint("Tparams", type)
              .TypeConstraint("Tindices", index)
              .TypeConstraint("Taxis", axis)
              .HostMemory("axis")
              .AttrConstraint<int64_t>("batch_dims", {-1, 0, 1});
        });
      }
    }
  }
}

// int32 too: int32 variables live on the device, and a gather from one must not find no kernel.
void RegisterResourceGather(KaveroOpRegistrar& r) {
  // The element type is matched through "dtype", as the resource input is a handle without one;
  // the handle itself is kept in host memory.
  for (DataType type : {DT_FLOAT, DT_BFLOAT16, DT_INT32}) {
    for (DataType index : {DT_INT32, DT_INT64}) {
      Variant<ResourceGatherOp>(r, [&](tensorflow::KernelDefBuilder& b) {
        b.TypeConstraint("dtype", type).TypeConstraint("Tindices", index).HostMemory("resource");
      });
    }
  }
}

KaveroOpRegistrar gather_registrar("Gather", Bf16ConversionGuideline{"Tparams"}, &RegisterGather);
KaveroOpRegistrar gather_v2_registrar("GatherV2", Bf16ConversionGuideline{"Tparams"},
                                      &RegisterGatherV2);
// The other two registrars name "Tparams" for their bfloat16 guideline; this op has no such
// attribute, and its type list above covers bfloat16 variables directly.
KaveroOpRegistrar resource_gather_registrar("ResourceGather", NoBf16Conversion{},
                                            &RegisterResourceGather);

}  // namespace
}  // namespace tensorflow_kvu
