// What every collective kernel of the device shares: the group key they hand to the
// communicator provider, the data-type names of their log lines, the communicator lookup and the
// whole-world check.
//
// One world communicator spans every worker of the process's job, whatever group key a node
// carries. A collective whose group is not that whole world would combine data of workers outside
// it or wait for ranks that never join, so such a group is refused on every rank before anything
// is queued.
#ifndef KAVERO_DEVICE_KERNELS_COLLECTIVE_COLLECTIVE_FRAME_H_
#define KAVERO_DEVICE_KERNELS_COLLECTIVE_COLLECTIVE_FRAME_H_

#include <cstdint>
#include <functional>
#include <string>

#include "kavero_device/communicator_provider.h"
#include "tensorflow/core/framework/op_kernel.h"
#include "tensorflow/core/framework/types.h"

namespace tensorflow_kvu {

// The key the kernels look up; the provider resolves it to the world communicator.
constexpr int kWorldFallbackGroupKey = -2;

// "f32", "bf16", ... as in the collective log lines; "unsupported_type" for the rest.
const char* DataTypeShortName(tensorflow::DataType type);

// Logs "Creating KVU communicator for group_key=" and finds the world communicator of the
// kernel's device.
tensorflow::Status LookUpCommunicator(tensorflow::OpKernelContext* ctx, int group_key,
                                      CommunicatorWrapper** communicator);

// UNIMPLEMENTED unless `group_size` is the world's rank count.
tensorflow::Status CheckWholeWorld(const CommunicatorWrapper& communicator, int64_t group_size);

// Logs "Invoking KVU <label>(group_key=..., len=..., dtype=...)".
void LogInvoke(const char* label, int group_key, int64_t len, tensorflow::DataType type);

// What a reduce node asks of the communicator: its reduction ("Add", "Minimum", "Maximum",
// "Mul", or "Mean" for "Add" with final op "Div") and whether the result is then divided by the
// world size (final op "Div" after any other merge op).
struct ReducePlan {
  std::string reduction;
  bool divide_after = false;
};

// How a merge op and a final op ("Id", "Div" or none) reduce; other final ops and merge ops
// are UNIMPLEMENTED.
tensorflow::Status ReductionOf(const std::string& merge, const std::string& final_op,
                               ReducePlan* plan);

// All-reduces input 0 of `ctx` into its output 0 (already set) as `plan` says, then calls
// `done` with the result, once. The division of `divide_after` runs after the collective, on a
// host copy of the result (no device op may run inside another op), and writes it back.
void AllreduceWithPlan(tensorflow::OpKernelContext* ctx, CommunicatorWrapper* communicator,
                       const ReducePlan& plan, std::function<void(const tensorflow::Status&)> done);

// Ends a collective kernel whose collective `queued` tells how queuing it went: an error fails
// the op; a collective issued with no elements on this worker first waits until it has ended
// here and fails the op with its error (CommunicatorWrapper::AwaitEmpty). Then calls `done`.
// `communicator` may be null when `queued` is an error.
void EndCollective(tensorflow::OpKernelContext* ctx, CommunicatorWrapper* communicator,
                   const tensorflow::Status& queued, bool issued_empty, std::function<void()> done);

// "Max" -> "Maximum", "Min" -> "Minimum", others unchanged.
std::string MergeName(const std::string& merge_op);

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_COLLECTIVE_COLLECTIVE_FRAME_H_
