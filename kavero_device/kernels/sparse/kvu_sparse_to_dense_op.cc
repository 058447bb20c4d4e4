// "SparseToDense": a constant of the default value in the output shape, and one
// "scatter_nd_update_fwd_" node writing the sparse values into it. output_shape and
// default_value are host-memory inputs read while the graph is built; the indices stay on the
// device, where one outside the output is dropped (validate_indices is not applied: order and
// repetition are not checked). int16 and int64 values and int64 indices pass through int32.
// A scalar output (indices [k, 0]) gets the value written to it, as on the CPU.
#include "kavero_device/kernels/kvu_arithm_engine.h"
#include "kavero_device/kernels/kvu_followed_dims.h"
#include "kavero_device/kernels/kvu_registration.h"
#include "kavero_device/kernels/multigen/op_registrar.h"
#include "kavero_device/kernels/sparse/kvu_sparse_segment_ops.h"
#include "tensorflow/core/framework/tensor_shape.h"
#include "tensorflow/core/platform/errors.h"

namespace tensorflow_kvu {

using tensorflow::DataType;
using tensorflow::TensorShape;
using tensorflow::errors::InvalidArgument;

template <typename T, typename Tindices>
class SparseToDenseOp : public ArithmEngine {
 public:
  // A range build that has no shape rule for the node builds it alone from host inputs, which
  // must be integer shapes: the float default value cannot be carried.
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const {
    return FollowOnly(dims, {}, "its host default value is no shape");
  }
  explicit SparseToDenseOp(tensorflow::OpKernelConstruction* c) : ArithmEngine(c) {}

  void BuildFormula() override {
    TensorHandle indices = NamedTensor("sparse_indices", &ArithmEngine::AddTensorInput);
    TensorHandle shape_in = NamedTensor("output_shape", &ArithmEngine::AddTensorInput);
    TensorHandle values = NamedTensor("sparse_values", &ArithmEngine::AddTensorInput);
    // Registered in its place among the inputs; its value is read on the host below.
    NamedTensor("default_value", &ArithmEngine::AddTensorInput);
    TensorHandle output = NamedTensor("final_output", &ArithmEngine::RegisterOutput);
    tensorflow::OpKernelContext* ctx = build_context().op_context;
    auto stopped = [&]() {
      const BuildIrContext& b = build_context();
      return !ctx->status().ok() || !b.build_status.ok() || b.build_error.has_value();
    };
    for (const TensorHandle* h : {&indices, &shape_in}) {
      if (h->dtype() != tensorflow::DT_INT32 && h->dtype() != tensorflow::DT_INT64) {
        FailUnsupportedIndicesType(h->dtype());
      }
      if (stopped()) return;
    }
    const DataType value_type = values.dtype();
    const tensorflow::Tensor& shape_tensor = ctx->input(1);
    const tensorflow::Tensor& default_tensor = ctx->input(3);
    TensorShape out_shape;
    OP_REQUIRES_OK(ctx, tensorflow::TensorShapeUtils::MakeShape(
                            shape_tensor.flat<Tindices>().data(), shape_tensor.NumElements(),
                            &out_shape));
    OP_REQUIRES(ctx, shape_tensor.dims() == 1,
                InvalidArgument("output_shape must be rank 1, got shape ",
                                shape_tensor.shape().DebugString()));
    const TensorShape& indices_shape = indices.shape();
    OP_REQUIRES(ctx, indices_shape.dims() <= 2,
                InvalidArgument("sparse_indices should be a scalar, vector, or matrix, got shape ",
                                indices_shape.DebugString()));
    const int64_t k = indices_shape.dims() > 0 ? indices_shape.dim_size(0) : 1;
    // Each index has one component per output dimension; the scatter node would otherwise
    // refuse the shapes when the graph is compiled, or write whole slices.
    const int64_t index_depth = indices_shape.dims() > 1 ? indices_shape.dim_size(1) : 1;
    OP_REQUIRES(ctx, shape_tensor.NumElements() == index_depth,
                InvalidArgument("output_shape has incorrect number of elements: ",
                                shape_tensor.NumElements(), " should be: ", index_depth));
    const TensorShape& values_shape = values.shape();
    OP_REQUIRES(ctx,
                values_shape.dims() == 0 ||
                    (values_shape.dims() == 1 && values_shape.num_elements() == k),
                InvalidArgument("sparse_values has incorrect shape ", values_shape.DebugString(),
                                ", should be [] or [", k, "]"));
    OP_REQUIRES(ctx, tensorflow::TensorShapeUtils::IsScalar(default_tensor.shape()),
                InvalidArgument("default_value should be a scalar."));
    if (out_shape.num_elements() == 0) {
      BuildIrContext& b = build_context();
      b.build_status = SetEmptyOutputsFromInputs(ctx, *b.output_list, out_shape, {}, 1);
      b.zero_sized_tensor_handled_ = true;
      return;
    }
    const T default_value = default_tensor.scalar<T>()();
    // A fill node keeps the size of the build; a broadcast takes the call's from its shape
    // tensor.
    TensorHandle dense = ConstantOf(default_tensor.dtype(), TensorShape(), default_value);
    if (out_shape.dims() != 0) dense = dense.broadcast(out_shape);
    if (k == 0) {
      output = dense;
      return;
    }
    if (value_type == tensorflow::DT_INT64) values = values.cast(tensorflow::DT_INT32);
    if (out_shape.dims() == 0) {
      // A scalar output: its indices [k, 0] have no components and each addresses the one
      // element. The device holds a scalar as one element of a vector, so the scatter takes
      // index 0 for each of them (the last value written wins, as for repeated indices).
      indices = Constant<int>(tensorflow::DT_INT32, TensorShape({k, 1}), 0);
    } else if (indices_shape.dims() < 2) {
      indices = indices.reshape(TensorShape({k, 1}));
    }
    values = values.broadcast(TensorShape({k}));
    if (value_type == tensorflow::DT_INT16) {
      values = values.cast(tensorflow::DT_INT32);
      dense = dense.cast(tensorflow::DT_INT32);
    }
    if (indices.dtype() == tensorflow::DT_INT64) indices = indices.cast(tensorflow::DT_INT32);
    if (dense.dtype() == tensorflow::DT_INT64) dense = dense.cast(tensorflow::DT_INT32);
    TensorHandle result =
        SimpleNode({dense, indices, values}, "scatter_nd_update_fwd_", AddTypeSuffix(true),
                   out_shape, dense.dtype(), values.dtype());
    if (value_type == tensorflow::DT_INT16 || value_type == tensorflow::DT_INT64) {
      result = result.cast(value_type);
    }
    output = result;
  }

