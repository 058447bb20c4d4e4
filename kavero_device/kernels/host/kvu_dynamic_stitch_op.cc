// The KVU kernel of "DynamicStitch": every argument lives in host memory and the merge is made
// on the host, whether TensorFlow runs the node alone or a device cluster builds it (it then
// hands the build a placeholder for "merged" and adds no node). Six element types; rows are
// moved as raw bytes.
//
// Sizes: indices are int32 and "merged" is addressed with 32-bit row offsets, so a first
// dimension or an element count beyond 2^31 - 1 is refused instead of wrapping.
#include <cstring>
#include <limits>
#include <vector>

#include "kavero_device/kernels/kvu_device_kernel_util.h"
#include "kavero_device/kernels/kvu_kavero_kernel.h"
#include "kavero_device/kernels/kvu_registration.h"
#include "kavero_device/kernels/multigen/op_registrar.h"
#include "kavero_device/runtime/op_context_helpers.h"
#include "tensorflow/core/framework/bfloat16.h"
#include "tensorflow/core/framework/op_kernel.h"
#include "tensorflow/core/framework/tensor.h"
#include "tensorflow/core/framework/tensor_shape.h"
#include "tensorflow/core/framework/types.h"
#include "tensorflow/core/platform/errors.h"
#include "tensorflow/core/platform/logging.h"

namespace tensorflow_kvu {

using tensorflow::OpInputList;
using tensorflow::Tensor;
using tensorflow::TensorShape;
using tensorflow::errors::InvalidArgument;

template <typename T>
class DynamicStitchOpImplBase : public KaveroKernel {
 public:
  DynamicStitchOpImplBase(tensorflow::OpKernelConstruction* c, const std::string& op_name)
      : KaveroKernel(c) {
    const int n = c->num_inputs() / 2;
    tensorflow::DataTypeVector expected;
    for (int i = 0; i < n; ++i) expected.push_back(tensorflow::DT_INT32);
    for (int i = 0; i < n; ++i) expected.push_back(tensorflow::DataTypeToEnum<T>::v());
    const tensorflow::Status matched =
        c->MatchSignature(expected, {tensorflow::DataTypeToEnum<T>::v()});
    if (!matched.ok()) {
      KVU_FAIL_OP_REQUIRES_OK(c, matched);
      return;
    }
    OP_REQUIRES(c, c->num_inputs() > 0, InvalidArgument(op_name, ": Must have some inputs"));
  }

  bool IsExpensive() override { return false; }
  // Every input lives in host memory and the merge is made there: no node.
  KVU_FOLLOWS_EVERY_CHANGING_DIM()

  // Merges on the host: no cluster, recipe or launch.
  void ComputeImpl(tensorflow::OpKernelContext* ctx) override {
    VLOG(4) << "Performing DynamicStitch on KVU: " << name();
    StitchOnCPU(ctx);
  }

  // Inside a device graph the merge is still made on the host, into the host output; the
  // graph gets a placeholder for it, even when the merge failed (the failure is on ctx).
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph&,
                             KvuTensorRefs& outputs, const std::vector<int>&) override {
    auto& crv = CrvContext();
    StitchOnCPU(ctx);
    corvane_helpers::tensor& placeholder = AddPlaceholder(crv);
    outputs.clear();
    outputs.push_back(placeholder);
  }

  virtual void StitchOnCPU(tensorflow::OpKernelContext* ctx) = 0;

