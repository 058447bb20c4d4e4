/*
 * Builds the three row operations as a single scatter formula. Shapes are checked on the host
 * first, since the later steps divide by the row count and reshape on the strength of those
 * checks. The row numbers are then wrapped, the operands viewed as matrices, and the scatter's
 * result given x's shape back. The concrete classes add just a scatter mode, and the registrars at
 * the end bind each class to its op name for three element types.
 */
#include "kavero_device/kernels/array/kvu_inplace_ops.h"

#include <cstdint>

#include "kavero_device/kernels/kvu_registration.h"
#include "kavero_device/kernels/multigen/op_registrar.h"
#include "tensorflow/core/framework/kernel_def_builder.h"
#include "tensorflow/core/framework/tensor_shape.h"
#include "tensorflow/core/platform/errors.h"

namespace tensorflow_kvu {

using tensorflow::DataType;
using tensorflow::TensorShape;

void InplaceRowsBase::BuildFormula() {
  TensorHandle x = NamedTensor("x", &ArithmEngine::AddTensorInput);
  TensorHandle i = NamedTensor("i", &ArithmEngine::AddTensorInput);
  TensorHandle v = NamedTensor("v", &ArithmEngine::AddTensorInput);
  TensorHandle y = NamedTensor("y", &ArithmEngine::RegisterOutput);
  tensorflow::OpKernelContext* ctx = build_context().op_context;
  // The status is tested before each assertion, so the first failure stops the loop and is the one
  // reported; no shape is read from a failed handle.
  for (const TensorHandle* h : {&x, &i, &v}) {
    if (!ctx->status().ok() || !build_context().build_status.ok()) return;
    AssertInitialized(*h);
  }
  if (!ctx->status().ok() || !build_context().build_status.ok()) return;
  const TensorShape shape = x.shape();
  const TensorShape rows_shape = i.shape();
  const TensorShape values = v.shape();
  // The CPU kernels' checks, in their order and words.
  OP_REQUIRES(ctx, rows_shape.dims() == 1,
              tensorflow::errors::InvalidArgument("i must be a vector. ",
                                                  rows_shape.DebugString()));
  OP_REQUIRES(ctx, shape.dims() == values.dims(),
              tensorflow::errors::InvalidArgument("x and v shape doesn't match (ranks differ): ",
                                                  shape.DebugString(), " vs. ",
                                                  values.DebugString()));
  // Dimension 0 is left out because v has one row per entry of i, not one per row of x.
  for (int d = 1; d < shape.dims(); ++d) {
    OP_REQUIRES(ctx, shape.dim_size(d) == values.dim_size(d),
                tensorflow::errors::InvalidArgument("x and v shape doesn't match at index ", d,
                                                    " : ", shape.DebugString(), " vs. ",
                                                    values.DebugString()));
  }
  // Two scalars pass the rank check and skip the loop, so the dims() test must come first: it
  // keeps dim_size(0) from being asked of a scalar.
  OP_REQUIRES(ctx, shape.dims() >= 1 && rows_shape.dim_size(0) == values.dim_size(0),
              tensorflow::errors::InvalidArgument("i and x shape doesn't match at index 0: ",
                                                  rows_shape.DebugString(), " vs. ",
                                                  values.DebugString()));
  const int64_t rows = shape.dim_size(0);
  const int64_t count = rows_shape.dim_size(0);
  // Leaving here for empty tensors also guarantees rows >= 1 for the division and the modulo
  // below.
  if (shape.num_elements() == 0 || values.num_elements() == 0) {
    // Nothing is written: the result is x (an empty x has no rows for i to name).
    OP_REQUIRES(ctx, count == 0 || rows > 0,
                tensorflow::errors::InvalidArgument("i names rows of an x without rows: ",
                                                    shape.DebugString()));
    y = x;
    return;
  }
  // With x [5,2,3] and two rows in v, slice is 30 / 5 = 6: x becomes [5,6], the indices [2,1] and
  // v [2,6].
  const int64_t slice = shape.num_elements() / rows;
  // Row numbers modulo the row count, as the CPU reads them (-1 is the last row).
  const TensorHandle count_c = Constant<int>(tensorflow::DT_INT32, rows_shape,
                                             static_cast<int>(rows));
  // Floor modulo takes the divisor's sign, so each index lands in [0, rows): with 5 rows, -1
  // becomes 4 and 7 becomes 2.
  const TensorHandle wrapped =
      SimpleNode(HandlesToIds({i, count_c}), "floor_mod_fwd_", AddTypeSuffix(true), false);
  y = CombineScatterNd(*this, mode, x.reshape(TensorShape({rows, slice})),
                       wrapped.reshape(TensorShape({count, 1})),
                       v.reshape(TensorShape({count, slice})))
          .reshape(shape);
}

namespace {

using namespace registration;  // NOLINT: the type-list names

template <typename Op>
void RegisterInplaceRows(KaveroOpRegistrar& r) {
  for (DataType type : {DT_FLOAT, DT_BFLOAT16, DT_INT32}) {
    Variant<Op>(r, [&](tensorflow::KernelDefBuilder& b) { b.TypeConstraint("T", type); });
  }
}

// The guideline lists T, the same attribute that the registered variants constrain.
KaveroOpRegistrar inplace_update("InplaceUpdate", Bf16ConversionGuideline{"T"},
                                 &RegisterInplaceRows<InplaceUpdateOp>);
KaveroOpRegistrar inplace_add("InplaceAdd", Bf16ConversionGuideline{"T"},
                              &RegisterInplaceRows<InplaceAddOp>);
KaveroOpRegistrar inplace_sub("InplaceSub", Bf16ConversionGuideline{"T"},
                              &RegisterInplaceRows<InplaceSubOp>);

}  // namespace
}  // namespace tensorflow_kvu
