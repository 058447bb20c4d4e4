/*
 * Adds the nodes and tensors that random kernels share, and picks shapes that suit the generators.
 * The layout functions return the tensor a generator should write, with any reshape or slice
 * towards the real output already in the graph, so a caller adds its generator node afterwards.
 * Seed functions add the increment node and, where asked, order it after the node that reads the
 * old seed. The integer draw combines a generator, a floor and a cast. Errors are passed back to
 * the caller, and nodes added before an error stay in the graph.
 */
#include "kavero_device/kernels/random/kvu_random_helpers.h"

#include <limits>
#include <vector>

#include "corvane/node_params.h"
#include "corvane/random_params.h"
#include "corvane_helpers/cast_node_builder.h"
#include "corvane_helpers/fill_and_copy_nodes.h"
#include "corvane_helpers/graph_builder/tensor_builder_base.h"
#include "corvane_helpers/runtime_api.h"
#include "kavero_device/helpers/graph_builder/graph_build_context.h"
#include "kavero_device/helpers/tensor_builder.h"
#include "tensorflow/core/platform/logging.h"

namespace tensorflow_kvu {
namespace {

using corvane_helpers::corvane_error;
using corvane_helpers::tensor;
using BuildContext = corvane_helpers::graph_builder::graph_build_context;

// Index 0 is the innermost dimension, the reverse of TensorFlow order. One block holds 64 * 8 * 8
// = 4096 float32 elements, or 128 * 8 * 8 = 8192 in the 16-bit table.
constexpr uint32_t RKUB_FCD_32bit_type[3] = {64, 8, 8};
constexpr uint32_t RKUB_FCD_16bit_type[3] = {128, 8, 8};
constexpr int64_t kMaxReshapedElements = std::numeric_limits<int32_t>::max();
// Marks "no node to wait for"; SeedResourceUpdate compares against it before setting a dependency.
constexpr uint64_t kNoNode = ~uint64_t{0};

// An error whose status is success counts as none.
bool Failed(const absl::optional<corvane_error>& e) { return e.has_value() && !e->ok(); }

// Takes a TensorFlow shape, outermost dimension first; CreateRuntime below takes a runtime shape,
// innermost first. Passing a shape in the wrong order would swap the dimensions.
corvane_helpers::corvane_error_v<std::reference_wrapper<tensor>> CreateData(
    BuildContext& ctx, const tensorflow::TensorShape& shape, tensorflow::DataType type) {
  corvane_helpers::tensor_builder_base desc = TensorBuilderFromTf(shape, type);
  return ctx.create_tensor(desc);
}

corvane_helpers::corvane_error_v<std::reference_wrapper<tensor>> CreateRuntime(
    BuildContext& ctx, const tensor::shape_t& shape, crvDataType type) {
  corvane_helpers::tensor_builder_base desc(shape, type);
  return ctx.create_tensor(desc);
}

tensorflow::TensorShape ToTfShape(const tensor::shape_t& shape) {
  tensorflow::TensorShape tf;
  // Reverses the order, so runtime {64, 8, 2} becomes [2, 8, 64]. The unsigned counter stops at 1
  // and indexes d - 1, which avoids wrapping below zero.
  for (uint32_t d = shape.rank().value; d > 0; --d) tf.AddDim(shape[d - 1]);
  return tf;
}

}  // namespace

const uint32_t* RandomHelpers::GetRandomKernelUnitBlock(tensorflow::DataType type) {
  if (type == tensorflow::DT_FLOAT) return RKUB_FCD_32bit_type;
  if (type == tensorflow::DT_BFLOAT16) return RKUB_FCD_16bit_type;
  return nullptr;
}

// Splits the element count into at most three dimensions, the inner two no larger than the unit
// block. Float32 [10, 100] has 1000 elements: 16 rows of 64, then 2 groups of 8 rows, giving [2,
// 8, 64] with 1024 elements and a true flag for the 24 extra ones.
std::pair<tensorflow::TensorShape, bool> RandomHelpers::FindOptimalReshape(
    const tensorflow::TensorShape& shape, tensorflow::DataType type) {
  const std::pair<tensorflow::TensorShape, bool> unchanged(tensorflow::TensorShape(), false);
  const uint32_t* block = GetRandomKernelUnitBlock(type);
  const int rank = shape.dims();
  if (block == nullptr || rank == 0) return unchanged;
  const int64_t n = shape.num_elements();
  // A vector that fits in one innermost block dimension, up to 64 float32 elements, stays as it
  // is.
  if (rank == 1 && n <= block[0]) return unchanged;
  // Shapes whose three innermost dimensions are already multiples of the block, such as float32
  // [8, 8, 64], need no change.
  if (rank >= 3 && shape.dim_size(rank - 1) % block[0] == 0 &&
      shape.dim_size(rank - 2) % block[1] == 0 && shape.dim_size(rank - 3) % block[2] == 0) {
    return unchanged;
  }
  if (n + block[0] > kMaxReshapedElements || n <= 1) return unchanged;
  int64_t e = n;
  int64_t dims[2];
  // Here e counts the pieces still to be arranged, rounded up at each step. Once it fits within a
  // block dimension, that dimension takes all of it and the outer ones become 1.
  for (int i = 0; i < 2; ++i) {
    if (block[i] < e) {
      dims[i] = block[i];
      e = (e + block[i] - 1) / block[i];
    } else {
      dims[i] = e;
      e = 1;
    }
  }
  // Leading ones are dropped only down to the original rank. Float32 [100] gives {1, 2, 64} and
  // ends as [2, 64], while [4, 64] comes back to itself and so counts as unchanged.
  std::vector<int64_t> out = {e, dims[1], dims[0]};
  while (static_cast<int>(out.size()) > rank && out.front() == 1) out.erase(out.begin());
  tensorflow::TensorShape result(out);
  if (result == shape) return unchanged;
  return {result, n < result.num_elements()};
}

// Returns the shape and tensor the generator must use. With padding, data runs from the generator
// through the block view to the flat padded tensor, then by slice to the output, although these
// nodes are added from the output backwards. For float32 [10, 100] the generator writes [2, 8,
// 64], and the slice keeps 1000 of 1024 elements.
RandomHelpers::Generation RandomHelpers::ReshapeToOptimal(BuildContext& ctx, Tensor& output,
                                                          const tensorflow::TensorShape& shape,
                                                          tensorflow::DataType type) {
  using corvane_helpers::graph_builder::add_reshape;
  const auto found = FindOptimalReshape(shape, type);
  if (found.first.dims() == 0) return std::make_pair(shape, &output);
  // Equal element counts need only a reshaped view of the output, without a slice.
  if (!found.second) {
    auto reshaped = add_reshape(ctx, output, found.first, BuildContext::output, false, -1);
    if (!reshaped.ok()) return reshaped.error();
    return std::make_pair(found.first, *reshaped);
  }
  const int64_t n = shape.num_elements();
  const int64_t m = found.first.num_elements();
  tensor* flat = &output;
  // The slice works on one dimension, so an output of higher rank is first viewed as a vector; a
  // rank-1 output is used directly.
  if (shape.dims() >= 2) {
    auto made =
        add_reshape(ctx, output, tensorflow::TensorShape({n}), BuildContext::output, false, -1);
    if (!made.ok()) return made.error();
    flat = *made;
  }
  auto padded = CreateData(ctx, tensorflow::TensorShape({m}), type);
  if (!padded.ok()) return padded.error();
  // Only the end and step of dimension 0 are set, the rest keeps its initial value. The narrowing
  // of n cannot lose bits, because FindOptimalReshape leaves shapes near the int32 limit
  // unchanged.
  crvSliceParamsNDims slice{};
  slice.ends[0] = static_cast<uint32_t>(n);
  slice.steps[0] = 1;
  // The node gets the record kept by the build context, not the local variable, which ends with
  // this function.
  const auto* record = ctx.StoreParams(slice);
  auto added = ctx.get_graph().add_node({padded->get().get_handle()}, {flat->get_handle()}, record,
                                        sizeof(*record), std::string("slice"), nullptr);
  if (added.has_value()) return *added;
  auto block = add_reshape(ctx, padded->get(), found.first, BuildContext::output, false, -1);
  if (!block.ok()) return block.error();
  return std::make_pair(found.first, *block);
}

RandomHelpers::Generation RandomHelpers::ReshapeToOptimalPhilox(
    BuildContext& ctx, Tensor& output, const tensorflow::TensorShape& shape,
    tensorflow::DataType type) {
  const bool f32 = type == tensorflow::DT_FLOAT;
  if (shape.dims() < 2 || (!f32 && type != tensorflow::DT_BFLOAT16)) {
    return std::make_pair(shape, &output);
  }
  const int64_t multiple = f32 ? 128 : 256;
  const int64_t n = shape.num_elements();
  // Float32 [2, 300] is generated as [600], since 300 is no multiple of 128, while [4, 256] stays.
  // Flattening keeps the element count, so no padding or slice is needed. Counts above the int32
  // maximum are left alone.
  if (shape.dim_size(shape.dims() - 1) % multiple == 0 || n > kMaxReshapedElements) {
    return std::make_pair(shape, &output);
  }
  const tensorflow::TensorShape flat({n});
  auto made = corvane_helpers::graph_builder::add_reshape(ctx, output, flat, BuildContext::output,
                                                          false, -1);
  if (!made.ok()) return made.error();
  return std::make_pair(flat, *made);
}

bool RandomHelpers::CanUsePhilox(const tensorflow::Tensor& shape_tensor,
                                 tensorflow::DataType type) {
  // The dimension values are read on the host below, so the tensor must be initialised; an empty
  // vector, which would describe a scalar, is answered with false.
  if (!shape_tensor.IsInitialized() || shape_tensor.dims() != 1 ||
      shape_tensor.NumElements() == 0) {
    return false;
  }
  int64_t product = 1;
  for (int64_t i = 0; i < shape_tensor.NumElements(); ++i) {
    int64_t v;
    if (shape_tensor.dtype() == tensorflow::DT_INT32) {
      v = shape_tensor.flat<int32_t>()(i);
    } else if (shape_tensor.dtype() == tensorflow::DT_INT64) {
      v = shape_tensor.flat<int64_t>()(i);
    } else {
      return false;
    }
    // A negative or overflowing shape is refused elsewhere; it never counts as small.
    if (v < 0 || (v != 0 && product > std::numeric_limits<int64_t>::max() / v)) return false;
    // A zero dimension makes the product 0, which counts as small for the two supported types. The
    // loop still goes on, so a negative value after the zero gives false.
    product *= v;
  }
  // The limits are exclusive: for float32, 1023 elements give true and 1024 give false.
  if (type == tensorflow::DT_FLOAT) return product < kPhiloxLimitF32;
  if (type == tensorflow::DT_BFLOAT16) return product < kPhiloxLimitBf16;
  return false;
}

// If both seeds share storage, an add that ran before the blocking node would hand it the already
// advanced seed, which is why the order can be forced. Pass the id of the node that reads seed_in.
absl::optional<corvane_error> RandomHelpers::SeedResourceUpdate(const Tensor& seed_in,
                                                                Tensor& seed_out,
                                                                corvane_helpers::graph& graph,
                                                                BuildContext& ctx,
                                                                uint64_t blocking_node,
                                                                uint64_t* node_id) {
  auto one = CreateRuntime(ctx, tensor::shape_t(1), crvDataTypeInt32);
  if (!one.ok()) return one.error();
  auto filled = corvane_helpers::graph_builder::add_const_node(ctx, one->get(), 1);
  if (Failed(filled)) return filled;
  uint64_t add_id = 0;
  auto added =
      graph.add_node({seed_in.get_handle(), one->get().get_handle()}, {seed_out.get_handle()},
                     nullptr, 0, std::string("add_fwd_i32"), &add_id);
  if (Failed(added)) return added;
  // Written before the dependency is set, so the caller has the id even if that step fails.
  if (node_id != nullptr) *node_id = add_id;
  if (blocking_node != kNoNode && !graph.skip_dependencies()) {
    // The blocking node comes first and the add second, one id on each side.
    const crvStatus status = corvane_helpers::runtime_api().crvNodeDependencySet(
        graph.get_graph_handle(), &blocking_node, &add_id, 1, 1);
    if (status != crvStatusSuccess) {
      return corvane_error{"Error setting dependency between nodes.", status};
    }
  }
  return absl::nullopt;
}

// The seed pointer is taken by reference and redirected, so later nodes built from it read the
// advanced value while the old tensor keeps its own.
absl::optional<corvane_error> RandomHelpers::UpdateSeedInEagerMode(BuildContext& ctx,
                                                                   corvane_helpers::graph& graph,
                                                                   Tensor*& seed) {
  if (!graph.is_eager()) return absl::nullopt;
  corvane_helpers::tensor_builder_base desc(seed->shape().max, seed->data_type());
  // The constructor received only the maximum dimensions; this copies the whole shape object so
  // the new tensor matches the seed.
  desc.shape_ = seed->shape();
  auto made = ctx.create_tensor(desc);
  if (!made.ok()) {
    // An error object that carries a success status is taken as nothing to do, and the seed stays
    // where it was.
    if (made.error().ok()) return absl::nullopt;
    return made.error();
  }
  // No ordering is requested, as the result goes to a newly created tensor and not over the seed.
  auto updated = SeedResourceUpdate(*seed, made->get(), graph, ctx, kNoNode);
  if (updated.has_value()) return updated;
  seed = &made->get();
  return absl::nullopt;
}

// Two nodes joined by a temporary of the output's maximum shape; the constant has a single
// element. With x = 3, c = 4 and d = 5 the temporary holds 12 and out receives 17.
absl::optional<corvane_error> RandomHelpers::MultByConstAndAdd(BuildContext& ctx,
                                                               corvane_helpers::graph& graph,
                                                               Tensor& x, int32_t c, Tensor& d,
                                                               Tensor& out) {
  auto constant = CreateRuntime(ctx, tensor::shape_t(1), crvDataTypeInt32);
  if (!constant.ok()) return constant.error();
  auto filled = corvane_helpers::graph_builder::add_const_node(ctx, constant->get(), c);
  if (Failed(filled)) return filled;
  auto temp = CreateRuntime(ctx, out.shape().max, crvDataTypeInt32);
  if (!temp.ok()) return temp.error();
  auto mult =
      graph.add_node({x.get_handle(), constant->get().get_handle()}, {temp->get().get_handle()},
                     nullptr, 0, std::string("mult_i32"), nullptr);
  if (Failed(mult)) return mult;
  auto add = graph.add_node({temp->get().get_handle(), d.get_handle()}, {out.get_handle()}, nullptr,
                            0, std::string("add_i32"), nullptr);
  if (Failed(add)) return add;
  return absl::nullopt;
}

int32_t RandomHelpers::PhiloxSecondSeed(int32_t s) {
  // The sum is unsigned because signed overflow is undefined. 41 gives 42, the int32 maximum wraps
  // to the minimum, and -1 would give 0 and therefore yields 1.
  const uint32_t next = static_cast<uint32_t>(s) + 1u;
  return static_cast<int32_t>(next == 0 ? 1u : next);
}

corvane_helpers::corvane_error_v<std::reference_wrapper<tensor>> RandomHelpers::CreateShapeTensor(
    BuildContext& ctx, const tensorflow::TensorShape& shape) {
  corvane_helpers::tensor_builder_base desc = TensorBuilderFromTf(shape, tensorflow::DT_UINT32);
  // These marks must be on the descriptor before create_tensor, which builds the tensor from it.
  desc.tensor_type_ = SHAPE_TENSOR;
  desc.persistent_ = true;
  return ctx.create_tensor(desc);
}

// Draws floats, floors them and casts to int32. With low = -2 and high = 3, a draw of 2.7 becomes
// 2 and -0.5 becomes -1; a cast that truncated without the floor would turn the latter into 0.
absl::optional<corvane_error> RandomHelpers::AddRandFloorCastToInt(
    BuildContext& ctx, corvane_helpers::graph& graph, float low, float high, Tensor*& result,
    Tensor& seed, RandomSeed& seed_state, const Tensor::shape_t& shape, uint64_t* node_id) {
  namespace cst = corvane_helpers::graph_builder::cast_node_builder;
  tensor* target = result;
  // Cleared at once and set again only at the end, so each early error return leaves the caller
  // with null.
  result = nullptr;
  if (target == nullptr) {
    auto made = CreateRuntime(ctx, shape, crvDataTypeInt32);
    if (!made.ok()) return made.error();
    target = &made->get();
  }
  auto drawn = CreateRuntime(ctx, shape, crvDataTypeFloat32);
  if (!drawn.ok()) return drawn.error();
  const tensorflow::TensorShape tf_shape = ToTfShape(shape);
  std::vector<internalTensor*> inputs = {seed.get_handle()};
  const void* record = nullptr;
  uint32_t record_size = 0;
  std::string kernel;
  // Below 1024 elements the Philox node is used, with inputs seed, constant and shape; from 1024
  // on the default generator takes seed and shape.
  if (tf_shape.num_elements() < kPhiloxLimitF32) {
    VLOG(10) << "AddRandFloorCastToInt: using Philox PRNG";
    auto constant = CreateRuntime(ctx, tensor::shape_t(1), crvDataTypeInt32);
    if (!constant.ok()) return constant.error();
    // The seed state advances only on this branch. The same value fills the constant input and,
    // through PhiloxSecondSeed, the record, so the two must come from one call to next().
    const int32_t s = static_cast<int32_t>(seed_state.next());
    auto filled = corvane_helpers::graph_builder::add_const_node(ctx, constant->get(), s);
    if (Failed(filled)) return filled;
    inputs.push_back(constant->get().get_handle());
    const auto* params =
        ctx.StoreParams(ns_PhiloxRandomUniform::ParamsV2{low, high, 0, PhiloxSecondSeed(s)});
    record = params;
    record_size = sizeof(*params);
    kernel = "philox_random_uniform_f32";
  } else {
    VLOG(10) << "AddRandFloorCastToInt: using default PRNG";
    const auto* params = ctx.StoreParams(ns_RandomUniform::Params{low, high, 0});
    record = params;
    record_size = sizeof(*params);
    kernel = "random_uniform_fwd_f32";
  }
  auto shape_tensor = CreateShapeTensor(ctx, tf_shape);
  if (!shape_tensor.ok()) return shape_tensor.error();
  // The shape tensor goes in last on both branches, so it has to be pushed after the optional
  // constant.
  inputs.push_back(shape_tensor->get().get_handle());
  auto added = graph.add_node(std::move(inputs), {drawn->get().get_handle()}, record, record_size,
                              kernel, node_id);
  if (Failed(added)) return added;
  // The cast is added before the floor because it supplies the tensor that the floor writes; data
  // still runs from drawn through the floor and then the cast into target.
  auto cast = cst::add_cast_ops(graph, ctx, cst::CastTypes(1024), cst::OUTPUT, *target, false, {},
                                ~0u, absl::nullopt);
  if (!cast.ok()) return cast.error();
  auto floor = graph.add_node({drawn->get().get_handle()}, {cast->get().get_handle()}, nullptr, 0,
                              std::string("floor_fwd_f32"), nullptr);
  if (Failed(floor)) return floor;
  result = target;
  return absl::nullopt;
}

}  // namespace tensorflow_kvu
