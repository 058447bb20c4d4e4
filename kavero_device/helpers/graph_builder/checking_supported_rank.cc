#include "kavero_device/helpers/graph_builder/checking_supported_rank.h"

#include <memory>
#include <set>
#include <string>

#include "absl/container/flat_hash_map.h"
#include "corvane_helpers/device.h"
#include "kavero_device/abstract_kavero_device.h"
#include "kavero_device/graph_passes/place_high_ranks_on_cpu.h"
#include "kavero_device/helpers/kvu_assert.h"

namespace tensorflow_kvu {
namespace {

// The tensor of input `i`, whether it is passed by value or by reference.
tensorflow::Tensor InputTensor(tensorflow::OpKernelContext* ctx, int i) {
  if (ctx->input_is_ref(i)) return ctx->mutable_input(i, /*lock_held=*/false);
  return ctx->input(i);
}

// The rank check of an op whose output rank is the length of one of its inputs (a 1-D shape).
class CheckRankFromInputShapeTensor {
 public:
  explicit CheckRankFromInputShapeTensor(int input_index) : input_index_(input_index) {}

  // True when the output rank given by the shape input is at most `max_rank`. A missing or
  // scalar shape input is the op's own error to report, not a rank problem: it passes.
  bool operator()(tensorflow::OpKernelContext* ctx, int max_rank) const {
    if (input_index_ >= ctx->num_inputs()) return true;
    const tensorflow::Tensor shape = InputTensor(ctx, input_index_);
    if (shape.dims() == 0) return true;
    return shape.dim_size(0) <= max_rank;
  }

 private:
  int input_index_;
};

bool IsArgumentOp(const std::string& type) {
  static const auto* const ops =
      new std::set<std::string>{"_Retval", "_Arg", "_DeviceRetval", "_DeviceArg"};
  return ops->count(type) != 0;
}

}  // namespace

const absl::flat_hash_map<std::string, int>& CheckingSupportedRank::ShapeInputOps() {
  static const auto* const ops = new absl::flat_hash_map<std::string, int>{
      {"Fill", 0},    {"RandomUniform", 0}, {"RandomUniformInt", 0},      {"BroadcastTo", 1},
      {"Reshape", 1}, {"ScatterNd", 2},     {"CollectiveBcastRecvV2", 3},
  };
  return *ops;
}

namespace {

// The rank limit of `ctx`'s op: the device's maximum for high-rank ready ops, else 5. A device
// that holds no accelerator device cannot say more than the default.
int MaxRank(tensorflow::OpKernelContext* ctx, const std::string& type) {
  if (PlaceHighRanksOnCpu::GetHighRankReadyOpsList().count(type) == 0) {
    return CheckingSupportedRank::kDefaultMaxRank;
  }
  auto* device = dynamic_cast<tensorflow::AbstractKaveroDevice*>(ctx->device()->UnderlyingDevice());
  KVU_ASSERT(device != nullptr);
  const std::shared_ptr<corvane_helpers::device> accel = device->corvane_device();
  if (accel == nullptr) return CheckingSupportedRank::kDefaultMaxRank;
  return static_cast<int>(accel->get_max_dims());
}

}  // namespace

bool CheckingSupportedRank::AreRanksSupported(tensorflow::OpKernelContext* ctx) {
  const std::string& type = ctx->op_kernel().type_string();
  if (IsArgumentOp(type)) return true;
  const int max_rank = MaxRank(ctx, type);
  for (int i = 0; i < ctx->num_inputs(); ++i) {
    if (ctx->input_memory_type(i) == tensorflow::HOST_MEMORY) continue;
    if (InputTensor(ctx, i).dims() > max_rank) return false;
  }
  auto shape_input = ShapeInputOps().find(type);
  if (shape_input != ShapeInputOps().end()) {
    return CheckRankFromInputShapeTensor(shape_input->second)(ctx, max_rank);
  }
  return true;
}

}  // namespace tensorflow_kvu
