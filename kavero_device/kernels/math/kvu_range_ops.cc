// "Range" and "LinSpace": one "range_" node (ns_RangeKernel::Params {start, limit, delta}; the
// node writes start + i * delta for every element of its output). The host-memory scalars are
// read while the graph is built; TensorFlow's checks come first (scalar inputs, a non-zero delta
// pointing from start towards limit, a non-negative num), so the device never sees a sequence
// the CPU kernel refuses.
//
// Dynamic-shape builds (int32 only): the values may change from call to call within a shape
// bucket, so the node also takes them as a persistent input-describing shape tensor whose
// runtime dimensions (0, 1, 2) are (start, limit, delta); a launch patches the call's values
// into it like any shape tensor, and the runtime's shape rule reads them (host-to-device values
// are out of its reach, so the sequence's length could not follow). The record keeps this
// pass's values. Buckets whose smallest sequence is empty, and negative values, are refused so
// that the bucket falls back to static recipes.
//
// LinSpace with start == stop writes each element with its own one-element range node and joins
// them with "concat" (the step would otherwise be 0); an empty output gets no node.
#include <cmath>
#include <limits>
#include <type_traits>

#include "corvane/index_params.h"
#include "corvane/node_params.h"
#include "corvane_helpers/compilation_pass.h"
#include "kavero_device/helpers/tensor_builder.h"
#include "kavero_device/kernels/kvu_device_kernel_util.h"
#include "kavero_device/kernels/kvu_followed_dims.h"
#include "kavero_device/kernels/kvu_kernel_family.h"
#include "kavero_device/kernels/kvu_op_builder.h"
#include "kavero_device/kernels/kvu_registration.h"
#include "kavero_device/kernels/math/kvu_range_ops.h"
#include "kavero_device/kernels/multigen/op_registrar.h"
#include "tensorflow/core/framework/bfloat16.h"
#include "tensorflow/core/framework/tensor_shape.h"
#include "tensorflow/core/platform/errors.h"

