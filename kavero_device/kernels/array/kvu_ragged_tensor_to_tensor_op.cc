/*
 * Turns a ragged tensor into a dense one by planning the positions on the host and leaving the
 * device to fill and scatter. While the graph is built, a helper derives the output shape and one
 * coordinate tuple for each addressed value from the partitions. The nodes are then chained
 * through builder handles: a broadcast of the default, a slice if there are surplus values, a
 * scatter, and a second scatter if the origin needs repair. Whichever node comes last writes the
 * output handle.
 */
#include "kavero_device/kernels/array/kvu_ragged_tensor_to_tensor_op.h"

#include <string>

#include "corvane/index_params.h"
#include "corvane/node_params.h"
#include "kavero_device/helpers/graph_builder/conv2d_helpers.h"
#include "kavero_device/helpers/graph_builder/ragged_tensor_helper.h"
#include "kavero_device/helpers/tensor_builder.h"
#include "kavero_device/kernels/kvu_device_kernel_util.h"
#include "kavero_device/kernels/kvu_kernel_family.h"
#include "kavero_device/kernels/kvu_registration.h"
#include "kavero_device/kernels/multigen/op_registrar.h"
#include "tensorflow/core/framework/kernel_def_builder.h"
#include "tensorflow/core/framework/tensor_shape.h"
#include "tensorflow/core/platform/errors.h"

