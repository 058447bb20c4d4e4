#include "kavero_device/kernels/reuse_tf_kernels.h"

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "kavero_device/helpers/op_registry_backdoor.h"
#include "tensorflow/core/framework/kernel_def.pb.h"
#include "tensorflow/core/platform/macros.h"

namespace tensorflow_kvu {

namespace {

using op_registry_backdoor::kCpuKeySuffix;
using op_registry_backdoor::kGpuKeySuffix;
using op_registry_backdoor::kKvuKeySuffix;
using Edit = std::function<bool(tensorflow::KernelDef&)>;

// Keeps the named arguments of the copy in host memory, after those of its source.
Edit HostMemory(std::vector<std::string> args) {
  return [args](tensorflow::KernelDef& def) {
    for (const std::string& arg : args) def.add_host_memory_arg(arg);
    return true;
  };
}

// Lets the copy win over other KVU candidates of the op (TensorFlow prefers higher priority).
bool Priority2(tensorflow::KernelDef& def) {
  def.set_priority(2);
  return true;
}

struct ReusedOp {
  const char* op;
  const char* from;
  Edit edit;  // empty: the copy stays as its source
};

void RemoveDefaults(std::initializer_list<const char*> ops) {
  for (const char* op : ops) op_registry_backdoor::RemoveDeviceDefaultRegistrations(op);
}

// The GPU registrations of these ops are host kernels whose tensors never leave host memory.
constexpr const char* kDatasetOps[] = {"GeneratorDataset",         "PrefetchDataset",
                                       "IteratorGetNext",          "IteratorFromStringHandleV2",
                                       "IteratorToStringHandle",   "IteratorGetNextAsOptional",
                                       "IteratorGetNextSync",      "MakeIterator",
                                       "DeleteIterator",           "SleepDataset",
                                       "ExperimentalSleepDataset", "WrapDatasetVariant",
                                       "UnwrapDatasetVariant",     "IteratorV2",
                                       "AnonymousIterator",        "AnonymousIteratorV2",
                                       "AnonymousIteratorV3",      "OptionsDataset",
                                       "ExperimentalMapDataset"};

const std::vector<ReusedOp>& ReusedOps() {
  static const auto* reused = new std::vector<ReusedOp>{
      {"StatelessRandomGetAlg", kCpuKeySuffix, HostMemory({"alg"})},
      {"StatelessRandomGetKeyCounter", kCpuKeySuffix, HostMemory({"seed", "key", "counter"})},
      {"StatelessRandomGetKeyCounterAlg", kCpuKeySuffix,
       HostMemory({"seed", "key", "counter", "alg"})},
      {"OptionalNone", kGpuKeySuffix, Priority2},
      {"OptionalFromValue", kGpuKeySuffix, Priority2},
      {"OptionalHasValue", kGpuKeySuffix, Priority2},
      {"OptionalGetValue", kGpuKeySuffix, Priority2},
      {"SymbolicGradient", kCpuKeySuffix, Priority2},
      {"_TensorToHashBucketFast", kCpuKeySuffix, HostMemory({"input", "output"})},
      {"TensorListSetItem", kCpuKeySuffix, HostMemory({"index"})},
      {"TensorListReserve", kCpuKeySuffix, HostMemory({"element_shape", "num_elements"})},
      {"TensorListPushBack", kCpuKeySuffix, nullptr},
      {"TensorListLength", kCpuKeySuffix, HostMemory({"length"})},
      {"TensorListElementShape", kCpuKeySuffix, HostMemory({"element_shape"})},
      {"EmptyTensorList", kCpuKeySuffix, HostMemory({"element_shape", "max_num_elements"})},
      {"TensorListResize", kCpuKeySuffix, HostMemory({"size"})},
      {"TensorListConcatLists", kCpuKeySuffix, nullptr},
      {"Stage", kCpuKeySuffix, Priority2},
      {"Unstage", kCpuKeySuffix, Priority2},
      {"StageClear", kCpuKeySuffix, Priority2},
      {"StagePeek", kCpuKeySuffix, HostMemory({"index"})},
      {"StageSize", kCpuKeySuffix, HostMemory({"size"})},
      {"MapClear", kCpuKeySuffix, Priority2},
      {"DataFormatDimMap", kCpuKeySuffix, HostMemory({"x", "y"})},
      {"MapSize", kCpuKeySuffix, HostMemory({"size"})},
      {"MapIncompleteSize", kCpuKeySuffix, HostMemory({"size"})},
      {"MapPeek", kCpuKeySuffix, HostMemory({"key", "indices", "values"})},
      {"MapStage", kCpuKeySuffix, HostMemory({"key", "indices", "values"})},
      {"MapUnstage", kCpuKeySuffix, HostMemory({"key", "indices", "values"})},
      {"MapUnstageNoKey", kCpuKeySuffix, HostMemory({"indices", "key", "values"})},
      {"GetOptions", kCpuKeySuffix, HostMemory({"input_dataset", "serialized_options"})},
      {"FinalizeDataset", kGpuKeySuffix, nullptr},
  };
  return *reused;
}

}  // namespace

void ReuseDatasetOps() {
  for (const char* op : kDatasetOps) {
    op_registry_backdoor::ReuseKernelRegistrations(op, nullptr, kGpuKeySuffix, kKvuKeySuffix);
  }
}

void register_reused_ops() {
  for (const ReusedOp& r : ReusedOps()) {
    op_registry_backdoor::ReuseKernelRegistrations(r.op, r.edit, r.from, kKvuKeySuffix);
  }
}

std::set<std::string> ReusedTensorFlowOps() {
  std::set<std::string> ops(std::begin(kDatasetOps), std::end(kDatasetOps));
  for (const ReusedOp& r : ReusedOps()) ops.insert(r.op);
  return ops;
}

// The plug-in registers KVU kernels of its own for Identity, VarHandleOp, TensorListStack,
// TensorListFromTensor, the collective broadcasts, LinSpace and (on some generations) Unique;
// the other ops below have none and must not reach the device through a default kernel.
void UnregisterDefaultIdentityOp() { RemoveDefaults({"Identity"}); }

void UnregisterDefaultVarHandleOp() { RemoveDefaults({"VarHandleOp"}); }

void UnregisterDefaultTensorListOps() {
  RemoveDefaults({"TensorListStack", "TensorListGather", "TensorListConcat", "TensorListConcatV2",
                  "TensorListPushBackBatch", "TensorListScatter", "TensorListScatterV2",
                  "TensorListScatterIntoExistingList", "TensorListFromTensor"});
}

void UnregisterDefaultGetSessionOps() {
  RemoveDefaults({"GetSessionHandle", "GetSessionHandleV2", "GetSessionTensor"});
}

void UnregisterDefaultCollectiveOps() {
  // TensorFlow's default-device kernels drive the ring algorithms over the device's streams,
  // which the device cannot serve: a failure there aborts every collective of the process.
  RemoveDefaults({"CollectiveBcastRecv", "CollectiveBcastRecvV2", "CollectiveBcastSend",
                  "CollectiveBcastSendV2", "CollectiveReduce", "CollectiveReduceV2",
                  "CollectiveReduceV3", "CollectiveGather", "CollectiveGatherV2",
                  "CollectiveInitializeCommunicator"});
}

void UnregisterDefaultUniqueOp() { RemoveDefaults({"Unique"}); }

void UnregisterDefaultLinSpaceOp() { RemoveDefaults({"LinSpace"}); }

void UnregisterDefaultParallelDynamicStitchOp() { RemoveDefaults({"ParallelDynamicStitch"}); }

namespace {

// Runs at load, after TensorFlow's libraries (whose registrations are read and erased here) have
// been initialized and before any device exists.
TF_ATTRIBUTE_UNUSED const bool kRegistryEdited = [] {
  ReuseDatasetOps();
  register_reused_ops();
  UnregisterDefaultIdentityOp();
  UnregisterDefaultVarHandleOp();
  UnregisterDefaultTensorListOps();
  UnregisterDefaultGetSessionOps();
  UnregisterDefaultCollectiveOps();
  UnregisterDefaultUniqueOp();
  UnregisterDefaultLinSpaceOp();
  UnregisterDefaultParallelDynamicStitchOp();
  return true;
}();

}  // namespace

}  // namespace tensorflow_kvu
