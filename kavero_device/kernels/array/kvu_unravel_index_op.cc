// "UnravelIndex": one "unravel_index_fwd_" node (suffixed by the index type) from the indices
// and the dims, which travel twice: in ns_RavelKernel::Params (innermost first, 1-padded) and
// as the shape of a type-2 shape tensor. The dims are host memory and checked here; the index
// values stay on the device (one outside the array gives a zero column there).
#include "corvane/sequence_params.h"
#include "kavero_device/helpers/tensor_builder.h"
#include "kavero_device/kernels/kvu_device_kernel_util.h"
#include "kavero_device/kernels/kvu_followed_dims.h"
#include "kavero_device/kernels/kvu_kernel_family.h"
#include "kavero_device/kernels/kvu_op_builder.h"
#include "kavero_device/kernels/kvu_registration.h"
#include "kavero_device/kernels/multigen/op_registrar.h"
#include "tensorflow/core/framework/tensor_shape.h"
#include "tensorflow/core/platform/errors.h"

namespace tensorflow_kvu {

using tensorflow::TensorShape;
using tensorflow::TensorShapeUtils;
using tensorflow::errors::InvalidArgument;

namespace {

constexpr int kRecordDims = 5;

// TensorFlow's checks of the dims, walked from the innermost; fills the record.
template <typename Tidx>
tensorflow::Status ReadDims(const tensorflow::Tensor& dims_tensor, ns_RavelKernel::Params* r) {
  const auto dims = dims_tensor.vec<Tidx>();
  const int n = static_cast<int>(dims.size());
  if (n > kRecordDims) {
    return InvalidArgument("UnravelIndex supports at most ", kRecordDims, " dims, got ", n);
  }
  for (int k = 0; k < kRecordDims; ++k) r->dims[k] = 1;
  int64_t product = 1;
  for (int i = n - 1; i >= 0; --i) {
    const Tidx v = dims(i);
    if (v == 0) {
      return InvalidArgument(
          "Input dims cannot contain a dim of zero, but dims contains zero at index ", i);
    }
    if (v < 0) {
      return InvalidArgument("Input dims cannot be negative. Got dim = ", v, " at index ", i);
    }
    // A value of 2^31 or more fails here before it could be narrowed into the record.
    if (static_cast<uint64_t>(v) >= (uint64_t{1} << 31) ||
        product * static_cast<int64_t>(v) >= (int64_t{1} << 31)) {
      return InvalidArgument("Input dims product is causing integer overflow: (",
                             dims_tensor.SummarizeValue(n), ")");
    }
    product *= v;
    r->dims[n - 1 - i] = static_cast<int32_t>(v);
  }
  return tensorflow::Status::OK();
}

}  // namespace

class UnravelIndexOp : public KaveroKernelAsKvuOpBuilderFriend {
 public:
  explicit UnravelIndexOp(tensorflow::OpKernelConstruction* c)
      : KaveroKernelAsKvuOpBuilderFriend(c) {
    OP_REQUIRES_OK(c, c->GetAttr("Tidx", &tidx));
  }

  // The output's second dimension is the index count, which the node follows; the record holds
  // the dims. No indices build no node.
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const {
    TF_RETURN_IF_ERROR(FollowEveryDimUnlessEmptyAtMinimum(dims));
    return FollowOnly(dims, {{0, {kEveryAxis}}}, "the record holds the dims");
  }

  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override {
    const TensorShape& indices = ctx->input(0).shape();
    const tensorflow::Tensor& dims = ctx->input(1);
    OP_REQUIRES(ctx, indices.dims() <= 1,
                InvalidArgument("The indices can only be scalar or vector, got \"",
                                indices.DebugString(), "\""));
    OP_REQUIRES(ctx, TensorShapeUtils::IsVector(dims.shape()),
                InvalidArgument("The indices can only be 1-D, got \"", dims.shape().DebugString(),
                                "\""));
    ns_RavelKernel::Params record{};
    OP_REQUIRES_OK(ctx, tidx == tensorflow::DT_INT64 ? ReadDims<int64_t>(dims, &record)
                                                     : ReadDims<int32_t>(dims, &record));
    const int64_t n = dims.NumElements();
    TensorShape shape({n});
    if (indices.dims() == 1) shape.AddDim(indices.dim_size(0));
    if (shape.num_elements() == 0) {
      SetPlaceholderOutput(*this, ctx, outputs, output_indices, shape);
      return;
    }
    auto& crv = CrvContext();
    KvuOpBuilder b(this, ctx, &graph, outputs, output_indices);
    KvuOpBuilder::Handle x = b.AddInput();
    b.SkipHostInput();
    const KvuOpBuilder::Handle out = b.AddOutput(shape, outputs);
    if (!KVU_OP_BUILDER_OK(ctx, b)) return;
    // The dims as the shape of a shape tensor (TensorFlow order; the runtime reverses it).
    std::vector<int64_t> values;
    for (int64_t k = n - 1; k >= 0; --k) values.push_back(record.dims[k]);
    TensorShape dims_shape;
    OP_REQUIRES_OK(ctx, TensorShapeUtils::MakeShape(values, &dims_shape));
    corvane_helpers::tensor_builder_base desc(crvDataTypeUint32);
    TensorShapeToDynamicShape(desc, dims_shape);
    desc.tensor_type_ = INPUT_DESCRIBING_SHAPE_TENSOR;
    desc.persistent_ = true;
    auto created = crv.create_tensor(desc);
    OP_REQUIRES(ctx, created.ok(), GraphErrorStatus(created.error()));
    const KvuOpBuilder::Handle dims_handle = b.AddExistingTemporary(created->get());
    // int64 indices reach the node whole: one beyond int32 is outside the dims, never wrapped.
    auto* stored = crv.StoreParams(record);
    b.AddNode({x, dims_handle}, {out}, stored, sizeof(record), "unravel_index_fwd_",
              b.GetTensor(x)->data_type());
    KVU_OP_BUILDER_OK(ctx, b);
  }

 private:
  tensorflow::DataType tidx = tensorflow::DT_INVALID;
};

namespace {

void RegisterUnravelIndex(KaveroOpRegistrar& r) {
  using namespace registration;  // NOLINT: the type-list names
  TypeVariants<UnravelIndexOp>(r, "Tidx", kIndexTypes, {"dims"});
}

KaveroOpRegistrar unravel_index_registrar("UnravelIndex", NoBf16Conversion{},
                                          &RegisterUnravelIndex);

}  // namespace
}  // namespace tensorflow_kvu