namespace tensorflow_kvu {

using tensorflow::TensorShape;
using tensorflow::TensorShapeUtils;
using tensorflow::errors::InvalidArgument;
using corvane_helpers::graph_builder::CompilationPass;

namespace {

// The record field of a value: int32 as is, floats as float32 (bfloat16 widens exactly).
template <typename T>
typename std::enable_if<std::is_integral<T>::value>::type SetField(
    decltype(ns_RangeKernel::Params::start)* field, T value) {
  field->i = static_cast<int32_t>(value);
}
template <typename T>
typename std::enable_if<!std::is_integral<T>::value>::type SetField(
    decltype(ns_RangeKernel::Params::start)* field, T value) {
  field->f = static_cast<float>(value);
}

// The sequence's length; -1 with `ctx` failed when it does not fit.
template <typename T>
int64_t SequenceSize(tensorflow::OpKernelContext*, T start, T limit, T delta, std::true_type) {
  // In 64 bits: the 32-bit sum of the distance and the step may overflow.
  const int64_t span = std::llabs(static_cast<int64_t>(limit) - start);
  const int64_t step = std::llabs(static_cast<int64_t>(delta));
  return (span + step - 1) / step;
}
template <typename T>
int64_t SequenceSize(tensorflow::OpKernelContext* ctx, T start, T limit, T delta,
                     std::false_type) {
  // T's own arithmetic (bfloat16 rounds after each operation, as the CPU kernel does).
  const T count = Eigen::numext::ceil(Eigen::numext::abs((limit - start) / delta));
  if (!(static_cast<double>(count) < static_cast<double>(std::numeric_limits<int64_t>::max()))) {
    ctx->CtxFailure(InvalidArgument("Requires ((limit - start) / delta) <= ",
                                    std::numeric_limits<int64_t>::max()));
    return -1;
  }
  return static_cast<int64_t>(count);
}

// An integral value as the parameters tensor holds it; only integral ranges are built with one.
template <typename T>
int32_t AsInt32(T value) {
  return static_cast<int32_t>(static_cast<int64_t>(static_cast<double>(value)));
}
template <>
int32_t AsInt32(int32_t value) {
  return value;
}

// A dynamic-shape pass that left the output's size open: only static sequences are built.
bool RefuseDynamicOutput(tensorflow::OpKernelContext* ctx, const corvane_helpers::tensor& out,
                         bool integral) {
  if (out.shape().is_static()) return false;
  ctx->CtxFailure(tensorflow::errors::Unimplemented(
      integral ? "Parameters tensor is empty"
               : "Dynamic Shape is currently supported only for int32."));
  return true;
}

// The persistent shape tensor of a dynamic pass that carries {start, limit, delta} (TensorFlow
// shape [delta, limit, start]: runtime dimensions run innermost first), or null (ctx failed).
corvane_helpers::tensor* CreateParametersTensor(tensorflow::OpKernelContext* ctx,
                                                corvane_helpers::graph_builder::graph_build_context& crv,
                                                int32_t start, int32_t limit, int32_t delta) {
  corvane_helpers::tensor_builder_base desc =
      TensorBuilderFromTf(TensorShape({delta, limit, start}), tensorflow::DT_UINT32);
  desc.tensor_type_ = INPUT_DESCRIBING_SHAPE_TENSOR;
  desc.persistent_ = true;
  auto created = crv.create_tensor(desc);
  if (!created.ok()) {
    ctx->CtxFailure(GraphErrorStatus(created.error()));
    return nullptr;
  }
  return &created->get();
}

// In the maximum pass the tensor's minimum shape holds the minimum pass's values: a bucket
// whose smallest sequence is empty cannot share one recipe.
void ValidateParametersTensor(tensorflow::OpKernelContext* ctx,
                              const corvane_helpers::tensor& params) {
  const corvane_helpers::tensor::shape_t& min = params.shape().min;
  const corvane_helpers::tensor::shape_t& max = params.shape().max;
  const int64_t min_start = min[0], min_limit = min[1], min_delta = min[2];
  VLOG(10) << "Range: min_start = " << min_start << ", min_limit = " << min_limit
           << ", min_delta = " << min_delta;
  OP_REQUIRES(ctx, min_delta != 0, InvalidArgument("Requires delta != 0: ", min_delta));
  const int64_t count = (min_delta + min_limit - min_start - 1) / min_delta;
  OP_REQUIRES(ctx, count >= 1,
              InvalidArgument("Unsupported: dynamic MIN output is empty MIN params: [", min_start,
                              min_limit, min_delta, "] MAX params: [", max[0], max[1], max[2],
                              "]"));
}

}  // namespace

template <typename T>
void RangeOp<T>::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx,
                                       corvane_helpers::graph& graph, KvuTensorRefs& outputs,
                                       const std::vector<int>& output_indices) {
  const char* names[3] = {"start", "limit", "delta"};
  for (int i = 0; i < 3; ++i) {
    const TensorShape& s = ctx->input(i).shape();
    OP_REQUIRES(ctx,
                TensorShapeUtils::IsScalar(s) ||
                    (TensorShapeUtils::IsVector(s) && s.dim_size(0) == 1),
                InvalidArgument(names[i], " must be a scalar, not shape ", s.DebugString()));
  }
  const T start = ctx->input(0).flat<T>()(0);
  const T limit = ctx->input(1).flat<T>()(0);
  const T delta = ctx->input(2).flat<T>()(0);
  OP_REQUIRES(ctx, delta != T(0), InvalidArgument("Requires delta != 0: ", delta));
  if (delta > T(0)) {
    OP_REQUIRES(ctx, start <= limit,
                InvalidArgument("Requires start <= limit when delta > 0: ", start, "/", limit));
  } else {
    OP_REQUIRES(ctx, start >= limit,
                InvalidArgument("Requires start >= limit when delta < 0: ", start, "/", limit));
  }
  const int64_t size = SequenceSize(ctx, start, limit, delta, std::is_integral<T>());
  if (size < 0) return;
  const TensorShape shape({size});
  if (size == 0) {
    SetPlaceholderOutput(*this, ctx, outputs, output_indices, shape);
    return;
  }
  KvuOpBuilder b(this, ctx, &graph, outputs, output_indices);
  for (int i = 0; i < 3; ++i) b.SkipHostInput();
  KvuOpBuilder::Handles inputs;
  if (std::is_integral<T>::value) {
    VLOG(10) << "Range: start = " << start << ", limit = " << limit << ", delta = " << delta;
    const CompilationPass pass = CrvContext().get_compilation_pass();
    if (pass != CompilationPass::static_pass) {
      OP_REQUIRES(ctx, start >= 0 && limit >= 0 && delta >= 0,
                  tensorflow::errors::Unimplemented(
                      "Dynamic Shape only support positive Range parameters."));
      corvane_helpers::tensor* params = CreateParametersTensor(
          ctx, CrvContext(), AsInt32(start), AsInt32(limit), AsInt32(delta));
      if (params == nullptr) return;
      if (pass == CompilationPass::dynamic_max) {
        ValidateParametersTensor(ctx, *params);
        if (!ctx->status().ok()) return;
      }
      inputs.push_back(b.AddExistingTemporary(*params));
    }
  }
  const KvuOpBuilder::Handle out = b.AddOutput(shape, outputs);
  if (!KVU_OP_BUILDER_OK(ctx, b)) return;
  // A dynamic pass's node reads its values from the parameters tensor even when the length is
  // fixed: a start that follows the call moves the sequence without changing its length.
  if (inputs.empty() && RefuseDynamicOutput(ctx, *b.GetTensor(out), std::is_integral<T>::value)) {
    return;
  }
  ns_RangeKernel::Params record{};
  SetField(&record.start, start);
  SetField(&record.limit, limit);
  SetField(&record.delta, delta);
  auto* stored = CrvContext().StoreParams(record);
  b.AddNode(inputs, {out}, stored, sizeof(record), "range_", b.GetTensor(out)->data_type());
  KVU_OP_BUILDER_OK(ctx, b);
}

template class RangeOp<int32_t>;
template class RangeOp<float>;
template class RangeOp<tensorflow::bfloat16>;

