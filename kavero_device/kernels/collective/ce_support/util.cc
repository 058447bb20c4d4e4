#include "kavero_device/kernels/collective/ce_support/util.h"

#include "tensorflow/core/platform/errors.h"
#include "tensorflow/core/platform/logging.h"

namespace tensorflow_kvu {

tensorflow::Status InitializeDeviceAndLocality(const tensorflow::DeviceMgr* dev_mgr,
                                               const std::string& device_name,
                                               tensorflow::Device** device,
                                               tensorflow::DeviceLocality* locality) {
  if (dev_mgr == nullptr) {
    return tensorflow::errors::Internal("Required non-null dev_mgr ", 0,
                                        " for InitializeDeviceAndLocality");
  }
  const tensorflow::Status status = dev_mgr->LookupDevice(device_name, device);
  if (!status.ok()) {
    LOG(ERROR) << "Failed to find device " << device_name;
    for (tensorflow::Device* d : dev_mgr->ListDevices()) {
      LOG(ERROR) << "Available devices " << d->name();
    }
    return status;
  }
  *locality = (*device)->attributes().locality();
  return tensorflow::Status::OK();
}

}  // namespace tensorflow_kvu
