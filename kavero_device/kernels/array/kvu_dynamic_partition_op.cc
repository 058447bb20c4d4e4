/*
 * Splits rows by partition number with one gather and then a slice for each partition that has
 * rows. The partition numbers are read on the CPU while the graph is built: they give the output
 * sizes and a row order in which the rows of a partition are adjacent. That order enters the graph
 * as a constant, so the graph fits those partition values alone. Partitions without rows get an
 * empty output in place of a slice, and outputs are appended in partition order. The kernel is
 * registered at the end, one variant for each data type listed.
 */
#include "kavero_device/kernels/array/kvu_dynamic_partition_op.h"

#include "corvane/index_params.h"
#include "corvane/node_params.h"
#include "kavero_device/helpers/graph_builder/conv2d_helpers.h"
#include "kavero_device/helpers/graph_builder/graph_build_context.h"
#include "kavero_device/helpers/tensor_builder.h"
#include "kavero_device/kernels/kvu_device_kernel_util.h"
#include "kavero_device/kernels/kvu_registration.h"
#include "kavero_device/kernels/multigen/op_registrar.h"
#include "kavero_device/kernels/nn/pooling_op_base.h"
#include "tensorflow/core/framework/kernel_def_builder.h"
#include "tensorflow/core/framework/tensor_shape.h"
#include "tensorflow/core/platform/errors.h"