namespace tensorflow_kvu {

using tensorflow::DataType;
using tensorflow::RowPartitionType;
using tensorflow::TensorShape;

namespace {

// Returns false for an unknown name and then leaves *type as it was, so the caller must test the
// result before it uses the type.
bool PartitionTypeOf(const std::string& name, RowPartitionType* type) {
  static const std::pair<const char*, RowPartitionType> kTypes[] = {
      {"FIRST_DIM_SIZE", RowPartitionType::FIRST_DIM_SIZE},
      {"VALUE_ROWIDS", RowPartitionType::VALUE_ROWIDS},
      {"ROW_LENGTHS", RowPartitionType::ROW_LENGTHS},
      {"ROW_SPLITS", RowPartitionType::ROW_SPLITS},
      {"ROW_LIMITS", RowPartitionType::ROW_LIMITS},
      {"ROW_STARTS", RowPartitionType::ROW_STARTS}};
  for (const auto& entry : kTypes) {
    if (name == entry.first) {
      *type = entry.second;
      return true;
    }
  }
  return false;
}

// An int32 constant of `shape` holding `values` (kept in the parameter store as long as the
// graph), as a builder temporary.
KvuOpBuilder::Handle AddIndexConstant(KvuOpBuilder& b, tensorflow::OpKernelContext* ctx,
                                      const std::vector<int32_t>& values, const TensorShape& shape,
                                      bool* ok) {
  auto& crv = b.context();
  const std::vector<int32_t>* stored = crv.StoreParams(values);
  corvane_helpers::tensor_builder_base desc =
      CheckedTensorBuilderFromTf(shape, tensorflow::DT_INT32);
  desc.keep_own_shape_ = true;
  // The descriptor points into the stored copy, because the caller's vector may be a temporary, as
  // it is for the origin constant.
  desc.data_tensor_host_data() = stored->data();
  auto created = crv.create_tensor(desc);
  if (!created.ok()) {
    ctx->CtxFailure(GraphErrorStatus(created.error()));
    *ok = false;
    // The 0 carries no meaning; callers go by *ok. This helper and AddShape only clear that flag,
    // so one variable set to true once serves several calls.
    return 0;
  }
  return b.AddExistingTemporary(created->get());
}

KvuOpBuilder::Handle AddShape(KvuOpBuilder& b, tensorflow::OpKernelContext* ctx,
                              KvuOpBuilder::Handle of, bool* ok) {
  absl::optional<corvane_helpers::corvane_error> error;
  corvane_helpers::tensor* shape = AddShapeTensor(b.context(), *b.GetTensor(of), &error);
  if (FailOnGraphError(ctx, error)) {
    *ok = false;
    return 0;
  }
  return b.AddExistingTemporary(*shape);
}

}  // namespace

RaggedTensorToTensorOp::RaggedTensorToTensorOp(tensorflow::OpKernelConstruction* c)
    : KaveroKernelAsKvuOpBuilderFriend(c) {
  OP_REQUIRES_OK(c, c->GetAttr("num_row_partition_tensors", &numRowPartitionTensors));
  std::vector<std::string> names;
  OP_REQUIRES_OK(c, c->GetAttr("row_partition_types", &names));
  // Unknown names already fail here, at construction; the order of the attribute is kept, so entry
  // i describes partition tensor i.
  for (const std::string& name : names) {
    RowPartitionType type;
    OP_REQUIRES(c, PartitionTypeOf(name, &type),
                tensorflow::errors::InvalidArgument("Unknown string for partition info type: ",
                                                    name));
    rowPartitionTypes.push_back(type);
  }
}

void RaggedTensorToTensorOp::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx,
                                                   corvane_helpers::graph& graph,
                                                   KvuTensorRefs& outputs,
                                                   const std::vector<int>& output_indices) {
  KvuOpBuilder b(this, ctx, &graph, outputs, output_indices);
  // The builder is told of the inputs in the order of the op: the shape, the values, the default,
  // then the partitions. Host inputs are skipped but must still be counted, or later handles would
  // refer to the wrong input.
  b.SkipHostInput();
  const KvuOpBuilder::Handle values = b.AddInput();
  const KvuOpBuilder::Handle default_value = b.AddInput();
  for (int i = 0; i < numRowPartitionTensors; ++i) b.SkipHostInput();
  if (!KVU_OP_BUILDER_OK(ctx, b)) return;
  const tensorflow::Tensor& shape = ctx->input(0);
  OP_REQUIRES(ctx, shape.NumElements() >= 1,
              tensorflow::errors::InvalidArgument("Empty shape provided"));
  OP_REQUIRES(ctx, static_cast<int>(rowPartitionTypes.size()) == numRowPartitionTensors,
              tensorflow::errors::InvalidArgument(
                  "Number of row partition types (", rowPartitionTypes.size(),
                  ") differs from the number of row partition tensors (", numRowPartitionTensors,
                  ")"));
  RaggedTensorHelper helper;
  for (int i = 0; i < numRowPartitionTensors; ++i) {
    const tensorflow::Tensor& partition = ctx->input(3 + i);
    OP_REQUIRES(ctx, partition.dims() <= 1,
                tensorflow::errors::InvalidArgument("All row partitions must be scalar or vector"));
    helper.row_partition_tensors.push_back(&partition);
  }
  helper.row_partition_types = rowPartitionTypes;
  helper.shape = &shape;
  const TensorShape values_shape = ctx->input(1).shape();
  helper.values_shape = values_shape;
  // Works from the helper's fields, so partitions, types, shape and values shape must be set by
  // now.
  auto out_shape = helper.CalculateOutputShape();
  OP_REQUIRES_OK(ctx, out_shape.status());
  const TensorShape& out = out_shape.ValueOrDie();
  // A scalar shape states no rank and is let through; a vector must have one entry for each output
  // dimension.
  OP_REQUIRES(ctx, shape.dims() == 0 || shape.NumElements() == out.dims(),
              tensorflow::errors::InvalidArgument(
                  "rt_input.shape and shape=", shape.SummarizeValue(10),
                  " are incompatible: rt_input.rank = ", out.dims(),
                  " but shape.rank = ", shape.NumElements()));
  const int levels = static_cast<int>(helper.row_lengths.size());
  // The dimensions of one value must survive whole: the scatter writes value rows.
  for (int d = 1; d < values_shape.dims(); ++d) {
    // Dimension d of a value lies at levels + d in the output: with one level, values [5,4] need
    // an output such as [3,2,4], where dimension 2 is 4.
    OP_REQUIRES(ctx, out.dim_size(levels + d) == values_shape.dim_size(d),
                tensorflow::errors::InvalidArgument(
                    "The requested shape ", out.DebugString(),
                    " cuts the dimensions of the values ", values_shape.DebugString()));
  }
  if (out.num_elements() == 0) {
    SetPlaceholderOutput(*this, ctx, outputs, output_indices, out);
    return;
  }
  const bool no_values = helper.IsZeroSizeInput();
  const KvuOpBuilder::Handle y = b.AddOutput(out, outputs);
  if (!KVU_OP_BUILDER_OK(ctx, b)) return;
  bool ok = true;
  const KvuOpBuilder::Handle out_shape_t = AddShape(b, ctx, y, &ok);
  if (!ok) return;
  const crvDataType type = b.GetTensor(values)->data_type();
  const KvuOpBuilder::Handle filled =
      no_values ? y : b.AddTemporary(out, ctx->input_dtype(1));
  // Without values this fill is the finished result and goes straight to y; otherwise it is the
  // base that the scatter reads.
  b.AddNode({default_value, out_shape_t}, {filled}, nullptr, 0, "broadcast", absl::nullopt);
  if (!KVU_OP_BUILDER_OK(ctx, b) || no_values) return;

  const std::vector<int32_t> coordinates = helper.CalculateScatterIndices();
  const int64_t depth = levels + 1;
  // The list is flat, with depth numbers for each value: 10 numbers at depth 2 are 5 tuples,
  // passed on as a [5,2] tensor.
  const int64_t count = static_cast<int64_t>(coordinates.size()) / depth;
  // Values beyond those the partitions address are not part of the ragged tensor (the CPU
  // leaves them out); fewer values than addressed have no result to give.
  OP_REQUIRES(ctx, count <= values_shape.dim_size(0),
              tensorflow::errors::InvalidArgument(
                  "The row partitions address ", count, " values, but values holds ",
                  values_shape.dim_size(0)));
  const KvuOpBuilder::Handle tuples =
      AddIndexConstant(b, ctx, coordinates, TensorShape({count, depth}), &ok);
  if (!ok) return;
  KvuOpBuilder::Handle used = values;
  // The scatter needs as many value rows as tuples, so surplus rows are cut off: values [5,4] with
  // count 3 become [3,4].
  if (count < values_shape.dim_size(0)) {
    TensorShape kept = values_shape;
    kept.set_dim(0, count);
    used = b.AddTemporary(kept, ctx->input_dtype(1));
    const KvuOpBuilder::Handle kept_shape = AddShape(b, ctx, used, &ok);
    if (!ok) return;
    crvSliceParamsNDims slice{};
    const int r = kept.dims();
    for (int j = 0; j < r; ++j) {
      slice.axes[j] = j;
      // Innermost dimension first: kept [3,4] gives ends 4, 3.
      slice.ends[j] = static_cast<uint32_t>(kept.dim_size(r - 1 - j));
      slice.steps[j] = 1;
    }
    auto* stored = CrvContext().StoreParams(slice);
    b.AddNode({values, kept_shape}, {used}, stored, sizeof(*stored), "slice", absl::nullopt);
    if (!KVU_OP_BUILDER_OK(ctx, b)) return;
  }
  const bool repair = helper.IsScatterNdWorkaroundNeeded();
  // With a repair to come the first scatter writes a temporary, so that y is written by one node
  // only.
  const KvuOpBuilder::Handle scattered = repair ? b.AddTemporary(out, ctx->input_dtype(1)) : y;
  auto* record = CrvContext().StoreParams(ns_ScatterNdUpdateKernel::Params{0});
  b.AddNode({filled, tuples, used}, {scattered}, record, sizeof(*record),
            "scatter_nd_update_fwd_", type);
  if (!KVU_OP_BUILDER_OK(ctx, b) || !repair) return;

  // The origin received the clipped values: write what belongs there once more.
  TensorShape one_value = values_shape;
  one_value.set_dim(0, 1);
  const KvuOpBuilder::Handle origin_value = b.AddTemporary(one_value, ctx->input_dtype(1));
  const KvuOpBuilder::Handle one_shape = AddShape(b, ctx, origin_value, &ok);
  if (!ok) return;
  // The row for the origin has the shape of one value. It is filled with the default when the
  // helper says so, otherwise with the first row of values.
  if (helper.IsScatterNdWorkaroundDefaultValue()) {
    b.AddNode({default_value, one_shape}, {origin_value}, nullptr, 0, "broadcast",
              absl::nullopt);
  } else {
    crvSliceParamsNDims slice{};
    const int r = one_value.dims();
    for (int j = 0; j < r; ++j) {
      slice.axes[j] = j;
      // The row dimension, the last in this order, ends at 1: values [5,4] give ends 4, 1.
      slice.ends[j] = static_cast<uint32_t>(one_value.dim_size(r - 1 - j));
      slice.steps[j] = 1;
    }
    auto* stored = CrvContext().StoreParams(slice);
    b.AddNode({values, one_shape}, {origin_value}, stored, sizeof(*stored), "slice",
              absl::nullopt);
  }
  // One tuple of depth zeros addresses the origin, (0,0) at depth 2.
  const KvuOpBuilder::Handle origin =
      AddIndexConstant(b, ctx, std::vector<int32_t>(depth, 0), TensorShape({1, depth}), &ok);
  if (!ok || !KVU_OP_BUILDER_OK(ctx, b)) return;
  // Reads the first scatter's result and replaces just the entry at the origin; the same stored
  // record serves both scatters.
  b.AddNode({scattered, origin, origin_value}, {y}, record, sizeof(*record),
            "scatter_nd_update_fwd_", type);
  KVU_OP_BUILDER_OK(ctx, b);
}

namespace {

using namespace registration;  // NOLINT: the type-list names

// Registers float for the four pairings of index and shape type. The shape and the partitions must
// stay in host memory, because the graph build works on their contents on the CPU.
void RegisterRaggedTensorToTensor(KaveroOpRegistrar& r) {
  for (DataType index : {DT_INT32, DT_INT64}) {
    for (DataType shape : {DT_INT32, DT_INT64}) {
      Variant<RaggedTensorToTensorOp>(r, [&](tensorflow::KernelDefBuilder& b) {
        b.TypeConstraint("T", DT_FLOAT)
            .TypeConstraint("Tindex", index)
            .TypeConstraint("Tshape", shape)
            .HostMemory("shape")
            .HostMemory("row_partition_tensors");
      });
    }
  }
}

KaveroOpRegistrar ragged_tensor_to_tensor_registrar("RaggedTensorToTensor", NoBf16Conversion{},
                                                    &RegisterRaggedTensorToTensor);

}  // namespace
}  // namespace tensorflow_kvu
