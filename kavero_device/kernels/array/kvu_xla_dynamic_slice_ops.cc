#include "kavero_device/kernels/array/kvu_xla_dynamic_slice_ops.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "corvane/index_params.h"
#include "kavero_device/kernels/array/kvu_scatter_nd_ops.h"
#include "kavero_device/kernels/kvu_kernel_family.h"
#include "kavero_device/kernels/kvu_registration.h"
#include "kavero_device/kernels/multigen/op_registrar.h"
#include "tensorflow/core/framework/kernel_def_builder.h"
#include "tensorflow/core/framework/tensor_shape.h"
#include "tensorflow/core/platform/errors.h"

namespace tensorflow_kvu {

using tensorflow::DataType;
using tensorflow::Status;
using tensorflow::TensorShape;

namespace {

bool Stopped(ArithmEngine& e) {
  const BuildIrContext& b = e.build_context();
  return !b.op_context->status().ok() || !b.build_status.ok() || b.build_error.has_value();
}

bool EndIfEmpty(ArithmEngine& e, const TensorShape& shape, const std::vector<int>& candidates) {
  if (shape.num_elements() != 0) return false;
  BuildIrContext& b = e.build_context();
  b.build_status = e.SetEmptyOutputsFromInputs(b.op_context, *b.output_list, shape, candidates, 1);
  b.zero_sized_tensor_handled_ = true;
  return true;
}

// The window of `window` in `full` as rows of the view [rows, slice]: the dimensions from
// `covered` on are taken whole (slice elements a row), the ones before it are numbered.
struct Window {
  int covered = 0;
  int64_t rows = 1, slice = 1, window_rows = 1;
  std::vector<int> strides;       // a row number's stride per dimension, 0 where taken whole
  std::vector<int> bounds;        // the largest start per dimension: full - window
  std::vector<int> window_first;  // row number of each window row at start 0, in order
};

Window WindowOf(const TensorShape& full, const TensorShape& window) {
  Window w;
  const int rank = full.dims();
  w.covered = rank;
  while (w.covered > 0 && window.dim_size(w.covered - 1) == full.dim_size(w.covered - 1)) {
    --w.covered;
  }
  w.strides.assign(rank, 0);
  w.bounds.assign(rank, 0);
  int64_t stride = 1;
  for (int d = rank - 1; d >= 0; --d) {
    w.bounds[d] = static_cast<int>(full.dim_size(d) - window.dim_size(d));
    if (d >= w.covered) {
      w.slice *= full.dim_size(d);
      continue;
    }
    w.strides[d] = static_cast<int>(stride);
    stride *= full.dim_size(d);
    w.window_rows *= window.dim_size(d);
  }
  w.rows = stride;
  // Row-major over the window's numbered dimensions, as its elements lie.
  w.window_first.reserve(w.window_rows);
  std::vector<int64_t> at(w.covered, 0);
  for (int64_t k = 0; k < w.window_rows; ++k) {
    int64_t row = 0;
    for (int d = 0; d < w.covered; ++d) row += at[d] * w.strides[d];
    w.window_first.push_back(static_cast<int>(row));
    for (int d = w.covered - 1; d >= 0; --d) {
      if (++at[d] < window.dim_size(d)) break;
      at[d] = 0;
    }
  }
  return w;
}

// Row numbers of the window in the [rows, slice] view ([window_rows], int32): the clamped
// starts' row offset added to each window row's number at start 0.
TensorHandle WindowRows(ArithmEngine& e, TensorHandle starts, const Window& w, int rank) {
  const TensorShape vector({rank});
  if (starts.dtype() == tensorflow::DT_INT64) {
    // Into int32's range first, in 64 bits: a start beyond it clamps as XLA clamps it, where a
    // plain cast would wrap it into the tensor.
    starts = TensorHandle::min(
                 TensorHandle::max(starts, e.Constant<int>(tensorflow::DT_INT64, vector, 0)),
                 e.Constant<int>(tensorflow::DT_INT64, vector,
                                 std::numeric_limits<int32_t>::max()))
                 .cast(tensorflow::DT_INT32);
  }
  const TensorHandle zero = e.Constant<int>(tensorflow::DT_INT32, vector, 0);
  const TensorHandle bounds =
      e.VectorConstTensor("bounds", vector, tensorflow::DT_INT32, w.bounds);
  const TensorHandle clamped = TensorHandle::min(TensorHandle::max(starts, zero), bounds);
  const TensorHandle strides =
      e.VectorConstTensor("strides", vector, tensorflow::DT_INT32, w.strides);
  const TensorShape rows({w.window_rows});
  const TensorHandle offset = (clamped * strides).reduce_sum_all_axes().broadcast(rows);
  const TensorHandle first =
      e.VectorConstTensor("window_rows", rows, tensorflow::DT_INT32, w.window_first);
  return first + offset;
}

// The row numbers are int32 on the device: a view of more rows is refused, not wrapped.
bool RowsFit(ArithmEngine& e, const Window& w) {
  if (w.rows <= std::numeric_limits<int32_t>::max()) return true;
  e.build_context().op_context->CtxFailure(
      __FILE__, __LINE__,
      tensorflow::errors::Unimplemented("a dynamic slice window over ", w.rows,
                                        " rows: at most 2^31 - 1 are numbered on KVU"));
  return false;
}

bool IndexTypeOk(ArithmEngine& e, DataType type) {
  if (type == tensorflow::DT_INT32 || type == tensorflow::DT_INT64) return true;
  e.build_context().op_context->CtxFailure(
      __FILE__, __LINE__,
      tensorflow::errors::InvalidArgument("indices must be one of the following types: int32, "
                                          "int64"));
  return false;
}

}  // namespace

void XlaDynamicSliceOp::BuildFormula() {
  TensorHandle input = NamedTensor("input", &ArithmEngine::AddTensorInput);
  TensorHandle starts = NamedTensor("start_indices", &ArithmEngine::AddTensorInput);
  TensorHandle output = NamedTensor("output", &ArithmEngine::RegisterOutput);
  if (Stopped(*this)) return;
  tensorflow::OpKernelContext* ctx = build_context().op_context;
  AssertInitialized(input);
  AssertInitialized(starts);
  if (Stopped(*this) || !IndexTypeOk(*this, starts.dtype())) return;
  const TensorShape shape = input.shape();
  const int rank = shape.dims();
  std::vector<int64_t> sizes;
  OP_REQUIRES_OK(ctx, HostIndexValues(ctx->input(2), "size_indices", &sizes));
  OP_REQUIRES(ctx,
              starts.shape().dims() == 1 && starts.shape().dim_size(0) == rank &&
                  static_cast<int>(sizes.size()) == rank,
              tensorflow::errors::InvalidArgument(
                  "XlaDynamicSlice has mismatched number of slice sizes (", sizes.size(),
                  ") and number of start indices (", starts.shape().num_elements(),
                  ") for an input of rank ", rank));
  TensorShape window;
  for (int d = 0; d < rank; ++d) {
    OP_REQUIRES(ctx, sizes[d] >= 0,
                tensorflow::errors::InvalidArgument("Negative size index to dynamic slice: ",
                                                    sizes[d], "."));
    OP_REQUIRES(ctx, sizes[d] <= shape.dim_size(d),
                tensorflow::errors::InvalidArgument(
                    "Slice dim size ", sizes[d], " greater than dynamic slice dimension: ",
                    shape.dim_size(d), "."));
    window.AddDim(sizes[d]);
  }
  if (EndIfEmpty(*this, window, {0})) return;
  const Window w = WindowOf(shape, window);
  if (!RowsFit(*this, w)) return;
  if (w.covered == 0) {
    output = input;
    return;
  }
  const TensorHandle rows = WindowRows(*this, starts, w, rank);
  ns_GatherKernel::ParamsV2 record{};
  record.axis = 1;  // the view's rows: dimension 0 of two, in the runtime's order
  record.batchDims = 0;
  const TensorShape gathered({w.window_rows, w.slice});
  output = SimpleNode<ns_GatherKernel::ParamsV2>(
               {input.reshape(TensorShape({w.rows, w.slice})), rows}, "gather_fwd_",
               AddTypeSuffix(true), gathered, input.dtype(), input.dtype(), record)
               .reshape(window);
}

void XlaDynamicUpdateSliceOp::BuildFormula() {
  TensorHandle input = NamedTensor("input", &ArithmEngine::AddTensorInput);
  TensorHandle update = NamedTensor("update", &ArithmEngine::AddTensorInput);
  TensorHandle starts = NamedTensor("indices", &ArithmEngine::AddTensorInput);
  TensorHandle output = NamedTensor("output", &ArithmEngine::RegisterOutput);
  if (Stopped(*this)) return;
  tensorflow::OpKernelContext* ctx = build_context().op_context;
  for (const TensorHandle* h : {&input, &update, &starts}) {
    AssertInitialized(*h);
    if (Stopped(*this)) return;
  }
  if (!IndexTypeOk(*this, starts.dtype())) return;
  const TensorShape shape = input.shape();
  const TensorShape window = update.shape();
  const int rank = shape.dims();
  OP_REQUIRES(ctx, window.dims() == rank,
              tensorflow::errors::InvalidArgument(
                  "input and update must have the same rank, input shape is ",
                  shape.DebugString(), "; update shape is ", window.DebugString()));
  OP_REQUIRES(ctx, starts.shape().dims() == 1 && starts.shape().dim_size(0) == rank,
              tensorflow::errors::InvalidArgument(
                  "index must be a vector with length equal to the number of input dimensions"));
  for (int d = 0; d < rank; ++d) {
    OP_REQUIRES(ctx, window.dim_size(d) <= shape.dim_size(d),
                tensorflow::errors::InvalidArgument(
                    "Update dim size ", window.dim_size(d),
                    " greater than dynamic slice dimension: ", shape.dim_size(d), "."));
  }
  if (EndIfEmpty(*this, shape, {0})) return;
  if (window.num_elements() == 0) {
    output = input;
    return;
  }
  const Window w = WindowOf(shape, window);
  if (!RowsFit(*this, w)) return;
  if (w.covered == 0) {
    output = update;
    return;
  }
  const TensorHandle rows = WindowRows(*this, starts, w, rank);
  output = CombineScatterNd(*this, ScatterNdMode::kUpdate,
                            input.reshape(TensorShape({w.rows, w.slice})),
                            rows.reshape(TensorShape({w.window_rows, 1})),
                            update.reshape(TensorShape({w.window_rows, w.slice})))
               .reshape(shape);
}

namespace {

using namespace registration;  // NOLINT: the type-list names

constexpr DataType kWindowTypes[] = {DT_FLOAT, DT_BFLOAT16, DT_INT32, DT_INT64, DT_BOOL};

void RegisterXlaDynamicSlice(KaveroOpRegistrar& r) {
  for (DataType type : kWindowTypes) {
    for (DataType index : {DT_INT32, DT_INT64}) {
      Variant<XlaDynamicSliceOp>(r, [&](tensorflow::KernelDefBuilder& b) {
        b.TypeConstraint("T", type).TypeConstraint("Tindices", index).HostMemory("size_indices");
      });
    }
  }
}

void RegisterXlaDynamicUpdateSlice(KaveroOpRegistrar& r) {
  for (DataType type : kWindowTypes) {
    for (DataType index : {DT_INT32, DT_INT64}) {
      Variant<XlaDynamicUpdateSliceOp>(r, [&](tensorflow::KernelDefBuilder& b) {
        b.TypeConstraint("T", type).TypeConstraint("Tindices", index);
      });
    }
  }
}

KaveroOpRegistrar xla_dynamic_slice("XlaDynamicSlice", Bf16ConversionGuideline{"T"},
                                    &RegisterXlaDynamicSlice);
KaveroOpRegistrar xla_dynamic_update_slice("XlaDynamicUpdateSlice", Bf16ConversionGuideline{"T"},
                                           &RegisterXlaDynamicUpdateSlice);

}  // namespace
}  // namespace tensorflow_kvu