namespace tensorflow_kvu {

namespace gb = corvane_helpers::graph_builder;
using tensorflow::DataType;
using tensorflow::TensorShape;

DynamicPartitionOp::DynamicPartitionOp(tensorflow::OpKernelConstruction* c) : KaveroKernel(c) {
  OP_REQUIRES_OK(c, c->GetAttr("num_partitions", &numPartitions));
}

// Allocates output `i` without elements and appends a tensor for it. On false the error is already
// recorded in `ctx`, so the caller has only to return.
bool DynamicPartitionOp::AppendEmptyOutput(tensorflow::OpKernelContext* ctx,
                                           KvuTensorRefs& outputs, int i,
                                           const TensorShape& shape) {
  size_t position = 0;
  // No candidate: the data may be empty with another shape than this output.
  const tensorflow::Status s = GetSingleEmptyOutputFromInputs(ctx, position, shape, {}, i);
  if (!s.ok()) {
    ctx->CtxFailure(__FILE__, __LINE__, s);
    return false;
  }
  outputs.push_back(CrvContext().TensorAt(position));
  return true;
}

void DynamicPartitionOp::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx,
                                               corvane_helpers::graph& graph,
                                               KvuTensorRefs& outputs,
                                               const std::vector<int>& output_indices) {
  const tensorflow::Tensor& data = ctx->input(0);
  const tensorflow::Tensor& partitions = ctx->input(1);
  // Read flat, so partitions of any rank are handled as a list of `n` row labels.
  const auto p = partitions.flat<int32_t>();
  const int64_t n = p.size();
  std::vector<int64_t> count(numPartitions, 0);
  for (int64_t j = 0; j < n; ++j) {
    // Must precede the increment, because the value is used as an index into `count`. It also
    // means that every row is later placed in exactly one group.
    OP_REQUIRES(ctx, p(j) >= 0 && p(j) < numPartitions,
                tensorflow::errors::InvalidArgument("partitions[", j, "] = ", p(j),
                                                    " is not in [0, ", numPartitions, ")"));
    ++count[p(j)];
  }
  // The shared leading dimensions make the reshape to rows keep the element count.
  OP_REQUIRES(ctx, tensorflow::TensorShapeUtils::StartsWith(data.shape(), partitions.shape()),
              tensorflow::errors::InvalidArgument(
                  "data.shape must start with partitions.shape, got data.shape = ",
                  data.shape().DebugString(),
                  ", partitions.shape = ", partitions.shape().DebugString()));
  // The rows: [N] followed by the data dimensions beyond the partitions'.
  TensorShape rows({n});
  // Data [2, 3, 4] with partitions [2, 3] gives rows [6, 4]. Scalar partitions give n = 1, so the
  // whole data is a single row.
  for (int d = partitions.dims(); d < data.dims(); ++d) rows.AddDim(data.dim_size(d));
  OP_REQUIRES(ctx, rows.dims() <= 5,
              tensorflow::errors::Internal(
                  "Data rank out of bounds as rank(data) - rank(partitions) + 1 <= 5.",
                  "Slice node only supports less than 5 dims at the moment"));
  auto output_shape = [&](int i) {
    TensorShape s = rows;
    s.set_dim(0, count[i]);
    return s;
  };
  // Rows can be counted even when the data has no elements: data [4, 0] with three labels 0 and
  // one label 1 gives outputs [3, 0] and [1, 0].
  if (data.NumElements() == 0) {
    for (int i = 0; i < numPartitions; ++i) {
      if (!AppendEmptyOutput(ctx, outputs, i, output_shape(i))) return;
    }
    return;
  }
  auto& crv = CrvContext();
  corvane_helpers::tensor* flat = &crv.TensorAt(0);
  const corvane_helpers::corvane_error reshaped = gb::reshape_input(crv, flat, rows);
  if (reshaped.status != 0) {
    ctx->CtxFailure(GraphErrorStatus(reshaped));
    return;
  }
  // Row positions grouped by partition, stably.
  std::vector<int32_t> order;
  // Labels {1, 0, 1, 0} give the order {1, 3, 0, 2}: the rows of partition 0, then those of
  // partition 1, with the original sequence kept inside both. The labels are scanned once per
  // partition, so the cost grows with numPartitions times n.
  order.reserve(n);
  for (int k = 0; k < numPartitions; ++k) {
    for (int64_t m = 0; m < n; ++m) {
      if (p(m) == k) order.push_back(static_cast<int32_t>(m));
    }
  }
  // The index tensor points at host data, so that data must outlive this method. The pointer is
  // therefore taken from the stored copy, not from the local vector.
  const std::vector<int32_t>* stored_order = crv.StoreParams(order);
  corvane_helpers::tensor_builder_base index_desc =
      CheckedTensorBuilderFromTf(TensorShape({n}), tensorflow::DT_INT32);
  index_desc.keep_own_shape_ = true;
  index_desc.data_tensor_host_data() = stored_order->data();
  auto index = crv.create_tensor(index_desc);
  if (!index.ok()) {
    ctx->CtxFailure(GraphErrorStatus(index.error()));
    return;
  }
  // Same shape as the rows: the gather reorders them and drops none.
  corvane_helpers::tensor_builder_base grouped_desc = CheckedTensorBuilderFromTf(rows, data.dtype());
  auto grouped = crv.create_tensor(grouped_desc);
  if (!grouped.ok()) {
    ctx->CtxFailure(GraphErrorStatus(grouped.error()));
    return;
  }
  ns_GatherKernel::Params gather{};
  // Axes count from the innermost dimension, so the row dimension is the last: 1 for rows [6, 4].
  gather.axis = rows.dims() - 1;
  auto* gather_record = crv.StoreParams(gather);
  auto name = NodeName(ctx, "gather_fwd_", flat->data_type());
  if (!name) return;
  if (FailOnGraphError(ctx, graph.add_node({flat->get_handle(), index->get().get_handle()},
                                           {grouped->get().get_handle()}, gather_record,
                                           sizeof(*gather_record), *name, nullptr))) {
    return;
  }
  // First row of the current partition within the grouped tensor. It has to advance in the same
  // partition order in which `order` was filled.
  int64_t offset = 0;
  for (int i = 0; i < numPartitions; ++i) {
    const TensorShape shape = output_shape(i);
    if (count[i] == 0) {
      // Skips the slice for a partition without rows. The offset needs no change, as the count is
      // 0.
      if (!AppendEmptyOutput(ctx, outputs, i, shape)) return;
      continue;
    }
    tensorflow::Tensor* out = nullptr;
    OP_REQUIRES_OK(ctx, AllocateOutput(ctx, output_indices, i, shape, &out));
    // Persistent only when it leaves the graph: a persistent tensor that stays inside has no
    // launch record to give its address.
    auto y = CreateTensorFromTf(crv, *out, i, IsRequestedOutput(output_indices, i));
    if (!y.ok()) {
      ctx->CtxFailure(GraphErrorStatus(y.error()));
      return;
    }
    const int r = shape.dims();
    crvSliceParamsNDims slice{};
    for (int j = 0; j < r; ++j) {
      slice.axes[j] = j;
      slice.starts[j] = 0;
      // Slice entries run from the innermost dimension: for shape [2, 4], `ends[0]` is 4 and
      // `ends[1]` is 2.
      slice.ends[j] = static_cast<uint32_t>(shape.dim_size(r - 1 - j));
      slice.steps[j] = 1;
    }
    // The loop has set full ranges; the row entry is now narrowed to this partition. With counts
    // {2, 2}, partition 1 starts at 2 and ends at 4, the end being exclusive.
    slice.starts[r - 1] = static_cast<uint32_t>(offset);
    slice.ends[r - 1] = static_cast<uint32_t>(offset + count[i]);
    auto* slice_record = crv.StoreParams(slice);
    absl::optional<corvane_helpers::corvane_error> error;
    corvane_helpers::tensor* shape_t = AddShapeTensor(crv, y->get(), &error);
    // Tested before `shape_t` is used in the node below.
    if (FailOnGraphError(ctx, error)) return;
    if (FailOnGraphError(ctx, graph.add_node({grouped->get().get_handle(), shape_t->get_handle()},
                                             {y->get().get_handle()}, slice_record,
                                             sizeof(*slice_record), "slice", nullptr))) {
      return;
    }
    outputs.push_back(y->get());
    offset += count[i];
  }
}

namespace {

using namespace registration;  // NOLINT: the type-list names

void RegisterDynamicPartition(KaveroOpRegistrar& r) {
  for (DataType type : {DT_FLOAT, DT_BFLOAT16, DT_INT8, DT_INT16, DT_INT32, DT_BOOL, DT_UINT8,
                        DT_UINT16, DT_UINT32}) {
    Variant<DynamicPartitionOp>(r, [&](tensorflow::KernelDefBuilder& b) {
      // The partitions must stay in host memory because graph building reads their values directly
      // on the CPU.
      b.TypeConstraint("T", type).HostMemory("partitions");
    });
  }
}

// A namespace-scope object, so its constructor runs during static initialisation and hands over
// the function above.
KaveroOpRegistrar dynamic_partition_registrar("DynamicPartition", Bf16ConversionGuideline{},
                                              &RegisterDynamicPartition);

}  // namespace
}  // namespace tensorflow_kvu