template <typename T, typename Tnum>
class LinSpaceOp : public KaveroKernelAsKvuOpBuilderFriend {
 public:
  // Its inputs are host values, which the range build patches into the parameters tensor.
  KVU_FOLLOWS_EVERY_CHANGING_DIM()
  using KaveroKernelAsKvuOpBuilderFriend::KaveroKernelAsKvuOpBuilderFriend;

  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override {
    const char* names[3] = {"start", "stop", "num"};
    for (int i = 0; i < 3; ++i) {
      const TensorShape& s = ctx->input(i).shape();
      OP_REQUIRES(ctx, TensorShapeUtils::IsScalar(s),
                  InvalidArgument(names[i], " must be a scalar, not shape ", s.DebugString()));
    }
    const T start = ctx->input(0).scalar<T>()();
    const T stop = ctx->input(1).scalar<T>()();
    const Tnum num = ctx->input(2).scalar<Tnum>()();
    OP_REQUIRES(ctx, num > 0,
                InvalidArgument("Requires num > 0: ", static_cast<int64_t>(num)));
    // T's arithmetic: each bfloat16 operation rounds, as the CPU kernel's do.
    T step = T(1);
    const bool same = start == stop;
    if (!same) step = num > 1 ? (stop - start) / T(static_cast<float>(num - 1)) : stop;
    const TensorShape shape({static_cast<int64_t>(num)});
    KvuOpBuilder b(this, ctx, &graph, outputs, output_indices);
    for (int i = 0; i < 3; ++i) b.SkipHostInput();
    const KvuOpBuilder::Handle out = b.AddOutput(shape, outputs);
    if (!KVU_OP_BUILDER_OK(ctx, b)) return;
    if (RefuseDynamicOutput(ctx, *b.GetTensor(out), false)) return;
    const crvDataType type = b.GetTensor(out)->data_type();
    auto& crv = CrvContext();
    ns_RangeKernel::Params record{};
    SetField(&record.start, start);
    SetField(&record.limit, T(stop + step));
    SetField(&record.delta, step);
    auto* stored = crv.StoreParams(record);
    if (!same) {
      b.AddNode({}, {out}, stored, sizeof(record), "range_", type);
      KVU_OP_BUILDER_OK(ctx, b);
      return;
    }
    KvuOpBuilder::Handles elements;
    for (Tnum i = 0; i < num; ++i) {
      elements.push_back(b.AddTemporary(TensorShape({1}), ctx->expected_output_dtype(0)));
      if (!KVU_OP_BUILDER_OK(ctx, b)) return;
      b.AddNode({}, {elements.back()}, stored, sizeof(record), "range_", type);
      if (!KVU_OP_BUILDER_OK(ctx, b)) return;
    }
    auto* axis = crv.StoreParams(crvAxisParams{0});
    b.AddNode(elements, {out}, axis, sizeof(crvAxisParams), "concat", absl::nullopt);
    KVU_OP_BUILDER_OK(ctx, b);
  }
};

namespace {

using namespace registration;  // NOLINT: the type-list names

void RegisterRange(KaveroOpRegistrar& r) {
  Variant<RangeOp<int32_t>>(r, [](tensorflow::KernelDefBuilder& b) {
    b.TypeConstraint("Tidx", DT_INT32).HostMemory("start").HostMemory("limit").HostMemory("delta");
  });
  Variant<RangeOp<float>>(r, [](tensorflow::KernelDefBuilder& b) {
    b.TypeConstraint("Tidx", DT_FLOAT).HostMemory("start").HostMemory("limit").HostMemory("delta");
  });
  Variant<RangeOp<tensorflow::bfloat16>>(r, [](tensorflow::KernelDefBuilder& b) {
    b.TypeConstraint("Tidx", DT_BFLOAT16)
        .HostMemory("start")
        .HostMemory("limit")
        .HostMemory("delta");
  });
}

template <typename T, typename Tnum>
void LinSpaceVariant(KaveroOpRegistrar& r, tensorflow::DataType type, tensorflow::DataType num) {
  Variant<LinSpaceOp<T, Tnum>>(r, [&](tensorflow::KernelDefBuilder& b) {
    b.TypeConstraint("T", type)
        .TypeConstraint("Tidx", num)
        .HostMemory("start")
        .HostMemory("stop")
        .HostMemory("num");
  });
}

void RegisterLinSpace(KaveroOpRegistrar& r) {
  LinSpaceVariant<float, int32_t>(r, DT_FLOAT, DT_INT32);
  LinSpaceVariant<tensorflow::bfloat16, int32_t>(r, DT_BFLOAT16, DT_INT32);
  LinSpaceVariant<float, int64_t>(r, DT_FLOAT, DT_INT64);
  LinSpaceVariant<tensorflow::bfloat16, int64_t>(r, DT_BFLOAT16, DT_INT64);
}

KaveroOpRegistrar range_registrar("Range", NoBf16Conversion{}, &RegisterRange);
KaveroOpRegistrar lin_space_registrar("LinSpace", Bf16ConversionGuideline{}, &RegisterLinSpace);

}  // namespace
}  // namespace tensorflow_kvu
