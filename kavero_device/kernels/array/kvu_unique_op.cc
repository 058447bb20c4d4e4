// "Unique", "UniqueV2", "UniqueWithCounts" and "UniqueWithCountsV2" (registered only on device
// types 4 and 5).
//
// y and count have data-dependent sizes: they are allocated at their largest shapes (x's shape,
// [d(a)]) and each is followed in the output list by a device shape tensor (uint32 [5], runtime
// order) that the recipe fills with the actual dimensions; the launcher reads it back and
// compacts the output to that shape. The graph:
//   transpose   x -> Xt, the axis becomes the innermost runtime dimension;
//   unique_fwd_ Xt -> U (distinct slices first), S (U's actual runtime dimensions), idx, count;
//   scatter_fwd_i32 (D = x's runtime dimensions, AP = the axis's runtime position, S) -> B,
//               y's actual dimensions, copied into y's device shape tensor;
//   memcpy      S -> count's device shape tensor (entry 0 is the number of distinct values);
//   transpose   U -> y.
#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "corvane/index_params.h"
#include "corvane/node_params.h"
#include "corvane/sequence_params.h"
#include "corvane_helpers/fill_and_copy_nodes.h"
#include "kavero_device/helpers/tensor_builder.h"
#include "kavero_device/kernels/kvu_device_kernel_util.h"
#include "kavero_device/kernels/kvu_device_shape_tensor.h"
#include "kavero_device/kernels/kvu_filled_outputs.h"
#include "kavero_device/kernels/kvu_kernel_family.h"
#include "kavero_device/kernels/kvu_op_builder.h"
#include "kavero_device/kernels/kvu_shape_following_fills.h"
#include "kavero_device/kernels/kvu_registration.h"
#include "kavero_device/kernels/multigen/op_registrar.h"
#include "tensorflow/core/framework/tensor_shape.h"
#include "tensorflow/core/platform/errors.h"

