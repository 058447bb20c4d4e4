#include "kavero_device/kernels/collective/collective_frame.h"

#include "kavero_device/abstract_kavero_device.h"
#include "kavero_device/kernels/kvu_device_kernel_util.h"
#include "tensorflow/core/platform/errors.h"
#include "tensorflow/core/platform/logging.h"

namespace tensorflow_kvu {

const char* DataTypeShortName(tensorflow::DataType type) {
  switch (type) {
    case tensorflow::DT_FLOAT:
      return "f32";
    case tensorflow::DT_INT32:
      return "i32";
    case tensorflow::DT_UINT8:
      return "u8";
    case tensorflow::DT_INT16:
      return "i16";
    case tensorflow::DT_INT8:
      return "i8";
    case tensorflow::DT_INT64:
      return "i64";
    case tensorflow::DT_BFLOAT16:
      return "bf16";
    case tensorflow::DT_UINT16:
      return "u16";
    case tensorflow::DT_UINT32:
      return "u32";
    case tensorflow::DT_UINT64:
      return "u64";
    default:
      return "unsupported_type";
  }
}

tensorflow::Status LookUpCommunicator(tensorflow::OpKernelContext* ctx, int group_key,
                                      CommunicatorWrapper** communicator) {
  VLOG(2) << "Creating KVU communicator for group_key=" << group_key;
  CommunicatorProvider* provider = GetKaveroDevice(ctx)->communicator_provider();
  if (provider == nullptr) {
    return tensorflow::errors::FailedPrecondition("The device has no communicator provider");
  }
  return provider->Communicator(group_key, communicator);
}

tensorflow::Status CheckWholeWorld(const CommunicatorWrapper& communicator, int64_t group_size) {
  if (group_size != communicator.Size()) {
    return tensorflow::errors::Unimplemented(
        "collective groups other than the whole world are not supported: group_size ",
        group_size, ", world size ", communicator.Size());
  }
  return tensorflow::Status::OK();
}

void LogInvoke(const char* label, int group_key, int64_t len, tensorflow::DataType type) {
  VLOG(1) << "Invoking KVU " << label << "(group_key=" << group_key << ", len=" << len
          << ", dtype=" << DataTypeShortName(type) << ")";
}

std::string MergeName(const std::string& merge_op) {
  if (merge_op == "Max") return "Maximum";
  if (merge_op == "Min") return "Minimum";
  return merge_op;
}

tensorflow::Status ReductionOf(const std::string& merge, const std::string& final_op,
                               std::string* reduction) {
  const bool known_merge = merge == "Add" || merge == "Minimum" || merge == "Maximum";
  if (known_merge && (final_op.empty() || final_op == "Id")) {
    *reduction = merge;
    return tensorflow::Status::OK();
  }
  if (merge == "Add" && final_op == "Div") {
    *reduction = "Mean";
    return tensorflow::Status::OK();
  }
  return tensorflow::errors::Unimplemented("KVU collectives do not support merge op ", merge,
                                           " with final op ", final_op);
}

}  // namespace tensorflow_kvu