 private:
  // Float values go to the float constant; every integer type and bool to the int one (int64
  // keeps its low 32 bits, inside the documented int32 range).
  TensorHandle ConstantOf(DataType type, const TensorShape& shape, T value) {
    if (std::is_floating_point<T>::value) {
      return Constant<float>(type, shape, static_cast<float>(value));
    }
    return Constant<int>(type, shape, static_cast<int>(value));
  }
};

namespace {

using namespace registration;  // NOLINT: the type-list names

template <typename T>
void SparseToDenseVariants(KaveroOpRegistrar& r, tensorflow::DataType type) {
  for (tensorflow::DataType index_type : {DT_INT32, DT_INT64}) {
    auto configure = [&](tensorflow::KernelDefBuilder& b) {
      b.TypeConstraint("T", type)
          .TypeConstraint("Tindices", index_type)
          .HostMemory("default_value")
          .HostMemory("output_shape");
    };
    if (index_type == DT_INT32) {
      Variant<SparseToDenseOp<T, int>>(r, configure);
    } else {
      Variant<SparseToDenseOp<T, long>>(r, configure);  // NOLINT: the int64 index type
    }
  }
}

}  // namespace

void RegisterSparseToDense(KaveroOpRegistrar& r) {
  SparseToDenseVariants<bool>(r, DT_BOOL);
  SparseToDenseVariants<int>(r, DT_INT32);
  SparseToDenseVariants<long>(r, DT_INT64);  // NOLINT: the int64 element type
  SparseToDenseVariants<signed char>(r, DT_INT8);
  SparseToDenseVariants<unsigned char>(r, DT_UINT8);
  SparseToDenseVariants<short>(r, DT_INT16);  // NOLINT: the int16 element type
  SparseToDenseVariants<unsigned short>(r, DT_UINT16);
  SparseToDenseVariants<unsigned int>(r, DT_UINT32);
  SparseToDenseVariants<float>(r, DT_FLOAT);
}

}  // namespace tensorflow_kvu