 protected:
  // Checks the shapes, finds the first dimension of "merged" and allocates it in host memory.
  // Failures go to ctx.
  void ValidateAndAllocateMerged(tensorflow::OpKernelContext* ctx, OpInputList* indices,
                                 OpInputList* data, int32_t* first_dim, Tensor** merged) {
    tensorflow::Status s = ctx->input_list("indices", indices);
    if (!s.ok()) {
      KVU_FAIL_OP_REQUIRES_OK(ctx, s);
      return;
    }
    int64_t max_index = -1;
    for (const Tensor& t : *indices) {
      if (t.NumElements() == 0) continue;
      const Eigen::Tensor<int32_t, 0, Eigen::RowMajor> m = t.flat<int32_t>().maximum();
      max_index = std::max<int64_t>(max_index, m());
    }
    constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();
    OP_REQUIRES(ctx, max_index < kInt32Max,
                InvalidArgument("DynamicStitch: index ", max_index,
                                " makes a first dimension beyond 2^31 - 1"));
    *first_dim = static_cast<int32_t>(max_index + 1);
    s = ctx->input_list("data", data);
    if (!s.ok()) {
      KVU_FAIL_OP_REQUIRES_OK(ctx, s);
      return;
    }
    const Tensor& data0 = (*data)[0];
    const Tensor& indices0 = (*indices)[0];
    for (int i = 0; i < indices->size(); ++i) {
      const Tensor& d = (*data)[i];
      const Tensor& x = (*indices)[i];
      OP_REQUIRES(ctx, tensorflow::TensorShapeUtils::StartsWith(d.shape(), x.shape()),
                  InvalidArgument("data[", i, "].shape = ", d.shape().DebugString(),
                                  " does not start with indices[", i,
                                  "].shape = ", x.shape().DebugString()));
      OP_REQUIRES(ctx, i == 0 || SameRowShape(data0, indices0, d, x),
                  InvalidArgument("Need data[0].shape[", indices0.dims(), ":] = data[", i,
                                  "].shape[", x.dims(), ":], got data[0].shape = ",
                                  data0.shape().DebugString(), ", data[", i,
                                  "].shape = ", d.shape().DebugString(),
                                  ", indices[0].shape = ", indices0.shape().DebugString(),
                                  ", indices[", i, "].shape = ", x.shape().DebugString()));
    }
    TensorShape shape;
    shape.AddDim(*first_dim);
    for (int d = indices0.dims(); d < data0.dims(); ++d) shape.AddDim(data0.dim_size(d));
    OP_REQUIRES(ctx, shape.num_elements() <= kInt32Max,
                InvalidArgument("DynamicStitch: merged shape ", shape.DebugString(),
                                " holds more than 2^31 - 1 elements"));
    tensorflow::AllocatorAttributes host;
    host.set_on_host(true);
    s = ctx->allocate_output(0, shape, merged, host);
    if (!s.ok()) KVU_FAIL_OP_REQUIRES_OK(ctx, s);
  }

 private:
  static bool SameRowShape(const Tensor& data0, const Tensor& indices0, const Tensor& d,
                           const Tensor& x) {
    if (d.dims() - x.dims() != data0.dims() - indices0.dims()) return false;
    for (int k = 0; k < d.dims() - x.dims(); ++k) {
      if (d.dim_size(x.dims() + k) != data0.dim_size(indices0.dims() + k)) return false;
    }
    return true;
  }
};

template <typename T>
class DynamicStitchOpImplCPU : public DynamicStitchOpImplBase<T> {
 public:
  using DynamicStitchOpImplBase<T>::DynamicStitchOpImplBase;

  void StitchOnCPU(tensorflow::OpKernelContext* ctx) override {
    OpInputList indices, data;
    int32_t first_dim = 0;
    Tensor* merged = nullptr;
    this->ValidateAndAllocateMerged(ctx, &indices, &data, &first_dim, &merged);
    if (!ctx->status().ok() || first_dim < 1) return;
    auto out = merged->flat_outer_dims<T>();
    const int64_t slice = out.dimension(1);
    const size_t row_bytes = slice * sizeof(T);
    char* base = reinterpret_cast<char*>(out.data());
    for (int i = 0; i < indices.size(); ++i) {
      auto ids = indices[i].flat<int32_t>();
      const char* rows = reinterpret_cast<const char*>(data[i].template flat<T>().data());
      for (int64_t j = 0; j < ids.size(); ++j) {
        const int32_t index = ids(j);
        // Negative indices wrap to large unsigned values and fail here too.
        if (static_cast<uint32_t>(index) >= static_cast<uint32_t>(first_dim)) {
          ctx->CtxFailure(InvalidArgument("indices[", j, "] is out of range"));
          break;
        }
        if (row_bytes > 0) {
          std::memcpy(base + static_cast<int64_t>(index) * row_bytes, rows + j * row_bytes,
                      row_bytes);
        }
      }
    }
  }
};

template <typename T>
class DynamicStitchOpCPU : public DynamicStitchOpImplCPU<T> {
 public:
  explicit DynamicStitchOpCPU(tensorflow::OpKernelConstruction* c)
      : DynamicStitchOpImplCPU<T>(c, "DynamicStitchOp") {}
};

namespace {

using namespace registration;  // NOLINT: the type-list names

template <typename T>
void StitchVariant(KaveroOpRegistrar& r) {
  Variant<DynamicStitchOpCPU<T>>(r, [](tensorflow::KernelDefBuilder& b) {
    b.HostMemory("indices").HostMemory("data").HostMemory("merged").TypeConstraint<T>("T");
  });
}

void RegisterDynamicStitch(KaveroOpRegistrar& r) {
  StitchVariant<bool>(r);
  StitchVariant<float>(r);
  StitchVariant<Eigen::bfloat16>(r);
  StitchVariant<signed char>(r);
  StitchVariant<int>(r);
  StitchVariant<unsigned char>(r);
}

KaveroOpRegistrar dynamic_stitch_registrar("DynamicStitch", NoBf16Conversion{},
                                           &RegisterDynamicStitch);

}  // namespace
}  // namespace tensorflow_kvu