namespace tensorflow_kvu {

using tensorflow::TensorShape;
using tensorflow::errors::InvalidArgument;

enum UniqueVersion { kUniqueWithoutAxis = 0, kUniqueWithAxis = 1 };
enum UniqueType { kUniqueWithCounts = 0, kUniqueWithoutCounts = 1 };

namespace {

constexpr int kShapeSlots = 5;

// The axis input of the V2 ops: a vector of at most one int32 or int64 element (empty: 0).
tensorflow::Status ReadUniqueAxis(const tensorflow::Tensor& axis, int64_t* a) {
  *a = 0;
  if (axis.dims() != 1) return InvalidArgument("axis expects a 1D vector.");
  if (axis.NumElements() > 1) {
    return InvalidArgument("axis does not support input tensors larger than 1 elements");
  }
  if (axis.dtype() != tensorflow::DT_INT32 && axis.dtype() != tensorflow::DT_INT64) {
    return InvalidArgument("axis tensor should be int32 or int64, but got ",
                           tensorflow::DataTypeString(axis.dtype()));
  }
  if (axis.NumElements() == 1) {
    *a = axis.dtype() == tensorflow::DT_INT32 ? axis.flat<int32_t>()(0)
                                              : axis.flat<int64_t>()(0);
  }
  return tensorflow::Status::OK();
}

crvTransposeParams TransposeRecord(const std::array<uint32_t, kShapeSlots>& p, int rank) {
  crvTransposeParams r{};
  for (int j = 0; j < kShapeSlots; ++j) r.permutation[j] = j < rank ? p[j] : 0;
  r.tensorDim = static_cast<uint32_t>(rank);
  return r;
}

}  // namespace

template <UniqueVersion kVersion, UniqueType kType, typename Tidx>
class UniqueOp : public KaveroKernelAsKvuOpBuilderFriend {
 public:
  using KaveroKernelAsKvuOpBuilderFriend::KaveroKernelAsKvuOpBuilderFriend;

  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override {
    constexpr bool kCounts = kType == kUniqueWithCounts;
    const tensorflow::Tensor& x = ctx->input(0);
    const int r = x.dims();
    int64_t a = 0;
    if (kVersion == kUniqueWithAxis) {
      OP_REQUIRES_OK(ctx, ReadUniqueAxis(ctx->input(1), &a));
      // Without an axis element TensorFlow takes x as a vector.
      OP_REQUIRES(ctx, ctx->input(1).NumElements() == 1 || r == 1,
                  InvalidArgument("unique expects a 1D vector."));
      if (a < 0) a += r;
      OP_REQUIRES(ctx, a >= 0 && a < r,
                  InvalidArgument("axis has to be between [0, ", r, ")"));
    } else {
      OP_REQUIRES(ctx, r == 1,
                  InvalidArgument("unique expects a 1D vector."));
    }
    OP_REQUIRES(ctx, r <= kShapeSlots,
                InvalidArgument("Unique supports tensors of rank 1 to ", kShapeSlots,
                                ", got rank ", r));
    const int64_t n0 = x.dim_size(a);
    OP_REQUIRES(ctx, n0 <= std::numeric_limits<int32_t>::max(),
                InvalidArgument("unique of more than 2^31 - 1 slices"));
    if (x.NumElements() == 0) {
      SetEmptyInputOutputs(ctx, outputs, output_indices, x.shape(), a, n0, kCounts);
      return;
    }
    auto flag = [&](int k) {
      return std::find(output_indices.begin(), output_indices.end(), k) != output_indices.end();
    };
    auto& crv = CrvContext();
    KvuOpBuilder b(this, ctx, &graph, outputs, output_indices);
    const KvuOpBuilder::Handle xh = b.AddInput();
    if (kVersion == kUniqueWithAxis) b.SkipHostInput();
    // Xt: x's TensorFlow dimensions 0 and a exchanged, in runtime order (axis innermost).
    std::vector<int64_t> dims(x.shape().dim_sizes().begin(), x.shape().dim_sizes().end());
    std::swap(dims[0], dims[a]);
    TensorShape transposed;
    for (int j = r - 1; j >= 0; --j) transposed.AddDim(dims[j]);
    const KvuOpBuilder::Handle xt = b.AddTemporary(transposed, x.dtype());
    const KvuOpBuilder::Handle u = b.AddTemporary(transposed, x.dtype());
    const KvuOpBuilder::Handle s = b.AddTemporary(TensorShape({kShapeSlots}), tensorflow::DT_INT32);
    const KvuOpBuilder::Handle bh = b.AddTemporary(TensorShape({kShapeSlots}), tensorflow::DT_INT32);
    const KvuOpBuilder::Handle y = b.AddOutput(x.shape(), outputs);
    const KvuOpBuilder::Handle idx = b.AddOutput(TensorShape({n0}), outputs);
    KvuOpBuilder::Handle count = 0;
    if (kCounts) count = b.AddOutput(TensorShape({n0}), outputs);
    if (!KVU_OP_BUILDER_OK(ctx, b)) return;

    // x -> Xt.
    std::array<uint32_t, kShapeSlots> p{};
    p[0] = r - 1 - a;
    for (int j = 1; j < r; ++j) p[j] = j == a ? r - 1 : r - 1 - j;
    b.AddNode({xh}, {xt}, crv.StoreParams(TransposeRecord(p, r)), sizeof(crvTransposeParams),
              "transpose", absl::nullopt);
    if (!KVU_OP_BUILDER_OK(ctx, b)) return;

    ns_UniqueKernel::Params record{1, kCounts ? 1 : 0, 0};
    KvuOpBuilder::Handles unique_outputs = {u, s, idx};
    if (kCounts) unique_outputs.push_back(count);
    b.AddNode({xt}, unique_outputs, crv.StoreParams(record), sizeof(record), "unique_fwd_",
              b.GetTensor(y)->data_type());
    if (!KVU_OP_BUILDER_OK(ctx, b)) return;

    // y's actual dimensions: x's runtime dimensions with the axis entry from S.
    std::vector<int32_t> x_dims(kShapeSlots, 0);
    for (int i = 0; i < r; ++i) x_dims[i] = static_cast<int32_t>(x.dim_size(r - 1 - i));
    const int32_t axis_position = static_cast<int32_t>(r - 1 - a);
    KvuOpBuilder::Handle d = 0, ap = 0;
    if (!AddHostConstant(ctx, b, x_dims, &d)) return;
    if (!AddHostConstant(ctx, b, {axis_position}, &ap)) return;
    const ns_ScatterKernel::Params scatter{0};
    b.AddNode({d, ap, s}, {bh}, crv.StoreParams(scatter), sizeof(scatter), "scatter_fwd_i32",
              absl::nullopt);
    corvane_helpers::tensor* y_shape = AddDeviceShapeTensor(CrvContext(), ctx, flag(0));
    if (y_shape == nullptr || !KVU_OP_BUILDER_OK(ctx, b)) return;
    b.AddNode({bh}, {b.AddExistingTemporary(*y_shape)}, nullptr, 0, "memcpy", absl::nullopt);
    if (!KVU_OP_BUILDER_OK(ctx, b)) return;

    // U -> y.
    std::array<uint32_t, kShapeSlots> q{};
    for (int j = 0; j < r - 1; ++j) q[j] = j == r - 1 - a ? 0 : r - 1 - j;
    q[r - 1] = a;
    b.AddNode({u}, {y}, crv.StoreParams(TransposeRecord(q, r)), sizeof(crvTransposeParams),
              "transpose", absl::nullopt);
    if (!KVU_OP_BUILDER_OK(ctx, b)) return;

    corvane_helpers::tensor* count_shape = nullptr;
    if (kCounts) {
      count_shape = AddDeviceShapeTensor(CrvContext(), ctx, flag(0));
      if (count_shape == nullptr) return;
      b.AddNode({s}, {b.AddExistingTemporary(*count_shape)}, nullptr, 0, "memcpy",
                absl::nullopt);
      if (!KVU_OP_BUILDER_OK(ctx, b)) return;
    }
    // Every data-dependent output is followed by the tensor that carries its shape.
    KvuTensorRefs ordered;
    ordered.push_back(*b.GetTensor(y));
    ordered.push_back(*y_shape);
    ordered.push_back(*b.GetTensor(idx));
    if (kCounts) {
      ordered.push_back(*b.GetTensor(count));
      ordered.push_back(*count_shape);
    }
    outputs = std::move(ordered);
  }

