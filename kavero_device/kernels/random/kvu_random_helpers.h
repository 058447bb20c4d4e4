// Graph-building helpers of the random-number kernels: the choice between the Philox generator
// (small outputs) and the default one, output layouts that suit the generators' unit block, the
// on-device advance of a seed tensor, and integer draws built from float draws.
//
//   auto gen = RandomHelpers::ReshapeToOptimal(crv, *out, shape, DT_FLOAT);
//   if (!gen.ok()) ... gen.error() ...
//   ... add the generator node writing gen->second, of TensorFlow shape gen->first ...
//   auto err = RandomHelpers::SeedResourceUpdate(*seed_in, *seed_out, graph, crv, node_id);
//
// The helpers keep no state; every tensor, record and node they make belongs to the build
// context and graph of the call. Those that add nodes return an empty optional on success.
// Thread-safety: as the build context (one graph build on one thread).
#ifndef KAVERO_DEVICE_KERNELS_RANDOM_KVU_RANDOM_HELPERS_H_
#define KAVERO_DEVICE_KERNELS_RANDOM_KVU_RANDOM_HELPERS_H_

#include <cstdint>
#include <utility>

#include "absl/types/optional.h"
#include "corvane_helpers/basic_types.h"
#include "corvane_helpers/graph.h"
#include "corvane_helpers/graph_builder/graph_build_context.h"
#include "corvane_helpers/tensor.h"
#include "kavero_device/kernels/random/random_seed.h"
#include "tensorflow/core/framework/tensor.h"
#include "tensorflow/core/framework/tensor_shape.h"
#include "tensorflow/core/framework/types.pb.h"

namespace tensorflow_kvu {

class RandomHelpers {
 public:
  using BuildContext = corvane_helpers::graph_builder::graph_build_context;
  using Tensor = corvane_helpers::tensor;
  using Error = corvane_helpers::corvane_error;
  // The TensorFlow shape a generator node must produce and the tensor it writes.
  using Generation = corvane_helpers::corvane_error_v<std::pair<tensorflow::TensorShape, Tensor*>>;

  // Below these element counts the Philox generator is used.
  static constexpr int64_t kPhiloxLimitF32 = 1024;
  static constexpr int64_t kPhiloxLimitBf16 = 2048;

  // The unit block of the default generator (innermost first) for `type`; null for types
  // without one (only float32 and bfloat16 have one).
  static const uint32_t* GetRandomKernelUnitBlock(tensorflow::DataType type);

  // A shape of rank <= 3 that fits the unit block, and whether it holds more elements than
  // `shape`; a rank-0 result means `shape` stays as it is.
  static std::pair<tensorflow::TensorShape, bool> FindOptimalReshape(
      const tensorflow::TensorShape& shape, tensorflow::DataType type);

  // Lays `output` (of TensorFlow shape `shape`) out for the default generator: unchanged, or a
  // reshaped view, or a padded block whose leading elements a "slice" node copies into it.
  static Generation ReshapeToOptimal(BuildContext& ctx, Tensor& output,
                                     const tensorflow::TensorShape& shape,
                                     tensorflow::DataType type);
  // For the Philox generator: outputs of rank >= 2 whose innermost dimension is no multiple of
  // 128 (float32) or 256 (bfloat16) are generated flat.
  static Generation ReshapeToOptimalPhilox(BuildContext& ctx, Tensor& output,
                                           const tensorflow::TensorShape& shape,
                                           tensorflow::DataType type);

  // True when `shape_tensor` is a non-empty int32/int64 vector whose product is below the
  // Philox limit of `type`.
  static bool CanUsePhilox(const tensorflow::Tensor& shape_tensor, tensorflow::DataType type);

  // seed_out = seed_in + 1 ("add_fwd_i32"); ordered after node `blocking_node` unless that is
  // all ones or the graph skips dependencies. `node_id`, when given, receives the add's id.
  static absl::optional<Error> SeedResourceUpdate(const Tensor& seed_in, Tensor& seed_out,
                                                  corvane_helpers::graph& graph, BuildContext& ctx,
                                                  uint64_t blocking_node,
                                                  uint64_t* node_id = nullptr);
  // On an eager graph: a new tensor receives seed + 1 and `seed` points at it afterwards;
  // other graphs: nothing. `seed` changes only on success.
  static absl::optional<Error> UpdateSeedInEagerMode(BuildContext& ctx,
                                                     corvane_helpers::graph& graph, Tensor*& seed);

  // out = x * c + d in int32.
  static absl::optional<Error> MultByConstAndAdd(BuildContext& ctx, corvane_helpers::graph& graph,
                                                 Tensor& x, int32_t c, Tensor& d, Tensor& out);

  // result = floor(U[low, high)) as int32 of runtime shape `shape`; `result` is created when
  // null. `node_id` receives the generator node's id. On failure `result` is null.
  static absl::optional<Error> AddRandFloorCastToInt(
      BuildContext& ctx, corvane_helpers::graph& graph, float low, float high, Tensor*& result,
      Tensor& seed, RandomSeed& seed_state, const Tensor::shape_t& shape, uint64_t* node_id);

  // The seed constant's companion value in a Philox record: s + 1, or 1 when that wraps to 0.
  static int32_t PhiloxSecondSeed(int32_t s);

  // A data-less uint32 shape tensor describing `shape` (the generators' SHAPE input).
  static corvane_helpers::corvane_error_v<std::reference_wrapper<Tensor>> CreateShapeTensor(
      BuildContext& ctx, const tensorflow::TensorShape& shape);
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_RANDOM_KVU_RANDOM_HELPERS_H_
