// The host kernel of "Where" on TensorFlow's CPU device, for eleven element types.
//
// Registered at load with priority 100, so every "Where" node of these types that runs on the
// host (placed there by TensorFlow, by the device's placement passes or by its fallback
// runtime) takes this kernel rather than TensorFlow's own. Other types keep TensorFlow's.
//
// Two passes over the input: count the true elements, allocate [count, rank], write the
// coordinates in row-major order. The input is read without a lock; a row beyond the count is
// never written, and a second pass that sees another count fails the op.
#include <cstdint>

#include "kavero_device/kernels/kvu_registration.h"
#include "tensorflow/core/framework/bfloat16.h"
#include "tensorflow/core/framework/op_kernel.h"
#include "tensorflow/core/framework/tensor.h"
#include "tensorflow/core/platform/errors.h"

namespace tensorflow_kvu {
namespace {

template <typename T>
bool IsTrue(T v) {
  return v != T(0);
}
// NaN compares unequal to zero (true); -0.0 equals it (false).
template <>
bool IsTrue(Eigen::bfloat16 v) {
  return static_cast<float>(v) != 0.0f;
}

template <typename T>
int64_t CountTrue(const T* data, int64_t n) {
  int64_t count = 0;
  for (int64_t i = 0; i < n; ++i) count += IsTrue(data[i]) ? 1 : 0;
  return count;
}

// Writes the coordinates of the true elements into `out` (at most `rows` of them) and returns
// how many true elements it saw.
template <typename T, int kRank>
int64_t WriteCoordinates(const T* data, const tensorflow::TensorShape& shape,
                         typename tensorflow::TTypes<int64_t>::Matrix out, int64_t rows) {
  int64_t stride[kRank];
  stride[kRank - 1] = 1;
  for (int d = kRank - 2; d >= 0; --d) stride[d] = stride[d + 1] * shape.dim_size(d + 1);
  const int64_t n = shape.num_elements();
  int64_t found = 0;
  for (int64_t i = 0; i < n; ++i) {
    if (!IsTrue(data[i])) continue;
    if (found < rows) {
      int64_t rest = i;
      for (int d = 0; d < kRank; ++d) {
        out(found, d) = rest / stride[d];
        rest %= stride[d];
      }
    }
    ++found;
  }
  return found;
}

template <typename T>
class WhereCPUOp : public tensorflow::OpKernel {
 public:
  explicit WhereCPUOp(tensorflow::OpKernelConstruction* context) : OpKernel(context) {}

  void Compute(tensorflow::OpKernelContext* context) override {
    const tensorflow::Tensor& input = context->input(0);
    OP_REQUIRES(context, input.dtype() != tensorflow::DT_HALF,
                tensorflow::errors::Unimplemented(
                    "No WhereOp available for float16/half type on CPU; dying in CPU WhereOp to "
                    "avoid silently creating costly copies from device."));
    const int rank = input.dims();
    const T* data = input.flat<T>().data();
    const int64_t count = CountTrue(data, input.NumElements());
    tensorflow::Tensor* output = nullptr;
    OP_REQUIRES_OK(context, context->allocate_output(0, tensorflow::TensorShape({count, rank}),
                                                     &output));
    auto out = output->matrix<int64_t>();
    int64_t found = 0;
    switch (rank) {
#define KVU_WHERE_RANK(r)                                                     \
  case r:                                                                     \
    found = WriteCoordinates<T, r>(data, input.shape(), out, count);          \
    break;
      KVU_WHERE_RANK(1)
      KVU_WHERE_RANK(2)
      KVU_WHERE_RANK(3)
      KVU_WHERE_RANK(4)
      KVU_WHERE_RANK(5)
      KVU_WHERE_RANK(6)
      KVU_WHERE_RANK(7)
      KVU_WHERE_RANK(8)
#undef KVU_WHERE_RANK
      default:
        context->CtxFailure(tensorflow::errors::InvalidArgument(
            "WhereOp : Unhandled input dimensions: ", rank));
        return;
    }
    OP_REQUIRES(context, found == count,
                tensorflow::errors::InvalidArgument(
                    "WhereOp: Race condition between counting the number of true elements and "
                    "writing them.  When counting, saw ",
                    count, " elements; but when writing their indices, saw ", found,
                    " elements."));
  }
};

template <typename T>
void RegisterWhereCPU(tensorflow::DataType type, const char* class_name) {
  tensorflow::KernelDefBuilder builder("Where");
  builder.Device(tensorflow::DEVICE_CPU).TypeConstraint("T", type).Priority(100);
  registration::RegisterNow(builder, class_name, &registration::Create<WhereCPUOp<T>>);
}

TF_ATTRIBUTE_UNUSED const bool kWhereCPURegistered = [] {
  using tensorflow::DataType;
  RegisterWhereCPU<bool>(tensorflow::DT_BOOL, "WhereCPUOp<bool>");
  RegisterWhereCPU<int8_t>(tensorflow::DT_INT8, "WhereCPUOp<::tensorflow::int8>");
  RegisterWhereCPU<int16_t>(tensorflow::DT_INT16, "WhereCPUOp<::tensorflow::int16>");
  RegisterWhereCPU<int32_t>(tensorflow::DT_INT32, "WhereCPUOp<::tensorflow::int32>");
  RegisterWhereCPU<int64_t>(tensorflow::DT_INT64, "WhereCPUOp<::int64_t>");
  RegisterWhereCPU<uint8_t>(tensorflow::DT_UINT8, "WhereCPUOp<::tensorflow::uint8>");
  RegisterWhereCPU<uint16_t>(tensorflow::DT_UINT16, "WhereCPUOp<::tensorflow::uint16>");
  RegisterWhereCPU<uint32_t>(tensorflow::DT_UINT32, "WhereCPUOp<::tensorflow::uint32>");
  RegisterWhereCPU<uint64_t>(tensorflow::DT_UINT64, "WhereCPUOp<::tensorflow::uint64>");
  RegisterWhereCPU<Eigen::bfloat16>(tensorflow::DT_BFLOAT16, "WhereCPUOp<::tensorflow::bfloat16>");
  RegisterWhereCPU<float>(tensorflow::DT_FLOAT, "WhereCPUOp<float>");
  return true;
}();

}  // namespace
}  // namespace tensorflow_kvu
