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

// Maps a reduce node's merge and final ops to the communicator's reduction: "Add", "Minimum" or
// "Maximum" with final "Id"; "Mean" for "Add" with "Div". Other pairs are UNIMPLEMENTED.
tensorflow::Status ReductionOf(const std::string& merge, const std::string& final_op,
                               std::string* reduction);

// "Max" -> "Maximum", "Min" -> "Minimum", others unchanged.
std::string MergeName(const std::string& merge_op);

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_COLLECTIVE_COLLECTIVE_FRAME_H_
