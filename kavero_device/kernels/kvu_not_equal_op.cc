#include "kavero_device/kernels/kvu_not_equal_op.h"

#include "corvane_helpers/fill_and_copy_nodes.h"
#include "kavero_device/kernels/kvu_math_kernels.h"
#include "tensorflow/core/platform/errors.h"

namespace tensorflow_kvu {

void NotEqualOp::FillIncompatibleShapeOutput(
    tensorflow::OpKernelContext* ctx, corvane_helpers::graph_builder::graph_build_context& build,
    corvane_helpers::tensor& output) {
  auto error = corvane_helpers::graph_builder::add_const_node(build, output, 1);
  OP_REQUIRES(
      ctx, !error || static_cast<int>(error->status) == 0,
      tensorflow::errors::FailedPrecondition(error->message, " ", static_cast<int>(error->status)));
}

namespace {

// One variant whose "T" is constrained to the whole list.
void RegisterNotEqual(KaveroOpRegistrar& r) {
  static const tensorflow::DataType kTypes[] = {
      tensorflow::DT_BOOL,   tensorflow::DT_FLOAT,  tensorflow::DT_BFLOAT16, tensorflow::DT_INT8,
      tensorflow::DT_INT16,  tensorflow::DT_INT32,  tensorflow::DT_INT64,    tensorflow::DT_UINT8,
      tensorflow::DT_UINT16, tensorflow::DT_UINT32, tensorflow::DT_UINT64};
  const tensorflow::DataTypeSlice types(kTypes);
  math_registration::CountList(r, types.size());
  math_registration::Variant<NotEqualOp>(
      r, [&](tensorflow::KernelDefBuilder& b) { b.TypeConstraint("T", types); });
}

KVU_MATH_OP_REGISTRATION("NotEqual", RegisterNotEqual);

}  // namespace
}  // namespace tensorflow_kvu
