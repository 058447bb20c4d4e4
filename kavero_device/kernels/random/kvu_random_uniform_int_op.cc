/*
 * Draws uniform int32 values from minval up to but not including maxval, with both bounds read on
 * the host while the graph is built. Bounds of small magnitude take one floored float draw. Wider
 * ones join two 16-bit draws into a 32-bit number and reduce it modulo the range, the second draw
 * reading a seed advanced inside the graph. The id left in seed_consumer always belongs to the
 * last draw, and the steps before it are chained so that ordering after that id covers every read
 * of the seed.
 */
#include "kavero_device/kernels/random/kvu_random_uniform_int_op.h"

#include "corvane_helpers/fill_and_copy_nodes.h"
#include "kavero_device/helpers/tensor_builder.h"
#include "kavero_device/kernels/kvu_device_kernel_util.h"
#include "kavero_device/kernels/random/kvu_random_helpers.h"
#include "kavero_device/kernels/random/kvu_random_uniform_op.h"
#include "tensorflow/core/platform/errors.h"
#include "tensorflow/core/platform/path.h"

namespace tensorflow_kvu {
namespace {

using corvane_helpers::corvane_error;
using corvane_helpers::tensor;

// Largest magnitude, inclusive, of a bound for the single float draw. A float holds integers of
// this size exactly, so converting the bounds loses nothing.
constexpr int32_t kSmallBound = 65536;

// Both an absent error and a present one whose state is ok count as success.
bool Failed(const absl::optional<corvane_error>& e) { return e.has_value() && !e->ok(); }

corvane_helpers::corvane_error_v<std::reference_wrapper<tensor>> Create(
    corvane_helpers::graph_builder::graph_build_context& crv, const tensor::shape_t& shape,
    crvDataType type) {
  corvane_helpers::tensor_builder_base desc(shape, type);
  return crv.create_tensor(desc);
}

// Adds the nodes of `result` = minval + (high * 65536 + low) mod range, the combination and
// the remainder in unsigned 32-bit arithmetic.
absl::optional<corvane_error> AddWideRange(corvane_helpers::graph_builder::graph_build_context& crv,
                                           corvane_helpers::graph& graph, tensor& output,
                                           tensor& seed, RandomSeed& op_seed, uint32_t range,
                                           int32_t minval, uint64_t* seed_consumer) {
  const tensor::shape_t& shape = output.shape().max;
  // Starts null so that the helper supplies the tensor and sets the pointer; the small-range
  // caller instead presets it to the output. Each value is an integer from 0 to 65535, the upper
  // 16 bits of the number.
  tensor* high = nullptr;
  auto e = RandomHelpers::AddRandFloorCastToInt(crv, graph, 0.f, 65536.f, high, seed, op_seed,
                                                shape, seed_consumer);
  if (Failed(e)) return e;
  // The low half gets a seed tensor of its own, so the two halves do not read the same device
  // seed.
  auto second = Create(crv, seed.shape().max, seed.data_type());
  if (!second.ok()) return second.error();
  // seed_consumer must not be null here: the first draw has just stored its id there, and the
  // update is ordered after that node.
  e = RandomHelpers::SeedResourceUpdate(seed, second->get(), graph, crv, *seed_consumer);
  if (Failed(e)) return e;
  tensor* low = nullptr;
  // This overwrites the id with that of the low draw. It depends on the seed update, which in turn
  // follows the high draw, so one id stands for the whole chain.
  e = RandomHelpers::AddRandFloorCastToInt(crv, graph, 0.f, 65536.f, low, second->get(), op_seed,
                                           shape, seed_consumer);
  if (Failed(e)) return e;
  // With bounds 10 and 100010 the range is 100000. A high of 3 and a low of 5 combine to 196613,
  // the remainder is 96613 and the result 96623.
  auto combined = Create(crv, shape, crvDataTypeInt32);
  if (!combined.ok()) return combined.error();
  e = RandomHelpers::MultByConstAndAdd(crv, graph, *high, 65536, *low, combined->get());
  if (Failed(e)) return e;
  auto bits = Create(crv, shape, crvDataTypeUint32);
  auto range_constant = Create(crv, tensor::shape_t(1), crvDataTypeUint32);
  auto remainder = Create(crv, shape, crvDataTypeUint32);
  auto shifted = Create(crv, shape, crvDataTypeInt32);
  auto min_constant = Create(crv, tensor::shape_t(1), crvDataTypeInt32);
  // All five are checked before the first of them is used.
  for (auto* made : {&bits, &range_constant, &remainder, &shifted, &min_constant}) {
    if (!made->ok()) return made->error();
  }
  // A range above 2147483647 becomes negative in this cast but keeps its 32 bits; the constant's
  // tensor is declared uint32.
  e = corvane_helpers::graph_builder::add_const_node(crv, range_constant->get(),
                                                     static_cast<int>(range));
  if (Failed(e)) return e;
  e = corvane_helpers::graph_builder::add_const_node(crv, min_constant->get(), minval);
  if (Failed(e)) return e;
  // The remainder has to be taken unsigned, because a high of 32768 or more sets the sign bit of
  // the combined int32. The list is in data-flow order, each node reading the result of the one
  // before.
  const std::vector<std::tuple<const char*, std::vector<tensor*>, tensor*>> nodes = {
      {"cast_i32_to_u32", {&combined->get()}, &bits->get()},
      {"floor_mod_fwd_u32", {&bits->get(), &range_constant->get()}, &remainder->get()},
      {"cast_u32_to_i32", {&remainder->get()}, &shifted->get()},
      {"add_i32", {&shifted->get(), &min_constant->get()}, &output},
  };
  for (const auto& node : nodes) {
    std::vector<internalTensor*> inputs;
    for (tensor* t : std::get<1>(node)) inputs.push_back(t->get_handle());
    e = graph.add_node(std::move(inputs), {std::get<2>(node)->get_handle()}, nullptr, 0,
                       std::string(std::get<0>(node)), nullptr);
    if (Failed(e)) return e;
  }
  return absl::nullopt;
}

}  // namespace

RandomUniformIntOp::RandomUniformIntOp(tensorflow::OpKernelConstruction* construction)
    : RandomOpBase(construction, Scalar, SeedAttrNames{"seed", "seed2"}), op_seed_(construction) {
  const tensorflow::Status s = construction->GetAttr("Tout", &out_type_);
  if (!s.ok()) {
    construction->CtxFailure(tensorflow::Status(
        s.code(), tensorflow::strings::StrCat(s.error_message(), " from OP_REQUIRES failed at ",
                                              tensorflow::io::Basename(__FILE__), ":", __LINE__)));
  }
}

void RandomUniformIntOp::AddNodeToCorvaneGraphWithSeed(tensorflow::OpKernelContext* ctx,
                                                       corvane_helpers::graph& graph,
                                                       KvuTensorRefs& outputs,
                                                       const std::vector<int>& output_indices,
                                                       tensor* seed, uint64_t* seed_consumer) {
  auto& crv = CrvContext();
  const tensorflow::Tensor& lo = GetScalarInput(ctx, 1, "minval");
  if (!ctx->status().ok()) return;
  const tensorflow::Tensor& hi = GetScalarInput(ctx, 2, "maxval");
  if (!ctx->status().ok()) return;
  const int32_t minval = lo.scalar<int32_t>()();
  const int32_t maxval = hi.scalar<int32_t>()();
  // On the cluster road the seed is input 3, after the shape and the two bounds.
  if (seed == nullptr) seed = &crv.TensorAt(3);
  tensorflow::TensorShape shape;
  OP_REQUIRES_OK(ctx, RandomOutputShape(ctx->input(0), &shape));
  // As on the CPU, an empty result takes any bounds: the range is checked only when drawn from.
  OP_REQUIRES(
      ctx, shape.num_elements() == 0 || minval < maxval,
      tensorflow::errors::InvalidArgument("Need minval < maxval, got ", minval, " >= ", maxval));
  tensorflow::Tensor* out = nullptr;
  tensorflow::Status s = AllocateOutput(ctx, output_indices, 0, shape, &out);
  if (!s.ok()) return KVU_FAIL_OP_REQUIRES_OK(ctx, s);
  // The output is already allocated at this point, so an empty result needs only a placeholder and
  // no node reads the seed.
  if (shape.num_elements() == 0) {
    outputs.clear();
    outputs.push_back(AddPlaceholder(crv));
    return;
  }
  // An error here leaves the seed tensor as it was; the nodes then read the unadvanced seed.
  RandomHelpers::UpdateSeedInEagerMode(crv, graph, seed);
  auto created = CreateTensorFromTf(crv, *out, 0, !output_indices.empty());
  OP_REQUIRES(ctx, created.ok(), GraphErrorStatus(created.error()));
  tensor& output = crv.LastTensor();
  // Both bounds must qualify: -65536 and 65536 take the single draw, 0 and 65537 the wide path.
  const bool small = -kSmallBound <= minval && minval <= kSmallBound && -kSmallBound <= maxval &&
                     maxval <= kSmallBound;
  if (small) {
    tensor* result = &output;
    auto e = RandomHelpers::AddRandFloorCastToInt(crv, graph, static_cast<float>(minval),
                                                  static_cast<float>(maxval), result, *seed,
                                                  op_seed_, output.shape().max, seed_consumer);
    if (FailOnGraphError(ctx, e)) return;
  } else {
    // Subtracting as unsigned avoids signed overflow: bounds of -2000000000 and 2000000000 give
    // 4000000000, which fits only in uint32. The earlier check of minval < maxval keeps the range
    // from being zero, as the remainder needs.
    const uint32_t range = static_cast<uint32_t>(maxval) - static_cast<uint32_t>(minval);
    if (FailOnGraphError(
            ctx, AddWideRange(crv, graph, output, *seed, op_seed_, range, minval, seed_consumer))) {
      return;
    }
  }
  outputs.clear();
  outputs.push_back(output);
}

std::vector<tensorflow::Tensor*> RandomUniformIntOp::GatherOutputs(tensorflow::OpKernelContext* ctx,
                                                                   ClusterInfoPtr& info) {
  tensorflow::TensorShape shape;
  const tensorflow::Status s = RandomOutputShape(ctx->input(0), &shape);
  if (!s.ok()) {
    // The base gets an empty list here, with the reason recorded on the context.
    ctx->CtxFailure(s);
    return {};
  }
  // The shape worked out here is used for allocation only when the result is empty; otherwise the
  // output is already set or takes the compiled entry's shape.
  return {RetrieveOrAllocateOutput(0, ctx, info, shape.num_elements() == 0, shape)};
}

std::string RandomUniformIntOp::BaseGraphName(tensorflow::OpKernelContext* ctx) {
  // A bound without exactly one element is named as 0, so an empty tensor is never read here.
  auto bound = [&](int i) -> int32_t {
    const tensorflow::Tensor& t = ctx->input(i);
    return t.NumElements() == 1 ? t.flat<int32_t>()(0) : 0;
  };
  // For int32 (enum value 3) with bounds 0 and 10, the type string is followed by type3min0max10.
  // The bounds belong in the name because they are built into the nodes as constants.
  return tensorflow::strings::StrCat(type_string(), "type", static_cast<int>(out_type_), "min",
                                     bound(1), "max", bound(2));
}

}  // namespace tensorflow_kvu