 private:
  // x without elements: its n0 slices along the axis are all empty, hence all one value (none
  // when n0 is 0). No unique node runs: y is empty, idx zeros and count {n0}, as TensorFlow
  // gives them; outputs without elements are placeholders.
  void SetEmptyInputOutputs(tensorflow::OpKernelContext* ctx, KvuTensorRefs& outputs,
                            const std::vector<int>& output_indices, const TensorShape& x_shape,
                            int64_t a, int64_t n0, bool counts) {
    const int64_t distinct = n0 == 0 ? 0 : 1;
    TensorShape y_shape = x_shape;
    y_shape.set_dim(a, distinct);
    std::vector<TensorShape> shapes = {y_shape, TensorShape({n0})};
    if (counts) shapes.push_back(TensorShape({distinct}));
    auto& crv = CrvContext();
    // The values have no elements; the indices are zeros and a count, when asked for, is n0.
    SetFilledOutputs(ctx, crv, outputs, output_indices, shapes,
                     [&crv, n0](int index, corvane_helpers::tensor& t) {
                       return index == 1 ? AddZeroFillNode(crv, t)
                                         : corvane_helpers::graph_builder::add_const_node(
                                               crv, t, static_cast<int>(n0));
                     });
  }

  // A constant int32 vector of the recipe.
  bool AddHostConstant(tensorflow::OpKernelContext* ctx, KvuOpBuilder& b,
                       const std::vector<int32_t>& values, KvuOpBuilder::Handle* out) {
    corvane_helpers::tensor_builder_base desc = CheckedTensorBuilderFromTf(
        TensorShape({static_cast<int64_t>(values.size())}), tensorflow::DT_INT32);
    desc.data_tensor_host_data() = values.data();  // copied when the tensor is created
    auto created = CrvContext().create_tensor(desc);
    if (!created.ok()) {
      ctx->CtxFailure(GraphErrorStatus(created.error()));
      return false;
    }
    *out = b.AddExistingTemporary(created->get());
    return true;
  }

};

namespace {

using namespace registration;  // NOLINT: the type-list names

bool UniqueSupported(const KaveroOpRegistrar& r) {
  return r.device_type == 4 || r.device_type == 5;
}

// Each variant is checked against the generation on its own, so the build counters count the
// family's variants, not its ops, as verified (and as skipped where the generation lacks them).
template <UniqueVersion kVersion, UniqueType kType>
void RegisterUnique(KaveroOpRegistrar& r) {
  for (tensorflow::DataType type : {DT_FLOAT, DT_INT32}) {
    OnlyOnGenerations(r, UniqueSupported(r), [type](KaveroOpRegistrar& reg) {
      Variant<UniqueOp<kVersion, kType, int>>(reg, [&](tensorflow::KernelDefBuilder& b) {
        b.TypeConstraint("T", type).TypeConstraint("out_idx", DT_INT32);
        if (kVersion == kUniqueWithAxis) b.TypeConstraint("Taxis", DT_INT32).HostMemory("axis");
      });
    });
  }
}

KaveroOpRegistrar unique_registrar("Unique", NoBf16Conversion{},
                                   &RegisterUnique<kUniqueWithoutAxis, kUniqueWithoutCounts>);
KaveroOpRegistrar unique_v2_registrar("UniqueV2", NoBf16Conversion{},
                                      &RegisterUnique<kUniqueWithAxis, kUniqueWithoutCounts>);
KaveroOpRegistrar unique_with_counts_registrar(
    "UniqueWithCounts", NoBf16Conversion{}, &RegisterUnique<kUniqueWithoutAxis, kUniqueWithCounts>);
KaveroOpRegistrar unique_with_counts_v2_registrar(
    "UniqueWithCountsV2", NoBf16Conversion{}, &RegisterUnique<kUniqueWithAxis, kUniqueWithCounts>);

}  // namespace
}  // namespace tensorflow_kvu
